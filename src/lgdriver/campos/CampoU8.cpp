/*
 * Holds one byte; the by-value setter hands the address of its own copy to the pointer setter.
 */
#include "lgdriver/campos/CampoU8.h"

CampoU8::CampoU8() {
    type = 1;
    size = 1;
}

CampoU8::~CampoU8() = default;

std::string CampoU8::getValueStr() {
    return std::to_string(static_cast<unsigned>(value[0]));
}

bool CampoU8::setValue(const unsigned char* data) {
    return Campo::setValue(data);
}

bool CampoU8::setValue(unsigned char v) {
    return setValue(&v);
}
