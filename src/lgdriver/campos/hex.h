// Hexadecimal rendering through lookup tables: field texts, frame dumps and traces all go
// through here, so that formatting never costs more than a table read per byte.
#pragma once

#include <array>
#include <cstddef>

namespace lg::detail {

struct HexTable {
    std::array<char, 512> digits{};
    constexpr explicit HexTable(const char* alphabet) {
        for (int b = 0; b < 256; ++b) {
            digits[2 * b] = alphabet[b >> 4];
            digits[2 * b + 1] = alphabet[b & 0x0F];
        }
    }
};

inline constexpr HexTable kHexLower("0123456789abcdef");
inline constexpr HexTable kHexUpper("0123456789ABCDEF");

// Writes two digits per byte, no separators, and returns the end of what was written.
inline char* put_hex(char* out, const unsigned char* data, std::size_t n, const HexTable& t) {
    for (std::size_t i = 0; i < n; ++i) {
        const char* d = &t.digits[2 * data[i]];
        *out++ = d[0];
        *out++ = d[1];
    }
    return out;
}

}  // namespace lg::detail
