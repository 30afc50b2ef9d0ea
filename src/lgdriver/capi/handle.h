// A handle of the C interface (lg_device) and what it reports: the outcome of each thread's last
// call on it. A handle owns the command object of the card slot, which is also the line it holds
// open between operations (keep-open) and lends to the other commands it runs; it is bound to the
// device (PortState) its last exchange reached.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "lgdriver/command/failure.h"
#include "lgdriver/commands/CMD_LG_ADS.h"
#include "lgdriver/lgdriver_c.h"
#include "lgdriver/platform/thread_token.h"

namespace lg::detail {

struct PortState;
struct PortCounters;

// What one thread's last call on a handle did. Each thread reads and writes only its own, so
// that a thread's failure is not reported to another that shares the handle.
struct Outcome {
    explicit Outcome(ThreadToken t) : thread(std::move(t)) {}

    const ThreadToken thread;
    lg_status status = LG_OK;
    std::uint16_t result_code = 0;
    bool answer_received = false;
    std::uint8_t delivery = LG_NOT_SENT;
    std::int32_t os_error = 0;
    Failure failure = Failure::none;
    std::string error_text;
    std::string os_error_text;

    // The card bytes of the last answered card command, for a caller whose buffer was short.
    unsigned char answer[LG_ANSWER_MAX] = {};
    std::size_t answer_len = 0;
};

// Starts a call's record afresh; finish stores its status.
void begin(Outcome& out);
lg_status finish(Outcome& out, lg_status status);

// Handles alive in the process (for tests: a handle freed is gone).
std::size_t live_handles();

}  // namespace lg::detail

struct lg_device {
    lg_device(std::string p, int g);
    ~lg_device();
    lg_device(const lg_device&) = delete;
    lg_device& operator=(const lg_device&) = delete;

    const std::string port;
    const int generation;
    std::atomic<bool> keep_open{false};

    // The operations of one handle take turns (threads sharing a handle share its card object and
    // its line); taken before the device's lock, never the other way round.
    std::mutex turn;
    // The card commands' object, and the line of the handle: open between operations only while
    // `held` names the device it is open on. Used under that device's lock.
    CMD_LG_ADS card;
    // The device whose line this handle holds open between operations (its PortState::holder is
    // this handle), or nullptr. Written under that device's lock; read first without it, then
    // checked again under it.
    std::atomic<lg::detail::PortState*> held{nullptr};
    // The device the handle is bound to (its last exchange's); under `turn`.
    lg::detail::PortState* bound = nullptr;
    // That device's counters, readable at any time (counters live as long as the process).
    std::atomic<lg::detail::PortCounters*> counters{nullptr};
    // The identity of the device where the handle's last exchange failed for want of an answer;
    // under `turn`. A device that comes back under another port name must not be sent the key
    // that name had (an earlier device's): that one is fetched afresh.
    std::string failed_identity;

    // The calling thread's outcome, made on its first call; the outcomes of threads that have
    // ended are dropped then, so that a handle used by ever new threads stays small. The lock
    // guards the list only and is never held across an exchange or a callback, so that any
    // thread may ask at any time.
    lg::detail::Outcome& mine();
    const lg::detail::Outcome* find_mine();
    // Outcome records kept (for tests).
    std::size_t outcome_count();

  private:
    std::mutex outcomes_mutex;
    std::list<lg::detail::Outcome> outcomes;  // stable addresses: a thread keeps its own
};
