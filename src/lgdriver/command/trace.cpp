#include "lgdriver/command/trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <utility>

#include "lgdriver/command/trace_sink.h"
#include "lgdriver/platform/trace_file.h"

namespace lg::detail {

namespace {

constexpr std::uint64_t kDefaultMaxKb = 10240;

struct Sink {
    // Recursive: a sink may itself trace or replace the sink without deadlocking its thread.
    std::recursive_mutex mutex;
    lg::TraceSink function;
    TraceCallback callback = nullptr;
    void* user = nullptr;

    // The default destination when a file is set; standard output otherwise.
    TraceFile file;
    std::uint64_t max_bytes = kDefaultMaxKb * 1024;
    bool file_chosen = false;  // by the environment at the first line, or by the host before

    // The date and time of the last second a file line was stamped with: most lines of a second
    // share them, and the local time is worth computing once a second only.
    std::int64_t stamped_second = -1;
    char date_time[20] = {};
    char offset[7] = {};

    // When the file last checked that its path still names it (deleted, moved by logrotate,
    // rotated by another process): at the first line of each exchange and of each second.
    unsigned followed_exchange = 0;
    std::int64_t followed_second = -1;
    bool complained = false;  // a failure to follow or rotate was said, for this file, on stderr

    void choose_file_from_environment();
    void write_file_line(const char* line, std::size_t len);
    void complain(const char* what, const std::string& why);
};

Sink& sink() {
    static Sink instance;
    return instance;
}

std::uint64_t max_bytes_from_environment() {
    const char* text = std::getenv("LGDRIVER_TRACE_MAX_KB");
    if (text == nullptr || *text == '\0') return kDefaultMaxKb * 1024;
    char* end = nullptr;
    const unsigned long long kb = std::strtoull(text, &end, 10);
    // A value that is not a positive number of kilobytes keeps the default: a typo in the
    // shop's settings must not turn rotation off and fill the disk.
    if (*end != '\0' || kb == 0 || kb > (1ull << 40)) return kDefaultMaxKb * 1024;
    return kb * 1024;
}

void Sink::choose_file_from_environment() {
    file_chosen = true;
    const char* path = std::getenv("LGDRIVER_TRACE_FILE");
    if (path == nullptr || *path == '\0') return;
    max_bytes = max_bytes_from_environment();
    std::string why;
    if (!file.open(path, why))
        std::fprintf(stderr,
                     "lgdriver: the trace file %s (LGDRIVER_TRACE_FILE) cannot be opened: %s; "
                     "the trace stays on standard output\n",
                     path, why.c_str());
}

// The calling thread's id in decimal, written once per thread.
struct ThreadText {
    char text[24];
    std::size_t len;
};

const ThreadText& this_thread_text() {
    thread_local const ThreadText text = [] {
        ThreadText t{};
        const int n = std::snprintf(t.text, sizeof(t.text), "%lu", current_thread_id());
        t.len = n > 0 ? static_cast<std::size_t>(n) : 0;
        return t;
    }();
    return text;
}

// Says on standard error, once for the file, that the lines do not reach the file the path names:
// a line a second would flood a shop's log.
void Sink::complain(const char* what, const std::string& why) {
    if (complained) return;
    complained = true;
    std::fprintf(stderr, "lgdriver: the trace file %s %s: %s\n", file.path().c_str(), what,
                 why.c_str());
}

void Sink::write_file_line(const char* line, std::size_t len) {
    using namespace std::chrono;
    const auto now = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    const std::int64_t second = now / 1000000;
    unsigned micros = static_cast<unsigned>(now % 1000000);
    if (second != stamped_second) {
        local_time_text(second, date_time, offset);
        stamped_second = second;
    }
    const unsigned exchange = trace_exchanges.load(std::memory_order_relaxed);
    if (exchange != followed_exchange || second != followed_second) {
        followed_exchange = exchange;
        followed_second = second;
        std::string why;
        if (!file.follow_path(why)) complain("cannot be opened again", why);
    }
    // "2026-12-13T10:11:12.123456+01:00 4242 /dev/ttyUSB0 " then the line without colours.
    // Built by hand: this runs for every line of every exchange.
    const char* port = (trace_port != nullptr && *trace_port != '\0') ? trace_port : "-";
    const std::size_t port_len = std::strlen(port);
    const ThreadText& thread = this_thread_text();
    const std::size_t total = 19 + 7 + 6 + 1 + thread.len + 1 + port_len + 1 + len + 1;
    char fixed[2048];
    std::string spill;
    char* out = fixed;
    if (total > sizeof(fixed)) {
        spill.resize(total);
        out = &spill[0];
    }
    char* p = out;
    std::memcpy(p, date_time, 19);
    p += 19;
    *p++ = '.';
    for (int i = 5; i >= 0; --i) {
        p[i] = static_cast<char>('0' + micros % 10);
        micros /= 10;
    }
    p += 6;
    std::memcpy(p, offset, 6);
    p += 6;
    *p++ = ' ';
    std::memcpy(p, thread.text, thread.len);
    p += thread.len;
    *p++ = ' ';
    std::memcpy(p, port, port_len);
    p += port_len;
    *p++ = ' ';
    p += strip_colours(line, len, p);
    *p++ = '\n';
    file.write(out, static_cast<std::size_t>(p - out));
    // The size counts this process's lines since the file was last looked at; whether the file
    // is full is decided from the file itself, under its lock.
    if (file.size() >= max_bytes) {
        std::string why;
        if (!file.rotate_if_full(max_bytes, why)) complain("cannot be rotated", why);
    }
}

}  // namespace

std::size_t strip_colours(const char* line, std::size_t len, char* out) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < len; ++i) {
        if (line[i] == '\x1b' && i + 1 < len && line[i + 1] == '[') {
            i += 2;
            while (i < len && !(line[i] >= 0x40 && line[i] <= 0x7E)) ++i;
            continue;
        }
        out[n++] = line[i];
    }
    return n;
}

