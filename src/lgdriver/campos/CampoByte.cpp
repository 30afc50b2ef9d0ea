/*
 * Keeps a run of bytes whose length can change, clamping every new size to 0..kCampoCapacity so
 * that the base copy, which takes `size` bytes, stays inside the buffer.
 */
#include "lgdriver/campos/CampoByte.h"

#include <algorithm>
#include <cstring>

namespace {
int clamp_size(int n) {
    return std::clamp(n, 0, kCampoCapacity);
}
}  // namespace

CampoByte::CampoByte() : initialSize(0) {
    type = 0;
    size = 0;
    std::memset(valueBigEndian, 0, sizeof(valueBigEndian));
}

CampoByte::~CampoByte() = default;

Campo* CampoByte::Ini(std::string newName, int newSize) {
    name = std::move(newName);
    // A zero or negative size leaves both sizes as they were.
    if (newSize > 0) size = initialSize = clamp_size(newSize);
    return this;
}

std::string CampoByte::getValueStr() {
    return getValueStrHexa();
}

bool CampoByte::setValue(const unsigned char* data) {
    return Campo::setValue(data);
}

void CampoByte::setSize(int n) {
    size = clamp_size(n);
}

void CampoByte::resetSize() {
    size = initialSize;
}

bool CampoByte::setValue(const unsigned char* data, int length) {
    // Set first, because the base copy reads the new size.
    size = clamp_size(length);
    return Campo::setValue(data);
}

unsigned char* CampoByte::getValueBigEndian() {
    // Bytes 01 02 ... 08 come back as 08 07 ... 01.
    for (int i = 0; i < 8; ++i) valueBigEndian[i] = value[7 - i];
    return valueBigEndian;
}
