// TCP connections for network port names with Winsock.
#include "lgdriver/platform/net_socket.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <new>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <mstcpip.h>

namespace lg::detail {

namespace {

using Clock = std::chrono::steady_clock;

// What select's timeval takes; the waits are seconds at most.
long left_ms(Clock::time_point deadline) {
    return static_cast<long>(ms_left(deadline));
}

timeval as_timeval(long ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

void describe_code(int code, char* out, std::size_t cap) {
    if (cap == 0) return;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, out, static_cast<DWORD>(cap), nullptr);
    while (n > 0 && (out[n - 1] == '\r' || out[n - 1] == '\n' || out[n - 1] == ' ')) --n;
    if (n == 0) {
        std::snprintf(out, cap, "Windows error %d", code);
        return;
    }
    out[n] = '\0';
}

// Winsock is started once for the process, when the first network port is opened, and left
// running: a host may open ports until it ends.
int winsock_ready() {
    static const int result = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return result;
}

// 0 when the socket is readable (or writable) within `ms`, SOCKET_ERROR on a failure, 1 on the
// time-out: one socket's select.
int wait_for(SOCKET s, bool write, long ms, bool* failed_connect = nullptr) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    // Windows tells a failed connect in the exception set alone; a connected socket's failure
    // shows as readable or writable, where the next call says what it was. Only the connect
    // waits for both: a socket twice in one select can make wine's server fail an assertion and
    // leave the process waiting for ever.
    fd_set errors;
    FD_ZERO(&errors);
    if (failed_connect != nullptr) FD_SET(s, &errors);
    timeval tv = as_timeval(ms);
    const int r = select(0, write ? nullptr : &set, write ? &set : nullptr,
                         failed_connect != nullptr ? &errors : nullptr, &tv);
    if (r == SOCKET_ERROR) return SOCKET_ERROR;
    if (r == 0) return 1;
    if (failed_connect != nullptr) *failed_connect = FD_ISSET(s, &errors) != 0;
    return 0;
}

class WinSocket final : public Transport {
  public:
    explicit WinSocket(SOCKET s) : socket_(s) {}
    ~WinSocket() override { closesocket(socket_); }
    WinSocket(const WinSocket&) = delete;
    WinSocket& operator=(const WinSocket&) = delete;

    bool wait_readable(unsigned ms) override {
        error_ = 0;
        const int r = wait_for(socket_, false, static_cast<long>(ms));
        if (r == SOCKET_ERROR) error_ = WSAGetLastError();
        return r == 0;
    }

    long read_some(std::uint8_t* buf, std::size_t cap) override {
        error_ = 0;
        const int want = cap > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(cap);
        const int n = ::recv(socket_, reinterpret_cast<char*>(buf), want, 0);
        if (n >= 0) return n;
        const int err = WSAGetLastError();
        if (err == WSAEWOULDBLOCK) return kNothing;
        error_ = err;
        return kFailed;
    }

    std::size_t write_all(const std::uint8_t* data, std::size_t n, unsigned ms) override {
        error_ = 0;
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        std::size_t done = 0;
        while (done < n) {
            const std::size_t left = n - done;
            const int chunk =
                left > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
            const int w = ::send(socket_, reinterpret_cast<const char*>(data + done), chunk, 0);
            if (w > 0) {
                done += static_cast<std::size_t>(w);
                continue;
            }
            const int err = w == SOCKET_ERROR ? WSAGetLastError() : WSAEWOULDBLOCK;
            if (err != WSAEWOULDBLOCK) {
                error_ = err;
                break;
            }
            const long wait = left_ms(deadline);
            const int r = wait == 0 ? 1 : wait_for(socket_, true, wait);
            if (r != 0) {
                error_ = r == SOCKET_ERROR ? WSAGetLastError() : WSAETIMEDOUT;
                break;
            }
        }
        return done;
    }

    void shutdown_write() override { (void)shutdown(socket_, SD_SEND); }
    int error() const override { return error_; }
    int code(NetCondition condition) const override { return net_condition_code(condition); }
    void describe(int code, char* out, std::size_t cap) const override {
        describe_code(code, out, cap);
    }

