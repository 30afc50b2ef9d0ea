// CampoByte: a run of raw bytes whose length may change (identifiers, APDUs, key material).
#pragma once

#include "lgdriver/campos/Campo.h"

class LG_API CampoByte : public Campo {
  public:
    CampoByte();
    ~CampoByte() override;

    // Names the field; a positive size becomes both the size and the size that resetSize
    // restores. Unlike Campo::Ini it leaves the bytes alone.
    Campo* Ini(std::string name, int size) override;
    std::string getValueStr() override;  // same text as getValueStrHexa
    bool setValue(const unsigned char* data) override;

    void setSize(int n);
    void resetSize();
    // Copies `length` bytes and makes that the size.
    bool setValue(const unsigned char* data, int length);
    // The first 8 bytes in reverse order: a little-endian 64-bit identifier read big-endian.
    unsigned char* getValueBigEndian();

  protected:
    int initialSize;
    unsigned char valueBigEndian[kCampoCapacity];
};
