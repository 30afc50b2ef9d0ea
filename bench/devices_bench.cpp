// Echo APDUs of 16 bytes on 1, 2, 4 and 8 lgsims paced at 115200 bit/s, each device driven by a
// thread of its own through the C interface with its port kept open, as a host with several
// readers runs them. An echo is 66 bytes on the wire (request, acceptance, answer, acceptance),
// at most about 174 a second on one device, so the devices' rates add up unless something in
// the process makes them wait for each other: "apdus_per_s" is the rate of all devices together,
// "vs_one_device" that rate over the rate of one device in the same run (the four devices'
// should come near 4). The lgsims run on the same machine and pace their bytes one by one: with
// many devices on few cores they, not the host, run out of time first. On a busy machine the
// rates swing widely, the one device's most; read them on an idle one.
//
// Each lgsim is started once, and its handle keeps its port, its working key and its powered
// card from one benchmark run to the next: the runs time the echoes only.
//
// Usage: lg_devices_bench --benchmark_min_time=3
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "integration/sim_process.h"
#include "lgdriver/lgdriver_c.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kEchoBytes = 16;

// One paced lgsim and the handle that drives it.
struct Rig {
    lg::test::SimProcess sim{{"--baud", "115200"}};
    lg_device* dev = nullptr;
    std::string failure;  // why the rig is not usable; empty when it is

    ~Rig() { lg_device_free(dev); }
};

std::mutex g_rigs_mutex;
std::vector<std::unique_ptr<Rig>> g_rigs;

// The index-th rig, started on first use: lgsim running, the handle keeping its port, the key
// fetched over that port, the card powered on.
Rig& rig(int index) {
    std::lock_guard<std::mutex> lock(g_rigs_mutex);
    if (g_rigs.size() <= static_cast<std::size_t>(index)) g_rigs.resize(index + 1);
    std::unique_ptr<Rig>& slot = g_rigs[index];
    if (slot) return *slot;
    slot = std::make_unique<Rig>();
    Rig& r = *slot;
    if (!r.sim.start(r.failure)) {
        r.failure = "lgsim did not start: " + r.failure;
        return r;
    }
    r.dev = lg_device_new(r.sim.port().c_str(), 2);
    lg_set_keep_open(r.dev, 1);
    std::uint8_t atr[LG_ANSWER_MAX];
    std::size_t atr_len = 0;
    if (lg_init_working_key(r.dev, nullptr) != LG_OK)
        r.failure = "the working key could not be fetched";
    else if (lg_card_power_on(r.dev, atr, sizeof(atr), &atr_len) != LG_OK)
        r.failure = "the card could not be powered on";
    return r;
}

// The rate of one device, from the last run on one device, for the ratio of the others.
std::atomic<double> g_one_device_rate{0.0};

// ECHO (CLA 80, INS EE): lgsim's card answers the command data and 9000.
void BM_EchoOnDevices(benchmark::State& state) {
    Rig& r = rig(state.thread_index());
    if (!r.failure.empty()) return state.SkipWithError(r.failure.c_str());
    std::uint8_t apdu[5 + kEchoBytes] = {0x80, 0xEE, 0x00, 0x00, kEchoBytes};
    std::uint8_t answer[LG_ANSWER_MAX];
    std::size_t len = 0;
    std::uint16_t sw = 0;
    std::uint8_t seed = static_cast<std::uint8_t>(state.thread_index() * 32);
    Clock::time_point start{};
    bool first = true;
    for (auto _ : state) {
        // All threads start together (the framework's barrier just before the first iteration).
        if (first) {
            start = Clock::now();
            first = false;
        }
        for (std::size_t i = 0; i < kEchoBytes; ++i)
            apdu[5 + i] = static_cast<std::uint8_t>(seed + i);
        ++seed;
        const lg_status st =
            lg_card_apdu(r.dev, apdu, sizeof(apdu), answer, sizeof(answer), &len, &sw);
        if (st != LG_OK || sw != 0x9000 || len != kEchoBytes ||
            !std::equal(answer, answer + kEchoBytes, apdu + 5)) {
            lg_outcome o;
            lg_last_outcome(r.dev, &o);
            std::fprintf(stderr, "device %d: status %d, sw %04X, %s\n", state.thread_index(),
                         static_cast<int>(st), sw, o.error_text);
            state.SkipWithError("the echo failed");
            break;
        }
    }
    // Past the loop every thread has ended its echoes (the framework's barrier again), so the
    // first thread's clock spans the whole run.
    if (state.thread_index() != 0 || state.error_occurred() || first) return;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double rate =
        static_cast<double>(state.iterations()) * static_cast<double>(state.threads()) / seconds;
    // Set on the first thread only: the framework adds up the threads' counters.
    state.counters["apdus_per_s"] = rate;
    if (state.threads() == 1) g_one_device_rate = rate;
    const double one = g_one_device_rate;
    if (one > 0.0) state.counters["vs_one_device"] = rate / one;
}
BENCHMARK(BM_EchoOnDevices)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

// The framework's own main, with the rigs taken down before the library's statics go.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Traced as a host would, to a function that drops the lines.
    lg_set_trace([](void*, const char*) {}, nullptr);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_rigs.clear();
    lg_set_trace(nullptr, nullptr);
    return 0;
}
