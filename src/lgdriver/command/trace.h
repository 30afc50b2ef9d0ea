// One line of the console trace, built in a fixed buffer so that tracing an exchange allocates
// nothing, then written whole to the trace sink (standard output with a flushing line break,
// unless a host set a sink of its own). A line longer than the buffer (a long port name, a host
// command class with a long name) moves to the heap instead of being cut.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

#include "lgdriver/campos/hex.h"

namespace lg::detail {

class TraceLine {
  public:
    TraceLine() = default;
    TraceLine(const TraceLine&) = delete;
    TraceLine& operator=(const TraceLine&) = delete;

    TraceLine& text(const char* s) { return raw(s, std::strlen(s)); }
    TraceLine& text(const std::string& s) { return raw(s.data(), s.size()); }
    TraceLine& dec(long long v) {
        char tmp[24];
        char* end = tmp + sizeof(tmp);
        char* p = end;
        const bool negative = v < 0;
        unsigned long long u = negative ? 0ull - static_cast<unsigned long long>(v) : v;
        do {
            *--p = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (negative) *--p = '-';
        return raw(p, static_cast<std::size_t>(end - p));
    }
    // Hexadecimal without leading zeros or prefix.
    TraceLine& hex_number(unsigned v, bool upper = false) {
        const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        char tmp[8];
        char* end = tmp + sizeof(tmp);
        char* p = end;
        do {
            *--p = digits[v & 0xF];
            v >>= 4;
        } while (v != 0);
        return raw(p, static_cast<std::size_t>(end - p));
    }
    // Two upper-case digits per byte, no separators.
    TraceLine& hex_bytes(const unsigned char* data, std::size_t n) {
        put_hex(grow(2 * n), data, n, kHexUpper);
        return *this;
    }
    // Bytes that must not be shown (key material): "**" each.
    TraceLine& masked(std::size_t n) {
        std::memset(grow(2 * n), '*', 2 * n);
        return *this;
    }
    // Hands the line to the trace sink.
    void emit();

  private:
    TraceLine& raw(const char* s, std::size_t n) {
        std::memcpy(grow(n), s, n);
        return *this;
    }
    // Room for n more characters; the line stays NUL-terminable.
    char* grow(std::size_t n) {
        if (!spilled_ && len_ + n < sizeof(buf_)) {
            char* at = buf_ + len_;
            len_ += n;
            return at;
        }
        if (!spilled_) {
            spill_.assign(buf_, len_);
            spilled_ = true;
        }
        spill_.resize(len_ + n);
        char* at = &spill_[len_];
        len_ += n;
        return at;
    }

    // A frame dump is at most 2 x 297 digits plus a name and the colour sequences.
    char buf_[1024];
    std::size_t len_ = 0;
    bool spilled_ = false;
    std::string spill_;
};

// A sink with C linkage in mind (the C interface's): called with the NUL-terminated line.
using TraceCallback = void (*)(void* user, const char* line);
// Replaces whatever sink was set (a C++ one included); nullptr gives the default back (the trace
// file if one is set, else standard output).
void set_trace_callback(TraceCallback callback, void* user);
// Writes one whole line to the current sink.
void write_trace_line(const char* line, std::size_t len);

// The trace file, the default destination in place of standard output; nullptr gives standard
// output back. False, with the system's reason, when the file cannot be opened: the trace then
// stays where it was. The environment's LGDRIVER_TRACE_FILE is read at the first trace line of
// the process, unless a file was set (or unset) before.
bool set_trace_file(const char* path, std::string& why);

// A line for the trace file alone, in its format: what reading an exchange back needs but the
// console trace never had (the device's NAK), so that standard output, a host's function and a
// host's sink see exactly what they always saw. Nothing is written while the file is not the
// destination.
void trace_file_record(const char* text);
// True when lines go to the trace file (no host function or sink takes them): a record worth
// building is only built then.
bool trace_file_is_destination();

// The port of the exchange the calling thread runs (nullptr outside one): each line in the trace
// file, and each line handed to a binding, says which device it is about.
inline thread_local const char* trace_port = nullptr;

// Exchanges begun in the process: the trace file checks that its path still names it once per
// exchange (and once per second), not at every line.
inline std::atomic<unsigned> trace_exchanges{0};

// Names the port of the calling thread's lines for the length of one exchange.
class TracePortScope {
  public:
    // The port's name must outlive the scope: a temporary would leave the lines naming freed
    // memory, so it is refused at compile time.
    explicit TracePortScope(std::string&&) = delete;
    explicit TracePortScope(const std::string& port) : previous_(trace_port) {
        trace_port = port.c_str();
        trace_exchanges.fetch_add(1, std::memory_order_relaxed);
    }
    ~TracePortScope() { trace_port = previous_; }
    TracePortScope(const TracePortScope&) = delete;
    TracePortScope& operator=(const TracePortScope&) = delete;

  private:
    const char* previous_;
};

// Copies `line` without its terminal colour sequences (ESC '[' ... final byte) into `out`, which
// has room for len bytes; returns the length written. For destinations that are not terminals.
std::size_t strip_colours(const char* line, std::size_t len, char* out);

inline void trace(const char* s) {
    TraceLine().text(s).emit();
}

}  // namespace lg::detail
