/// \file
/// Campo, the base of every message field, and the capacity of a field.
#pragma once

#include <string>

#include "lgdriver/export.h"

/// The bytes a field can hold: a larger size, copy length or hexadecimal text is clamped to it.
inline constexpr int kCampoCapacity = 300;

/// The base of every message field. A field is a named value whose bytes live inside the object
/// (at most kCampoCapacity of them); commands own their fields as members and list them as
/// inputs or outputs. The bytes are moved to and from the wire exactly as stored.
///
/// Sizes never exceed the storage: a size, copy length or hexadecimal text that would is clamped
/// to kCampoCapacity bytes. Setters always return true. Nothing here is printed. A field is used
/// by one thread at a time, the one that uses its command.
class LG_API Campo {
  public:
    /// An unnamed field of size 0, its bytes zeroed; the concrete class sets type and width.
    Campo();
    /// Releases the name; the bytes live in the object.
    virtual ~Campo();

    /// Names the field and, for size >= 1, sizes it; then zeroes the first `size` bytes. A size
    /// below 1 keeps the current one (commands pass -1 to keep a typed field's width). Returns
    /// the field itself, so that a command appends it to a field list in one step.
    virtual Campo* Ini(std::string name, int size);
    /// The type code: 0 Byte, 1 U8, 2 U16, 3 U32, 4 INT32.
    virtual int getType();
    /// The type's name: "Byte", "U8", "U16", "U32" or "INT32"; empty for any other code.
    virtual std::string getTypeStr();
    /// The number of bytes in use, 0 to kCampoCapacity.
    virtual int getSize();
    /// The name given to Ini.
    virtual std::string getName();
    /// The value as text; each concrete field renders its own type. Pure, but with a body: the
    /// rendering by size (1: unsigned, 2 and 4: signed little-endian, otherwise empty),
    /// reachable as Campo::getValueStr().
    virtual std::string getValueStr() = 0;
    /// The first `size` bytes as lower-case hexadecimal pairs, no separators.
    virtual std::string getValueStrHexa();
    /// Copies `size` bytes from data; a null pointer zeroes them. The size stays.
    virtual bool setValue(const unsigned char* data);
    /// Parses the text two characters at a time (each pair as a signed base-16 number, low 8 bits
    /// kept); with resize > 0 the size becomes length / 2. The first `size` bytes are zeroed
    /// first, a pair without a digit gives 0, and pairs beyond the storage are dropped.
    virtual bool setValueHexa(std::string text, int resize);

    /// The storage itself (kCampoCapacity bytes), for reading an answer's bytes directly.
    void* getValue();

  protected:
    unsigned char value[kCampoCapacity];  ///< the bytes; the first `size` of them are the value
    int type;                             ///< the type code that getType returns
    int size;                             ///< the bytes in use, 0 to kCampoCapacity
    std::string name;                     ///< the name given to Ini
};
