// The counters the C interface keeps for each port from the process's start: requests by how far
// they got, answers by result, key fetches, bytes, exchange durations, the last answer and the
// last failure. A fleet's monitoring reads them (lg_statistics_*, the metrics file). Counting
// takes no lock shared between ports: each port's counters are atomics, written by the exchange
// that holds that port's lock and read by anyone at any time.
//
// Counters are filed under the port as people name it (its real path; a network port's URL) and
// never dropped, so that a series a monitoring engine graphs only ever grows; past kMaxPorts
// distinct ports (a host that tries ever new names) the rest share one entry named "other".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "lgdriver/command/exchange_observer.h"
#include "lgdriver/lgdriver_c.h"

namespace lg::detail {

// Upper bounds of the duration buckets, in seconds; a last bucket takes the rest.
inline constexpr double kDurationBounds[] = {0.002, 0.005, 0.01, 0.02, 0.05, 0.1,
                                             0.2,   0.5,   1.0,  2.0,  5.0};
inline constexpr std::size_t kDurationBuckets = sizeof(kDurationBounds) / sizeof(double) + 1;

struct PortCounters {
    explicit PortCounters(std::string name) : port(std::move(name)) {}
    PortCounters(const PortCounters&) = delete;
    PortCounters& operator=(const PortCounters&) = delete;

    // What one exchange did.
    void record(const ExchangeRecord& r);

    const std::string port;
    std::atomic<std::uint64_t> requests[5] = {};  // by Delivery
    std::atomic<std::uint64_t> answers_ok{0};
    std::atomic<std::uint64_t> answers_refused{0};
    std::atomic<std::uint64_t> key_fetches{0};
    std::atomic<std::uint64_t> bytes_sent{0};
    std::atomic<std::uint64_t> bytes_received{0};
    // The exchanges that reached the line, by duration.
    std::atomic<std::uint64_t> durations[kDurationBuckets] = {};
    std::atomic<std::uint64_t> duration_ns{0};
    std::atomic<std::int64_t> last_answer_us{0};  // Unix time; 0 for none
    std::atomic<std::int64_t> last_failure_us{0};
    std::atomic<int> last_failure{0};  // a Failure
};

inline constexpr std::size_t kMaxPorts = 1024;

// The counters of the port `name` names (its real path, or a URL's normal form), made if new.
PortCounters& counters_of(const char* name);
// The counters of `name` if it has some, else nullptr.
PortCounters* find_counters(const char* name);
// How many ports have counters; the one at `index` (in the order they were first used), or
// nullptr past the end.
std::size_t counted_ports();
PortCounters* counters_at(std::size_t index);

// Copies UTF-8 text into `to` (cap bytes, at least 1, NUL-terminated), cut at a character's
// boundary when too long.
void copy_text(const char* text, char* to, std::size_t cap);
// Copies a port's name into the record's field, cut so when too long.
inline void copy_port_name(const char* name, char (&to)[LG_STATISTICS_PORT_SIZE]) {
    copy_text(name, to, sizeof(to));
}

// A consistent enough copy for a reader: each counter as it stood when read.
void snapshot(const PortCounters& c, lg_statistics& out);

// Watches the calling thread's exchanges for the length of a scope, counting them for `c`.
class Counting final : public ExchangeObserver {
  public:
    explicit Counting(PortCounters& c);
    ~Counting();
    Counting(const Counting&) = delete;
    Counting& operator=(const Counting&) = delete;
    void exchanged(const ExchangeRecord& r) override;

  private:
    PortCounters& counters_;
    ExchangeObserver* previous_;
};

}  // namespace lg::detail
