// A reader on another machine: lgsim behind ser2net, reached by rfc2217:// and socket:// names,
// through the C interface and the C++ classes, from a Linux program and from the Windows DLL
// under wine. ser2net serves a link that points at lgsim's pseudo-terminal, so that an lgsim
// stopped and started anew is the same device on the same link for ser2net.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <lgdriver/lgdriver.h>
#include <lgdriver/lgdriver_c.h>

#include "host.h"
#include "integration/sim_process.h"
#include "ser2net_process.h"

#ifdef _WIN32
#include <winerror.h>
#else
#include <cerrno>
#endif

namespace {

using lg::test::host_shell;
using lg::test::Ser2net;
using lg::test::SimProcess;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

const char* const kAtr = "3B084C4753494D303031";
const Bytes kAtrBytes = {0x3B, 0x08, 0x4C, 0x47, 0x53, 0x49, 0x4D, 0x30, 0x30, 0x31};
const Bytes kIdentifier = {0x4C, 0x47, 0x53, 0x49, 0x4D, 0x00, 0x00, 0x01};

#ifdef _WIN32
constexpr int kRefused = WSAECONNREFUSED;
constexpr int kBusy = ERROR_BUSY;
constexpr int kInvalid = ERROR_INVALID_PARAMETER;
#else
constexpr int kRefused = ECONNREFUSED;
constexpr int kBusy = EBUSY;
constexpr int kInvalid = EINVAL;
#endif

// The Linux path of an lgsim's link: the port itself, or under wine the COM port's entry of
// the prefix.
std::string link_of(const SimProcess& sim) {
#ifdef _WIN32
    std::string name = sim.port();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const char* prefix = std::getenv("WINEPREFIX");
    return std::string(prefix != nullptr ? prefix : "") + "/dosdevices/" + name;
#else
    return sim.port();
#endif
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// An ECHO APDU (CLA 80, INS EE): lgsim's card answers its data and 9000. Its data are full of
// 0xFF, as enciphered frames are.
Bytes echo_apdu(int n, std::size_t len) {
    Bytes apdu = {0x80, 0xEE, 0x00, 0x00, static_cast<std::uint8_t>(len)};
    for (std::size_t j = 0; j < len; ++j)
        apdu.push_back((n + j) % 3 == 0 ? 0xFF : static_cast<std::uint8_t>(n * 7 + j * 13));
    return apdu;
}

lg_status echo_on(lg_device* dev, int n, std::size_t len = 16) {
    const Bytes apdu = echo_apdu(n, len);
    std::uint8_t buf[LG_ANSWER_MAX];
    std::size_t got = 0;
    std::uint16_t sw = 0;
    const lg_status st = lg_card_apdu(dev, apdu.data(), apdu.size(), buf, sizeof(buf), &got, &sw);
    if (st != LG_OK) return st;
    const bool same = got == len && sw == 0x9000 && std::equal(buf, buf + got, apdu.begin() + 5);
    return same ? LG_OK : LG_REFUSED;
}

lg_status power_on(lg_device* dev) {
    std::uint8_t atr[LG_ANSWER_MAX];
    std::size_t len = 0;
    const lg_status st = lg_card_power_on(dev, atr, sizeof(atr), &len);
    if (st != LG_OK) return st;
    return Bytes(atr, atr + len) == kAtrBytes ? LG_OK : LG_REFUSED;
}

lg_outcome outcome_of(lg_device* dev) {
    lg_outcome out{};
    lg_last_outcome(dev, &out);
    return out;
}

std::string text(const char* s) {
    return s != nullptr ? s : "";
}

class Remote : public ::testing::Test {
  protected:
    void SetUp() override {
        lg_set_trace([](void*, const char*) {}, nullptr);
        dir_ = lg::test::host_temp_dir();
        ASSERT_FALSE(dir_.empty());
        link_ = dir_ + "/reader";
        ASSERT_TRUE(start_sim());
    }
    void TearDown() override {
        lg_set_trace(nullptr, nullptr);
        server_.reset();
        sim_.reset();
        if (!dir_.empty()) host_shell("rm -rf " + lg::test::sh_quoted(dir_));
    }

    // A fresh lgsim, and the link ser2net serves pointed at it.
    bool start_sim() {
        sim_ = std::make_unique<SimProcess>(std::vector<std::string>{"--atr", kAtr});
        std::string err;
        if (!sim_->start(err)) {
            ADD_FAILURE() << err;
            return false;
        }
        return lg::test::point_link(link_, link_of(*sim_));
    }

    // ser2net in front of the link; false (the test skipped or failed) when it does not run.
    bool serve(std::vector<Ser2net::Connection> connections) {
        for (auto& c : connections)
            if (c.device.empty()) c.device = link_;
        server_ = std::make_unique<Ser2net>(std::move(connections));
        std::string why;
        bool missing = false;
        if (server_->start(why, missing)) return true;
        if (missing) {
            skipped_ = why;
            return false;
        }
        ADD_FAILURE() << why;
        return false;
    }
    bool serve_one(bool rfc2217) {
        Ser2net::Connection c;
        c.rfc2217 = rfc2217;
        return serve({c});
    }

    std::string dir_;
    std::string link_;
    std::string skipped_;
    std::unique_ptr<SimProcess> sim_;
    std::unique_ptr<Ser2net> server_;
};

#define SERVE_OR_SKIP(call)                                  \
    do {                                                     \
        if (!(call)) {                                       \
            if (!skipped_.empty()) GTEST_SKIP() << skipped_; \
            return;                                          \
        }                                                    \
    } while (0)

class RemoteSchemes : public Remote, public ::testing::WithParamInterface<bool> {};

TEST_P(RemoteSchemes, IdentifyPowerOnAnd300ApdusFullOf0xFFByteForByte) {
    SERVE_OR_SKIP(serve_one(GetParam()));
    const std::string url = server_->url(0);
    lg_device* dev = lg_device_new(url.c_str(), 2);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(lg_set_keep_open(dev, 1), LG_OK);
    lg_identity id{};
    ASSERT_EQ(lg_identify(dev, &id), LG_OK) << text(outcome_of(dev).os_error_text);
    EXPECT_EQ(Bytes(id.identifier, id.identifier + 8), kIdentifier);
    EXPECT_EQ(id.generation, 2);
    ASSERT_EQ(power_on(dev), LG_OK);
    int failures = 0;
    for (int i = 0; i < 300; ++i) {
        const std::size_t len = 1 + static_cast<std::size_t>(i * 37) % 200;
        if (echo_on(dev, i, len) != LG_OK) {
            ++failures;
            ADD_FAILURE() << "APDU " << i << " (" << len
                          << " bytes): " << text(outcome_of(dev).error_text) << " "
                          << text(outcome_of(dev).os_error_text);
            if (failures > 3) break;
        }
    }
    // Without keep-open each operation connects and goes.
    ASSERT_EQ(lg_set_keep_open(dev, 0), LG_OK);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(echo_on(dev, 1000 + i, 255), LG_OK) << i;
    lg_device_free(dev);
}

INSTANTIATE_TEST_SUITE_P(Schemes, RemoteSchemes, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? std::string("Rfc2217") : std::string("Socket");
                         });

TEST_F(Remote, TheSpeedRfc2217SetsIsTheDevicesLineWhileServerOwnSettingIs9600) {
    Ser2net::Connection telnet;
    Ser2net::Connection raw;
    raw.rfc2217 = false;
    SERVE_OR_SKIP(serve({telnet, raw}));
    lg_device* dev = lg_device_new(server_->url(0).c_str(), 2);
    lg_set_keep_open(dev, 1);
    lg_identity id{};
    ASSERT_EQ(lg_identify(dev, &id), LG_OK);
    // Read on the device's own line while the connection is held.
    EXPECT_EQ(lg::test::stty_speed(link_), "115200");
    lg_device_free(dev);

    // A raw connection leaves the line as ser2net sets it. ser2net lets the device go a moment
    // after the other connection closed: that one is waited for.
    lg_device* raw_dev = lg_device_new(server_->url(1).c_str(), 2);
    lg_set_keep_open(raw_dev, 1);
    lg_status st = LG_NO_ANSWER;
    for (int i = 0; i < 50 && st != LG_OK; ++i) {
        st = lg_identify(raw_dev, &id);
        if (st != LG_OK) lg::test::sleep_ms(20);
    }
    ASSERT_EQ(st, LG_OK) << text(outcome_of(raw_dev).os_error_text);
    EXPECT_EQ(lg::test::stty_speed(link_), "9600");
    lg_device_free(raw_dev);
}

TEST_F(Remote, APortNobodyServesFailsAtOnceWithItsHostPortAndReason) {
    for (const char* scheme : {"rfc2217", "socket"}) {
        SCOPED_TRACE(scheme);
        const std::string url =
            std::string(scheme) + "://127.0.0.1:" + std::to_string(lg::test::free_tcp_port());
        lg_device* dev = lg_device_new(url.c_str(), 2);
        const auto start = Clock::now();
        lg_identity id{};
        EXPECT_EQ(lg_identify(dev, &id), LG_NO_ANSWER);
        EXPECT_LT(seconds_since(start), 5.0);
        const lg_outcome out = outcome_of(dev);
        EXPECT_EQ(out.delivery, LG_NOT_SENT);
        EXPECT_EQ(lg_last_failure(dev), LG_FAILURE_PORT_NOT_OPENED);
        EXPECT_EQ(out.os_error, kRefused);
        EXPECT_EQ(text(out.os_error_text).rfind(url + ": ", 0), 0u) << out.os_error_text;
        EXPECT_GT(text(out.os_error_text).size(), url.size() + 2);
        EXPECT_EQ(text(out.error_text), "Error open port command CMD_LG_S2_IWK");
        lg_device_free(dev);
    }
}

TEST_F(Remote, ASecondClientIsToldThePortIsInUse) {
    SERVE_OR_SKIP(serve_one(true));
    const std::string url = server_->url(0);
    const std::string in_use = url + ": the server closed the connection: Port already in use";

    // A handle holds the connection; a second host (the C++ classes, with a line and a key of
    // their own, as another process has) is refused.
    lg_device* holder = lg_device_new(url.c_str(), 2);
    lg_set_keep_open(holder, 1);
    lg_identity id{};
    ASSERT_EQ(lg_identify(holder, &id), LG_OK);
    CMD_LG_IWK iwk;
    iwk.setPortName(url);
    iwk.setAutomaticClose(true);
    EXPECT_FALSE(iwk.Request());
    EXPECT_EQ(iwk.errorString, "Error open port command CMD_LG_IWK");
    EXPECT_EQ(iwk.lastError(), kBusy);
    EXPECT_EQ(iwk.lastErrorText(), in_use);
    lg_device_free(holder);

    // The other way round: the C interface is the second client.
    CMD_LG_S2_OID held;
    held.setPortName(url);
    held.setAutomaticClose(false);
    ASSERT_TRUE(held.Request()) << held.errorString << ": " << held.lastErrorText();
    lg_device* second = lg_device_new(url.c_str(), 2);
    const auto start = Clock::now();
    EXPECT_EQ(lg_identify(second, &id), LG_NO_ANSWER);
    EXPECT_LT(seconds_since(start), 5.0);
    const lg_outcome out = outcome_of(second);
    EXPECT_EQ(out.delivery, LG_NOT_SENT);
    EXPECT_EQ(lg_last_failure(second), LG_FAILURE_PORT_NOT_OPENED);
    EXPECT_EQ(out.os_error, kBusy);
    EXPECT_EQ(text(out.os_error_text), in_use);
    held.closePort();
    // Once the holder has let go, the port serves the second.
    EXPECT_EQ(lg_identify(second, &id), LG_OK) << text(outcome_of(second).os_error_text);
    lg_device_free(second);
}

TEST_F(Remote, TheDeviceGoneAndBackBehindTheServer) {
    SERVE_OR_SKIP(serve_one(true));
    const std::string url = server_->url(0);
    lg_device* dev = lg_device_new(url.c_str(), 2);
    lg_set_keep_open(dev, 1);
    ASSERT_EQ(power_on(dev), LG_OK);
    ASSERT_EQ(echo_on(dev, 1), LG_OK);

    // The device's cable pulled in the middle of an exchange: ser2net closes the connection;
    // the request went out and no answer came.
    ASSERT_TRUE(sim_->push("disconnect"));
    auto start = Clock::now();
    EXPECT_EQ(echo_on(dev, 2), LG_NO_ANSWER);
    EXPECT_LT(seconds_since(start), 5.0);
    lg_outcome out = outcome_of(dev);
    EXPECT_EQ(out.delivery, LG_UNCONFIRMED);
    EXPECT_EQ(lg_last_failure(dev), LG_FAILURE_CONNECTION_LOST);
    EXPECT_EQ(text(out.os_error_text), url + ": the server closed the connection");
    // lgsim is back on a fresh pseudo-terminal behind the same link: the same handle works,
    // its key fetched afresh.
    ASSERT_EQ(power_on(dev), LG_OK) << text(outcome_of(dev).os_error_text);
    EXPECT_EQ(echo_on(dev, 3), LG_OK);

    // lgsim stopped: ser2net closes the held connection, and cannot open the device for a new
    // one. Nothing goes out.
    sim_.reset();
    start = Clock::now();
    lg_identity id{};
    EXPECT_EQ(lg_identify(dev, &id), LG_NO_ANSWER);
    EXPECT_LT(seconds_since(start), 5.0);
    out = outcome_of(dev);
    // ser2net may not have closed the held connection yet: then the request went out.
    const bool sent = out.delivery == LG_UNCONFIRMED;
    EXPECT_TRUE(out.delivery == LG_NOT_SENT || sent) << int(out.delivery);
    EXPECT_EQ(lg_last_failure(dev), sent ? LG_FAILURE_CONNECTION_LOST : LG_FAILURE_PORT_NOT_OPENED);
    start = Clock::now();
    EXPECT_EQ(lg_identify(dev, &id), LG_NO_ANSWER);
    EXPECT_LT(seconds_since(start), 5.0);
    out = outcome_of(dev);
    EXPECT_EQ(out.delivery, LG_NOT_SENT);
    EXPECT_EQ(lg_last_failure(dev), LG_FAILURE_PORT_NOT_OPENED);
    EXPECT_EQ(text(out.os_error_text)
                  .rfind(url + ": the server closed the connection: Device open failure", 0),
              0u)
        << out.os_error_text;

    // lgsim started again on the same link.
    ASSERT_TRUE(start_sim());
    ASSERT_EQ(lg_identify(dev, &id), LG_OK) << text(outcome_of(dev).os_error_text);
    ASSERT_EQ(power_on(dev), LG_OK);
    EXPECT_EQ(echo_on(dev, 4), LG_OK);
    lg_device_free(dev);
}

TEST_F(Remote, TwoSpellingsOfOneUrlShareTheWorkingKey) {
    SERVE_OR_SKIP(serve_one(true));
    const std::string url = server_->url(0);
    std::string upper = url;
    std::transform(upper.begin(), upper.begin() + 7, upper.begin(), ::toupper);  // RFC2217://
    lg_device* a = lg_device_new(url.c_str(), 2);
    lg_device* b = lg_device_new(upper.c_str(), 2);
    ASSERT_EQ(power_on(a), LG_OK);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(echo_on(b, 10 + i), LG_OK) << i;
        EXPECT_EQ(echo_on(a, 20 + i), LG_OK) << i;
    }
    // One working-key fetch for both.
    int fetches = 0;
    for (const auto& e : sim_->all_entries())
        if (e.value("command", "") == "84") ++fetches;
    EXPECT_EQ(fetches, 1);
    lg_statistics stats{};
    stats.size = sizeof(stats);
    ASSERT_EQ(lg_statistics_of(b, &stats), LG_OK);
    EXPECT_STREQ(stats.port, url.c_str());
    lg_device_free(a);
    lg_device_free(b);
}

