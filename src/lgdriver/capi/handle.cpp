/*
 * Counts the handles that are alive and keeps each handle's per-thread outcome records, which the
 * calling thread's token finds under the list's own lock.
 */
#include "lgdriver/capi/handle.h"

namespace lg::detail {

namespace {

// The constructor raises it and the destructor lowers it, so it counts the handles alive now, not
// every handle ever made.
std::atomic<std::size_t> g_live{0};

}  // namespace

void begin(Outcome& out) {
    out.status = LG_OK;
    out.result_code = 0;
    out.answer_received = false;
    out.delivery = LG_NOT_SENT;
    out.os_error = 0;
    out.failure = Failure::none;
    out.error_text.clear();
    out.os_error_text.clear();
}

// Returns the status it stores, so a call can end with `return finish(out, status)`.
lg_status finish(Outcome& out, lg_status status) {
    out.status = status;
    return status;
}

std::size_t live_handles() {
    return g_live.load();
}

}  // namespace lg::detail

using lg::detail::Outcome;
using lg::detail::ThreadToken;

lg_device::lg_device(std::string p, int g) : port(std::move(p)), generation(g) {
    ++lg::detail::g_live;
}

lg_device::~lg_device() {
    --lg::detail::g_live;
}

Outcome& lg_device::mine() {
    const ThreadToken& self = lg::detail::this_thread_token();
    std::lock_guard<std::mutex> lock(outcomes_mutex);
    for (Outcome& o : outcomes)
        if (o.thread == self) return o;
    // Runs only when the calling thread has no record yet; every record whose token reads false is
    // removed before the new one is added.
    outcomes.remove_if([](const Outcome& o) { return !*o.thread; });
    return outcomes.emplace_back(self);
}

const Outcome* lg_device::find_mine() {
    const ThreadToken& self = lg::detail::this_thread_token();
    std::lock_guard<std::mutex> lock(outcomes_mutex);
    // Unlike mine, adds no record: a thread that never called gets nullptr.
    for (const Outcome& o : outcomes)
        if (o.thread == self) return &o;
    return nullptr;
}

std::size_t lg_device::outcome_count() {
    std::lock_guard<std::mutex> lock(outcomes_mutex);
    return outcomes.size();
}
