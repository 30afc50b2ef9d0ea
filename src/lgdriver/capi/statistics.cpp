/*
 * Keeps one process-wide table of per-port counters, found by name under a mutex and never
 * removed. counters_of finds or makes an entry, appending it to a deque so that references handed
 * out earlier stay valid. Past kMaxPorts entries it files new names under "other". Counting
 * installs itself as exchange_observer for a scope and sends each ExchangeRecord to
 * PortCounters::record, which updates independent atomics. Readers walk entries in first-use order
 * with counted_ports and counters_at, then copy one into an lg_statistics record with snapshot.
 */
#include "lgdriver/capi/statistics.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace lg::detail {

namespace {

// Relaxed order is enough because no counter's value is used to reach any other data; a reader
// takes each one as it stands.
constexpr auto kRelaxed = std::memory_order_relaxed;

struct Table {
    std::mutex mutex;
    std::unordered_map<std::string, PortCounters*> by_name;
    // A deque that only grows at its end never moves its elements, which is what lets by_name and
    // callers keep plain pointers and references.
    std::deque<PortCounters> ports;  // stable addresses, in the order of first use
    // A copy of ports.size(), written under the mutex after each append, so that counted_ports can
    // read it without taking the lock.
    std::atomic<std::size_t> size{0};
};

Table& table() {
    static Table t;
    return t;
}

// Wall-clock microseconds since the Unix epoch; snapshot divides by 1e6 to give seconds.
std::int64_t now_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

void add(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
    counter.fetch_add(n, kRelaxed);
}

}  // namespace

void PortCounters::record(const ExchangeRecord& r) {
    const auto delivery = static_cast<std::size_t>(r.delivery);
    // A delivery value of 5 or more is left out of requests, but its bytes, duration and outcome
    // are still counted.
    if (delivery < 5) add(requests[delivery], 1);
    if (r.command == 0x84) add(key_fetches, 1);
    add(bytes_sent, r.bytes_out);
    add(bytes_received, r.bytes_in);
    // Only what reached the line is timed: a port that would not open is no exchange.
    if (r.delivery != Delivery::not_sent) {
        const double seconds = static_cast<double>(r.duration_ns) / 1e9;
        // For example, 3 ms is 0.003 s: it passes 0.002 and stops at 0.005, so it lands in bucket
        // 1. Seven seconds passes every bound and stops at the last bucket, because the loop ends
        // when bucket + 1 reaches kDurationBuckets.
        std::size_t bucket = 0;
        while (bucket + 1 < kDurationBuckets && seconds > kDurationBounds[bucket]) ++bucket;
        add(durations[bucket], 1);
        // A negative duration still lands in bucket 0, but it adds nothing to the total.
        add(duration_ns, static_cast<std::uint64_t>(r.duration_ns > 0 ? r.duration_ns : 0));
    }
    if (r.delivery == Delivery::answered) {
        // Among answered exchanges only result 0x9000 counts as ok; any other result counts as
        // refused.
        add(r.result == 0x9000 ? answers_ok : answers_refused, 1);
        last_answer_us.store(now_us(), kRelaxed);
    } else {
        // Every delivery other than answered, not_sent included, records its failure and the time
        // of that failure.
        last_failure.store(static_cast<int>(r.failure), kRelaxed);
        last_failure_us.store(now_us(), kRelaxed);
    }
}

PortCounters& counters_of(const char* name) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto found = t.by_name.find(name);
    if (found != t.by_name.end()) return *found->second;
    // Once the deque holds kMaxPorts entries, every new name maps to "other". The first such name
    // makes the "other" entry, and later ones find it at the next lookup.
    const char* const label = t.ports.size() < kMaxPorts ? name : "other";
    const auto other = t.by_name.find(label);
    if (other != t.by_name.end()) return *other->second;
    PortCounters& made = t.ports.emplace_back(label);
    t.by_name.emplace(label, &made);
    // Written while the mutex is still held, so counted_ports never reports an entry that isn't
    // yet in the deque.
    t.size.store(t.ports.size());
    return made;
}

PortCounters* find_counters(const char* name) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto found = t.by_name.find(name);
    return found != t.by_name.end() ? found->second : nullptr;
}

std::size_t counted_ports() {
    return table().size.load();
}

PortCounters* counters_at(std::size_t index) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // The pointer stays usable after the lock is released, because entries are never erased or
    // moved.
    return index < t.ports.size() ? &t.ports[index] : nullptr;
}

// The cut starts at cap - 1 bytes and then backs up over UTF-8 continuation bytes (10xxxxxx).
// Example: "ab" followed by the two-byte é, with cap 4, gives n = 3. text[3] is a continuation
// byte, so n becomes 2, and only "ab" is copied.
void copy_text(const char* text, char* to, std::size_t cap) {
    std::size_t n = std::strlen(text);
    if (n >= cap) {
        n = cap - 1;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(to, text, n);
    to[n] = '\0';
}

// Each field is loaded on its own, so an exchange recorded while this runs may appear in some
// fields and not in others.
void snapshot(const PortCounters& c, lg_statistics& out) {
    copy_port_name(c.port.c_str(), out.port);
    for (std::size_t i = 0; i < 5; ++i) out.requests[i] = c.requests[i].load(kRelaxed);
    out.answers_ok = c.answers_ok.load(kRelaxed);
    out.answers_refused = c.answers_refused.load(kRelaxed);
    out.key_fetches = c.key_fetches.load(kRelaxed);
    out.bytes_sent = c.bytes_sent.load(kRelaxed);
    out.bytes_received = c.bytes_received.load(kRelaxed);
    for (std::size_t i = 0; i < kDurationBuckets; ++i)
        out.durations[i] = c.durations[i].load(kRelaxed);
    out.duration_seconds = static_cast<double>(c.duration_ns.load(kRelaxed)) / 1e9;
    out.last_answer_time = static_cast<double>(c.last_answer_us.load(kRelaxed)) / 1e6;
    out.last_failure_time = static_cast<double>(c.last_failure_us.load(kRelaxed)) / 1e6;
    out.last_failure = c.last_failure.load(kRelaxed);
}

// Saves whichever observer was in place and installs this one; the destructor puts it back, so
// nested Counting scopes unwind in reverse order.
Counting::Counting(PortCounters& c) : counters_(c), previous_(exchange_observer) {
    exchange_observer = this;
}

Counting::~Counting() {
    exchange_observer = previous_;
}

// Every exchange seen while this object is installed goes to the one PortCounters it was built
// with.
void Counting::exchanged(const ExchangeRecord& r) {
    counters_.record(r);
}

}  // namespace lg::detail
