// The counters the C interface keeps per port, and the metrics file made of them.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "lgdriver/capi/metrics_file.h"
#include "lgdriver/capi/statistics.h"
#include "lgdriver/lgdriver_c.h"
#include "unit/link_fixture.h"

using namespace lg::test;
namespace fake = lg::fake;
namespace fs = std::filesystem;

namespace {

// The fixture builds on LinkTest, whose scripted FakeDevice is reached through device. It discards
// trace text and opens one handle on "port" for each test. TearDown frees that handle before
// removing the trace sink.
class StatisticsTest : public LinkTest {
  protected:
    void SetUp() override {
        LinkTest::SetUp();
        lg_set_trace([](void*, const char*) {}, nullptr);
        dev = lg_device_new("port", 2);
    }
    void TearDown() override {
        lg_device_free(dev);
        lg_set_trace(nullptr, nullptr);
        LinkTest::TearDown();
    }
    // Setting size to the full record size asks for every field. The EXPECT flags any call that
    // does not return LG_OK.
    lg_statistics stats() {
        lg_statistics s{};
        s.size = sizeof(s);
        EXPECT_EQ(lg_statistics_of(dev, &s), LG_OK);
        return s;
    }
    lg_device* dev = nullptr;
};

// The file is read in binary so it can be compared with metrics_text byte for byte.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// All rows run against the same handle, so counters accumulate. Each row is therefore checked as
// the difference from a snapshot taken just before it. For example, the first row adds 2 answered
// requests and 2 ok answers: the key fetch and the identification are each answered with 9000.
TEST_F(StatisticsTest, EveryRequestCountsByHowFarItGot) {
    // Each row: what the device does with an identification, and the request counts it adds (by
    // delivery: not sent, rejected, unconfirmed, accepted, answered), the automatic key fetch
    // before the first included.
    struct Row {
        const char* what;
        std::function<void(FakeDevice&)> script;
        std::uint64_t added[5];
        std::uint64_t ok, refused, fetches;
        lg_failure failure;
    };
    const Row rows[] = {
        {"answered 9000 after the key fetch",
         [](FakeDevice& d) {
             d.expect_working_key(kWk0, kXi0);
             d.expect(0x9000, Bytes(21, 0));
         },
         {0, 0, 0, 0, 2},
         2,
         0,
         1,
         LG_FAILURE_NONE},
        {"answered another code",
         [](FakeDevice& d) { d.expect(0x6A82, {}); },
         {0, 0, 0, 0, 1},
         0,
         1,
         0,
         LG_FAILURE_NONE},
        {"NAK",
         [](FakeDevice& d) { d.expect_raw(hex("15")); },
         {0, 1, 0, 0, 0},
         0,
         0,
         0,
         LG_FAILURE_NAK},
        {"a key fetch that is not answered, then the command never sent",
         [](FakeDevice&) {},
         {1, 0, 1, 0, 0},
         0,
         0,
         1,
         LG_FAILURE_NO_ACCEPTANCE},
        {"key fetched, then ACK and nothing",
         [](FakeDevice& d) {
             d.expect_working_key(kWk0, kXi0);
             d.expect_raw(hex("06"));
         },
         {0, 0, 0, 1, 1},
         1,
         0,
         1,
         LG_FAILURE_ANSWER_TIMEOUT},
    };
    for (const Row& row : rows) {
        const lg_statistics before = stats();
        row.script(*device);
        lg_identity id;
        // The return value is ignored because the outcome is judged only through the counters.
        lg_identify(dev, &id);
        const lg_statistics after = stats();
        for (int d = 0; d < 5; ++d)
            EXPECT_EQ(after.requests[d] - before.requests[d], row.added[d]) << row.what << " " << d;
        EXPECT_EQ(after.answers_ok - before.answers_ok, row.ok) << row.what;
        EXPECT_EQ(after.answers_refused - before.answers_refused, row.refused) << row.what;
        EXPECT_EQ(after.key_fetches - before.key_fetches, row.fetches) << row.what;
        // last_failure and its time are checked only for rows that fail; rows without a failure
        // leave them unchecked.
        if (row.failure != LG_FAILURE_NONE) {
            EXPECT_EQ(after.last_failure, row.failure) << row.what;
            EXPECT_GT(after.last_failure_time, 0) << row.what;
        }
        // Scripted replies that one row did not consume are cleared, so they cannot answer the
        // next row.
        device->replies.clear();
    }
    const lg_statistics s = stats();
#if defined(_WIN32)
    EXPECT_STREQ(s.port, "PORT");  // Windows names its devices without case
#else
    EXPECT_STREQ(s.port, "port");
#endif
    // The duration histogram counts every request except those never sent. The bucket totals must
    // equal the rejected, unconfirmed, accepted and answered requests together.
    std::uint64_t timed = 0;
    for (std::uint64_t n : s.durations) timed += n;
    EXPECT_EQ(timed, s.requests[LG_REJECTED] + s.requests[LG_UNCONFIRMED] +
                         s.requests[LG_ACCEPTED] + s.requests[LG_ANSWERED]);
    EXPECT_GT(s.bytes_sent, 0u);
    EXPECT_GT(s.last_answer_time, 0);
}

TEST_F(StatisticsTest, TheRecordIsFilledAsFarAsTheCallerSizedIt) {
    lg_statistics s{};
    // A size of 4 bytes is below the smallest record accepted, so the call returns
    // LG_BAD_ARGUMENT. A null record or a null handle is refused the same way.
    s.size = 4;  // not even the failure field
    EXPECT_EQ(lg_statistics_of(dev, &s), LG_BAD_ARGUMENT);
    EXPECT_EQ(lg_statistics_of(dev, nullptr), LG_BAD_ARGUMENT);
    EXPECT_EQ(lg_statistics_of(nullptr, &s), LG_BAD_ARGUMENT);

    // An older host's record, which ends before the port's name: nothing past it is written.
    unsigned char raw[sizeof(lg_statistics) + 8];
    // The 0xEE fill acts as a sentinel: any byte written past the size the caller declared would
    // show up as changed.
    std::memset(raw, 0xEE, sizeof(raw));
    // The declared size ends exactly where the port's name begins. Afterwards size is unchanged
    // and the byte at that offset is untouched.
    const std::uint32_t older = offsetof(lg_statistics, port);
    std::memcpy(raw, &older, sizeof(older));
    EXPECT_EQ(lg_statistics_of(dev, reinterpret_cast<lg_statistics*>(raw)), LG_OK);
    std::uint32_t filled = 0;
    std::memcpy(&filled, raw, sizeof(filled));
    EXPECT_EQ(filled, older);
    EXPECT_EQ(raw[older], 0xEE);
    EXPECT_EQ(raw[sizeof(raw) - 1], 0xEE);

    // A later host's, larger than the library's: the library fills its own and says so.
    std::memset(raw, 0xEE, sizeof(raw));
    // When the declared size is larger than the library's record, the library writes its own
    // sizeof(lg_statistics) back into size. It leaves the extra tail bytes alone.
    const std::uint32_t later = sizeof(raw);
    std::memcpy(raw, &later, sizeof(later));
    EXPECT_EQ(lg_statistics_of(dev, reinterpret_cast<lg_statistics*>(raw)), LG_OK);
    std::memcpy(&filled, raw, sizeof(filled));
    EXPECT_EQ(filled, sizeof(lg_statistics));
    EXPECT_EQ(raw[sizeof(raw) - 1], 0xEE);

    // The first bucket's upper bound is 0.002 s and the second-to-last is 5 s. The last bucket
    // returns a negative bound, marking it as open-ended.
    EXPECT_EQ(lg_duration_bound(0), 0.002);
    EXPECT_EQ(lg_duration_bound(LG_DURATION_BUCKETS - 2), 5.0);
    EXPECT_LT(lg_duration_bound(LG_DURATION_BUCKETS - 1), 0);
    lg_statistics past{};
    past.size = sizeof(past);
    // An index equal to lg_statistics_count() is one past the end and is refused.
    EXPECT_EQ(lg_statistics_at(lg_statistics_count(), &past), LG_BAD_ARGUMENT);
}

TEST(MetricsFile, TheTextOfAPortIsPrometheusTextExactly) {
    // The port name holds a quote and a backslash, which the label must escape as \" and \\.
    // Counters are process-wide, so only lines naming this port are compared below.
    lg::detail::PortCounters& c = lg::detail::counters_of("/dev/tty\"quoted\\");
    lg::detail::ExchangeRecord r;
    r.command = 0x84;
    r.delivery = lg::detail::Delivery::answered;
    r.result = 0x9000;
    r.bytes_out = 8;
    r.bytes_in = 42;
    r.duration_ns = 3'000'000;
    // Two records are made: 8+8 gives 16 bytes sent and 42+1 gives 43 received. 3 ms falls under
    // le="0.005" and 1.5 s under le="2", giving the cumulative row and a sum of 1.503. The
    // rejected record still carries result 0x9000, yet only one 9000 answer is counted.
    c.record(r);
    r.command = 0x8E;
    r.delivery = lg::detail::Delivery::rejected;
    r.failure = lg::detail::Failure::nak;
    r.bytes_in = 1;
    r.duration_ns = 1'500'000'000;
    c.record(r);
    // Times are stored in microseconds and printed as seconds with three decimals, so
    // 1'765'620'001'500'000 becomes 1765620001.500.
    c.last_answer_us = 1'765'620'000'000'000;
    c.last_failure_us = 1'765'620'001'500'000;

    const std::string text = lg::detail::metrics_text();
    std::string mine;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.find("quoted") != std::string::npos) mine += line + "\n";
    const char* const p = "port=\"/dev/tty\\\"quoted\\\\\"";
    std::string expected;
    for (const char* d : {"not_sent", "rejected", "unconfirmed", "accepted", "answered"})
        expected +=
            std::string("lgdriver_exchanges_total{") + p + ",delivery=\"" + d + "\"} " +
            (std::strcmp(d, "rejected") == 0 || std::strcmp(d, "answered") == 0 ? "1" : "0") + "\n";
    expected += std::string("lgdriver_answers_total{") + p + ",result=\"9000\"} 1\n";
    expected += std::string("lgdriver_answers_total{") + p + ",result=\"other\"} 0\n";
    expected += std::string("lgdriver_key_fetches_total{") + p + "} 1\n";
    expected += std::string("lgdriver_sent_bytes_total{") + p + "} 16\n";
    expected += std::string("lgdriver_received_bytes_total{") + p + "} 43\n";
    const char* const les[] = {"0.002", "0.005", "0.01", "0.02", "0.05", "0.1",
                               "0.2",   "0.5",   "1",    "2",    "5",    "+Inf"};
    const int cumulative[] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2};
    for (int i = 0; i < 12; ++i)
        expected += std::string("lgdriver_exchange_duration_seconds_bucket{") + p + ",le=\"" +
                    les[i] + "\"} " + std::to_string(cumulative[i]) + "\n";
    expected += std::string("lgdriver_exchange_duration_seconds_sum{") + p + "} 1.503000\n";
    expected += std::string("lgdriver_exchange_duration_seconds_count{") + p + "} 2\n";
    expected += std::string("lgdriver_last_answer_timestamp_seconds{") + p + "} 1765620000.000\n";
    expected += std::string("lgdriver_last_failure_timestamp_seconds{") + p +
                ",reason=\"nak\"} 1765620001.500\n";
    EXPECT_EQ(mine, expected);
    // Every family is introduced once, before its samples.
    EXPECT_EQ(text.find("# TYPE lgdriver_exchange_duration_seconds histogram\n") <
                  text.find("lgdriver_exchange_duration_seconds_bucket"),
              true);
}

