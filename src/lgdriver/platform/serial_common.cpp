// What every serial backend shares, the platforms' and the tests' scripted line alike, in plain
// C++: handing an open line from one object to another, and the open that failed a moment ago
// on this thread, given again instead of tried again.
#include <string>
#include <utility>

#include "lgdriver/platform/serialPort_c.h"

namespace lg::detail {

namespace {

// The FailedOpen in force on this thread; it holds what it replays (a pointer, as nothing
// thread-local may have a destructor: see thread_token.h).
thread_local FailedOpen* t_failed = nullptr;

}  // namespace

FailedOpen::FailedOpen(const serialPort_c& failed, const char* port)
    : port_(port), error_(failed.lastError()), text_(failed.lastErrorText()), outer_(t_failed) {
    t_failed = this;
}

FailedOpen::~FailedOpen() {
    t_failed = outer_;
}

void swap_lines(serialPort_c& a, serialPort_c& b) noexcept {
    // The line only: each object keeps the OS reason of its own last failure.
    std::swap(a.handle_, b.handle_);
}

bool replay_failed_open(const char* port, int& error, std::string& text) {
    if (t_failed == nullptr || t_failed->port_ != port) return false;
    error = t_failed->error_;
    text = t_failed->text_;
    return true;
}

}  // namespace lg::detail
