#include "lgdriver/campos/CampoU16.h"

#include "lgdriver/campos/field_text.h"

CampoU16::CampoU16() {
    type = 2;
    size = 2;
}

CampoU16::~CampoU16() = default;

std::string CampoU16::getValueStr() {
    return lg::detail::le_int16_text(value);
}

bool CampoU16::setValue(std::uint16_t v) {
    value[0] = static_cast<unsigned char>(v & 0xFF);
    value[1] = static_cast<unsigned char>(v >> 8);
    return true;
}

// As the number lies in memory, which on every target of the library is least significant first.
bool CampoU16::setValue(const std::uint16_t* p) {
    return Campo::setValue(reinterpret_cast<const unsigned char*>(p));
}
