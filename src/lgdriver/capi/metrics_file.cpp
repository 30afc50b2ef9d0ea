#include "lgdriver/capi/metrics_file.h"

#include <atomic>
#include <chrono>
#include <cstdint>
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
    // Read at every exchange without a lock, so that exchanges on different ports share none:
    // whether the file is chosen and set, and when it was last written (steady clock, ns; 0 for
    // never).
    std::atomic<bool> chosen{false};  // by the environment, or by a test
    std::atomic<bool> enabled{false};
    std::atomic<std::int64_t> last_ns{0};
    std::mutex setting;  // the path, and the choice made once
    std::string path;
    std::mutex writing;  // one writer at a time; an exchange that finds it taken goes on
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

void choose(Metrics& m) {
    std::lock_guard<std::mutex> lock(m.setting);
    if (m.chosen.load()) return;
    const char* env = std::getenv("LGDRIVER_METRICS_FILE");
    if (env != nullptr && *env != '\0') m.path = expand(env);
    m.enabled = !m.path.empty();
    m.chosen = true;
}

std::string path_of(Metrics& m) {
    if (!m.chosen.load()) choose(m);
    std::lock_guard<std::mutex> lock(m.setting);
    return m.path;
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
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
    if (!m.chosen.load()) choose(m);
    if (!m.enabled.load(std::memory_order_relaxed)) return;
    arm_unload_flush(m);
    const std::int64_t now = now_ns();
    const std::int64_t last = m.last_ns.load(std::memory_order_relaxed);
    if (last != 0 && now - last < 1'000'000'000) return;
    std::unique_lock<std::mutex> lock(m.writing, std::try_to_lock);
    if (!lock.owns_lock()) return;         // another thread is writing it
    if (m.last_ns.load() != last) return;  // written meanwhile
    m.last_ns = now;
    const std::string path = path_of(m);
    if (!path.empty()) write_now(m, path);
}

void metrics_flush() {
    Metrics& m = metrics();
    const std::string path = path_of(m);
    if (path.empty()) return;
    std::lock_guard<std::mutex> lock(m.writing);
    m.last_ns = now_ns();
    write_now(m, path);
}

void set_metrics_path(const std::string& path) {
    Metrics& m = metrics();
    {
        std::lock_guard<std::mutex> lock(m.setting);
        m.path = expand(path.c_str());
        m.enabled = !m.path.empty();
        m.chosen = true;
    }
    std::lock_guard<std::mutex> lock(m.writing);
    m.last_ns = 0;
    m.told = false;
}

}  // namespace lg::detail
