/*
 * Checks the field classes' byte storage, sizing and text forms against fixed expectations.
 * RawField, a Campo subclass that sets size and type with no clamp, reaches the base-class
 * rendering, parsing and Ini directly. The typed classes CampoByte, CampoU8, CampoU16, CampoU32
 * and CampoINT32 are then checked for their defaults, the byte order of their setters and
 * CampoByte's resizing. Values are compared through field_bytes, which copies the leading bytes of
 * a field's storage, so bytes past the current size can be checked too. Several cases show that
 * the storage holds at most 300 bytes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "lgdriver/lgdriver.h"
#include "unit/test_support.h"

using lg::test::field_bytes;
using lg::test::hex;

namespace {

// A field whose size can be anything, to reach the base-class behaviour directly.
struct RawField : Campo {
    // Type code 0 is the one getTypeStr names "Byte", so a fresh RawField reads as a byte field
    // until setTypeRaw changes the code.
    RawField() { type = 0; }
    // Forwards to the base rendering so the per-size cases of TypeNamesAndBaseRenderingBySize
    // reach it through this class.
    std::string getValueStr() override { return Campo::getValueStr(); }
    // Writes the size directly, past the clamp that setSize applies, so sizes such as 0 and 256
    // can be set on the base class.
    void setSizeRaw(int n) { size = n; }
    void setTypeRaw(int t) { type = t; }
};

}  // namespace

TEST(CampoHexa, RendersLowerCasePairsOfTheFirstSizeBytes) {
    RawField f;
    f.setSizeRaw(3);
    const unsigned char v[] = {0x0A, 0xFF, 0x00};
    f.setValue(v);
    // Each byte gives two lower-case digits: 0x0A, 0xFF and 0x00 give "0a", "ff" and "00".
    EXPECT_EQ(f.getValueStrHexa(), "0aff00");
    // A size of 0 leaves the bytes in place but renders nothing.
    f.setSizeRaw(0);
    EXPECT_EQ(f.getValueStrHexa(), "");

    // Every byte value, against the C library's rendering.
    unsigned char all[256];
    std::string expected;
    // The expected text is built with the C library's "%02x", so all 256 values are compared, not
    // just a sample.
    for (int b = 0; b < 256; ++b) {
        all[b] = static_cast<unsigned char>(b);
        char pair[3];
        std::snprintf(pair, sizeof(pair), "%02x", static_cast<unsigned>(b));
        expected += pair;
    }
    // 256 bytes fit under the 300-byte storage, so the whole table is rendered.
    f.setSizeRaw(256);
    f.setValue(all);
    EXPECT_EQ(f.getValueStrHexa(), expected);
}

TEST(CampoHexa, ParsesPairsTheWayABase16StreamReadsThem) {
    struct Case {
        const char* text;
        int resize;
        int sizeBefore;
        std::vector<unsigned char> first;  // leading bytes of the value afterwards
        int sizeAfter;
    };
    // Parsing follows a base-16 stream: a leading space is skipped and a sign is taken ("-1" gives
    // 0xFF), and reading stops at the first non-hex character ("1g" gives 0x01, "g1" and "--" give
    // 0x00). With resize 1 the size becomes the count of whole pairs, while resize 0 keeps it. The
    // cases with a prior size of 4 show that the bytes of the old size are zeroed before the text
    // is read.
    const Case cases[] = {
        {"1A", 1, 0, {0x1A}, 1},          {"1g", 1, 0, {0x01}, 1},
        {"g1", 1, 0, {0x00}, 1},          {" 7", 1, 0, {0x07}, 1},
        {"-1", 1, 0, {0xFF}, 1},          {"+f", 1, 0, {0x0F}, 1},
        {"--", 1, 0, {0x00}, 1},          {"0A0b", 1, 0, {0x0A, 0x0B}, 2},
        {"ABC", 1, 0, {0xAB, 0x0C}, 1},  // odd digit written, not counted
        {"", 1, 4, {0, 0, 0, 0}, 0},      {"", 0, 4, {0, 0, 0, 0}, 4},
        {"12", 0, 4, {0x12, 0, 0, 0}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("text '") + c.text + "' resize " + std::to_string(c.resize));
        RawField f;
        f.setSizeRaw(c.sizeBefore);
        // Filling with 0x55 makes any byte that the parse did not write or clear stand out.
        std::memset(f.getValue(), 0x55, 8);
        f.setValueHexa(c.text, c.resize);
        // Only the leading bytes listed in the case are compared; the rest of the storage is left
        // unchecked.
        EXPECT_EQ(field_bytes(f.getValue(), static_cast<int>(c.first.size())), c.first);
        EXPECT_EQ(f.getSize(), c.sizeAfter);
    }
}

TEST(CampoHexa, NeverWritesPastTheStorage) {
    CampoByte f;
    f.Ini("big", 300);
    // 700 characters are 350 pairs; parsing stops at the 300 bytes of storage, so the size becomes
    // 300 and the rendering holds 600 digits.
    std::string text(700, 'a');  // 350 pairs
    f.setValueHexa(text, 1);
    EXPECT_EQ(f.getSize(), 300);
    EXPECT_EQ(f.getValueStrHexa(), std::string(600, 'a'));
}

TEST(Campo, IniNamesSizesAndClears) {
    // With a size of 0 or below, Ini keeps the size but still zeroes the first size bytes; byte 3
    // keeps its 0x77, which shows that nothing past the size is touched.
    RawField f;
    f.setSizeRaw(3);
    std::memset(f.getValue(), 0x77, 10);
    f.Ini("keep", 0);
    EXPECT_EQ(f.getName(), "keep");
    EXPECT_EQ(f.getSize(), 3);
    EXPECT_EQ(field_bytes(f.getValue(), 4), hex("00 00 00 77"));
    std::memset(f.getValue(), 0x77, 10);
    f.Ini("keep", -1);
    EXPECT_EQ(f.getSize(), 3);
    EXPECT_EQ(field_bytes(f.getValue(), 4), hex("00 00 00 77"));
    // A positive size sets the size and zeroes that many bytes: five zeros, then the 0x77 left at
    // index 5.
    f.Ini("five", 5);
    EXPECT_EQ(f.getSize(), 5);
    EXPECT_EQ(field_bytes(f.getValue(), 6), hex("00 00 00 00 00 77"));
    f.Ini("huge", 5000);  // clamped to the storage
    EXPECT_EQ(f.getSize(), 300);
}

TEST(Campo, TypeNamesAndBaseRenderingBySize) {
    RawField f;
    // Codes 0 to 4 have names; 5 and -1 render as an empty string.
    const char* names[] = {"Byte", "U8", "U16", "U32", "INT32", "", ""};
    const int codes[] = {0, 1, 2, 3, 4, 5, -1};
    for (int i = 0; i < 7; ++i) {
        f.setTypeRaw(codes[i]);
        EXPECT_EQ(f.getTypeStr(), names[i]) << codes[i];
    }
    const unsigned char ff[] = {0xFF, 0xFF, 0xFF, 0xFF};
    f.setSizeRaw(4);
    f.setValue(ff);
    // The base rendering of 0xFF bytes depends on the size alone: 1 byte reads unsigned as 255, 2
    // and 4 bytes read signed as -1, and 3 or 5 bytes give no text.
    const std::pair<int, const char*> bySize[] = {
        {1, "255"}, {2, "-1"}, {3, ""}, {4, "-1"}, {5, ""}};
    for (auto [size, text] : bySize) {
        f.setSizeRaw(size);
        EXPECT_EQ(f.getValueStr(), text) << size;
    }
}

TEST(Campo, NullPointerSetterClearsForEveryClass) {
    CampoByte b;
    // CampoByte starts with size 0, so it needs a size before the clearing can show.
    b.Ini("b", 4);
    CampoU8 u8;
    CampoU16 u16;
    CampoU32 u32;
    CampoINT32 i32;
    Campo* all[] = {&b, &u8, &u16, &u32, &i32};
    for (Campo* f : all) {
        std::memset(f->getValue(), 0x5A, static_cast<size_t>(f->getSize()));
        // The cast picks the byte-pointer overload; each class must then zero exactly its size
        // bytes, checked as size*2 zero digits.
        f->setValue(static_cast<const unsigned char*>(nullptr));
        EXPECT_EQ(f->getValueStrHexa(), std::string(static_cast<size_t>(f->getSize()) * 2, '0'))
            << f->getTypeStr();
    }
}

TEST(TypedFields, ConstructionDefaults) {
    CampoByte b;
    CampoU8 u8;
    CampoU16 u16;
    CampoU32 u32;
    CampoINT32 i32;
    // Each tuple holds a field, its type code and its size: CampoU32 has type 3 but size 4, and
    // CampoByte starts empty.
    const std::tuple<Campo*, int, int> expected[] = {
        {&b, 0, 0}, {&u8, 1, 1}, {&u16, 2, 2}, {&u32, 3, 4}, {&i32, 4, 4}};
    for (auto [f, type, size] : expected) {
        EXPECT_EQ(f->getType(), type);
        EXPECT_EQ(f->getSize(), size);
        EXPECT_EQ(f->getName(), "");
        EXPECT_EQ(field_bytes(f->getValue(), 8), std::vector<unsigned char>(8, 0));
    }
}

TEST(TypedFields, SettersStoreTheirByteOrder) {
    CampoU8 u8;
    u8.setValue(static_cast<unsigned char>(65));
    EXPECT_EQ(u8.getValueStr(), "65");
    u8.setValue(static_cast<unsigned char>(7));
    EXPECT_EQ(u8.getValueStrHexa(), "07");

    CampoU16 u16;
    u16.setValue(static_cast<std::uint16_t>(0x1234));
    EXPECT_EQ(field_bytes(u16.getValue(), 2), hex("34 12"));
    EXPECT_EQ(u16.getValueStrHexa(), "3412");
    // The bytes 34 12 read little-endian give 0x1234, which is 4660; 0xFFFF renders as -1, so
    // two-byte values are read signed.
    EXPECT_EQ(u16.getValueStr(), "4660");
    u16.setValue(static_cast<std::uint16_t>(0xFFFF));
    EXPECT_EQ(u16.getValueStr(), "-1");
    const std::uint16_t word = 0xBEEF;
    u16.setValue(&word);
    EXPECT_EQ(field_bytes(u16.getValue(), 2), hex("EF BE"));

    CampoU32 u32;
    u32.setValue(static_cast<std::uint32_t>(1));
    EXPECT_EQ(field_bytes(u32.getValue(), 4), hex("01 00 00 00"));
    EXPECT_EQ(u32.getValueStr(), "1");
    u32.setValue(static_cast<std::int32_t>(1));  // the one setter that stores MSB first
    EXPECT_EQ(field_bytes(u32.getValue(), 4), hex("00 00 00 01"));
    EXPECT_EQ(u32.getValueStrHexa(), "00000001");
    // The MSB-first bytes read back little-endian as 0x01000000, which is 16777216.
    EXPECT_EQ(u32.getValueStr(), "16777216");
    u32.setValue(static_cast<std::uint32_t>(258));
    EXPECT_EQ(field_bytes(u32.getValue(), 4), hex("02 01 00 00"));
    u32.setValue(static_cast<std::int32_t>(258));
    EXPECT_EQ(field_bytes(u32.getValue(), 4), hex("00 00 01 02"));
    const std::uint32_t dword = 0x11223344;
    u32.setValue(&dword);
    EXPECT_EQ(field_bytes(u32.getValue(), 4), hex("44 33 22 11"));

    CampoINT32 i32;
    i32.setValue(static_cast<std::int32_t>(-2));
    EXPECT_EQ(field_bytes(i32.getValue(), 4), hex("FE FF FF FF"));
    EXPECT_EQ(i32.getValueStr(), "-2");
    // Written as a subtraction so the expression forms the int32 minimum without an out-of-range
    // literal.
    const std::int32_t minus = -2147483647 - 1;
    i32.setValue(&minus);
    EXPECT_EQ(i32.getValueStr(), "-2147483648");
}

TEST(CampoByteTest, SizingAndReset) {
    CampoByte f;
    f.Ini("IDDaverAdozizez", 8);
    const unsigned char eight[] = {1, 2, 3, 4, 5, 6, 7, 8};
    f.setValue(eight);
    const unsigned char three[] = {9, 9, 9};
    // Writing three bytes sets the size to 3 and leaves bytes 3 to 7 untouched.
    f.setValue(three, 3);
    EXPECT_EQ(f.getSize(), 3);
    // resetSize returns to the size of the last positive Ini, here 8.
    f.resetSize();
    EXPECT_EQ(f.getSize(), 8);
    EXPECT_EQ(f.getValueStrHexa(), "0909090405060708");  // bytes 3..7 as they were
    // For CampoByte the plain text form is the hex form.
    EXPECT_EQ(f.getValueStr(), f.getValueStrHexa());

    // Unlike the base Ini tested with RawField, CampoByte's Ini with 0 leaves the bytes as well as
    // the size.
    f.Ini("other", 0);  // keeps size and bytes
    EXPECT_EQ(f.getName(), "other");
    EXPECT_EQ(f.getSize(), 8);
    EXPECT_EQ(f.getValueStrHexa(), "0909090405060708");

    // setSize clamps into 0..300, and setValue with a length stores at most 300 bytes.
    f.setSize(1000);
    EXPECT_EQ(f.getSize(), 300);
    f.setSize(-5);
    EXPECT_EQ(f.getSize(), 0);
    std::vector<unsigned char> big(400, 0xAB);
    f.setValue(big.data(), 400);
    EXPECT_EQ(f.getSize(), 300);
}

TEST(CampoByteTest, BigEndianViewAlwaysReversesEightBytes) {
    CampoByte f;
    f.Ini("SamID", 8);
    const unsigned char v[] = {1, 2, 3, 4, 5, 6, 7, 8};
    f.setValue(v);
    // The view reverses all eight bytes whatever the size; a size of 2 still gives the same eight
    // bytes.
    EXPECT_EQ(field_bytes(f.getValueBigEndian(), 8), hex("08 07 06 05 04 03 02 01"));
    f.setSize(2);
    EXPECT_EQ(field_bytes(f.getValueBigEndian(), 8), hex("08 07 06 05 04 03 02 01"));
}

TEST(CampoByteTest, ResetBeforeAnyPositiveIniGivesSizeZero) {
    CampoByte f;
    // With no positive Ini, the size that resetSize returns to is 0, even after setSize(5).
    f.setSize(5);
    f.resetSize();
    EXPECT_EQ(f.getSize(), 0);
}
