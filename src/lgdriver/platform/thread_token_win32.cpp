// Each thread's token is held in a fiber-local slot, whose callback Windows runs when the thread
// ends (and, when the slot is freed as the library unloads, for every thread still holding one).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "lgdriver/platform/thread_token.h"

namespace lg::detail {

namespace {

void WINAPI thread_ended(void* held) {
    auto* token = static_cast<ThreadToken*>(held);
    **token = false;
    delete token;
}

class Slot {
  public:
    Slot() : index_(FlsAlloc(thread_ended)) {}
    ~Slot() {
        // A thread that ends after the DLL is gone must not call into it.
        if (index_ != FLS_OUT_OF_INDEXES) FlsFree(index_);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    DWORD index() const { return index_; }

  private:
    const DWORD index_;
};

ThreadToken* new_token() {
    return new ThreadToken(std::make_shared<std::atomic<bool>>(true));
}

}  // namespace

const ThreadToken& this_thread_token() {
    static Slot slot;
    if (slot.index() != FLS_OUT_OF_INDEXES) {
        auto* token = static_cast<ThreadToken*>(FlsGetValue(slot.index()));
        if (token != nullptr) return *token;
        token = new_token();
        if (FlsSetValue(slot.index(), token)) return *token;
        delete token;
    }
    // Without a slot (Windows gives thousands; or no memory for this thread's) the thread keeps a
    // token that never reads ended: its records stay until their handle is freed. A pointer, as
    // nothing thread-local may have a destructor (see the header).
    thread_local ThreadToken* kept = nullptr;
    if (kept == nullptr) kept = new_token();
    return *kept;
}

}  // namespace lg::detail
