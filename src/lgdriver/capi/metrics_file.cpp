#include "lgdriver/capi/metrics_file.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "lgdriver/capi/metrics_text.h"
#include "lgdriver/capi/statistics.h"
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

}  // namespace

std::string metrics_text() {
    std::vector<lg_statistics> ports(counted_ports());
    for (std::size_t i = 0; i < ports.size(); ++i) {
        ports[i] = lg_statistics{};
        if (const PortCounters* c = counters_at(i)) snapshot(*c, ports[i]);
    }
    return prometheus_text(ports);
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