TEST_F(StatisticsTest, TheFileIsWrittenAfterAnExchangeAndWhenTheLastHandleGoes) {
    const fs::path dir = fs::temp_directory_path() / ("lg-metrics-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // %p in the path is replaced by the process id, as the expected file name below shows.
    lg::detail::set_metrics_path((dir / "lgdriver-%p.prom").string());
    const fs::path file = dir / ("lgdriver-" + std::to_string(::getpid()) + ".prom");

    device->expect_working_key(kWk0, kXi0);
    device->expect(0x9000, Bytes(21, 0));
    lg_identity id;
    ASSERT_EQ(lg_identify(dev, &id), LG_OK);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(read_file(file), lg::detail::metrics_text());
    // Nothing but the file in the folder: the temporary one was renamed over it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    fs::remove(file);
    // The file was removed first, so its reappearance proves that freeing the last handle writes
    // the counts.
    lg_device_free(dev);  // the last handle: the counts are written at once
    dev = nullptr;
    EXPECT_TRUE(fs::exists(file));
    // A new handle is opened so the rest of the test, and TearDown, have a live device.
    dev = lg_device_new("port", 2);

    // A file that cannot be written: said once, and the exchanges go on.
    lg::detail::set_metrics_path((dir / "no-such-folder" / "m.prom").string());
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2; ++i) {
        device->expect(0x9000, Bytes(21, 0));
        EXPECT_EQ(lg_identify(dev, &id), LG_OK);
        lg::detail::metrics_flush();
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("lgdriver: the metrics file "), 0u) << said;
    EXPECT_EQ(said.find("lgdriver:", 1), std::string::npos) << "said twice: " << said;
    // Clearing the path stops later tests from writing metrics files into the folder that is
    // removed next.
    lg::detail::set_metrics_path("");
    fs::remove_all(dir);
}

