/*
 * Parses fault texts against the kFaults table, which gives each name its kind, whether it takes a
 * value, and the help line shown by fault_help. parse_fault accepts "name" or "name=value", and
 * fault_name writes a fault back in that form. FaultPlan::add also takes an optional "N:" prefix,
 * which decides whether the fault is kept by exchange number or queued. FaultPlan::take expects
 * rising exchange numbers: it discards numbered entries below n, prefers the entry for n, and
 * otherwise pops the oldest queued fault.
 */
#include "Fault.h"

#include <cerrno>
#include <cstdlib>

namespace lg::sim {

namespace {

struct FaultInfo {
    FaultKind kind;
    const char* name;
    bool takes_value;
    const char* help;
};

// The order here is the order of fault_help's lines; parse_fault scans the table and stops at the
// first name that matches.
const FaultInfo kFaults[] = {
    {FaultKind::nak, "nak", false, "refuse the request with NAK (keys unchanged)"},
    {FaultKind::silent, "silent", false, "answer nothing: the host waits out its time-out"},
    {FaultKind::garbage_ack, "garbage_ack", false, "send 0xA5 instead of ACK, then nothing"},
    {FaultKind::short_header, "short_header", false,
     "ACK, then only 4 header bytes: the host waits out its time-out"},
    {FaultKind::bad_stx, "bad_stx", false, "response starts with 0x82 instead of STX"},
    {FaultKind::wrong_echo, "wrong_echo", false, "response echoes the command byte XOR 0x01"},
    {FaultKind::bad_length, "bad_length", false,
     "header announces one data byte more than sent; a stray 0x00 follows the frame"},
    {FaultKind::bad_etx, "bad_etx", false, "response ends with 0x0D instead of ETX"},
    {FaultKind::bad_crc, "bad_crc", false, "response check value with its low byte inverted"},
    {FaultKind::odd_cipher_len, "odd_cipher_len", false,
     "enciphered response data cut by one byte (a clear response is sent unchanged)"},
    {FaultKind::result, "result", true, "well-formed response with that result code and no data"},
    {FaultKind::firmware, "firmware", false, "result code 0x9009 (firmware update), no data"},
    {FaultKind::huge_length, "huge_length", false,
     "header announces 289 data bytes and a complete frame of that size follows"},
    {FaultKind::delay_ms, "delay_ms", true, "wait N ms (at most 60000) between ACK and response"},
    {FaultKind::desync, "desync", false,
     "one extra key update before answering: an enciphered response fails its check, and the "
     "device's key stays ahead of the host's until the host fetches a new one"},
    {FaultKind::disconnect, "disconnect", false,
     "hang up instead of answering, then serve a fresh line (see above)"},
};

// Linear lookup by kind; returns null when no row has that kind.
const FaultInfo* find(FaultKind kind) {
    for (const auto& f : kFaults) {
        if (f.kind == kind) return &f;
    }
    return nullptr;
}

// Base 0 lets strtoull read decimal, 0x hex or leading-0 octal, so "0x6A82" and "300" both parse.
// Trailing text, overflow, a leading '-' or a value above max is refused; 60001 for delay_ms is
// refused.
bool parse_number(const std::string& text, std::uint64_t max, std::uint64_t& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || text[0] == '-' || v > max) return false;
    out = v;
    return true;
}

}  // namespace

std::optional<Fault> parse_fault(const std::string& text, std::string& why) {
    // With no '=', eq is npos, so substr takes the whole text as the name.
    const auto eq = text.find('=');
    const std::string name = text.substr(0, eq);
    for (const auto& f : kFaults) {
        if (name != f.name) continue;
        Fault fault;
        fault.kind = f.kind;
        if (!f.takes_value) {
            if (eq != std::string::npos) {
                why = name + " takes no value";
                return std::nullopt;
            }
            return fault;
        }
        if (eq == std::string::npos) {
            why = name + " needs a value (" + name + "=N)";
            return std::nullopt;
        }
        // result values must fit 16 bits, and delay_ms is capped at 60000 ms.
        const std::uint64_t max = f.kind == FaultKind::result ? 0xFFFF : 60000;
        std::uint64_t v = 0;
        if (!parse_number(text.substr(eq + 1), max, v)) {
            why = "bad value for " + name + ": " + text.substr(eq + 1);
            return std::nullopt;
        }
        fault.value = static_cast<std::uint32_t>(v);
        return fault;
    }
    why = "unknown fault: " + name;
    return std::nullopt;
}

std::string fault_name(const Fault& fault) {
    const FaultInfo* f = find(fault.kind);
    std::string name = f->name;
    if (fault.kind == FaultKind::result) {
        static const char digits[] = "0123456789ABCDEF";
        name += "=0x";
        // Writes four hex digits, high nibble first, always zero-padded: value 5 gives
        // "result=0x0005".
        for (int shift = 12; shift >= 0; shift -= 4) name += digits[(fault.value >> shift) & 0xF];
    } else if (fault.kind == FaultKind::delay_ms) {
        name += "=" + std::to_string(fault.value);
    }
    return name;
}

bool FaultPlan::add(const std::string& text, std::string& why) {
    const auto colon = text.find(':');
    std::uint64_t n = 0;
    // The text before the first colon must be a positive number, so "0:nak" and "x:nak" are
    // refused because exchanges count from 1.
    if (colon != std::string::npos &&
        (!parse_number(text.substr(0, colon), UINT64_MAX, n) || n == 0)) {
        why = "bad exchange number in " + text;
        return false;
    }
    const auto fault = parse_fault(colon == std::string::npos ? text : text.substr(colon + 1), why);
    if (!fault) return false;
    if (colon == std::string::npos) {
        queued_.push_back(*fault);
    } else {
        // A second fault for the same number replaces the first, while queued faults accumulate in
        // order.
        numbered_[n] = *fault;
    }
    return true;
}

void FaultPlan::clear() {
    numbered_.clear();
    queued_.clear();
}

std::optional<Fault> FaultPlan::take(std::uint64_t n) {
    // Numbers already passed can never apply any more.
    while (!numbered_.empty() && numbered_.begin()->first < n) numbered_.erase(numbered_.begin());
    // Example: with entries 3 and 7, take(5) drops 3, finds no 5 and falls back to the queue,
    // leaving 7 in place.
    const auto it = numbered_.find(n);
    if (it != numbered_.end()) {
        const Fault f = it->second;
        numbered_.erase(it);
        return f;
    }
    // The queue is consulted only when no numbered fault matched, so one exchange never consumes
    // both.
    if (queued_.empty()) return std::nullopt;
    const Fault f = queued_.front();
    queued_.pop_front();
    return f;
}

std::string fault_help() {
    std::string out;
    for (const auto& f : kFaults) {
        std::string name = f.name;
        if (f.kind == FaultKind::result) name = "result=0xXXXX";
        if (f.kind == FaultKind::delay_ms) name = "delay_ms=N";
        // Pads each name to 16 columns so the help texts line up.
        name.resize(16, ' ');
        out += "  " + name + f.help + "\n";
    }
    return out;
}

}  // namespace lg::sim