  private:
    SOCKET socket_;
    int error_ = 0;
};

// A server that writes an answer in pieces with Nagle's algorithm on (ser2net does) holds each
// piece until the one before is acknowledged, and Windows delays a lone acknowledgement up to
// 200 ms: every segment is acknowledged at once, where the system takes the request.
SOCKET acknowledging_at_once(SOCKET s) {
    DWORD frequency = 1;
    DWORD returned = 0;
    (void)WSAIoctl(s, SIO_TCP_SET_ACK_FREQUENCY, &frequency, sizeof(frequency), nullptr, 0,
                   &returned, nullptr, nullptr);
    return s;
}

SOCKET connect_one(const addrinfo& ai, Clock::time_point deadline, int& error) {
    const SOCKET s = socket(ai.ai_family, ai.ai_socktype, ai.ai_protocol);
    if (s == INVALID_SOCKET) {
        error = WSAGetLastError();
        return INVALID_SOCKET;
    }
    auto fail = [&](int err) {
        closesocket(s);
        error = err;
        return INVALID_SOCKET;
    };
    // Not handed down to the processes a host starts.
    (void)SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    u_long non_blocking = 1;
    if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) return fail(WSAGetLastError());
    // Frames are small and each waits for its answer: no coalescing delay.
    const BOOL on = TRUE;
    (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
    if (connect(s, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) == 0)
        return acknowledging_at_once(s);
    const int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) return fail(err);
    const long wait = left_ms(deadline);
    if (wait == 0) return fail(WSAETIMEDOUT);
    bool refused = false;
    const int r = wait_for(s, true, wait, &refused);
    if (r == SOCKET_ERROR) return fail(WSAGetLastError());
    if (r == 1) return fail(WSAETIMEDOUT);
    int so_error = 0;
    int len = sizeof(so_error);
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0)
        return fail(WSAGetLastError());
    if (so_error != 0) return fail(so_error);
    if (refused) return fail(WSAECONNREFUSED);
    return acknowledging_at_once(s);
}

}  // namespace

std::unique_ptr<Transport> tcp_connect(const PortUrl& url, unsigned timeout_ms, int& error,
                                       char* why, std::size_t cap) {
    if (const int started = winsock_ready(); started != 0) {
        error = started;
        describe_code(error, why, cap);
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | (url.ipv6 ? AI_NUMERICHOST : 0);
    char service[8];
    std::snprintf(service, sizeof(service), "%u", url.port);
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(url.host, service, &hints, &found);
    if (rc != 0) {
        error = rc;
        describe_code(error, why, cap);
        return nullptr;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    SOCKET s = INVALID_SOCKET;
    error = WSAETIMEDOUT;
    for (const addrinfo* ai = found; ai != nullptr && s == INVALID_SOCKET; ai = ai->ai_next) {
        s = connect_one(*ai, deadline, error);
        if (left_ms(deadline) == 0) break;
    }
    freeaddrinfo(found);
    if (s == INVALID_SOCKET) {
        describe_code(error, why, cap);
        return nullptr;
    }
    std::unique_ptr<Transport> socket(new (std::nothrow) WinSocket(s));
    if (!socket) {
        closesocket(s);
        error = ERROR_NOT_ENOUGH_MEMORY;
        describe_code(error, why, cap);
    }
    return socket;
}

int net_condition_code(NetCondition condition) {
    switch (condition) {
        case NetCondition::closed:
            return WSAECONNRESET;
        case NetCondition::busy:
            return ERROR_BUSY;
        case NetCondition::timed_out:
            return WSAETIMEDOUT;
        case NetCondition::protocol:
            return ERROR_BAD_NET_RESP;
        case NetCondition::invalid:
            return ERROR_INVALID_PARAMETER;
        case NetCondition::no_memory:
            break;
    }
    return ERROR_NOT_ENOUGH_MEMORY;
}

}  // namespace lg::detail
