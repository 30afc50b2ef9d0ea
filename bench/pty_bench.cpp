// One identification over a pseudo-terminal against lgsim, timed as a host sees it: a raw host
// that writes and reads the frames itself, beside the library doing the same exchange with its
// trace going to a host function that drops the lines. The ratio of the two medians is what the
// library costs on the wire's own scale (about 60 us an exchange here).
//
// Usage: lg_pty_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "integration/sim_process.h"
#include "lgdriver/lgdriver.h"
#include "lgdriver/lgdriver_c.h"

namespace {

lg::test::SimProcess* sim() {
    // Destroyed at exit, which ends lgsim: a process left behind by every run would pile up.
    static lg::test::SimProcess process;
    static const bool started = [] {
        std::string err;
        if (process.start(err)) return true;
        std::fprintf(stderr, "lgsim did not start: %s\n", err.c_str());
        return false;
    }();
    return started ? &process : nullptr;
}

// Reads exactly n bytes, each wait bounded; false on a time-out or hang-up.
bool read_exact(int fd, unsigned char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1) return false;
        const ssize_t r = ::read(fd, buf + got, n - got);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

void BM_RawHostIdentify(benchmark::State& state) {
    if (sim() == nullptr) return state.SkipWithError("no lgsim");
    const int fd = ::open(sim()->port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return state.SkipWithError("cannot open the port");
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::cfsetspeed(&tio, B115200);
    ::tcsetattr(fd, TCSANOW, &tio);
    // The identification, a clear command: STX 83, length 0, CRC, ETX.
    const unsigned char request[] = {0x02, 0x83, 0x00, 0x00, 0xAE, 0x96, 0x03};
    const unsigned char ack = 0x06;
    unsigned char in[300];
    for (auto _ : state) {
        if (::write(fd, request, sizeof(request)) != sizeof(request) || !read_exact(fd, in, 1) ||
            in[0] != 0x06 || !read_exact(fd, in, 6) ||
            !read_exact(fd, in + 6, static_cast<std::size_t>(in[4] | (in[5] << 8)) + 3) ||
            ::write(fd, &ack, 1) != 1) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    ::close(fd);
}
BENCHMARK(BM_RawHostIdentify)->UseRealTime();

// The library's command holding its port between exchanges, as a host's loop would.
void BM_LibraryIdentify(benchmark::State& state) {
    if (sim() == nullptr) return state.SkipWithError("no lgsim");
    lg_set_trace([](void*, const char*) {}, nullptr);
    CMD_LG_S2_OID oid;
    oid.setPortName(sim()->port());
    oid.setAutomaticClose(false);
    if (!oid.Request()) state.SkipWithError("first exchange failed");  // and the key fetch
    for (auto _ : state) {
        if (!oid.Request()) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    oid.closePort();
    lg_set_trace(nullptr, nullptr);
}
BENCHMARK(BM_LibraryIdentify)->UseRealTime();

// The C interface, which opens and closes the port for every call (what a host gets without
// keep_open).
void BM_CInterfaceIdentify(benchmark::State& state) {
    if (sim() == nullptr) return state.SkipWithError("no lgsim");
    lg_set_trace([](void*, const char*) {}, nullptr);
    lg_device* dev = lg_device_new(sim()->port().c_str(), 2);
    lg_identity id;
    for (auto _ : state) {
        if (lg_identify(dev, &id) != LG_OK) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    lg_device_free(dev);
    lg_set_trace(nullptr, nullptr);
}
BENCHMARK(BM_CInterfaceIdentify)->UseRealTime();

}  // namespace
