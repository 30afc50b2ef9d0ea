// serialPort_c on POSIX terminals (real serial devices and pseudo-terminals).
#include "lgdriver/platform/serialPort_c.h"

#include "lgdriver/net/net_line.h"
#include "lgdriver/net/port_url.h"
#include "lgdriver/platform/network_port.h"
#include "lgdriver/platform/port_identity.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/serial.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

bool speed_constant(int speed, speed_t& out) {
    switch (speed) {
        case 1200:
            out = B1200;
            return true;
        case 2400:
            out = B2400;
            return true;
        case 4800:
            out = B4800;
            return true;
        case 9600:
            out = B9600;
            return true;
        case 19200:
            out = B19200;
            return true;
        case 38400:
            out = B38400;
            return true;
        case 57600:
            out = B57600;
            return true;
        case 115200:
            out = B115200;
            return true;
        case 230400:
            out = B230400;
            return true;
        default:
            return false;
    }
}

// USB serial adapters (ftdi_sio and the like) hold received bytes back for their latency timer,
// 16 ms by default, before passing them on: twice an exchange, ten times the wire time of a
// short one. Low latency turns that timer down to 1 ms. Pseudo-terminals and drivers without
// the request refuse it, and the port works as it is.
void ask_low_latency(int fd) {
#ifdef __linux__
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) return;
    if ((serial.flags & ASYNC_LOW_LATENCY) != 0) return;
    serial.flags |= ASYNC_LOW_LATENCY;
    (void)::ioctl(fd, TIOCSSERIAL, &serial);
#else
    (void)fd;
#endif
}

// Milliseconds left until the deadline, rounded up so that a wait never ends early.
int remaining_ms(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

serialPort_c::serialPort_c() : handle_(-1), lastError_(0) {}

serialPort_c::~serialPort_c() {
    closePort();
    lg::detail::forget_failure(this);
}

bool serialPort_c::open(const char* portName, int speed) {
    closePort();
    lg::detail::forget_failure(this);
    if (int replayed = 0; lg::detail::replay_open_failure(this, portName, replayed)) {
        lastError_ = replayed;
        return false;
    }
    speed_t baud;
    if (!speed_constant(speed, baud)) {
        lastError_ = EINVAL;
        return false;
    }
    if (portName == nullptr || *portName == '\0') {
        lastError_ = ENOENT;
        return false;
    }
    if (lg::detail::is_network_name(portName)) {
        int error = 0;
        handle_ = lg::detail::open_network_port(this, portName, speed, error);
        lastError_ = handle_ == -1 ? error : 0;
        return handle_ != -1;
    }
    // Non-blocking so that opening never waits for a carrier; reads wait in poll instead.
    const int fd = ::open(portName, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        lastError_ = errno;
        return false;
    }
    auto fail = [&](int err) {
        ::close(fd);
        lastError_ = err;
        return false;
    };
    // root ignores TIOCEXCL, so the advisory lock is what keeps a second user off the line.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno == EWOULDBLOCK ? EBUSY : errno);
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return fail(errno);
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CSIZE | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;  // receiver on, modem lines ignored
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // VMIN 1 with a non-blocking descriptor: an empty line reads EAGAIN, so a read of 0 bytes
    // can only mean that the line hung up.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, baud) != 0 || ::cfsetospeed(&tio, baud) != 0) return fail(errno);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail(errno);
    // The lock keeps off only those who ask for it; the driver's exclusive mode also refuses a
    // terminal program or another driver (EBUSY on their open), unless they run as root. Set
    // last, so that no failed open leaves it behind. A driver that refuses it leaves the port
    // usable as it is.
    (void)::ioctl(fd, TIOCEXCL);
    ask_low_latency(fd);
    handle_ = fd;
    lastError_ = 0;
    return true;
}

bool serialPort_c::isOpened() {
    // A connection the server has closed is no open line: the next request opens it anew.
    if (lg::detail::NetLine* net = lg::detail::network_line(handle_)) return net->alive();
    return handle_ >= 0;
}

std::uint32_t serialPort_c::flush() {
    if (lg::detail::NetLine* net = lg::detail::network_line(handle_)) {
        if (net->flush()) return 1;
        lastError_ = lg::detail::network_failure(this, *net);
        return 0;
    }
    if (handle_ < 0) {
        lastError_ = EBADF;
        return 0;
    }
    // Input only: discarding output could throw away our own ACK or NAK of the previous exchange
    // before the device has read it.
    if (::tcflush(static_cast<int>(handle_), TCIFLUSH) != 0) {
        lastError_ = errno;
        return 0;
    }
    return 1;
}

std::uint32_t serialPort_c::send(const unsigned char* data, std::uint32_t len) {
    if (lg::detail::NetLine* net = lg::detail::network_line(handle_)) {
        const std::uint32_t sent = net->send(data, len);
        if (sent < len) lastError_ = lg::detail::network_failure(this, *net);
        return sent;
    }
    if (handle_ < 0) {
        lastError_ = EBADF;
        return 0;
    }
    const int fd = static_cast<int>(handle_);
    // A line that takes nothing for this long is stuck; the caller sees a short count.
    const auto deadline = Clock::now() + std::chrono::milliseconds(1000 + len);
    std::uint32_t done = 0;
    while (done < len) {
        const ssize_t n = ::write(fd, data + done, len - done);
        if (n > 0) {
            done += static_cast<std::uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            lastError_ = errno;
            break;
        }
        pollfd p{fd, POLLOUT, 0};
        const int wait = remaining_ms(deadline);
        const int r = wait == 0 ? 0 : ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            lastError_ = r < 0 ? errno : (r == 0 ? ETIMEDOUT : EIO);
            break;
        }
    }
    return done;
}

