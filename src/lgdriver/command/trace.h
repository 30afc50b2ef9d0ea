// One line of the console trace, built in a fixed buffer so that tracing an exchange allocates
// nothing, then written to standard output with a flushing line break.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <string>

#include "lgdriver/campos/hex.h"

namespace lg::detail {

class TraceLine {
  public:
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
        n = std::min(n, (sizeof(buf_) - len_) / 2);
        len_ = static_cast<std::size_t>(put_hex(buf_ + len_, data, n, kHexUpper) - buf_);
        return *this;
    }
    // Bytes that must not be shown (key material): "**" each.
    TraceLine& masked(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) raw("**", 2);
        return *this;
    }
    void emit() {
        std::cout.write(buf_, static_cast<std::streamsize>(len_));
        std::cout << std::endl;
    }

  private:
    TraceLine& raw(const char* s, std::size_t n) {
        n = std::min(n, sizeof(buf_) - len_);
        std::memcpy(buf_ + len_, s, n);
        len_ += n;
        return *this;
    }

    // A frame dump is at most 2 x 297 digits plus a name and the colour sequences.
    char buf_[1024];
    std::size_t len_ = 0;
};

inline void trace(const char* s) {
    TraceLine().text(s).emit();
}

}  // namespace lg::detail