// Last: the ports it adds stay for the rest of the process.
TEST(Statistics, DurationsFallIntoTheirBucketsAndPortsPastTheCapShareOne) {
    // Bucket upper bounds are inclusive. So 1 ms and exactly 2 ms land in bucket 0, 2 000 001 ns
    // lands in bucket 1, 700 ms in bucket 8, and 9 s in the open-ended last bucket.
    lg::detail::PortCounters& c = lg::detail::counters_of("bucket-test");
    const std::int64_t ns[] = {1'000'000, 2'000'000, 2'000'001, 700'000'000, 9'000'000'000};
    for (std::int64_t d : ns) {
        lg::detail::ExchangeRecord r;
        r.delivery = lg::detail::Delivery::answered;
        r.result = 0x9000;
        r.duration_ns = d;
        c.record(r);
    }
    EXPECT_EQ(c.durations[0].load(), 2u);                                 // 1 ms and exactly 2 ms
    EXPECT_EQ(c.durations[1].load(), 1u);                                 // just past 2 ms
    EXPECT_EQ(c.durations[8].load(), 1u);                                 // 700 ms: up to 1 s
    EXPECT_EQ(c.durations[lg::detail::kDurationBuckets - 1].load(), 1u);  // 9 s: past 5 s

    // The loop adds new names until the table passes kMaxPorts. Every further new name then shares
    // a single entry whose port is "other", so both lookups below return the same object.
    for (std::size_t i = lg::detail::counted_ports(); i <= lg::detail::kMaxPorts; ++i)
        lg::detail::counters_of(("cap-" + std::to_string(i)).c_str());
    EXPECT_EQ(lg::detail::counters_of("one-more").port, "other");
    EXPECT_EQ(&lg::detail::counters_of("and-another"), &lg::detail::counters_of("one-more"));
}
