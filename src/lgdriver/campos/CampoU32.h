/// \file
/// CampoU32, the four-byte number field.
#pragma once

#include <cstdint>

#include "lgdriver/campos/Campo.h"

/// Four bytes. The unsigned and pointer setters store least significant byte first; the signed
/// setter stores most significant byte first, the one setter that reverses the order.
/// getValueStr reads the bytes least significant first as a signed number.
class LG_API CampoU32 : public Campo {
  public:
    /// An unnamed field of type 3 ("U32") and size 4.
    CampoU32();
    ~CampoU32() override;

    /// The four bytes read least significant first, as a signed decimal number. A value stored
    /// through the signed setter therefore shows byte-reversed.
    std::string getValueStr() override;
    using Campo::setValue;
    /// Stores v most significant byte first: 1 travels as 00 00 00 01.
    bool setValue(std::int32_t v);
    /// Stores v least significant byte first: 1 travels as 01 00 00 00.
    bool setValue(std::uint32_t v);
    /// Copies the four bytes at p as they lie in memory: least significant first on every target
    /// of the library.
    bool setValue(const std::uint32_t* p);
};
