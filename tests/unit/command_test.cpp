/*
 * Unit tests of the Command base class, run against the fake serial line. They cover the defaults,
 * sending one byte, closing in the destructor and the progress bar text. They also check how the
 * input fields are joined into the payload, how an answer is split into the output fields, the
 * time text and stamp, the field dump and the frame listing. TestCommand plays the device's side:
 * answer() writes a reply straight into respData and DataRespLen, so ParseResponse can be driven
 * without any port traffic.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "fakes/fake_line.h"
#include "lgdriver/campos/time_text.h"
#include "lgdriver/lgdriver.h"
#include "unit/test_support.h"

using lg::test::CaptureStdout;
using lg::test::field_bytes;
using lg::test::hex;

namespace {

class CommandTest : public ::testing::Test {
  protected:
    // Clears the fake line's record of sent bytes, open handles and closes, so counts such as
    // closeCount start at zero in each test.
    void SetUp() override { lg::fake::reset(); }
};

// A command whose field lists a test fills at will.
struct TestCommand : Command {
    // The caller keeps data within respData's size; DataRespLen is the answer length that
    // ParseResponse reads.
    void answer(const std::vector<unsigned char>& data) {
        std::memcpy(respData, data.data(), data.size());
        DataRespLen = static_cast<int>(data.size());
    }
};

}  // namespace

// 44204 is 0xACAC, the code a new command holds before any answer. The capacity checks show that
// both field lists reserve room for at least ten fields up front.
TEST_F(CommandTest, Defaults) {
    Command c;
    EXPECT_EQ(c.getCAR(), 44204);
    EXPECT_EQ(c.getErrorString(), "");
    EXPECT_EQ(c.getPortName(), "");
    EXPECT_FALSE(c.getReciveAnswer());
    EXPECT_EQ(c.commandName, "Command");
    EXPECT_TRUE(c.automaticClose);
    EXPECT_EQ(c.iMsgLen, 0);
    EXPECT_EQ(c.payloadLen, 0);
    EXPECT_TRUE(c.camposIn.empty());
    EXPECT_GE(c.camposIn.capacity(), 10u);
    EXPECT_GE(c.camposOut.capacity(), 10u);
    c.setPortName("");
    EXPECT_EQ(c.getPortName(), "");
    c.setPortName("/dev/ttyS0");
    EXPECT_EQ(c.getPortName(), "/dev/ttyS0");
}

// send returns the number of bytes the port took: 0 while no port is open, 1 once the fake line is
// open, which records the byte in sent.
TEST_F(CommandTest, SendsOneByteAndReportsThePortsResult) {
    Command c;
    EXPECT_EQ(c.send(0x06), 0u);  // not open
    ASSERT_TRUE(c.open("fake", 115200));
    EXPECT_EQ(c.send(0x06), 1u);
    EXPECT_EQ(lg::fake::line().sent, hex("06"));
}

// automaticClose is on by default, so the first block's destructor closes the port exactly once.
TEST_F(CommandTest, DestructorClosesOnlyWithAutomaticClose) {
    {
        Command c;
        c.open("fake", 115200);
    }
    EXPECT_EQ(lg::fake::line().closeCount, 1);
    EXPECT_FALSE(lg::fake::line().anyOpen());
    lg::fake::reset();
    {
        Command c;
        c.setAutomaticClose(false);
        c.open("fake", 115200);
        c.closePort();  // the host's own close
        c.open("fake", 115200);
    }
    // The command itself did not close, but the port's handle did not outlive the object.
    EXPECT_FALSE(lg::fake::line().anyOpen());
}

// Bars are current*50/total and the percent is current*100/total, both truncated toward zero, and
// a total of zero gives 0. For 1/3, 50/3 = 16 bars and 100/3 = 33%. Signs follow ordinary integer
// division, so 1/-2 gives -25 bars and -50%.
TEST_F(CommandTest, ProgressBar) {
    struct Case {
        int current, total;
        int bars;
        const char* percent;
    };
    const Case cases[] = {{0, 10, 0, "0"},
                          {10, 10, 50, "100"},
                          {1, 3, 16, "33"},
                          {5, 0, 0, "0"},
                          {-3, 0, 0, "0"},
                          {1, -2, -25, "-50"},
                          {-1, 4, -12, "-25"},
                          {-2, -4, 25, "50"},
                          {3, 2, 75, "150"},  // past the end: the bar runs over, no spaces
                          // 32-bit arithmetic would overflow the product here
                          {30000000, 60000000, 25, "50"}};
    for (const Case& c : cases) {
        Command cmd;
        CaptureStdout out;
        cmd.animacionProgreso(c.current, c.total);
        // std::max clamps both repeat counts, so cases with negative or over-full bars still build
        // an expected string: no '=' for negative bars and no spaces past 50.
        const std::string expected =
            std::string(59, '\b') + "||" +
            std::string(static_cast<size_t>(std::max(c.bars, 0)), '=') + ">" +
            std::string(static_cast<size_t>(std::max(50 - c.bars, 0)), ' ') + "|| " + c.percent +
            "%";
        EXPECT_EQ(out.text(), expected) << c.current << "/" << c.total;
    }
}

// With no fields, the payload is empty.
TEST_F(CommandTest, PayloadIsTheInputFieldsEndToEnd) {
    TestCommand c;
    c.loadCamposIn();
    EXPECT_EQ(c.payloadLen, 0);

    CampoU8 action;
    CampoU16 length;
    CampoByte apdu;
    CampoByte empty;
    CampoU32 u32;
    action.setValue(static_cast<unsigned char>(4));
    length.setValue(static_cast<std::uint16_t>(5));
    apdu.Ini("DataIn", 5);
    apdu.setValueHexa("00A4040000", 0);
    c.camposIn = {action.Ini("a", -1), length.Ini("l", -1), &apdu, &empty};
    action.setValue(static_cast<unsigned char>(4));
    length.setValue(static_cast<std::uint16_t>(5));
    c.loadCamposIn();
    c.loadCamposIn();  // does not accumulate
    // Fields are laid end to end: U8 4, then U16 5 as 05 00 (low byte first), then the five APDU
    // bytes; the zero-length byte field adds nothing.
    EXPECT_EQ(field_bytes(c.payload, c.payloadLen), hex("04 05 00 00 A4 04 00 00"));

    c.camposIn = {&u32};
    u32.setValue(static_cast<std::uint32_t>(258));
    c.loadCamposIn();
    // The unsigned 32-bit overload stores 258 low byte first (02 01 00 00), while the signed
    // overload below stores it high byte first (00 00 01 02).
    EXPECT_EQ(field_bytes(c.payload, c.payloadLen), hex("02 01 00 00"));
    u32.setValue(static_cast<std::int32_t>(258));
    c.loadCamposIn();
    EXPECT_EQ(field_bytes(c.payload, c.payloadLen), hex("00 00 01 02"));
}

// Two 200-byte fields would need 400 bytes, but the payload stops at 300: the first field fits
// whole and the second gives only its first 100 bytes.
TEST_F(CommandTest, PayloadNeverOverrunsItsBuffer) {
    TestCommand c;
    CampoByte a, b;
    a.Ini("a", 200);
    b.Ini("b", 200);
    c.camposIn = {&a, &b};
    c.loadCamposIn();
    EXPECT_EQ(c.payloadLen, 300);
}

// The fields take 8 + 2 + 2 = 12 bytes in list order; the 14-byte answer parses as a success.
TEST_F(CommandTest, AnswerIsSplitInListOrder) {
    TestCommand c;
    CampoByte id;
    CampoU16 fw, loader;
    c.camposOut = {id.Ini("IDDaverAdozizez", 8), fw.Ini("VFirmwareLG", -1),
                   loader.Ini("ViLoaderLG", -1)};
    c.answer(hex("0102030405060708 0C03 0100 FFFF"));  // 2 surplus bytes ignored
    EXPECT_TRUE(c.ParseResponse());
    EXPECT_EQ(id.getValueStrHexa(), "0102030405060708");
    EXPECT_EQ(fw.getValueStrHexa(), "0c03");
    EXPECT_EQ(loader.getValueStrHexa(), "0100");

    // A short answer: what it does not cover reads zero, not what the last answer left.
    c.answer(hex("AAAAAAAAAAAAAAAA 05"));
    // The nine-byte answer fills id and only the first byte of fw, so ParseResponse reports false;
    // fw reads 05 00 and loader reads all zeros.
    EXPECT_FALSE(c.ParseResponse());
    EXPECT_EQ(id.getValueStrHexa(), "aaaaaaaaaaaaaaaa");
    EXPECT_EQ(fw.getValueStrHexa(), "0500");
    EXPECT_EQ(loader.getValueStrHexa(), "0000");
}

// A 297-byte answer gives a 200 bytes and b the remaining 97; the last 103 bytes of b read zero,
// and the parse fails because the fields were not filled.
TEST_F(CommandTest, ParseNeverReadsPastTheAnswerBuffer) {
    TestCommand c;
    CampoByte a, b;
    a.Ini("a", 200);
    b.Ini("b", 200);
    c.camposOut = {&a, &b};
    std::vector<unsigned char> full(297, 0x11);
    c.answer(full);
    EXPECT_FALSE(c.ParseResponse());
    EXPECT_EQ(b.getValueStrHexa(), std::string(97 * 2, '1') + std::string(103 * 2, '0'));
}

// The text is yy mm dd hh mm ss with the year counted from 2000. The stamp holds day, month, year
// from 2000, hour, minute and second. For 1999 the year is -1: the text shows it as "-01" and the
// stamp byte wraps to 0xFF.
TEST(TimeText, FormatsAndStampsAnyDate) {
    struct Case {
        int year, mon, day, hour, min, sec;
        const char* text;
        std::vector<unsigned char> stamp;
    };
    const Case cases[] = {
        {2099, 12, 31, 23, 59, 59, "991231235959", {31, 12, 99, 23, 59, 59}},
        {2000, 1, 1, 0, 0, 0, "000101000000", {1, 1, 0, 0, 0, 0}},
        {2026, 3, 4, 13, 5, 9, "260304130509", {4, 3, 26, 13, 5, 9}},
        // Outside 2000..2099 the year widens; nothing is cut or overrun.
        {2150, 6, 7, 8, 9, 10, "1500607080910", {7, 6, 150, 8, 9, 10}},
        {1999, 6, 7, 8, 9, 10, "-010607080910", {7, 6, 0xFF, 8, 9, 10}},
    };
    for (const Case& c : cases) {
        std::tm t{};
        t.tm_year = c.year - 1900;
        t.tm_mon = c.mon - 1;
        t.tm_mday = c.day;
        t.tm_hour = c.hour;
        t.tm_min = c.min;
        t.tm_sec = c.sec;
        EXPECT_EQ(lg::detail::format_str_time(t), c.text);
        unsigned char stamp[6];
        lg::detail::fill_time_stamp(t, stamp);
        EXPECT_EQ(field_bytes(stamp, 6), c.stamp);
    }
}

// Digits 0-1 of the text are the year, 2-3 the month and 4-5 the day. In the stamp, bytes 0, 1 and
// 2 hold day, month and year.
TEST_F(CommandTest, StrTimeAndTimeStampAgreeWithTheClock) {
    Command c;
    const std::string text = c.getStrTime();
    c.loadTimeStamp();
    ASSERT_EQ(text.size(), 12u);
    // Day and month agree unless the test straddles midnight, which is rare enough to ignore.
    EXPECT_EQ(std::stoi(text.substr(4, 2)), c.timeStamp[0]);
    EXPECT_EQ(std::stoi(text.substr(2, 2)), c.timeStamp[1]);
    EXPECT_EQ(std::stoi(text.substr(0, 2)), c.timeStamp[2]);
}

namespace {

// Builds the expected dump of one field: a branch with its name and [in] or [out] tag, then Type,
// Size, the value under its label and Data Hexa. The last field of the dump drops the inner bar so
// the tree closes.
std::string block(const std::string& name, const std::string& tag, const std::string& type,
                  const std::string& size, const std::string& label, const std::string& data,
                  const std::string& hexa, bool last) {
    const std::string spacer = last ? "\t\t|" : "\t|\t|";
    const std::string item = last ? "\t\t|-->  " : "\t|\t|-->  ";
    return "\t|\n\t|-->  " + name + tag + "\n" + spacer + "\n" + item + "Type: " + type + "\n" +
           spacer + "\n" + item + "Size: " + size + " bytes\n" + spacer + "\n" + item + label +
           data + "\n" + spacer + "\n" + item + "Data Hexa: " + hexa + "\n";
}

}  // namespace

// Output fields show their value as "Data Bin". The U16 bytes 0C 03 read low byte first as 0x030C
// = 780, and 01 00 reads as 1.
TEST_F(CommandTest, DumpOfOutputFields) {
    TestCommand c;
    c.commandName = "CMD_LG_OID";
    CampoU16 fw, loader;
    c.camposOut = {fw.Ini("VFirmwareLG", -1), loader.Ini("ViLoaderLG", -1)};
    c.answer(hex("0C03 0100"));
    c.ParseResponse();
    CaptureStdout out;
    c.mostrarCampos();
    EXPECT_EQ(out.text(),
              "\nCMD_LG_OID\n" +
                  block("VFirmwareLG", "[out]", "U16", "2", "Data Bin: ", "780", "0c03", false) +
                  block("ViLoaderLG", "[out]", "U16", "2", "Data Bin: ", "1", "0100", true) + "\n");
}

// Input fields are dumped before output fields, and only the final field of the whole dump is
// drawn as last. B closes the tree at first, but once O is added B becomes an inner branch.
TEST_F(CommandTest, DumpClosesTheTreeOnTheLastFieldOfTheWholeDump) {
    TestCommand c;
    c.commandName = "X";
    CampoU8 a;
    CampoByte b, o;
    a.Ini("A", -1);
    a.setValue(static_cast<unsigned char>(7));
    b.Ini("B", 0);
    o.Ini("O", 1);
    {
        c.camposIn = {&a, &b};
        CaptureStdout out;
        c.mostrarCampos();
        EXPECT_EQ(out.text(), "\nX\n" + block("A", "[in]", "U8", "1", "Data: ", "7", "07", false) +
                                  block("B", "[in]", "Byte", "0", "Data: ", "", "", true) + "\n");
    }
    {
        c.camposOut = {&o};
        CaptureStdout out;
        c.mostrarCampos();
        EXPECT_EQ(out.text(), "\nX\n" + block("A", "[in]", "U8", "1", "Data: ", "7", "07", false) +
                                  block("B", "[in]", "Byte", "0", "Data: ", "", "", false) +
                                  block("O", "[out]", "Byte", "1", "Data Bin: ", "00", "00", true) +
                                  "\n");
    }
    {
        // A command with no fields prints only its name between blank lines.
        TestCommand empty;
        empty.commandName = "E";
        CaptureStdout out;
        empty.mostrarCampos();
        EXPECT_EQ(out.text(), "\nE\n\n");
    }
}

// Only the first iMsgLen bytes of txFrame are listed. Each is printed in iostream's
// hex-with-showbase style, where zero appears as a bare "0", followed by two spaces and the size.
TEST_F(CommandTest, MsgDataListsFrameBytesWithBasePrefix) {
    TestCommand c;
    EXPECT_EQ(c.getMsgData(), " <-- size : 0");
    const auto frame = hex("02 8E 08 00 00 FF");
    std::memcpy(c.txFrame, frame.data(), frame.size());
    c.iMsgLen = 4;
    EXPECT_EQ(c.getMsgData(), "0x2 0x8e 0x8 0  <-- size : 4");
    c.iMsgLen = 6;
    EXPECT_EQ(c.getMsgData(), "0x2 0x8e 0x8 0 0 0xff  <-- size : 6");
    // One digit below 0x10, two from there on.
    const auto edges = hex("09 0A 0F 10 9F A0 FF");
    std::memcpy(c.txFrame, edges.data(), edges.size());
    c.iMsgLen = 7;
    EXPECT_EQ(c.getMsgData(), "0x9 0xa 0xf 0x10 0x9f 0xa0 0xff  <-- size : 7");
}
