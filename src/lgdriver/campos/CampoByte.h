/// \file
/// CampoByte, the field of raw bytes.
#pragma once

#include "lgdriver/campos/Campo.h"

/// A run of raw bytes whose length may change (identifiers, APDUs, key material). As an output
/// field it takes as many answer bytes as its size when the answer is split.
class LG_API CampoByte : public Campo {
  public:
    /// An unnamed field of type 0 ("Byte") and size 0.
    CampoByte();
    ~CampoByte() override;

    /// Names the field; a positive size becomes both the size and the size that resetSize
    /// restores. Unlike Campo::Ini it leaves the bytes alone.
    Campo* Ini(std::string name, int size) override;
    /// The same text as getValueStrHexa.
    std::string getValueStr() override;
    /// Copies `size` bytes from data; a null pointer zeroes them.
    bool setValue(const unsigned char* data) override;

    /// Sets the size (clamped to 0..kCampoCapacity); the bytes are not touched.
    void setSize(int n);
    /// Gives back the size of the last Ini with a positive size (0 before any).
    void resetSize();
    /// Copies `length` bytes and makes that the size.
    bool setValue(const unsigned char* data, int length);
    /// The first 8 bytes in reverse order: a little-endian 64-bit identifier read big-endian.
    /// Always 8 bytes, whatever the size; the buffer is the field's own, rewritten by each call.
    unsigned char* getValueBigEndian();

  protected:
    int initialSize;                               ///< the size that resetSize restores
    unsigned char valueBigEndian[kCampoCapacity];  ///< what getValueBigEndian returns
};
