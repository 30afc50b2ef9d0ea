// The C interface against several lgsims at once: each device keeps its own working key, whatever
// its port name points at, and handles on different devices run side by side while handles on one
// device take turns. Run by the ThreadSanitizer build too (scripts/test-tsan.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <lgdriver/lgdriver_c.h>

#include "sim_process.h"

namespace {

namespace fs = std::filesystem;

const char* const kAtr = "3B084C4753494D303031";

std::unique_ptr<lg::test::SimProcess> start_sim() {
    auto sim = std::make_unique<lg::test::SimProcess>(std::vector<std::string>{"--atr", kAtr});
    std::string err;
    EXPECT_TRUE(sim->start(err)) << err;
    return sim;
}

// The pseudo-terminal an lgsim serves, behind its link.
std::string tty_of(const lg::test::SimProcess& sim) {
    return fs::read_symlink(sim.port()).string();
}

// An ECHO APDU (CLA 80, INS EE) with `n` data bytes; lgsim's card answers the data and 9000.
std::vector<std::uint8_t> echo(std::size_t n, std::uint8_t first) {
    std::vector<std::uint8_t> apdu = {0x80, 0xEE, 0x00, 0x00, static_cast<std::uint8_t>(n)};
    for (std::size_t i = 0; i < n; ++i) apdu.push_back(static_cast<std::uint8_t>(first + i));
    return apdu;
}

// One echo on the handle, checked; the status, or LG_REFUSED for an answer that is not the echo.
lg_status echo_on(lg_device* dev, std::uint8_t first) {
    const std::vector<std::uint8_t> apdu = echo(16, first);
    std::uint8_t buf[LG_ANSWER_MAX];
    std::size_t len = 0;
    std::uint16_t sw = 0;
    const lg_status st = lg_card_apdu(dev, apdu.data(), apdu.size(), buf, sizeof(buf), &len, &sw);
    if (st != LG_OK) return st;
    const bool same = len == 16 && sw == 0x9000 && std::equal(buf, buf + 16, apdu.begin() + 5);
    return same ? LG_OK : LG_REFUSED;
}

// Fetches a fresh key (a pseudo-terminal's number, and so its identity, may be an earlier test's
// lgsim's) and powers the card in the slot on: lgsim's card refuses APDUs before.
bool power_on(lg_device* dev) {
    if (lg_init_working_key(dev, nullptr) != LG_OK) return false;
    std::uint8_t atr[LG_ANSWER_MAX];
    std::size_t len = 0;
    return lg_card_power_on(dev, atr, sizeof(atr), &len) == LG_OK;
}

class CApiOverLgsims : public ::testing::Test {
  protected:
    void SetUp() override {
        lg_set_trace([](void*, const char*) {}, nullptr);
    }
    void TearDown() override { lg_set_trace(nullptr, nullptr); }
};

}  // namespace

TEST_F(CApiOverLgsims, ALinkRePointedToAnotherDeviceUsesThatDevicesKey) {
    auto one = start_sim();
    auto two = start_sim();
    const fs::path link = fs::path(one->dir()) / "rl";
    fs::create_symlink(tty_of(*one), link);

    lg_device* on_link = lg_device_new(link.c_str(), 2);
    ASSERT_EQ(lg_init_working_key(on_link, nullptr), LG_OK);
    lg_identity id;
    ASSERT_EQ(lg_identify(on_link, &id), LG_OK);
    // udev re-points /dev/serial/by-id links this way on a replug.
    fs::remove(link);
    fs::create_symlink(tty_of(*two), link);
    ASSERT_EQ(lg_identify(on_link, &id), LG_OK);

    // Each device's key is still in step with it: the identification through the link moved the
    // second device's key, not the first's.
    lg_device* on_one = lg_device_new(one->port().c_str(), 2);
    ASSERT_TRUE(power_on(on_one));
    ASSERT_TRUE(power_on(on_link));
    EXPECT_EQ(echo_on(on_one, 0x10), LG_OK);
    EXPECT_EQ(echo_on(on_link, 0x20), LG_OK);
    lg_device_free(on_one);
    lg_device_free(on_link);
}

TEST_F(CApiOverLgsims, TwoHandlesOnOneDeviceFromTwoThreadsTakeTurns) {
    auto sim = start_sim();
    lg_device* first = lg_device_new(sim->port().c_str(), 2);
    ASSERT_TRUE(power_on(first));
    lg_device_free(first);
    std::atomic<int> failures{0};
    auto work = [&](std::uint8_t seed, bool keep_open) {
        lg_device* dev = lg_device_new(sim->port().c_str(), 2);
        lg_set_keep_open(dev, keep_open ? 1 : 0);
        for (int i = 0; i < 500; ++i)
            if (echo_on(dev, static_cast<std::uint8_t>(seed + i)) != LG_OK) ++failures;
        lg_device_free(dev);
    };
    // One keeps its port, the other does not: the holder lets it go each time the other comes.
    std::thread a(work, 0x00, true);
    std::thread b(work, 0x80, false);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
}

