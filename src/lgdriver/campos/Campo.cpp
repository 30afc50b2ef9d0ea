/*
 * Keeps a field's name, size and up to kCampoCapacity bytes, and moves those bytes to and from
 * text. Ini and setValueHexa are the only places the size changes, and both clamp it to the
 * storage. The setters write straight into the bytes, and the getters render the first `size` of
 * them either by width or as hex.
 */
#include "lgdriver/campos/Campo.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "lgdriver/campos/hex.h"
#include "lgdriver/campos/field_text.h"

Campo::Campo() : type(0), size(0) {
    std::memset(value, 0, sizeof(value));
}

Campo::~Campo() = default;

Campo* Campo::Ini(std::string newName, int newSize) {
    name = std::move(newName);
    // A size below 1 leaves the current size unchanged, and a larger size is clamped: Ini("x",
    // 500) gives size 300. Only those first `size` bytes are zeroed.
    if (newSize >= 1) size = std::min(newSize, kCampoCapacity);
    std::memset(value, 0, static_cast<size_t>(size));
    return this;
}

int Campo::getType() {
    return type;
}

std::string Campo::getTypeStr() {
    switch (type) {
        case 0:
            return "Byte";
        case 1:
            return "U8";
        case 2:
            return "U16";
        case 3:
            return "U32";
        case 4:
            return "INT32";
        default:
            return std::string();
    }
}

int Campo::getSize() {
    return size;
}

std::string Campo::getName() {
    return name;
}

std::string Campo::getValueStr() {
    // The choice depends on the byte count, not on the type code, so a 3-byte field renders as
    // empty text.
    switch (size) {
        case 1:
            return std::to_string(static_cast<unsigned>(value[0]));
        case 2:
            return lg::detail::le_int16_text(value);
        case 4:
            return lg::detail::le_int32_text(value);
        default:
            return std::string();
    }
}

std::string Campo::getValueStrHexa() {
    std::string out(static_cast<size_t>(size) * 2, '\0');
    lg::detail::put_hex(out.data(), value, static_cast<size_t>(size), lg::detail::kHexLower);
    return out;
}

bool Campo::setValue(const unsigned char* data) {
    if (data == nullptr)
        std::memset(value, 0, static_cast<size_t>(size));
    else
        std::memcpy(value, data, static_cast<size_t>(size));
    return true;
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Reads one pair the way a stream in base 16 reads an int: white space, an optional sign, then
// hex digits up to the first other character. No digit gives 0.
unsigned char parse_pair(const char* p, const char* end) {
    while (p < end && is_space(*p)) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = (*p++ == '-');
    unsigned v = 0;
    // Reading stops at the first character that is not a hex digit, so "1g" gives 1. A sign
    // negates modulo 2^32: "-1" becomes 0xFFFFFFFF, and its low byte is 0xFF.
    for (int d; p < end && (d = hex_digit(*p)) >= 0; ++p) v = v * 16 + static_cast<unsigned>(d);
    if (negative) v = 0u - v;
    return static_cast<unsigned char>(v & 0xFF);
}

}  // namespace

bool Campo::setValueHexa(std::string text, int resize) {
    std::memset(value, 0, static_cast<size_t>(size));
    const size_t len = text.size();
    const char* s = text.data();
    // Pairs beyond the storage are dropped rather than written past it.
    for (size_t k = 0; 2 * k < len && k < static_cast<size_t>(kCampoCapacity); ++k) {
        const char* p = s + 2 * k;
        value[k] = parse_pair(p, std::min(p + 2, s + len));
    }
    // The new size is len / 2, rounded down, so "abc" gives size 1 even though a second byte was
    // written.
    if (resize > 0) size = static_cast<int>(std::min(len / 2, static_cast<size_t>(kCampoCapacity)));
    return true;
}

void* Campo::getValue() {
    return value;
}
