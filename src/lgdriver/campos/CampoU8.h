/// \file
/// CampoU8, the one-byte field.
#pragma once

#include "lgdriver/campos/Campo.h"

/// One byte, shown as an unsigned decimal number.
class LG_API CampoU8 : public Campo {
  public:
    /// An unnamed field of type 1 ("U8") and size 1.
    CampoU8();
    ~CampoU8() override;

    /// The byte as an unsigned decimal number, 0 to 255.
    std::string getValueStr() override;
    /// Copies the byte at data; a null pointer zeroes it.
    bool setValue(const unsigned char* data) override;
    /// Stores v.
    bool setValue(unsigned char v);
};
