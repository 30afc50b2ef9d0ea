// The POSIX serial port against real pseudo-terminals.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lgdriver/platform/serialPort_c.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The other end of the line: a pseudo-terminal master in raw mode.
class Pty {
  public:
    Pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) std::abort();
        termios t{};
        ::tcgetattr(master_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(master_, TCSANOW, &t);
        name_ = ::ptsname(master_);
    }
    ~Pty() { closeMaster(); }
    const char* name() const { return name_.c_str(); }
    void write(const std::string& bytes) {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::string read(size_t n) {
        std::string out;
        while (out.size() < n) {
            char buf[64];
            ssize_t r = ::read(master_, buf, std::min(sizeof(buf), n - out.size()));
            if (r <= 0) break;
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }
    // What arrives within the time given, at most n bytes.
    std::string readWithin(size_t n, std::chrono::milliseconds limit) {
        std::string out;
        const auto deadline = Clock::now() + limit;
        while (out.size() < n) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{master_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[64];
            ssize_t r = ::read(master_, buf, std::min(sizeof(buf), n - out.size()));
            if (r <= 0) break;
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }
    void closeMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

  private:
    int master_ = -1;
    std::string name_;
};

std::string recv_str(serialPort_c& port, std::uint32_t len, std::uint32_t timeout) {
    std::string buf(len, '\0');
    auto n = port.recv(reinterpret_cast<unsigned char*>(buf.data()), len, timeout);
    buf.resize(n);
    return buf;
}

}  // namespace

TEST(SerialPosix, SendsAndReceivesOnAPty) {
    Pty pty;
    serialPort_c port;
    ASSERT_TRUE(port.open(pty.name(), 115200)) << port.lastErrorText();
    EXPECT_TRUE(port.isOpened());
    const unsigned char frame[] = {0x02, 0x83, 0x00, 0x00, 0xAE, 0x96, 0x03};
    EXPECT_EQ(port.send(frame, sizeof(frame)), sizeof(frame));
    EXPECT_EQ(pty.read(7), std::string(reinterpret_cast<const char*>(frame), 7));
    pty.write("\x06\x02\x83");
    EXPECT_EQ(recv_str(port, 3, 1000), "\x06\x02\x83");
}

TEST(SerialPosix, ReadReturnsAsSoonAsItsBytesAreIn) {
    Pty pty;
    serialPort_c port;
    ASSERT_TRUE(port.open(pty.name(), 115200));
    std::thread peer([&] {
        std::this_thread::sleep_for(50ms);
        pty.write("ab");
        std::this_thread::sleep_for(50ms);
        pty.write("cd");
    });
    const auto start = Clock::now();
    EXPECT_EQ(recv_str(port, 4, 20000), "abcd");
    // Far below the deadline: the read did not sit out its time-out.
    EXPECT_LT(Clock::now() - start, 10s);
    peer.join();
}

TEST(SerialPosix, PartialReadAtTheDeadline) {
    Pty pty;
    serialPort_c port;
    ASSERT_TRUE(port.open(pty.name(), 115200));
    pty.write("xy");
    const auto start = Clock::now();
    EXPECT_EQ(recv_str(port, 6, 100), "xy");
    EXPECT_GE(Clock::now() - start, 100ms);
    EXPECT_EQ(recv_str(port, 1, 0), "");
}

TEST(SerialPosix, HangUpEndsAReadAtOnce) {
    Pty pty;
    serialPort_c port;
    ASSERT_TRUE(port.open(pty.name(), 115200));
    pty.write("z");
    pty.closeMaster();
    const auto start = Clock::now();
    const std::string got = recv_str(port, 4, 20000);
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_LE(got.size(), 1u);
    EXPECT_NE(port.lastError(), 0);
}

TEST(SerialPosix, SecondOpenOfTheSamePortIsRefused) {
    Pty pty;
    serialPort_c first;
    ASSERT_TRUE(first.open(pty.name(), 115200));
    {
        serialPort_c second;
        EXPECT_FALSE(second.open(pty.name(), 115200));
        EXPECT_FALSE(second.isOpened());
        EXPECT_EQ(second.lastError(), EBUSY);
    }
    // Another process is refused as well.
    const pid_t child = ::fork();
    if (child == 0) {
        serialPort_c other;
        std::_Exit(other.open(pty.name(), 115200) ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    first.closePort();
    first.closePort();  // idempotent
    EXPECT_FALSE(first.isOpened());
    serialPort_c third;
    EXPECT_TRUE(third.open(pty.name(), 115200));
}

#ifdef TIOCGEXCL
// Programs that open the port without our lock (a terminal program, another driver) are refused
// by the kernel while we hold it, and only then: exclusive mode is the tty's, and a
// pseudo-terminal's outlives our descriptor as long as its master is open.
TEST(SerialPosix, ExclusiveModeOnlyWhileOpen) {
    Pty pty;
    serialPort_c port;
    ASSERT_TRUE(port.open(pty.name(), 115200));
    int other = ::open(pty.name(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    int exclusive = -1;
    if (other >= 0) {
        // Root passes exclusive mode, and can read it.
        ASSERT_EQ(::ioctl(other, TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, 1);
    } else {
        EXPECT_EQ(errno, EBUSY);
    }
    port.closePort();
    if (other < 0) other = ::open(pty.name(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0) << "refused after the port was closed";
    ASSERT_EQ(::ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    ::close(other);
}
#endif

TEST(SerialPosix, DestroyedPortReleasesTheLine) {
    Pty pty;
    {
        serialPort_c held;
        ASSERT_TRUE(held.open(pty.name(), 115200));
    }
    serialPort_c next;
    EXPECT_TRUE(next.open(pty.name(), 115200));
}

TEST(SerialPosix, RefusedOpensLeaveNothingOpen) {
    Pty pty;
    serialPort_c port;
    EXPECT_FALSE(port.open(pty.name(), 12345));
    EXPECT_FALSE(port.isOpened());
    EXPECT_EQ(port.lastError(), EINVAL);
    EXPECT_FALSE(port.open("/nonexistent/tty", 115200));
    EXPECT_EQ(port.lastError(), ENOENT);
    EXPECT_FALSE(port.lastErrorText().empty());
    EXPECT_FALSE(port.open("", 115200));
    EXPECT_FALSE(port.open("/dev/null", 115200));  // not a terminal
    EXPECT_FALSE(port.isOpened());
    // None of the refused opens kept the pty locked.
    serialPort_c other;
    EXPECT_TRUE(other.open(pty.name(), 9600));
}

TEST(SerialPosix, FlushDiscardsPendingInput) {
    Pty pty;
    serialPort_c port;
    ASSERT_TRUE(port.open(pty.name(), 115200));
    pty.write("stale");
    std::this_thread::sleep_for(20ms);
    EXPECT_NE(port.flush(), 0u);
    EXPECT_EQ(recv_str(port, 5, 50), "");
    port.closePort();
    EXPECT_EQ(port.flush(), 0u);
    const unsigned char b = 1;
    EXPECT_EQ(port.send(&b, 1), 0u);
    unsigned char r;
    EXPECT_EQ(port.recv(&r, 1, 10), 0u);
}

TEST(SerialPosix, FlushKeepsWhatWeSentForThePeer) {
    // Our ACK or NAK of the last exchange may still wait in the line's output when the next
    // request flushes the line; the device must get it all the same. A peer that has not read
    // the 4 KiB sent before it makes sure the byte is still waiting at the flush.
    Pty pty;
    serialPort_c port;
    ASSERT_TRUE(port.open(pty.name(), 115200));
    const std::string earlier(4096, 'f');
    const auto earlierLen = static_cast<std::uint32_t>(earlier.size());
    ASSERT_EQ(port.send(reinterpret_cast<const unsigned char*>(earlier.data()), earlierLen),
              earlierLen);
    const unsigned char ack = 0x06;
    ASSERT_EQ(port.send(&ack, 1), 1u);
    ASSERT_NE(port.flush(), 0u);
    const std::string got = pty.readWithin(earlier.size() + 1, 1000ms);
    ASSERT_EQ(got.size(), earlier.size() + 1);
    EXPECT_EQ(got.back(), '\x06');
}