TEST_F(Remote, TwoHostsTakingTurnsFailSafeAndFetchTheKeyAgain) {
    SERVE_OR_SKIP(serve_one(true));
    const std::string url = server_->url(0);
    lg_device* host = lg_device_new(url.c_str(), 2);
    ASSERT_EQ(power_on(host), LG_OK);
    ASSERT_EQ(echo_on(host, 1), LG_OK);
    // Another host takes its turn on the reader: the C++ classes keep a key of their own, as
    // another process does, and fetch one afresh from the device.
    CMD_LG_IWK other;
    other.setPortName(url);
    other.setAutomaticClose(true);
    ASSERT_TRUE(other.Request()) << other.lastErrorText();
    // Our key is out of step now: the exchange fails the safe way, never with a wrong answer.
    EXPECT_EQ(echo_on(host, 2), LG_NO_ANSWER);
    const lg_outcome out = outcome_of(host);
    EXPECT_TRUE(out.delivery == LG_REJECTED || out.delivery == LG_UNCONFIRMED) << int(out.delivery);
    // And the next fetches a fresh key and works.
    const std::size_t before = sim_->all_entries().size();
    EXPECT_EQ(echo_on(host, 3), LG_OK);
    const auto entries = sim_->all_entries();
    ASSERT_GT(entries.size(), before);
    EXPECT_EQ(entries[before].value("command", ""), "84");
    lg_device_free(host);
}

