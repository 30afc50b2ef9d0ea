// The latency timer that `lgctl ports` flags is what the library's serial port turns down: on
// opening a port it asks the driver for low latency. A pseudo-terminal refuses that request, so
// this program plays the driver: its own ioctl() comes before the C library's for the calls the
// shared library makes, answers the two serial-information requests while a test wants it to,
// and hands every other request on.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <string>

#include <asm/ioctls.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <unistd.h>

#include <lgdriver/lgdriver.h>

namespace {

struct FakeDriver {
    bool active = false;
    int get_error = 0;  // errno of TIOCGSERIAL, 0 to answer
    int set_error = 0;  // errno of TIOCSSERIAL, 0 to accept
    int flags = 0;      // the flags TIOCGSERIAL reports
    int sets = 0;
    int set_flags = -1;  // the flags of the last TIOCSSERIAL
};
FakeDriver fake;

}  // namespace

// Seen by the shared library only with default visibility: the tree builds with hidden.
extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request,
                                                            ...) noexcept {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (fake.active && request == TIOCGSERIAL) {
        if (fake.get_error != 0) {
            errno = fake.get_error;
            return -1;
        }
        auto* serial = static_cast<serial_struct*>(arg);
        *serial = serial_struct{};
        serial->flags = fake.flags;
        return 0;
    }
    if (fake.active && request == TIOCSSERIAL) {
        ++fake.sets;
        fake.set_flags = static_cast<serial_struct*>(arg)->flags;
        if (fake.set_error != 0) {
            errno = fake.set_error;
            return -1;
        }
        return 0;
    }
    using Ioctl = int (*)(int, unsigned long, ...);
    static const auto real = reinterpret_cast<Ioctl>(::dlsym(RTLD_NEXT, "ioctl"));
    return real(fd, request, arg);
}

namespace {

TEST(LowLatency, AskedOnOpenAndARefusalIgnored) {
    const struct {
        const char* what;
        int get_error;
        int set_error;
        int flags;
        int sets;       // TIOCSSERIAL requests expected
        int set_flags;  // with these flags
    } cases[] = {
        {"a driver that takes it", 0, 0, ASYNC_SPD_HI, 1, ASYNC_SPD_HI | ASYNC_LOW_LATENCY},
        {"already low latency", 0, 0, ASYNC_LOW_LATENCY, 0, -1},
        {"a line without serial information", ENOTTY, 0, 0, 0, -1},
        {"a driver that refuses the change", 0, EPERM, 0, 1, ASYNC_LOW_LATENCY},
    };
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string line = ::ptsname(master);
    for (const auto& c : cases) {
        fake = FakeDriver{true, c.get_error, c.set_error, c.flags};
        serialPort_c port;
        const bool opened = port.open(line.c_str(), 115200);
        fake.active = false;
        EXPECT_TRUE(opened) << c.what;
        EXPECT_EQ(port.lastError(), 0) << c.what;
        EXPECT_EQ(fake.sets, c.sets) << c.what;
        EXPECT_EQ(fake.set_flags, c.set_flags) << c.what;
    }
    ::close(master);
}

}  // namespace
