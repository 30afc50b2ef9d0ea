#include "fake_line.h"

#include <algorithm>
#include <utility>

#include "lgdriver/platform/port_identity.h"
#include "lgdriver/platform/serialPort_c.h"

namespace lg::fake {

namespace {
FakeLine g_line;
int g_openPorts = 0;
}  // namespace

FakeLine& line() {
    return g_line;
}

void reset() {
    g_line = FakeLine{};
    g_openPorts = 0;
}

bool FakeLine::anyOpen() const {
    return g_openPorts > 0;
}

}  // namespace lg::fake

serialPort_c::serialPort_c() : handle_(-1), lastError_(0) {}

serialPort_c::~serialPort_c() {
    closePort();
}

bool serialPort_c::open(const char* portName, int speed) {
    closePort();
    auto& l = lg::fake::line();
    l.events.push_back(std::string("open ") + portName);
    l.openedNames.push_back(portName);
    ++l.openCount;
    if (l.failOpen || speed != 115200) {
        lastError_ = l.openError;
        return false;
    }
    // Like the real port, the line is taken exclusively.
    if (lg::fake::g_openPorts > 0) {
        lastError_ = 16;  // EBUSY
        return false;
    }
    handle_ = 1;
    ++lg::fake::g_openPorts;
    return true;
}

bool serialPort_c::isOpened() {
    return handle_ >= 0;
}

std::uint32_t serialPort_c::flush() {
    auto& l = lg::fake::line();
    l.events.push_back("flush");
    if (l.failFlush || handle_ < 0) return 0;
    // Like the real port, a flush throws away whatever had arrived before it.
    l.incoming.clear();
    return 1;
}

std::uint32_t serialPort_c::send(const unsigned char* data, std::uint32_t len) {
    auto& l = lg::fake::line();
    l.events.push_back("send " + std::to_string(len));
    if (l.failSend || handle_ < 0) return 0;
    std::vector<unsigned char> bytes(data, data + len);
    l.sent.insert(l.sent.end(), bytes.begin(), bytes.end());
    l.sends.push_back(bytes);
    if (l.onSend) l.onSend(bytes);
    return len;
}

std::uint32_t serialPort_c::recv(unsigned char* buf, std::uint32_t len, std::uint32_t) {
    auto& l = lg::fake::line();
    std::uint32_t n = 0;
    if (handle_ >= 0) {
        n = static_cast<std::uint32_t>(std::min<std::size_t>(len, l.incoming.size()));
        std::copy_n(l.incoming.begin(), n, buf);
        l.incoming.erase(l.incoming.begin(), l.incoming.begin() + n);
    }
    if (n < len && l.recvError != 0) lastError_ = l.recvError;
    l.events.push_back("recv " + std::to_string(len) + "->" + std::to_string(n));
    return n;
}

void serialPort_c::closePort() {
    if (handle_ < 0) return;
    handle_ = -1;
    --lg::fake::g_openPorts;
    auto& l = lg::fake::line();
    ++l.closeCount;
    l.events.push_back("close");
}

int serialPort_c::lastError() const {
    return lastError_;
}

std::string serialPort_c::lastErrorText() const {
    return lastError_ == 0 ? std::string() : "fake error " + std::to_string(lastError_);
}

namespace lg::detail {
void pause_ms(unsigned) {
    ++lg::fake::line().pauseCount;
}
}  // namespace lg::detail

namespace lg::detail {

// The scripted line has no descriptor: an open line is the device its name reached at the open
// (a test re-points a symlink between two files to play two devices).
bool line_identity(const serialPort_c& line, const char* port, char* out, std::size_t cap) {
    const auto& names = lg::fake::line().openedNames;
    if (line.handle_ >= 0 && !names.empty()) return device_identity(names.back().c_str(), out, cap);
    return device_identity(port, out, cap);
}

// errno-style, as the fake's reasons are.
bool is_hang_up(int os_error) {
    return os_error == 32 || os_error == 5;  // EPIPE, EIO
}

}  // namespace lg::detail
