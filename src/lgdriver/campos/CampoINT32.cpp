/*
 * Holds a signed 32-bit number as four bytes, least significant first, shifting them out by hand
 * and reading them back through le_int32_text.
 */
#include "lgdriver/campos/CampoINT32.h"

#include "lgdriver/campos/field_text.h"

CampoINT32::CampoINT32() {
    type = 4;
    size = 4;
}

CampoINT32::~CampoINT32() = default;

std::string CampoINT32::getValueStr() {
    return lg::detail::le_int32_text(value);
}

bool CampoINT32::setValue(std::int32_t v) {
    // Going through unsigned keeps the shifts well defined for negative values.
    const auto u = static_cast<std::uint32_t>(v);
    value[0] = static_cast<unsigned char>(u);
    value[1] = static_cast<unsigned char>(u >> 8);
    value[2] = static_cast<unsigned char>(u >> 16);
    value[3] = static_cast<unsigned char>(u >> 24);
    return true;
}

bool CampoINT32::setValue(const std::int32_t* p) {
    return Campo::setValue(reinterpret_cast<const unsigned char*>(p));
}