TEST_F(Remote, TheCppClassesTakeANetworkNameAndRefuseAMalformedOneBeforeAnyIo) {
    SERVE_OR_SKIP(serve_one(true));
    CMD_LG_IWK iwk;
    iwk.setPortName(server_->url(0));
    iwk.setAutomaticClose(true);
    ASSERT_TRUE(iwk.Request()) << iwk.errorString << ": " << iwk.lastErrorText();
    CMD_LG_S2_OID oid;
    oid.setPortName(server_->url(0));
    oid.setAutomaticClose(true);
    ASSERT_TRUE(oid.Request()) << oid.errorString << ": " << oid.lastErrorText();
    EXPECT_EQ(oid.DataRespLen, 21);

    // Both exchanges are in lgsim's log once the host acknowledged them.
    ASSERT_TRUE(sim_->wait_entries(2, 2000));
    const std::size_t before = sim_->all_entries().size();
    serialPort_c port;
    const std::string bad = "rfc2217://127.0.0.1:" + std::to_string(server_->port(0)) + "/x";
    EXPECT_FALSE(port.open(bad.c_str(), 115200));
    EXPECT_FALSE(port.isOpened());
    EXPECT_EQ(port.lastError(), kInvalid);
    EXPECT_EQ(port.lastErrorText(), "port \"" + bad + "\": unexpected \"/x\" after the port");
    // A good one opens; the failure text of the earlier open is gone with it.
    ASSERT_TRUE(port.open(server_->url(0).c_str(), 115200));
    EXPECT_TRUE(port.isOpened());
    EXPECT_EQ(port.lastError(), 0);
    EXPECT_EQ(port.lastErrorText(), "");
    port.closePort();
    EXPECT_EQ(sim_->all_entries().size(), before);  // no request reached the device
}

