/// \file
/// CampoINT32, the signed four-byte number field.
#pragma once

#include <cstdint>

#include "lgdriver/campos/Campo.h"

/// A signed 32-bit number, least significant byte first.
class LG_API CampoINT32 : public Campo {
  public:
    /// An unnamed field of type 4 ("INT32") and size 4.
    CampoINT32();
    ~CampoINT32() override;

    /// The four bytes read least significant first, as a signed decimal number.
    std::string getValueStr() override;
    using Campo::setValue;
    /// Stores v least significant byte first: -2 travels as FE FF FF FF.
    bool setValue(std::int32_t v);
    /// Copies the four bytes at p as they lie in memory: least significant first on every target
    /// of the library.
    bool setValue(const std::int32_t* p);
};
