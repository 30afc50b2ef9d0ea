// Helpers shared by the unit tests.
#pragma once

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace lg::test {

// Captures everything written to std::cout while alive.
class CaptureStdout {
  public:
    // Swaps std::cout's buffer for buf_'s and keeps the old one in old_. This relies on buf_ being
    // declared before old_, so buf_ is already built when the initializer runs.
    CaptureStdout() : old_(std::cout.rdbuf(buf_.rdbuf())) {}
    // Puts the saved buffer back, so std::cout does not go on writing into buf_ after this object
    // is gone.
    ~CaptureStdout() { std::cout.rdbuf(old_); }
    std::string text() const { return buf_.str(); }

  private:
    std::ostringstream buf_;
    std::streambuf* old_;
};

inline std::vector<unsigned char> bytes(std::initializer_list<int> list) {
    std::vector<unsigned char> out;
    for (int b : list) out.push_back(static_cast<unsigned char>(b));
    return out;
}

// "02 83 00 00" or "028300" to bytes.
inline std::vector<unsigned char> hex(const std::string& text) {
    std::vector<unsigned char> out;
    std::string digits;
    // Keeps only hex digits, so spaces or any other separators between bytes do not matter.
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    // A lone digit left over at the end is dropped: "ABC" gives the single byte 0xAB.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string to_hex(const std::vector<unsigned char>& data) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) {
        if (i) out += ' ';
        // High nibble first, then low: 0x8E gives "8E". Empty input gives "".
        out += d[data[i] >> 4];
        out += d[data[i] & 15];
    }
    return out;
}

inline std::vector<unsigned char> field_bytes(void* value, int size) {
    // Copies size bytes starting at value, so size must not run past the object.
    auto* p = static_cast<unsigned char*>(value);
    return std::vector<unsigned char>(p, p + size);
}

}  // namespace lg::test
