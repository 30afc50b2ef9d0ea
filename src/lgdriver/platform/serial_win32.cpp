// serialPort_c on Win32 communication ports (COMn, real or virtual).
#include "lgdriver/platform/serialPort_c.h"

#include "lgdriver/net/net_line.h"
#include "lgdriver/net/port_url.h"
#include "lgdriver/platform/network_port.h"
#include "lgdriver/platform/port_identity.h"

#include <cstring>
#include <utility>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace {

bool supported_speed(int speed) {
    switch (speed) {
        case 1200:
        case 2400:
        case 4800:
        case 9600:
        case 19200:
        case 38400:
        case 57600:
        case 115200:
        case 230400:
            return true;
        default:
            return false;
    }
}

HANDLE as_handle(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

// "COM3" -> "\\.\COM3". Only the device namespace reaches COM10 and above, and it is harmless
// for the lower ones. Names that already carry a path (or the prefix) are left as given.
std::string device_path(const char* name) {
    if (std::strpbrk(name, "\\/:") != nullptr) return name;
    return std::string("\\\\.\\") + name;
}

// What a read may wait for the first byte. ReadIntervalTimeout and ReadTotalTimeoutMultiplier
// at MAXDWORD make ReadFile return as soon as any byte is there, and wait at most `wait_ms` for
// one otherwise; with wait 0 it returns at once with whatever is buffered.
bool set_read_wait(HANDLE h, DWORD wait_ms) {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = wait_ms == 0 ? 0 : MAXDWORD;
    // MAXDWORD here would mean "no time-out" to the driver, not "wait a long time".
    t.ReadTotalTimeoutConstant = wait_ms == MAXDWORD ? MAXDWORD - 1 : wait_ms;
    // A line that takes nothing for a second is stuck; the caller then sees a short count.
    t.WriteTotalTimeoutMultiplier = 1;
    t.WriteTotalTimeoutConstant = 1000;
    return SetCommTimeouts(h, &t) != 0;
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
    if (!supported_speed(speed)) {
        lastError_ = ERROR_INVALID_PARAMETER;
        return false;
    }
    if (portName == nullptr || *portName == '\0') {
        lastError_ = ERROR_FILE_NOT_FOUND;
        return false;
    }
    if (lg::detail::is_network_name(portName)) {
        int error = 0;
        handle_ = lg::detail::open_network_port(this, portName, speed, error);
        lastError_ = handle_ == -1 ? error : 0;
        return handle_ != -1;
    }
    // Share mode 0: no other process (or object) opens the line while we hold it.
    const HANDLE h = CreateFileA(device_path(portName).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        lastError_ = static_cast<int>(GetLastError());
        return false;
    }
    auto fail = [&]() {
        lastError_ = static_cast<int>(GetLastError());
        CloseHandle(h);
        return false;
    };
    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    if (!GetCommState(h, &dcb)) return fail();
    dcb.BaudRate = static_cast<DWORD>(speed);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    // DTR and RTS stay as the driver has them, except that neither may act as a handshake:
    // the line has no flow control.
    if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) dcb.fDtrControl = DTR_CONTROL_ENABLE;
    if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE || dcb.fRtsControl == RTS_CONTROL_TOGGLE)
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
    if (!SetCommState(h, &dcb)) return fail();
    if (!set_read_wait(h, 0)) return fail();
    handle_ = reinterpret_cast<std::intptr_t>(h);
    lastError_ = 0;
    return true;
}

bool serialPort_c::isOpened() {
    // A connection the server has closed is no open line: the next request opens it anew.
    if (lg::detail::NetLine* net = lg::detail::network_line(handle_)) return net->alive();
    return handle_ != -1;
}