namespace {

// What the trace callback of the next test does on each line: ask for the outcome of the handle
// its thread runs (allowed from inside a callback), and now and then make a handle and free it,
// and free a handle queued by its thread.
thread_local lg_device* t_mine = nullptr;
thread_local std::vector<lg_device*>* t_spare = nullptr;
std::atomic<long> g_lines{0};

void busy_callback(void*, const char*) {
    ++g_lines;
    if (t_mine == nullptr) return;
    lg_outcome o;
    lg_last_outcome(t_mine, &o);
    if (*lg_trace_port() == '\0') std::abort();  // every line of an exchange names its port
    if (t_spare != nullptr && !t_spare->empty()) {
        lg_device_free(t_spare->back());
        t_spare->pop_back();
    }
    lg_device_free(lg_device_new("/dev/null", 2));
}

}  // namespace

TEST_F(CApiOverLgsims, FourDevicesTwoThreadsEachWithCallbacksThatFreeAndAsk) {
    constexpr int kDevices = 4;
    constexpr int kExchanges = 60;
    std::vector<std::unique_ptr<lg::test::SimProcess>> sims;
    for (int i = 0; i < kDevices; ++i) {
        sims.push_back(start_sim());
        lg_device* first = lg_device_new(sims.back()->port().c_str(), 2);
        ASSERT_TRUE(power_on(first));
        lg_device_free(first);
    }
    lg_set_trace(busy_callback, nullptr);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int d = 0; d < kDevices; ++d) {
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, d, t] {
                std::vector<lg_device*> spare;
                for (int i = 0; i < 8; ++i)
                    spare.push_back(lg_device_new(sims[d]->port().c_str(), 2));
                lg_device* dev = lg_device_new(sims[d]->port().c_str(), 2);
                lg_set_keep_open(dev, t == 0 ? 1 : 0);
                t_mine = dev;
                t_spare = &spare;
                for (int i = 0; i < kExchanges; ++i)
                    if (echo_on(dev, static_cast<std::uint8_t>(d * 16 + t * 8 + i)) != LG_OK)
                        ++failures;
                t_mine = nullptr;
                t_spare = nullptr;
                for (lg_device* s : spare) lg_device_free(s);
                lg_device_free(dev);
            });
        }
    }
    for (std::thread& t : threads) t.join();
    lg_set_trace([](void*, const char*) {}, nullptr);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(g_lines.load(), 0);
}

TEST_F(CApiOverLgsims, EachFaultOfTheDeviceCountsOnceByItsDeliveryAndReason) {
    auto sim = start_sim();
    lg_device* dev = lg_device_new(sim->port().c_str(), 2);
    ASSERT_TRUE(power_on(dev));
    struct Row {
        const char* fault;  // for the next exchange; "" for none
        lg_delivery delivery;
        lg_failure failure;
    };
    const Row rows[] = {
        {"", LG_ANSWERED, LG_FAILURE_NONE},
        {"result=0x6A82", LG_ANSWERED, LG_FAILURE_DEVICE_REFUSED},
        {"firmware", LG_ANSWERED, LG_FAILURE_FIRMWARE},
        {"nak", LG_REJECTED, LG_FAILURE_NAK},
        {"silent", LG_UNCONFIRMED, LG_FAILURE_NO_ACCEPTANCE},
        {"garbage_ack", LG_UNCONFIRMED, LG_FAILURE_BAD_ACCEPTANCE},
        {"short_header", LG_ACCEPTED, LG_FAILURE_SHORT_ANSWER},
        {"bad_stx", LG_ACCEPTED, LG_FAILURE_MALFORMED_ANSWER},
        {"bad_crc", LG_ACCEPTED, LG_FAILURE_CHECK_VALUE},
        {"disconnect", LG_UNCONFIRMED, LG_FAILURE_CONNECTION_LOST},
    };
    for (const Row& row : rows) {
        // A key in step first, so that the counted exchange is the APDU's alone.
        ASSERT_EQ(lg_init_working_key(dev, nullptr), LG_OK) << row.fault;
        lg_statistics before{};
        before.size = sizeof(before);
        ASSERT_EQ(lg_statistics_of(dev, &before), LG_OK);
        if (*row.fault != '\0') {
            ASSERT_TRUE(sim->push(row.fault));
        }
        echo_on(dev, 0x42);
        lg_statistics after{};
        after.size = sizeof(after);
        ASSERT_EQ(lg_statistics_of(dev, &after), LG_OK);
        for (int d = 0; d < 5; ++d)
            EXPECT_EQ(after.requests[d] - before.requests[d], d == row.delivery ? 1u : 0u)
                << row.fault << ": delivery " << d;
        EXPECT_EQ(after.key_fetches, before.key_fetches) << row.fault;
        EXPECT_EQ(lg_last_failure(dev), row.failure) << row.fault;
        if (row.delivery != LG_ANSWERED) {
            EXPECT_EQ(after.last_failure, row.failure) << row.fault;
        } else {
            // An answer, whatever its code, is no failure of the link.
            EXPECT_EQ(after.last_failure_time, before.last_failure_time) << row.fault;
        }
        std::uint64_t timed = 0;
        for (int b = 0; b < LG_DURATION_BUCKETS; ++b)
            timed += after.durations[b] - before.durations[b];
        EXPECT_EQ(timed, 1u) << row.fault;
    }
    lg_device_free(dev);
}
