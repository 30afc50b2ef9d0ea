/*
 * Holds four bytes for a 32-bit number, where the two value setters write opposite byte orders but
 * getValueStr always reads least significant first, so 1 stored by the signed setter shows as
 * 16777216.
 */
#include "lgdriver/campos/CampoU32.h"

#include "lgdriver/campos/field_text.h"

CampoU32::CampoU32() {
    type = 3;
    size = 4;
}

CampoU32::~CampoU32() = default;

std::string CampoU32::getValueStr() {
    return lg::detail::le_int32_text(value);
}

// The signed setter travels most significant byte first; devices rely on that order.
bool CampoU32::setValue(std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    // Example: 0x01020304 is stored as 01 02 03 04.
    value[0] = static_cast<unsigned char>(u >> 24);
    value[1] = static_cast<unsigned char>(u >> 16);
    value[2] = static_cast<unsigned char>(u >> 8);
    value[3] = static_cast<unsigned char>(u);
    return true;
}

bool CampoU32::setValue(std::uint32_t v) {
    // Example: 0x01020304 is stored as 04 03 02 01.
    value[0] = static_cast<unsigned char>(v);
    value[1] = static_cast<unsigned char>(v >> 8);
    value[2] = static_cast<unsigned char>(v >> 16);
    value[3] = static_cast<unsigned char>(v >> 24);
    return true;
}

bool CampoU32::setValue(const std::uint32_t* p) {
    return Campo::setValue(reinterpret_cast<const unsigned char*>(p));
}
