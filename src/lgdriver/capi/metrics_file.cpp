#include "lgdriver/capi/metrics_file.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <type_traits>
#include <vector>

#include "lgdriver/capi/statistics.h"
#include "lgdriver/command/failure.h"
#include "lgdriver/platform/replace_file.h"

namespace lg::detail {

namespace {

using Clock = std::chrono::steady_clock;

struct Metrics {
    std::mutex setting;  // path and chosen
    std::string path;
    bool chosen = false;  // by the environment, or by a test
    std::mutex writing;
    Clock::time_point last{};
    std::atomic<bool> told{false};
    std::atomic<bool> armed{false};
};

Metrics& metrics() {
    static Metrics m;
    return m;
}

// "%p" is the process id.
std::string expand(const char* pattern) {
    std::string out;
    for (const char* p = pattern; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == 'p') {
            out += std::to_string(current_process_id());
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

std::string path_of(Metrics& m) {
    std::lock_guard<std::mutex> lock(m.setting);
    if (!m.chosen) {
        m.chosen = true;
        const char* env = std::getenv("LGDRIVER_METRICS_FILE");
        if (env != nullptr && *env != '\0') m.path = expand(env);
    }
    return m.path;
}

void write_now(Metrics& m, const std::string& path) {
    std::string why;
    if (replace_file(path, metrics_text(), why)) return;
    if (!m.told.exchange(true))
        std::fprintf(stderr,
                     "lgdriver: the metrics file %s (LGDRIVER_METRICS_FILE) cannot be written: %s; "
                     "the exchanges go on without it\n",
                     path.c_str(), why.c_str());
}

// Writes the file once more when the library is unloaded (or the process ends). Made after the
// counters exist, so that it goes before them.
struct UnloadFlush {
    ~UnloadFlush() { metrics_flush(); }
};

void arm_unload_flush(Metrics& m) {
    if (m.armed.exchange(true)) return;
    static UnloadFlush flush;
    (void)flush;
}

void escape_into(std::string& out, const std::string& value) {
    for (const char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
}

// Counts exactly; seconds to the microsecond; Unix times to the millisecond.
void number(std::string& out, std::uint64_t v) {
    out += std::to_string(v);
}
void number(std::string& out, double v, const char* format) {
    char text[48];
    std::snprintf(text, sizeof(text), format, v);
    out += text;
}

const char* const kDeliveries[5] = {"not_sent", "rejected", "unconfirmed", "accepted", "answered"};

}  // namespace

std::string metrics_text() {
    std::vector<lg_statistics> ports(counted_ports());
    for (std::size_t i = 0; i < ports.size(); ++i) {
        ports[i] = lg_statistics{};
        if (const PortCounters* c = counters_at(i)) snapshot(*c, ports[i]);
    }
    std::string out;
    out.reserve(512 + ports.size() * 3072);
    auto header = [&](const char* name, const char* type, const char* help) {
        out += "# HELP ";
        out += name;
        out += ' ';
        out += help;
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += type;
        out += '\n';
    };
    auto sample = [&](const char* name, const lg_statistics& s, const char* label,
                      const char* value_of_label, auto value, const char* format = nullptr) {
        out += name;
        out += "{port=\"";
        escape_into(out, s.port);
        out += '"';
        if (label != nullptr) {
            out += ',';
            out += label;
            out += "=\"";
            out += value_of_label;
            out += '"';
        }
        out += "} ";
        if constexpr (std::is_floating_point_v<decltype(value)>)
            number(out, value, format);
        else
            number(out, static_cast<std::uint64_t>(value));
        out += '\n';
    };

    header("lgdriver_exchanges_total", "counter",
           "Requests to the device (the library's own working-key fetches included), by how far "
           "each got: not_sent, rejected (NAK), unconfirmed (no acceptance), accepted (ACK, no "
           "valid answer), answered.");
    for (const lg_statistics& s : ports)
        for (int d = 0; d < 5; ++d)
            sample("lgdriver_exchanges_total", s, "delivery", kDeliveries[d], s.requests[d]);
    header("lgdriver_answers_total", "counter",
           "Valid answers of the device, by result code: 9000 or another.");
    for (const lg_statistics& s : ports) {
        sample("lgdriver_answers_total", s, "result", "9000", s.answers_ok);
        sample("lgdriver_answers_total", s, "result", "other", s.answers_refused);
    }
    header("lgdriver_key_fetches_total", "counter",
           "Working-key requests, whatever became of them.");
    for (const lg_statistics& s : ports)
        sample("lgdriver_key_fetches_total", s, nullptr, nullptr, s.key_fetches);
    header("lgdriver_sent_bytes_total", "counter", "Bytes written to the line.");
    for (const lg_statistics& s : ports)
        sample("lgdriver_sent_bytes_total", s, nullptr, nullptr, s.bytes_sent);
    header("lgdriver_received_bytes_total", "counter", "Bytes read from the line.");
    for (const lg_statistics& s : ports)
        sample("lgdriver_received_bytes_total", s, nullptr, nullptr, s.bytes_received);
    header("lgdriver_exchange_duration_seconds", "histogram",
           "Duration of the exchanges that reached the line, from the port's opening to the end.");
    for (const lg_statistics& s : ports) {
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b < kDurationBuckets; ++b) {
            cumulative += s.durations[b];
            char le[32] = "+Inf";
            if (b + 1 < kDurationBuckets) std::snprintf(le, sizeof(le), "%g", kDurationBounds[b]);
            sample("lgdriver_exchange_duration_seconds_bucket", s, "le", le, cumulative);
        }
        sample("lgdriver_exchange_duration_seconds_sum", s, nullptr, nullptr, s.duration_seconds,
               "%.6f");
        sample("lgdriver_exchange_duration_seconds_count", s, nullptr, nullptr, cumulative);
    }
    header("lgdriver_last_answer_timestamp_seconds", "gauge",
           "When the device last gave a valid answer, in seconds since 1970 (0: never).");
    for (const lg_statistics& s : ports)
        sample("lgdriver_last_answer_timestamp_seconds", s, nullptr, nullptr, s.last_answer_time,
               "%.3f");
    header("lgdriver_last_failure_timestamp_seconds", "gauge",
           "When the last exchange without a valid answer ended, in seconds since 1970, and why.");
    for (const lg_statistics& s : ports)
        if (s.last_failure_time != 0)
            sample("lgdriver_last_failure_timestamp_seconds", s, "reason",
                   failure_key(static_cast<Failure>(s.last_failure)), s.last_failure_time, "%.3f");
    return out;
}

void metrics_after_exchange() {
    Metrics& m = metrics();
    const std::string path = path_of(m);
    if (path.empty()) return;
    arm_unload_flush(m);
    std::unique_lock<std::mutex> lock(m.writing, std::try_to_lock);
    if (!lock.owns_lock()) return;  // another thread is writing it
    const Clock::time_point now = Clock::now();
    if (m.last != Clock::time_point{} && now - m.last < std::chrono::seconds(1)) return;
    m.last = now;
    write_now(m, path);
}

void metrics_flush() {
    Metrics& m = metrics();
    const std::string path = path_of(m);
    if (path.empty()) return;
    std::lock_guard<std::mutex> lock(m.writing);
    m.last = Clock::now();
    write_now(m, path);
}

void set_metrics_path(const std::string& path) {
    Metrics& m = metrics();
    {
        std::lock_guard<std::mutex> lock(m.setting);
        m.chosen = true;
        m.path = expand(path.c_str());
    }
    std::lock_guard<std::mutex> lock(m.writing);
    m.last = Clock::time_point{};
    m.told = false;
}

}  // namespace lg::detail
