/*
 * Converts between bytes and the hex text of the command line and of lgctl's output. The two
 * public byte parsers share one scanner, parse_hex_text, which they call with or without 0x
 * prefixes. Every formatter writes upper-case pairs through append_byte. The number parsers
 * (codes, status families, 32-bit values) strip one leading 0x with without_0x, read the digits
 * through digit_value themselves, and return an empty optional rather than an error text.
 */
#include "hex.h"

namespace lg::ctl {
namespace {

constexpr char kUpperDigits[] = "0123456789ABCDEF";

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_separator(char c) {
    return c == ' ' || c == '\t' || c == ':';
}

void append_byte(std::string& out, unsigned char b) {
    out += kUpperDigits[b >> 4];
    out += kUpperDigits[b & 0x0F];
}

// Strips 0x only when at least one character follows, so "0x" alone stays whole and then fails on
// its 'x' in every caller.
std::string_view without_0x(std::string_view text) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return text.substr(2);
    return text;
}

std::optional<Bytes> parse_hex_text(std::string_view text, std::string& error, bool allow_0x) {
    Bytes out;
    out.reserve(text.size() / 2);
    int high = -1;  // the first digit of a pair, while waiting for the second
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (is_separator(c)) continue;
        // A prefix only where a group begins on a byte boundary: "0 0x3B" is not "00 3B".
        const bool group_start = i == 0 || is_separator(text[i - 1]);
        // The prefix counts only when a digit follows the x, so "0x" at the end falls through to a
        // digit error at the 'x'. Requiring high < 0 means "A 0x3B" reads A0 and then fails on the
        // x instead of skipping a prefix.
        if (allow_0x && group_start && high < 0 && c == '0' && i + 2 < text.size() &&
            (text[i + 1] == 'x' || text[i + 1] == 'X') && digit_value(text[i + 2]) >= 0) {
            // Skips the 'x' here and the '0' through the loop's own increment.
            ++i;
            continue;
        }
        const int v = digit_value(c);
        if (v < 0) {
            error =
                "'" + std::string(1, c) + "' is not a hex digit in \"" + std::string(text) + "\"";
            return std::nullopt;
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<unsigned char>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) {
        error = "odd number of hex digits in \"" + std::string(text) + "\"";
        return std::nullopt;
    }
    if (out.empty()) {
        error = "no bytes in \"" + std::string(text) + "\"";
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::optional<Bytes> parse_hex(std::string_view text, std::string& error) {
    return parse_hex_text(text, error, false);
}

std::optional<Bytes> parse_hex_or_0x(std::string_view text, std::string& error) {
    return parse_hex_text(text, error, true);
}

std::vector<std::string> hex_lines(const Bytes& data, std::string_view prefix) {
    constexpr std::size_t kPerLine = 16;
    std::vector<std::string> lines;
    const std::string indent(prefix.size(), ' ');
    // The lines.empty() test gives an empty input one line holding the prefix. Example: 20 bytes
    // with prefix "ATR: " give 16 pairs after the prefix, then a second line of 4 pairs after five
    // spaces.
    for (std::size_t start = 0; start < data.size() || lines.empty(); start += kPerLine) {
        std::string line(lines.empty() ? std::string(prefix) : indent);
        for (std::size_t i = start; i < data.size() && i < start + kPerLine; ++i) {
            if (i != start) line += ' ';
            append_byte(line, data[i]);
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string compact_hex(const Bytes& data) {
    std::string out;
    out.reserve(data.size() * 2);
    for (unsigned char b : data) append_byte(out, b);
    return out;
}

std::string word_hex(std::uint16_t word) {
    std::string out;
    append_byte(out, static_cast<unsigned char>(word >> 8));
    append_byte(out, static_cast<unsigned char>(word & 0xFF));
    return out;
}

std::string prefixed_code_hex(std::uint16_t code) {
    if (code == 0) return "0";
    std::string digits;
    // Digits come from the lowest nibble and are inserted in front: 0x6a82 builds 2, 82, a82,
    // 6a82, so no leading zero ever appears.
    for (unsigned v = code; v != 0; v >>= 4)
        digits.insert(digits.begin(), "0123456789abcdef"[v & 15]);
    return "0x" + digits;
}

std::optional<std::uint16_t> parse_code(std::string_view text) {
    const std::string_view digits = without_0x(text);
    // More than four digits cannot fit 16 bits: "9FF0" and "0x9ff0" both give 0x9FF0, and "10000"
    // is refused.
    if (digits.empty() || digits.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        const int v = digit_value(c);
        if (v < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(v);
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<std::uint8_t> parse_status_family(std::string_view text) {
    const std::string_view digits = without_0x(text);
    // The size test comes first so the index reads stay inside the view; "61XX" gives 0x61, while
    // "61X" and "6100" give nothing.
    if (digits.size() != 4 || (digits[2] != 'X' && digits[2] != 'x') ||
        (digits[3] != 'X' && digits[3] != 'x'))
        return std::nullopt;
    const int hi = digit_value(digits[0]);
    const int lo = digit_value(digits[1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    return static_cast<std::uint8_t>(hi * 16 + lo);
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    const std::string_view hex_digits = without_0x(text);
    // The base follows from whether a prefix was stripped: "0x1F" is 31, while "1F" is refused
    // because F is not below 10.
    const bool hex = hex_digits.size() != text.size();
    if (hex_digits.empty()) return std::nullopt;
    const unsigned base = hex ? 16 : 10;
    std::uint64_t value = 0;
    for (char c : hex_digits) {
        const int v = digit_value(c);
        if (v < 0 || static_cast<unsigned>(v) >= base) return std::nullopt;
        value = value * base + static_cast<unsigned>(v);
        // Checked after each digit in 64 bits, so "4294967296" is refused before anything wraps.
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace lg::ctl
