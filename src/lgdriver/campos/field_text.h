// Decimal renderings shared by the field classes.
#pragma once

#include <cstdint>
#include <string>

namespace lg::detail {

inline std::string le_int16_text(const unsigned char* v) {
    // The int16_t cast makes FF 7F read as 32767 and FF FF as -1.
    return std::to_string(static_cast<std::int16_t>(v[0] | (v[1] << 8)));
}

inline std::string le_int32_text(const unsigned char* v) {
    // Each byte is widened before shifting so that v[3] above 0x7F does not overflow an int.
    std::uint32_t u = static_cast<std::uint32_t>(v[0]) | (static_cast<std::uint32_t>(v[1]) << 8) |
                      (static_cast<std::uint32_t>(v[2]) << 16) |
                      (static_cast<std::uint32_t>(v[3]) << 24);
    return std::to_string(static_cast<std::int32_t>(u));
}

}  // namespace lg::detail
