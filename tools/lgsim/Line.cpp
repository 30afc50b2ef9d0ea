/*
 * Opens the device's side of a serial link in raw mode. It is either a fresh pseudo-terminal
 * master, whose slave path is optionally published through a symlink, or an exclusively locked
 * real device. The factory functions fill the private fields and then call create_pty or
 * open_serial, and hang_up_and_return reuses those same routines to drop and restore the line.
 * Reads use a non-blocking descriptor. Writes retry through poll on EAGAIN and, when a baud rate
 * is set, leave one byte per simulated byte time, tracked by wire_free_ across calls.
 */
#include "Line.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace lg::sim {

namespace {

// cfmakeraw plus CLOCAL and CREAD enables the receiver and ignores modem lines. VMIN 1 with VTIME
// 0 makes a blocking read return as soon as one byte is there. Only the device path asks for the
// 115200 speed; the pty path passes false.
bool make_raw(int fd, bool set_speed, std::string& err) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
        err = std::string("tcgetattr: ") + std::strerror(errno);
        return false;
    }
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (set_speed) {
        ::cfsetispeed(&t, B115200);
        ::cfsetospeed(&t, B115200);
    }
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        err = std::string("tcsetattr: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Repoints link at target in one step, so that a host never finds it missing or half-made.
bool point_link(const std::string& link, const std::string& target, std::string& err) {
    struct stat st {};
    // A regular file or directory at the link path is refused rather than replaced; a missing path
    // or an existing symlink is accepted.
    if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        err = link + " exists and is not a symlink";
        return false;
    }
    // The process id keeps two instances' temporary names apart, and any leftover with the same
    // name is removed before symlink, which would otherwise fail.
    const std::string tmp = link + ".lgsim-" + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    // rename over an existing symlink swaps it in one step. On either failure errno names the
    // failing call and the temporary is removed.
    if (::symlink(target.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), link.c_str()) != 0) {
        err = "cannot make symlink " + link + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<Line> Line::open_pty(const std::string& link, std::string& err) {
    std::unique_ptr<Line> line(new Line());
    line->link_ = link;
    if (!line->create_pty(err)) return nullptr;
    return line;
}

std::unique_ptr<Line> Line::open_device(const std::string& path, std::string& err) {
    std::unique_ptr<Line> line(new Line());
    line->is_pty_ = false;
    line->device_ = path;
    if (!line->open_serial(err)) return nullptr;
    return line;
}

Line::~Line() {
    close_fds();
    // Only our own link goes: someone may have pointed it elsewhere meanwhile.
    if (!link_.empty()) {
        char target[4096];
        // readlink does not terminate its result, so the string is built from n bytes. -1 (link
        // gone) or a different target leaves the path alone.
        const ssize_t n = ::readlink(link_.c_str(), target, sizeof(target) - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path_) {
            ::unlink(link_.c_str());
        }
    }
}

bool Line::create_pty(std::string& err) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) {
        err = std::string("posix_openpt: ") + std::strerror(errno);
        return false;
    }
    // fd_ is set at once so that close_fds on any later failure also closes the master.
    fd_ = master;
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        err = std::string("grantpt/unlockpt: ") + std::strerror(errno);
        close_fds();
        return false;
    }
    const char* slave = ::ptsname(master);
    if (slave == nullptr) {
        err = "ptsname failed";
        close_fds();
        return false;
    }
    path_ = slave;
    // While nobody has the slave open the master reads as hung up; holding one end open
    // ourselves lets hosts open and close the line as often as they like.
    held_slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (held_slave_ < 0) {
        err = "open " + path_ + ": " + std::strerror(errno);
        close_fds();
        return false;
    }
    // Settings go through the held slave; the master is then made non-blocking, which read_some
    // and write_all rely on.
    if (!make_raw(held_slave_, false, err)) {
        close_fds();
        return false;
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    // The link is pointed only after the pty is fully set up, so it never leads to a half-made
    // line.
    if (!link_.empty() && !point_link(link_, path_, err)) {
        close_fds();
        return false;
    }
    return true;
}

bool Line::open_serial(std::string& err) {
    fd_ = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        err = "open " + device_ + ": " + std::strerror(errno);
        return false;
    }
    // An exclusive non-blocking lock makes a second instance on the same device fail at once
    // instead of sharing the bytes.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        err = device_ + " is in use";
        close_fds();
        return false;
    }
    if (!make_raw(fd_, true, err)) {
        close_fds();
        return false;
    }
    ::tcflush(fd_, TCIOFLUSH);
    path_ = device_;
    return true;
}

void Line::close_fds() {
    if (fd_ >= 0) ::close(fd_);
    if (held_slave_ >= 0) ::close(held_slave_);
    // Resetting to -1 makes a repeated close_fds, such as the destructor's after a failed open,
    // harmless.
    fd_ = held_slave_ = -1;
}

Line::Clock::duration Line::wire_time(std::size_t count) const {
    if (baud_ == 0) return Clock::duration::zero();
    // Ten bits per byte at baud bits per second: 5 bytes at 9600 gives 5*10*1e9/9600 = 5,208,333
    // ns, about 5.2 ms.
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
        static_cast<long long>(count) * 10LL * 1000000000LL / static_cast<long long>(baud_)));
}

long Line::read_some(unsigned char* dest, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd_, dest, size);
        if (n > 0) return static_cast<long>(n);
        // EINTR is retried, EAGAIN means nothing is waiting, and a 0 or any other error reports
        // -1.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return -1;  // 0 bytes on a ready descriptor, or EIO: the other side is gone
    }
}

bool Line::write_all(const unsigned char* data, std::size_t count,
                     const volatile std::sig_atomic_t& stop) {
    // Paced, each byte leaves when the simulated wire is free; unpaced, all at once.
    const std::size_t chunk = baud_ == 0 ? count : 1;
    std::size_t done = 0;
    // Three seconds plus the whole buffer's wire time, so a long paced write is not cut short by
    // its own pacing.
    const auto give_up = Clock::now() + std::chrono::seconds(3) + wire_time(count);
    while (done < count) {
        if (stop) return false;
        if (baud_ != 0) {
            const auto now = Clock::now();
            if (wire_free_ > now) std::this_thread::sleep_until(wire_free_);
            // The next slot is one byte time after the later of now and the previous slot. After
            // an idle gap pacing restarts from now instead of bursting to catch up.
            wire_free_ = std::max(now, wire_free_) + wire_time(1);
        }
        const ssize_t n = ::write(fd_, data + done, std::min(chunk, count - done));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Only EAGAIN and EWOULDBLOCK fall through to waiting; any other error ends the write.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
        // Poll waits at most 100 ms so stop is checked often. Its result is ignored because the
        // loop simply retries the write.
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    }
    return true;
}

bool Line::hang_up_and_return(std::string& err) {
    // The device is closed for a second so the host sees it gone, then reopened and locked afresh.
    if (!is_pty_) {
        close_fds();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return open_serial(err);
    }
    // The fresh line is behind the link before the old one hangs up, so that a host that
    // reopens the link on seeing the hang-up never finds it dangling.
    const int old_master = fd_;
    const int old_slave = held_slave_;
    // The fields are cleared first so that create_pty, which calls close_fds on failure, cannot
    // close the old descriptors. Those are closed below whether or not the new pty was made.
    fd_ = held_slave_ = -1;
    const bool ok = create_pty(err);
    ::close(old_master);
    ::close(old_slave);
    return ok;
}

}  // namespace lg::sim
