// The C library runs the destructors of thread-local objects when their thread ends
// (__cxa_thread_atexit_impl), in that thread, before its storage goes.
#include "lgdriver/platform/thread_token.h"

namespace lg::detail {

namespace {

struct ThisThread {
    ThisThread() : token(std::make_shared<std::atomic<bool>>(true)) {}
    ~ThisThread() { *token = false; }
    ThisThread(const ThisThread&) = delete;
    ThisThread& operator=(const ThisThread&) = delete;
    const ThreadToken token;
};

}  // namespace

const ThreadToken& this_thread_token() {
    thread_local ThisThread self;
    return self.token;
}

}  // namespace lg::detail
