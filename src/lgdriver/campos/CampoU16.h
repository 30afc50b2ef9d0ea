/// \file
/// CampoU16, the two-byte number field.
#pragma once

#include <cstdint>

#include "lgdriver/campos/Campo.h"

/// Two bytes, least significant first; shown as a signed decimal number.
class LG_API CampoU16 : public Campo {
  public:
    /// An unnamed field of type 2 ("U16") and size 2.
    CampoU16();
    ~CampoU16() override;

    /// The two bytes read least significant first, as a signed number: -32768 to 32767, so
    /// 0xFFFF shows as -1.
    std::string getValueStr() override;
    using Campo::setValue;
    /// Stores v least significant byte first.
    bool setValue(std::uint16_t v);
    /// Copies the two bytes at p as they lie in memory: least significant first on every target
    /// of the library.
    bool setValue(const std::uint16_t* p);
};
