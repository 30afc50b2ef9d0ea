// What every serial backend shares, the platforms' and the tests' scripted line alike, in plain
// C++: handing an open line from one object to another, and the open that failed a moment ago
// on this thread, given again instead of tried again.
#include <string>
#include <utility>

#include "lgdriver/platform/serialPort_c.h"

namespace lg::detail {

namespace {

struct Failed {
    bool active = false;
    std::string port;
    int error = 0;
    std::string text;
};

thread_local Failed t_failed;

}  // namespace

FailedOpen::FailedOpen(const serialPort_c& failed, const char* port) {
    t_failed.port = port;
    t_failed.error = failed.lastError();
    t_failed.text = failed.lastErrorText();
    t_failed.active = true;
}

FailedOpen::~FailedOpen() {
    t_failed.active = false;
    t_failed.port.clear();
    t_failed.text.clear();
}

void swap_lines(serialPort_c& a, serialPort_c& b) noexcept {
    // The line only: each object keeps the OS reason of its own last failure.
    std::swap(a.handle_, b.handle_);
}

bool replay_failed_open(const char* port, int& error, std::string& text) {
    if (!t_failed.active || t_failed.port != port) return false;
    error = t_failed.error;
    text = t_failed.text;
    return true;
}

}  // namespace lg::detail
