// Who the calling thread is, for records kept per thread (the C interface's outcomes), and
// whether that thread has ended.
#pragma once

#include <atomic>
#include <memory>

namespace lg::detail {

// A thread id is reused once its thread ends, and a new thread must not read a dead one's
// record: a token stays unique while anything holds it, and reads false once its thread ended.
using ThreadToken = std::shared_ptr<std::atomic<bool>>;

// The calling thread's token, made at its first call.
//
// On Windows no object of the library held in thread-local storage may have a destructor: mingw-w64
// has libstdc++ run such destructors through winpthread's thread keys, and as the DLL unloads
// libstdc++ deletes its key under a lock that the ends of earlier threads can leave taken (a host
// then hung in exit, now and then, all its work done). The end of a thread is learnt from the
// operating system instead.
const ThreadToken& this_thread_token();

}  // namespace lg::detail
