#include "lgdriver/command/trace.h"

#include <iostream>
#include <mutex>
#include <utility>

#include "lgdriver/command/trace_sink.h"

namespace lg::detail {

namespace {

struct Sink {
    // Recursive: a sink may itself trace or replace the sink without deadlocking its thread.
    std::recursive_mutex mutex;
    lg::TraceSink function;
    TraceCallback callback = nullptr;
    void* user = nullptr;
};

Sink& sink() {
    static Sink instance;
    return instance;
}

}  // namespace

void set_trace_callback(TraceCallback callback, void* user) {
    Sink& s = sink();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.function = nullptr;
    s.callback = callback;
    s.user = user;
}

void write_trace_line(const char* line, std::size_t len) {
    Sink& s = sink();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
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

}  // namespace lg
