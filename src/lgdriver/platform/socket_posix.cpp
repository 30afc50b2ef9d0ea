// TCP connections for network port names on POSIX systems.
#include "lgdriver/platform/net_socket.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lg::detail {

namespace {

using Clock = std::chrono::steady_clock;

// What poll takes; the waits are seconds at most.
int left_ms(Clock::time_point deadline) {
    return static_cast<int>(ms_left(deadline));
}

void copy_text(const char* text, char* out, std::size_t cap) {
    if (cap == 0) return;
    std::snprintf(out, cap, "%s", text);
}

// A write to a connection the server has closed must fail with EPIPE, not end the host's
// process with SIGPIPE.
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// A server that writes its telnet answers in small pieces without TCP_NODELAY holds each piece
// back until the one before is acknowledged; a delayed acknowledgement on our side would stall it
// some 40 ms each time. The kernel drops back to delayed acknowledgements by itself, so this is
// asked again after every read.
void quick_ack(int fd) {
#ifdef TCP_QUICKACK
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on));
#else
    (void)fd;
#endif
}

class PosixSocket final : public Transport {
  public:
    explicit PosixSocket(int fd) : fd_(fd) {}
    ~PosixSocket() override { ::close(fd_); }
    PosixSocket(const PosixSocket&) = delete;
    PosixSocket& operator=(const PosixSocket&) = delete;

    bool wait_readable(unsigned ms) override {
        error_ = 0;
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, left_ms(deadline));
            if (r > 0) return true;  // data, the close or an error: the read tells which
            if (r == 0) return false;
            if (errno != EINTR) {
                error_ = errno;
                return false;
            }
        }
    }

    long read_some(std::uint8_t* buf, std::size_t cap) override {
        error_ = 0;
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, cap, 0);
            if (n > 0) quick_ack(fd_);
            if (n >= 0) return static_cast<long>(n);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return kNothing;
            error_ = errno;
            return kFailed;
        }
    }

    std::size_t write_all(const std::uint8_t* data, std::size_t n, unsigned ms) override {
        error_ = 0;
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        std::size_t done = 0;
        while (done < n) {
            const ssize_t w = ::send(fd_, data + done, n - done, kSendFlags);
            if (w > 0) {
                done += static_cast<std::size_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                error_ = errno;
                break;
            }
            pollfd p{fd_, POLLOUT, 0};
            const int wait = left_ms(deadline);
            const int r = wait == 0 ? 0 : ::poll(&p, 1, wait);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                error_ = r < 0 ? errno : ETIMEDOUT;
                break;
            }
        }
        return done;
    }

    void shutdown_write() override { (void)::shutdown(fd_, SHUT_WR); }
    int error() const override { return error_; }
    int code(NetCondition condition) const override { return net_condition_code(condition); }
    void describe(int code, char* out, std::size_t cap) const override {
        copy_text(std::generic_category().message(code).c_str(), out, cap);
    }

  private:
    int fd_;
    int error_ = 0;
};

// One address: a non-blocking connect, waited for until the deadline. The descriptor, or -1
// with the reason in `error`.
int connect_one(const addrinfo& ai, Clock::time_point deadline, int& error) {
    const int fd = ::socket(ai.ai_family, ai.ai_socktype, ai.ai_protocol);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    auto fail = [&](int err) {
        ::close(fd);
        error = err;
        return -1;
    };
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return fail(errno);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno);
#ifdef SO_NOSIGPIPE
    const int on_pipe = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on_pipe, sizeof(on_pipe));
#endif
    // Frames are small and each waits for its answer: no coalescing delay.
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    quick_ack(fd);
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS && errno != EINTR) return fail(errno);
    for (;;) {
        const int wait = left_ms(deadline);
        if (wait == 0) return fail(ETIMEDOUT);
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail(errno);
        if (r == 0) return fail(ETIMEDOUT);
        int so_error = 0;
        socklen_t len = sizeof(so_error);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return fail(errno);
        if (so_error != 0) return fail(so_error);
        return fd;
    }
}

}  // namespace

std::unique_ptr<Transport> tcp_connect(const PortUrl& url, unsigned timeout_ms, int& error,
                                       char* why, std::size_t cap) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | (url.ipv6 ? AI_NUMERICHOST : 0);
    char service[8];
    std::snprintf(service, sizeof(service), "%u", url.port);
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(url.host, service, &hints, &found);
    if (rc != 0) {
        // The resolver's own words; its codes are no errno.
        error = rc == EAI_SYSTEM && errno != 0 ? errno : EHOSTUNREACH;
        copy_text(
            rc == EAI_SYSTEM ? std::generic_category().message(error).c_str() : ::gai_strerror(rc),
            why, cap);
        return nullptr;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int fd = -1;
    error = ETIMEDOUT;
    for (const addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = connect_one(*ai, deadline, error);
        if (left_ms(deadline) == 0) break;
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        copy_text(std::generic_category().message(error).c_str(), why, cap);
        return nullptr;
    }
    std::unique_ptr<Transport> socket(new (std::nothrow) PosixSocket(fd));
    if (!socket) {
        ::close(fd);
        error = ENOMEM;
        copy_text(std::generic_category().message(error).c_str(), why, cap);
    }
    return socket;
}

int net_condition_code(NetCondition condition) {
    switch (condition) {
        case NetCondition::closed:
            return ECONNRESET;
        case NetCondition::busy:
            return EBUSY;
        case NetCondition::timed_out:
            return ETIMEDOUT;
        case NetCondition::protocol:
            return EPROTO;
        case NetCondition::invalid:
            return EINVAL;
        case NetCondition::no_memory:
            break;
    }
    return ENOMEM;
}

}  // namespace lg::detail