TEST_F(Remote, TheTraceShowsTheExchangeAsOnALocalPort) {
    SERVE_OR_SKIP(serve_one(true));
    struct Lines {
        std::vector<std::string> lines;
    };
    auto traced = [](const std::string& port) {
        Lines captured;
        lg_set_trace(
            [](void* ctx, const char* line) { static_cast<Lines*>(ctx)->lines.push_back(line); },
            &captured);
        lg_device* dev = lg_device_new(port.c_str(), 2);
        lg_init_working_key(dev, nullptr);
        captured.lines.clear();
        lg_identity id{};
        const lg_status st = lg_identify(dev, &id);
        lg_device_free(dev);
        lg_set_trace([](void*, const char*) {}, nullptr);
        EXPECT_EQ(st, LG_OK) << port;
        return captured.lines;
    };
    std::vector<std::string> local = traced(sim_->port());
    // The same lines, the port's name aside; one lgsim serves both in turn.
    const std::vector<std::string> remote = traced(server_->url(0));
    for (std::string& line : local) {
        const std::size_t at = line.find(sim_->port());
        if (at != std::string::npos) line.replace(at, sim_->port().size(), server_->url(0));
    }
    EXPECT_EQ(remote, local);
    ASSERT_FALSE(remote.empty());
    EXPECT_EQ(remote.front(), "Abriendo " + server_->url(0));
}

}  // namespace
