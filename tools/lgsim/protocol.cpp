/*
 * Implements the header's check value and the hex conversion in both directions: bytes to
 * upper-case text, and text with optional separators back to bytes.
 */
#include "protocol.h"

#include <cctype>

namespace lg::sim {

// Works MSB first: each byte is XORed into the high half, then eight shifts follow, XORing in
// 0x1021 whenever the top bit falls out. A count of zero returns crc unchanged.
std::uint16_t crc16(const unsigned char* data, std::size_t count, std::uint16_t crc) {
    for (std::size_t i = 0; i < count; ++i) {
        crc ^= static_cast<std::uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return crc;
}

std::string to_hex(const unsigned char* data, std::size_t count) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        // High nibble first, so 0xA5 becomes "A5".
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

bool parse_hex(const std::string& text, Bytes& out) {
    out.clear();
    // -1 means no digit is waiting for its partner.
    int high = -1;
    for (char c : text) {
        // "AB CD" passes, while "A B" fails on the check below.
        if (c == ' ' || c == ':' || c == '-') {
            if (high >= 0) return false;  // a separator inside a byte
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        const int v = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<unsigned char>(high * 16 + v));
            high = -1;
        }
    }
    // An odd digit count leaves a digit pending. On any false return, out keeps the bytes parsed
    // so far.
    return high < 0;
}

}  // namespace lg::sim