void set_trace_callback(TraceCallback callback, void* user) {
    Sink& s = sink();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.function = nullptr;
    s.callback = callback;
    s.user = user;
}

bool set_trace_file(const char* path, std::string& why) {
    Sink& s = sink();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.file_chosen = true;
    if (path == nullptr) {
        s.file.close();
        return true;
    }
    TraceFile next;
    if (!next.open(path, why)) return false;
    s.max_bytes = max_bytes_from_environment();
    s.complained = false;
    s.file.swap(next);  // the file it replaces is closed on the way out
    return true;
}

void trace_file_record(const char* text) {
    Sink& s = sink();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (!s.file_chosen) s.choose_file_from_environment();
    if (s.callback != nullptr || s.function || !s.file.is_open()) return;
    s.write_file_line(text, std::strlen(text));
}

bool trace_file_is_destination() {
    Sink& s = sink();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (!s.file_chosen) s.choose_file_from_environment();
    return s.callback == nullptr && !s.function && s.file.is_open();
}

void write_trace_line(const char* line, std::size_t len) {
    Sink& s = sink();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (!s.file_chosen) s.choose_file_from_environment();
    if (s.callback != nullptr) {
        s.callback(s.user, line);
        return;
    }
    if (s.function) {
        try {
            s.function(std::string_view(line, len));
        } catch (...) {
            // A host's logging failure must not break the exchange.
        }
        return;
    }
    if (s.file.is_open()) {
        s.write_file_line(line, len);
        return;
    }
    std::cout.write(line, static_cast<std::streamsize>(len));
    std::cout << std::endl;
}

void TraceLine::emit() {
    if (spilled_) {
        write_trace_line(spill_.c_str(), len_);
        return;
    }
    buf_[len_] = '\0';  // grow() always leaves room for it
    write_trace_line(buf_, len_);
}

}  // namespace lg::detail

namespace lg {

void setTraceSink(TraceSink sink) {
    lg::detail::Sink& s = lg::detail::sink();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.callback = nullptr;
    s.user = nullptr;
    s.function = std::move(sink);
}

bool setTraceFile(const char* path, std::string* why) {
    std::string reason;
    if (path != nullptr && *path == '\0') reason = "the path is empty";
    const bool ok = reason.empty() && lg::detail::set_trace_file(path, reason);
    if (why != nullptr) *why = ok ? std::string() : reason;
    return ok;
}

}  // namespace lg
