// One identification through ser2net on loopback against the same lgsim's pseudo-terminal
// directly: what a reader on another machine costs an exchange, the network's own time aside.
// ser2net serves the lgsim four ways: RFC 2217 and a raw socket, each with its `chardelay`
// (the wait after each character from the device before it is sent on) on and off. The library
// holds its connection between exchanges (a C++ command without automatic close; keep-open in
// the C interface), as a host's loop would; the last benchmark connects for every operation
// (the C interface without keep-open).
//
// Usage: lg_remote_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "host.h"
#include "integration/sim_process.h"
#include "lgdriver/lgdriver.h"
#include "lgdriver/lgdriver_c.h"
#include "ser2net_process.h"

namespace {

struct Setup {
    lg::test::SimProcess sim;
    std::unique_ptr<lg::test::Ser2net> server;
};

// The ser2net ports, in this order.
enum Served { rfc2217_fast, rfc2217_chardelay, socket_fast, socket_chardelay };

// Stopped at the end of the program: ser2net is no child of it and would outlive it.
Setup* setup() {
    static std::unique_ptr<Setup> s = [] {
        auto p = std::make_unique<Setup>();
        std::string err;
        if (!p->sim.start(err)) {
            std::fprintf(stderr, "lgsim did not start: %s\n", err.c_str());
            return std::unique_ptr<Setup>();
        }
        std::vector<lg::test::Ser2net::Connection> connections(4);
        for (int i = 0; i < 4; ++i) {
            connections[i].device = p->sim.port();
            connections[i].rfc2217 = i == rfc2217_fast || i == rfc2217_chardelay;
            connections[i].chardelay = i == rfc2217_chardelay || i == socket_chardelay;
        }
        p->server = std::make_unique<lg::test::Ser2net>(connections);
        bool missing = false;
        if (!p->server->start(err, missing)) {
            std::fprintf(stderr, "ser2net did not start: %s\n", err.c_str());
            return std::unique_ptr<Setup>();
        }
        return p;
    }();
    return s.get();
}

// A held connection: ser2net lets the device go a moment after the connection of the run
// before closed, and says it is in use meanwhile.
bool first_request(Command& command) {
    for (int i = 0; i < 100; ++i) {
        if (command.Request()) return true;
        lg::test::sleep_ms(10);
    }
    return false;
}

void identify_on(benchmark::State& state, const std::string& port) {
    lg_set_trace([](void*, const char*) {}, nullptr);
    CMD_LG_S2_OID oid;
    oid.setPortName(port);
    oid.setAutomaticClose(false);
    if (!first_request(oid)) state.SkipWithError("first exchange failed");
    for (auto _ : state) {
        if (!oid.Request()) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    oid.closePort();
    lg_set_trace(nullptr, nullptr);
}

void BM_PtyIdentify(benchmark::State& state) {
    if (setup() == nullptr) return state.SkipWithError("no lgsim or ser2net");
    identify_on(state, setup()->sim.port());
}
BENCHMARK(BM_PtyIdentify)->UseRealTime();

// Argument: chardelay off (0) or on (1).
void BM_Rfc2217Identify(benchmark::State& state) {
    if (setup() == nullptr) return state.SkipWithError("no lgsim or ser2net");
    identify_on(state, setup()->server->url(state.range(0) ? rfc2217_chardelay : rfc2217_fast));
}
BENCHMARK(BM_Rfc2217Identify)->ArgName("chardelay")->Arg(0)->Arg(1)->UseRealTime();

void BM_SocketIdentify(benchmark::State& state) {
    if (setup() == nullptr) return state.SkipWithError("no lgsim or ser2net");
    identify_on(state, setup()->server->url(state.range(0) ? socket_chardelay : socket_fast));
}
BENCHMARK(BM_SocketIdentify)->ArgName("chardelay")->Arg(0)->Arg(1)->UseRealTime();

// The C interface without keep-open: a connection, the telnet opening and a close for every
// operation (ser2net opens the device for each connection).
void BM_Rfc2217IdentifyConnectingEachTime(benchmark::State& state) {
    if (setup() == nullptr) return state.SkipWithError("no lgsim or ser2net");
    lg_set_trace([](void*, const char*) {}, nullptr);
    lg_device* dev = lg_device_new(setup()->server->url(rfc2217_fast).c_str(), 2);
    lg_identity id;
    bool first = true;
    for (auto _ : state) {
        lg_status st = lg_identify(dev, &id);
        for (int i = 0; first && st != LG_OK && i < 100; ++i) {
            lg::test::sleep_ms(10);
            st = lg_identify(dev, &id);
        }
        first = false;
        if (st != LG_OK) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    lg_device_free(dev);
    lg_set_trace(nullptr, nullptr);
}
BENCHMARK(BM_Rfc2217IdentifyConnectingEachTime)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
