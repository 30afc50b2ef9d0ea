// The network line against servers ser2net does not play, through the real sockets: a server in
// this process in front of lgsim's pseudo-terminal that never acknowledges a setting and puts
// telnet traffic between every byte of the device's answers; a raw one on IPv6; one that
// accepts and closes without a word; one that speaks no telnet to an rfc2217:// name.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <lgdriver/lgdriver_c.h>

#include "integration/sim_process.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Mode {
    telnet_chatty,  // RFC 2217 that acknowledges nothing and talks between every device byte
    raw,            // the bytes as they are
    close_at_once,  // accepts, then closes
    silent,         // accepts and says nothing, whatever comes (no telnet)
};

// One client at a time, on 127.0.0.1 or ::1, in front of a device line (or of none).
class Server {
  public:
    Server(Mode mode, bool ipv6, int device) : mode_(mode), device_(device) {
        listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) return;
        sockaddr_storage a{};
        socklen_t len = 0;
        if (ipv6) {
            auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
            a6->sin6_family = AF_INET6;
            a6->sin6_addr = in6addr_loopback;
            len = sizeof(*a6);
        } else {
            auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
            a4->sin_family = AF_INET;
            a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(*a4);
        }
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(listener_);
            listener_ = -1;
            return;
        }
        port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Server() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool listening() const { return listener_ >= 0; }
    unsigned port() const { return port_; }
    // Connections accepted so far.
    int accepted() const { return accepted_.load(); }

  private:
    void run() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            ++accepted_;
            const int on = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            if (mode_ != Mode::close_at_once) serve(client);
            ::close(client);
        }
    }

    static bool send_all(int fd, const std::vector<unsigned char>& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    void serve(int client) {
        // WILL BINARY, DO BINARY, DO COM-PORT, WILL SGA.
        if (mode_ == Mode::telnet_chatty)
            send_all(client, {255, 251, 0, 255, 253, 0, 255, 253, 44, 255, 251, 3});
        int state = 0;  // telnet from the client: 0 data, 1 after IAC, 2 option, 3 SB, 4 SB IAC
        unsigned char buf[512];
        while (!stop_) {
            pollfd p[2] = {{client, POLLIN, 0}, {device_, POLLIN, 0}};
            const nfds_t count = device_ >= 0 && mode_ != Mode::silent ? 2 : 1;
            if (::poll(p, count, 20) <= 0) continue;
            if (p[0].revents != 0) {
                const ssize_t n = ::recv(client, buf, sizeof(buf), 0);
                if (n <= 0) return;
                if (mode_ == Mode::silent) continue;
                std::vector<unsigned char> data;
                for (ssize_t i = 0; i < n; ++i) {
                    const unsigned char b = buf[i];
                    if (mode_ != Mode::telnet_chatty) {
                        data.push_back(b);
                        continue;
                    }
                    switch (state) {
                        case 0:
                            if (b == 255)
                                state = 1;
                            else
                                data.push_back(b);
                            break;
                        case 1:
                            state = b == 255 ? 0 : b == 250 ? 3 : b >= 251 ? 2 : 0;
                            if (b == 255) data.push_back(b);
                            break;
                        case 2:
                            state = 0;
                            break;
                        case 3:
                            if (b == 255) state = 4;
                            break;
                        default:
                            state = b == 240 ? 0 : 3;
                            break;
                    }
                }
                if (!data.empty() && ::write(device_, data.data(), data.size()) < 0) return;
            }
            if (count == 2 && p[1].revents != 0) {
                const ssize_t n = ::read(device_, buf, sizeof(buf));
                if (n <= 0) continue;
                for (ssize_t i = 0; i < n; ++i) {
                    std::vector<unsigned char> out;
                    if (mode_ == Mode::telnet_chatty) {
                        // A NOP before every byte, a modem-state notice before every fourth,
                        // each byte in a segment of its own.
                        out = {255, 241};
                        if (i % 4 == 0) out.insert(out.end(), {255, 250, 44, 107, 48, 255, 240});
                        out.push_back(buf[i]);
                        if (buf[i] == 255) out.push_back(255);
                    } else {
                        out = {buf[i]};
                    }
                    if (!send_all(client, out)) return;
                }
            }
        }
    }

    Mode mode_;
    int device_;
    int listener_ = -1;
    unsigned port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// lgsim's line, opened raw as a serial-port server opens the device.
int open_device(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

std::vector<std::uint8_t> echo_apdu(int n, std::size_t len) {
    std::vector<std::uint8_t> apdu = {0x80, 0xEE, 0x00, 0x00, static_cast<std::uint8_t>(len)};
    for (std::size_t j = 0; j < len; ++j)
        apdu.push_back((n + j) % 2 == 0 ? 0xFF : static_cast<std::uint8_t>(n + j));
    return apdu;
}

class ScriptedServer : public ::testing::Test {
  protected:
    void SetUp() override {
        lg_set_trace([](void*, const char*) {}, nullptr);
    }
    void TearDown() override { lg_set_trace(nullptr, nullptr); }
};

TEST_F(ScriptedServer, NegotiationBetweenEveryByteAndNoAcknowledgementReachNoFrame) {
    lg::test::SimProcess sim({"--atr", "3B084C4753494D303031"});
    std::string err;
    ASSERT_TRUE(sim.start(err)) << err;
    const int device = open_device(sim.port());
    ASSERT_GE(device, 0);
    {
        Server server(Mode::telnet_chatty, false, device);
        ASSERT_TRUE(server.listening());
        const std::string url = "rfc2217://127.0.0.1:" + std::to_string(server.port());
        lg_device* dev = lg_device_new(url.c_str(), 2);
        lg_set_keep_open(dev, 1);
        // The opening waits its bounded time for acknowledgements that never come, once.
        std::uint8_t atr[LG_ANSWER_MAX];
        std::size_t len = 0;
        ASSERT_EQ(lg_card_power_on(dev, atr, sizeof(atr), &len), LG_OK);
        for (int i = 0; i < 50; ++i) {
            const std::vector<std::uint8_t> apdu = echo_apdu(i, 1 + (i * 29) % 120);
            std::uint8_t out[LG_ANSWER_MAX];
            std::size_t got = 0;
            std::uint16_t sw = 0;
            ASSERT_EQ(lg_card_apdu(dev, apdu.data(), apdu.size(), out, sizeof(out), &got, &sw),
                      LG_OK)
                << i;
            EXPECT_EQ(sw, 0x9000);
            EXPECT_EQ(std::vector<std::uint8_t>(out, out + got),
                      std::vector<std::uint8_t>(apdu.begin() + 5, apdu.end()))
                << i;
        }
        lg_device_free(dev);
    }
    ::close(device);
}

TEST_F(ScriptedServer, ARawPortOnIpv6) {
    lg::test::SimProcess sim;
    std::string err;
    ASSERT_TRUE(sim.start(err)) << err;
    const int device = open_device(sim.port());
    ASSERT_GE(device, 0);
    {
        Server server(Mode::raw, true, device);
        if (!server.listening()) {
            ::close(device);
            GTEST_SKIP() << "no IPv6 loopback here";
        }
        const std::string url = "socket://[::1]:" + std::to_string(server.port());
        lg_device* dev = lg_device_new(url.c_str(), 2);
        lg_identity id{};
        EXPECT_EQ(lg_identify(dev, &id), LG_OK);
        EXPECT_EQ(id.generation, 2);
        lg_device_free(dev);
    }
    ::close(device);
}

TEST_F(ScriptedServer, AServerThatClosesOrSpeaksNoTelnetFailsTheOpenWithTheReason) {
    struct Case {
        Mode mode;
        const char* scheme;
        const char* reason;
    };
    const Case cases[] = {
        {Mode::close_at_once, "rfc2217", "the server closed the connection"},
        {Mode::close_at_once, "socket", "the server closed the connection"},
        {Mode::silent, "rfc2217",
         "no telnet negotiation from the server within 500 ms (a raw TCP port is named "
         "socket://HOST:PORT)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        Server server(c.mode, false, -1);
        ASSERT_TRUE(server.listening());
        const std::string url =
            std::string(c.scheme) + "://127.0.0.1:" + std::to_string(server.port());
        lg_device* dev = lg_device_new(url.c_str(), 2);
        const auto start = Clock::now();
        lg_identity id{};
        EXPECT_EQ(lg_identify(dev, &id), LG_NO_ANSWER);
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0);
        lg_outcome out{};
        lg_last_outcome(dev, &out);
        EXPECT_EQ(out.delivery, LG_NOT_SENT);
        EXPECT_EQ(lg_last_failure(dev), LG_FAILURE_PORT_NOT_OPENED);
        EXPECT_EQ(std::string(out.os_error_text), url + ": " + c.reason);
        // Once: the command's own open (here the key fetch's) gives the failure the exchange's
        // first open met, instead of meeting it again (a server that never answers would cost
        // its connect time-out twice). The server closing is what ended each attempt, so it has
        // counted every one by now.
        if (c.mode == Mode::close_at_once) {
            EXPECT_EQ(server.accepted(), 1);
        }
        lg_device_free(dev);
    }
}

}  // namespace
