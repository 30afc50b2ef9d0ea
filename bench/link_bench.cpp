// What the library itself costs per exchange, next to a wire exchange of ~60 us on a pty.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <streambuf>

#include "fakes/fake_line.h"
#include "lgdriver/capi/metrics_file.h"
#include "lgdriver/capi/statistics.h"
#include "lgdriver/command/KeyManager.h"
#include "lgdriver/command/frame.h"
#include "lgdriver/lgdriver.h"
#include "lgdriver/lgdriver_c.h"
#include "unit/fake_device.h"

namespace {

// Traces are written as in production, into a buffer that drops them.
class NullBuf : public std::streambuf {
  protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

struct QuietCout {
    NullBuf buf;
    std::streambuf* old = std::cout.rdbuf(&buf);
    ~QuietCout() { std::cout.rdbuf(old); }
};

void BM_Crc16(benchmark::State& state) {
    unsigned char data[290];
    for (int i = 0; i < 290; ++i) data[i] = static_cast<unsigned char>(i);
    for (auto _ : state) benchmark::DoNotOptimize(lg::detail::crc16(data, 290));
    state.SetBytesProcessed(state.iterations() * 290);
}
BENCHMARK(BM_Crc16);

void BM_FieldHexa(benchmark::State& state) {
    CampoByte f;
    f.Ini("WkLPInicial", 16);
    for (auto _ : state) benchmark::DoNotOptimize(f.getValueStrHexa());
}
BENCHMARK(BM_FieldHexa);

void BM_UpdateKeys(benchmark::State& state) {
    for (auto _ : state) KeyManager::getInstance()->updateKeys();
}
BENCHMARK(BM_UpdateKeys);

void BM_Encipher288(benchmark::State& state) {
    unsigned char data[288] = {0};
    for (auto _ : state) {
        KeyManager::getInstance()->encipher(data, 288);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Encipher288);

// Identifications over the scripted line for as long as the benchmark runs.
void clear_exchanges(benchmark::State& state, const char* port) {
    lg::fake::reset();
    lg::test::FakeDevice device;
    lg::detail::workingKeyReady = true;
    CMD_LG_OID oid;
    oid.setPortName(port);
    for (auto _ : state) {
        device.expect(0x9000, lg::test::Bytes(12, 0x42));
        if (!oid.Request()) state.SkipWithError("exchange failed");
        lg::fake::line().events.clear();
        lg::fake::line().sends.clear();
        lg::fake::line().sent.clear();
        device.requests.clear();
    }
}

// Whole transactions over the scripted line: framing, traces, cipher, checks and parsing. The
// scripted line and device cost some of this themselves.
void BM_ClearExchange(benchmark::State& state) {
    QuietCout quiet;
    clear_exchanges(state, "bench");
}
BENCHMARK(BM_ClearExchange);

// The same exchange with its ~11 trace lines going where a host sends them: standard output
// redirected to a file (one flushed write a line), the trace file (one write a line, with its
// time, thread and port), or a host's function that drops them. The trace file must cost no
// more than standard output.
void BM_ClearExchangeTracedTo(benchmark::State& state) {
    const int where = static_cast<int>(state.range(0));
    const std::string file = "/tmp/lg_bench_trace_" + std::to_string(::getpid()) + ".log";
    std::fflush(stdout);
    const int saved_stdout = ::dup(1);
    const std::string out_file = file + ".stdout";
    const int null_fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null_fd, 1);
    if (where == 1) lg_set_trace_file(file.c_str());
    if (where == 2) lg_set_trace([](void*, const char*) {}, nullptr);
    clear_exchanges(state, "/dev/ttyUSB0");
    lg_set_trace(nullptr, nullptr);
    lg_set_trace_file(nullptr);
    std::cout.flush();
    ::dup2(saved_stdout, 1);
    ::close(saved_stdout);
    ::close(null_fd);
    std::remove(out_file.c_str());
    std::remove(file.c_str());
    std::remove((file + ".1").c_str());
    state.SetLabel(where == 0 ? "standard output" : where == 1 ? "trace file" : "dropped");
}
BENCHMARK(BM_ClearExchangeTracedTo)->Arg(0)->Arg(1)->Arg(2);

void BM_ApduExchange(benchmark::State& state) {
    QuietCout quiet;
    lg::fake::reset();
    lg::test::FakeDevice device;
    lg::detail::workingKeyReady = false;
    device.expect_working_key(lg::test::Bytes(16, 1), lg::test::Bytes(16, 2));
    CMD_LG_IWK iwk;
    iwk.setPortName("bench");
    iwk.Request();
    CMD_LG_ADS ads;
    ads.setPortName("bench");
    std::vector<unsigned char> apdu(static_cast<size_t>(state.range(0)), 0x5A);
    unsigned char resp[300];
    unsigned short respLen = 0, sw = 0;
    lg::test::Bytes answer = {2, 0, 0x90, 0x00, 0xCA, 0xCA, 0xCA, 0xCA};
    for (auto _ : state) {
        device.expect(0x9000, answer);
        if (!ads.Apdu(apdu.data(), static_cast<unsigned short>(apdu.size()), resp, respLen, sw))
            state.SkipWithError("exchange failed");
        lg::fake::line().events.clear();
        lg::fake::line().sends.clear();
        lg::fake::line().sent.clear();
        device.requests.clear();
    }
}
BENCHMARK(BM_ApduExchange)->Arg(5)->Arg(200)->Arg(285);

// The same APDU through the C interface: its locks, checks and copies should not show beside
// the C++ call above.
void BM_ApduExchangeCApi(benchmark::State& state) {
    QuietCout quiet;
    lg::fake::reset();
    lg::test::FakeDevice device;
    lg::detail::workingKeyReady = false;
    device.expect_working_key(lg::test::Bytes(16, 1), lg::test::Bytes(16, 2));
    lg_device* dev = lg_device_new("bench", 2);
    lg_init_working_key(dev, nullptr);
    std::vector<std::uint8_t> apdu(static_cast<size_t>(state.range(0)), 0x5A);
    std::uint8_t resp[LG_ANSWER_MAX];
    std::size_t respLen = 0;
    std::uint16_t sw = 0;
    lg::test::Bytes answer = {2, 0, 0x90, 0x00, 0xCA, 0xCA, 0xCA, 0xCA};
    for (auto _ : state) {
        device.expect(0x9000, answer);
        if (lg_card_apdu(dev, apdu.data(), apdu.size(), resp, sizeof(resp), &respLen, &sw) != LG_OK)
            state.SkipWithError("exchange failed");
        lg::fake::line().events.clear();
        lg::fake::line().sends.clear();
        lg::fake::line().sent.clear();
        device.requests.clear();
    }
    lg_device_free(dev);
}
BENCHMARK(BM_ApduExchangeCApi)->Arg(5)->Arg(200)->Arg(285);

// What the C interface's counters add to one exchange: the two readings of the clock around it,
// the port's counters (atomics), the time of the answer, and the look at whether the metrics
// file is due (none is set here). Beside BM_ApduExchangeCApi's microseconds it should not show.
void BM_CountingOneExchange(benchmark::State& state) {
    lg::detail::PortCounters& counters = lg::detail::counters_of("bench-counting");
    lg::detail::ExchangeRecord r;
    r.command = 0x8E;
    r.delivery = lg::detail::Delivery::answered;
    r.result = 0x9000;
    r.bytes_out = 31;
    r.bytes_in = 41;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        r.duration_ns = (std::chrono::steady_clock::now() - start).count();
        counters.record(r);
        lg::detail::metrics_after_exchange();
    }
    benchmark::DoNotOptimize(counters.answers_ok.load());
}
BENCHMARK(BM_CountingOneExchange);

}  // namespace