std::uint32_t serialPort_c::flush() {
    if (lg::detail::NetLine* net = lg::detail::network_line(handle_)) {
        if (net->flush()) return 1;
        lastError_ = lg::detail::network_failure(this, *net);
        return 0;
    }
    if (handle_ == -1) {
        lastError_ = ERROR_INVALID_HANDLE;
        return 0;
    }
    // Input only: purging output could throw away our own ACK or NAK of the previous exchange
    // before it went out.
    if (!PurgeComm(as_handle(handle_), PURGE_RXCLEAR)) {
        lastError_ = static_cast<int>(GetLastError());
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
    if (handle_ == -1) {
        lastError_ = ERROR_INVALID_HANDLE;
        return 0;
    }
    const HANDLE h = as_handle(handle_);
    std::uint32_t done = 0;
    while (done < len) {
        DWORD n = 0;
        if (!WriteFile(h, data + done, len - done, &n, nullptr)) {
            lastError_ = static_cast<int>(GetLastError());
            break;
        }
        if (n == 0) {  // the write time-out passed without a byte taken
            lastError_ = ERROR_TIMEOUT;
            break;
        }
        done += n;
    }
    return done;
}

std::uint32_t serialPort_c::recv(unsigned char* buf, std::uint32_t len, std::uint32_t timeoutMs) {
    if (lg::detail::NetLine* net = lg::detail::network_line(handle_)) {
        const std::uint32_t got = net->recv(buf, len, timeoutMs);
        if (got < len) lastError_ = lg::detail::network_failure(this, *net);
        return got;
    }
    if (handle_ == -1) {
        lastError_ = ERROR_INVALID_HANDLE;
        return 0;
    }
    const HANDLE h = as_handle(handle_);
    // One deadline for the whole call, however the bytes trickle in.
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    std::uint32_t got = 0;
    while (got < len) {
        const ULONGLONG now = GetTickCount64();
        const DWORD wait = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
        if (!set_read_wait(h, wait)) {
            lastError_ = static_cast<int>(GetLastError());
            break;
        }
        DWORD n = 0;
        if (!ReadFile(h, buf + got, len - got, &n, nullptr)) {
            lastError_ = static_cast<int>(GetLastError());
            break;
        }
        // Empty after waiting out the rest of the deadline: the bytes did not come in time (or
        // the line went away, which some drivers report the same way).
        if (n == 0) {
            lastError_ = ERROR_TIMEOUT;
            break;
        }
        got += n;
    }
    return got;
}

void serialPort_c::closePort() {
    if (lg::detail::is_network_handle(handle_)) {
        lg::detail::close_network_port(handle_);
        handle_ = -1;
        return;
    }
    if (handle_ == -1) return;
    CloseHandle(as_handle(handle_));
    handle_ = -1;
}

int serialPort_c::lastError() const {
    return lastError_;
}

std::string serialPort_c::lastErrorText() const {
    if (lastError_ == 0) return std::string();
    std::string remembered;
    if (lg::detail::remembered_failure(this, lastError_, remembered)) return remembered;
    char text[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(lastError_), 0, text, sizeof(text), nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) --n;
    if (n == 0) return "Windows error " + std::to_string(lastError_);
    return std::string(text, n);
}

namespace lg::detail {
void pause_ms(unsigned ms) {
    Sleep(ms);
}
}  // namespace lg::detail

namespace lg::detail {

// A COM port has no identity beyond its name: Windows gives each device its own. A network line
// is the server's port it connected to.
bool line_identity(const serialPort_c& line, const char* port, char* out, std::size_t cap) {
    if (const NetLine* net = network_line(line.handle_)) {
        const std::size_t len = std::strlen(net->identity());
        if (len >= cap) return false;
        std::memcpy(out, net->identity(), len + 1);
        return true;
    }
    return device_identity(port, out, cap);
}

bool is_hang_up(int os_error) {
    switch (os_error) {
        case ERROR_BROKEN_PIPE:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_OPERATION_ABORTED:
        case ERROR_NETNAME_DELETED:
        case ERROR_GEN_FAILURE:
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAENETRESET:
        case WSAENOTCONN:
        case WSAESHUTDOWN:
            return true;
        default:
            return false;
    }
}

}  // namespace lg::detail