std::uint32_t serialPort_c::recv(unsigned char* buf, std::uint32_t len, std::uint32_t timeoutMs) {
    if (lg::detail::NetLine* net = lg::detail::network_line(handle_)) {
        const std::uint32_t got = net->recv(buf, len, timeoutMs);
        if (got < len) lastError_ = lg::detail::network_failure(this, *net);
        return got;
    }
    if (handle_ < 0) {
        lastError_ = EBADF;
        return 0;
    }
    const int fd = static_cast<int>(handle_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::uint32_t got = 0;
    while (got < len) {
        const ssize_t n = ::read(fd, buf + got, len - got);
        if (n > 0) {
            got += static_cast<std::uint32_t>(n);
            continue;
        }
        if (n == 0) {  // hang-up: nothing more will come
            lastError_ = EPIPE;
            break;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            lastError_ = errno;  // EIO is how a pseudo-terminal reports that its peer left
            break;
        }
        const int wait = remaining_ms(deadline);
        if (wait == 0) {
            lastError_ = ETIMEDOUT;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, wait);
        if (r < 0 && errno != EINTR) {
            lastError_ = errno;
            break;
        }
        // On POLLHUP without data the next read reports the hang-up and ends the loop.
    }
    return got;
}

void serialPort_c::closePort() {
    if (lg::detail::is_network_handle(handle_)) {
        lg::detail::close_network_port(handle_);
        handle_ = -1;
        return;
    }
    if (handle_ < 0) return;
    const int fd = static_cast<int>(handle_);
    // Exclusive mode belongs to the tty, not to our descriptor: while anyone else keeps the tty
    // open (a pseudo-terminal's master does), it would outlive our close and refuse the next
    // opener.
    (void)::ioctl(fd, TIOCNXCL);
    ::close(fd);  // also releases the lock
    handle_ = -1;
}

int serialPort_c::lastError() const {
    return lastError_;
}

std::string serialPort_c::lastErrorText() const {
    if (lastError_ == 0) return std::string();
    std::string text;
    if (lg::detail::remembered_failure(this, lastError_, text)) return text;
    return std::generic_category().message(lastError_);
}

namespace lg::detail {
void pause_ms(unsigned ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
}  // namespace lg::detail

namespace lg::detail {

bool line_identity(const serialPort_c& line, const char* port, char* out, std::size_t cap) {
    if (const NetLine* net = network_line(line.handle_)) {
        const std::size_t len = std::strlen(net->identity());
        if (len >= cap) return false;
        std::memcpy(out, net->identity(), len + 1);
        return true;
    }
    struct stat st {};
    if (line.handle_ >= 0 && ::fstat(static_cast<int>(line.handle_), &st) == 0)
        return identity_of_file(S_ISCHR(st.st_mode), st.st_rdev, st.st_dev, st.st_ino, out, cap);
    return device_identity(port, out, cap);
}

bool is_hang_up(int os_error) {
    switch (os_error) {
        case EPIPE:
        case EIO:
        case ENXIO:
        case ENODEV:
        case ECONNRESET:
        case ECONNABORTED:
        case ENOTCONN:
        case ESHUTDOWN:
            return true;
        default:
            return false;
    }
}

}  // namespace lg::detail
