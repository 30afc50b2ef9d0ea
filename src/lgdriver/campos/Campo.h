// Campo: the base of every message field. A field is a named value whose bytes live inside the
// object (at most kCampoCapacity of them); commands own their fields as members and list them as
// inputs or outputs. The bytes are moved to and from the wire exactly as stored.
//
// Sizes never exceed the storage: a size, copy length or hexadecimal text that would is clamped
// to kCampoCapacity bytes. Setters always return true. Nothing here is printed.
#pragma once

#include <string>

#include "lgdriver/export.h"

inline constexpr int kCampoCapacity = 300;

class LG_API Campo {
  public:
    Campo();
    virtual ~Campo();

    // Names the field and, for size >= 1, sizes it; then zeroes the first `size` bytes.
    virtual Campo* Ini(std::string name, int size);
    virtual int getType();
    virtual std::string getTypeStr();
    virtual int getSize();
    virtual std::string getName();
    // Pure, but with a body: the rendering by size (1: unsigned, 2 and 4: signed little-endian,
    // otherwise empty), reachable as Campo::getValueStr().
    virtual std::string getValueStr() = 0;
    // The first `size` bytes as lower-case hexadecimal pairs, no separators.
    virtual std::string getValueStrHexa();
    // Copies `size` bytes from data; a null pointer zeroes them.
    virtual bool setValue(const unsigned char* data);
    // Parses the text two characters at a time (each pair as a signed base-16 number, low 8 bits
    // kept); with resize > 0 the size becomes length / 2.
    virtual bool setValueHexa(std::string text, int resize);

    void* getValue();

  protected:
    unsigned char value[kCampoCapacity];
    int type;
    int size;
    std::string name;
};
