// The device commands: payloads they build and answers they read.
#include "unit/link_fixture.h"

using namespace lg::test;

namespace {

// Links a CMD_LG_ADS to LinkTest's simulated device, which records each request in the clear
// (lastClearRequest, requests) and answers from its queued replies.
class CommandsTest : public LinkTest {
  protected:
    void SetUp() override {
        LinkTest::SetUp();
        share_key();
        ads.setPortName("port");
    }
    // The payload of the last request as the device deciphered it (the pass-through pads
    // itself, so the frame adds no padding).
    Bytes last_payload() { return device->lastClearRequest; }
    // Runs an action with the device answering `answer`.
    template <typename F>
    bool run(const Bytes& answer, F action, std::uint16_t car = 0x9000) {
        // Queues the answer with the CAR the device reports, 0x9000 by default. Standard output is
        // captured, so the text the action prints lands in printed and stays off the test log.
        device->expect(car, answer);
        CaptureStdout out;
        const bool ok = action();
        printed = out.text();
        return ok;
    }

    CMD_LG_ADS ads;
    std::string printed;
};

}  // namespace

// Each payload is an action byte (00 Deactivate, 01 Activate, 02 WarmReset, 03 ColdReset, 04
// Apdu), a U16 data length low byte first, then the data, padded with 0xCA to a multiple of 8
// bytes.
TEST_F(CommandsTest, ActionPayloads) {
    unsigned char atr[255];
    unsigned char atrLen = 0;
    run(card_answer(hex("3B00")), [&] { return ads.Activate(atr, atrLen); });
    EXPECT_EQ(to_hex(last_payload()), "01 00 00 CA CA CA CA CA");
    run(card_answer(hex("3B00")), [&] { return ads.WarmReset(atr, atrLen); });
    EXPECT_EQ(to_hex(last_payload()), "02 00 00 CA CA CA CA CA");
    run(card_answer(hex("3B00")), [&] { return ads.ColdReset(0xA1B2, atr, atrLen); });
    // ColdReset sends four data bytes: 0xA1B2 low byte first, then two zeros; with the three
    // header bytes that makes 7, so one 0xCA pads to 8.
    EXPECT_EQ(to_hex(last_payload()), "03 04 00 B2 A1 00 00 CA");
    // Deactivate after ColdReset sends no data bytes.
    run({}, [&] { return ads.Deactivate(); });
    EXPECT_EQ(to_hex(last_payload()), "00 00 00 CA CA CA CA CA");

    unsigned char resp[300];
    unsigned short respLen = 0, sw = 0;
    Bytes five = hex("00A4040000");
    run(card_answer(hex("9000")), [&] { return ads.Apdu(five.data(), 5, resp, respLen, sw); });
    EXPECT_EQ(to_hex(last_payload()), "04 05 00 00 A4 04 00 00");
    Bytes six = hex("00A404000100");
    run(card_answer(hex("9000")), [&] { return ads.Apdu(six.data(), 6, resp, respLen, sw); });
    // A six-byte APDU gives 3 + 6 = 9 bytes, so seven 0xCA bytes pad the payload to 16.
    EXPECT_EQ(to_hex(last_payload()), "04 06 00 00 A4 04 00 01 00 CA CA CA CA CA CA CA");
    // After an APDU, the field list again holds one data field and at most one filler.
    EXPECT_EQ(ads.camposIn.size(), 4u);
    // The next action sends the plain eight-byte payload, so the APDU's data does not carry over.
    run(card_answer(hex("3B00")), [&] { return ads.Activate(atr, atrLen); });
    EXPECT_EQ(to_hex(last_payload()), "01 00 00 CA CA CA CA CA");
}

TEST_F(CommandsTest, LongestApduIsSentOneMoreIsRefused) {
    unsigned char resp[300];
    unsigned short respLen = 0, sw = 0;
    Bytes apdu(286, 0x5A);
    EXPECT_TRUE(run(card_answer(hex("9000")),
                    [&] { return ads.Apdu(apdu.data(), 285, resp, respLen, sw); }));
    // 3 header bytes plus 285 APDU bytes make 288, already a multiple of 8, so no padding is
    // added.
    EXPECT_EQ(last_payload().size(), 288u);
    device->replies.clear();
    // The request count is taken so the refused call can be shown to send nothing.
    const size_t sent = device->requests.size();
    CaptureStdout quiet;
    EXPECT_FALSE(ads.Apdu(apdu.data(), 286, resp, respLen, sw));
    EXPECT_EQ(device->requests.size(), sent);
    EXPECT_EQ(ads.getErrorString(),
              "Error iMsgLen > LG_BUFFER_SIZE - LG_MIN_MSG_LEN commnad CMD_LG_ADS");
    // A length beyond the field's storage is clamped there and refused the same way.
    Bytes huge(1000, 0x5A);
    EXPECT_FALSE(ads.Apdu(huge.data(), 1000, resp, respLen, sw));
    EXPECT_EQ(ads.DataIn.getSize(), 300);
}

// card_answer frames the card bytes as an answer, which Activate copies into atr and atrLen.
TEST_F(CommandsTest, AtrAnswers) {
    unsigned char atr[255];
    unsigned char atrLen = 0;
    const Bytes eleven = hex("3B8F8001804F0CA000000306");
    ASSERT_TRUE(run(card_answer(Bytes(eleven.begin(), eleven.begin() + 11)),
                    [&] { return ads.Activate(atr, atrLen); }));
    EXPECT_EQ(atrLen, 11);
    EXPECT_EQ(Bytes(atr, atr + 11), Bytes(eleven.begin(), eleven.begin() + 11));

    // L = 258: only the low 8 bits reach atrLen.
    ASSERT_TRUE(run(card_answer(Bytes(258, 0x3B)), [&] { return ads.Activate(atr, atrLen); }));
    // atrLen is an unsigned char: 258 mod 256 = 2, while the answerLen field keeps the full 258.
    EXPECT_EQ(atrLen, 2);
    EXPECT_EQ(ads.answerLen.getValueStr(), "258");

    // Success without data is an empty answer, not the last one again.
    ASSERT_TRUE(run({}, [&] { return ads.WarmReset(atr, atrLen); }));
    EXPECT_EQ(atrLen, 0);
    EXPECT_EQ(ads.DataOut.getSize(), 0);

    // A failed action leaves the caller's outputs alone.
    atrLen = 77;
    // 0x9FF6 makes the device report an error instead of success.
    EXPECT_FALSE(run(
        {}, [&] { return ads.Activate(atr, atrLen); }, 0x9FF6));
    EXPECT_EQ(atrLen, 77);
}

// An answer is a U16 length, low byte first, followed by the card's bytes. When the announced
// length exceeds the bytes carried, the call still succeeds but returns an empty answer: atrLen,
// DataOut and answerLen are all 0.
TEST_F(CommandsTest, AnswerLengthBeyondTheDataIsNoAnswer) {
    struct Case {
        const char* answer;
        int atrLen;  // what the caller gets
    };
    const Case cases[] = {
        {"0600 3B0102030405", 6},  // the card's bytes fill the answer exactly
        {"0700 3B0102030405", 0},  // one more than it carries
        {"1000 3B00CACACACA", 0},  // 16 announced, 6 carried
        {"FFFF 3B00CACACACA", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        unsigned char atr[255];
        unsigned char atrLen = 9;
        ASSERT_TRUE(run(hex(c.answer), [&] { return ads.Activate(atr, atrLen); }));
        EXPECT_EQ(atrLen, c.atrLen);
        EXPECT_EQ(ads.DataOut.getSize(), c.atrLen);
        EXPECT_EQ(ads.answerLen.getValueStr(), std::to_string(c.atrLen));
    }
    // One byte cannot hold the two-byte length, so parsing fails.
    ads.DataRespLen = 1;
    EXPECT_FALSE(ads.ParseResponse());
}

TEST_F(CommandsTest, LargestAnswerAFrameHolds) {
    // 288 data bytes: the answer's length, 284 card bytes, the status word.
    Bytes card(284);
    for (size_t i = 0; i < card.size(); ++i) card[i] = static_cast<unsigned char>(i);
    Bytes withSw = card;
    withSw.push_back(0x90);
    withSw.push_back(0x00);
    ASSERT_EQ(card_answer(withSw).size(), 288u);
    unsigned char resp[300];
    unsigned short respLen = 0, sw = 0;
    Bytes apdu = hex("00B0000000");
    ASSERT_TRUE(run(card_answer(withSw), [&] {
        return ads.Apdu(apdu.data(), 5, resp, respLen, sw);
    })) << ads.getErrorString();
    // The last two bytes are split off as the status word, leaving 284 bytes for resp.
    EXPECT_EQ(respLen, 284);
    EXPECT_EQ(Bytes(resp, resp + 284), card);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_NE(printed.find("lenData: 288\nSe leen 288\n"), std::string::npos);
}

// Each APDU reply is printed as "Apdu Response", the status word in hex, the data length in hex in
// brackets, and then the data.
TEST_F(CommandsTest, ApduAnswers) {
    unsigned char resp[300];
    unsigned short respLen = 0, sw = 0;
    Bytes select = hex("00A4040007A0000000031010");

    ASSERT_TRUE(run(card_answer(hex("9000")),
                    [&] { return ads.Apdu(select.data(), 12, resp, respLen, sw); }));
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(respLen, 0);
    EXPECT_EQ(printed.substr(printed.find("Apdu")), "Apdu Response 9000 (0): \n");

    Bytes card(26);
    for (size_t i = 0; i < card.size(); ++i) card[i] = static_cast<unsigned char>(0xA0 + i);
    Bytes withSw = card;
    withSw.push_back(0x90);
    withSw.push_back(0x00);
    ASSERT_TRUE(
        run(card_answer(withSw), [&] { return ads.Apdu(select.data(), 12, resp, respLen, sw); }));
    EXPECT_EQ(respLen, 26);
    EXPECT_EQ(Bytes(resp, resp + 26), card);
    std::string digits = to_hex(card);
    digits.erase(std::remove(digits.begin(), digits.end(), ' '), digits.end());
    // 26 data bytes show as (1A).
    EXPECT_EQ(printed.substr(printed.find("Apdu")), "Apdu Response 9000 (1A): " + digits + "\n");

    // The card refuses: false, with the refusal readable.
    EXPECT_FALSE(run(card_answer(hex("6A82")),
                     [&] { return ads.Apdu(select.data(), 12, resp, respLen, sw); }));
    EXPECT_EQ(sw, 0x6A82);
    EXPECT_EQ(respLen, 0);
    EXPECT_EQ(printed.substr(printed.find("Apdu")), "Apdu Response 6A82 (0): \n");

    // L = 1: no status word; nothing printed, sw unchanged.
    sw = 0x1234;
    EXPECT_FALSE(run(card_answer(hex("61")),
                     [&] { return ads.Apdu(select.data(), 12, resp, respLen, sw); }));
    // With a single byte there is no room for a status word: respLen is 1 but the call fails.
    EXPECT_EQ(respLen, 1);
    EXPECT_EQ(sw, 0x1234);
    EXPECT_EQ(printed.find("Apdu Response"), std::string::npos);

    // The device itself refuses: outputs untouched.
    respLen = 99;
    EXPECT_FALSE(run(
        {}, [&] { return ads.Apdu(select.data(), 12, resp, respLen, sw); }, 0x9FF8));
    EXPECT_EQ(respLen, 99);
}

// Before any answer, the version reads 0.0R0 and the state reads 0.
TEST_F(CommandsTest, IdentificationAnswers) {
    CMD_LG_S2_OID oid;
    oid.setPortName("port");
    EXPECT_EQ(oid.getVersionFirmware(), "0.0R0");
    EXPECT_EQ(oid.getEstadoLG(), 0);
    // The answer is laid out as 8 ID bytes, U16 firmware, U16 loader (01 00 reads as 1), one state
    // byte (FF gives 255), and 8 SAM ID bytes.
    const Bytes answer = hex("0102030405060708 0C03 0100 FF 1112131415161718");
    ASSERT_TRUE(run(answer, [&] { return oid.Request(); }));
    EXPECT_EQ(oid.IDDaverAdozizez.getValueStrHexa(), "0102030405060708");
    EXPECT_EQ(oid.VersioniLoaderLG.getValueStr(), "1");
    EXPECT_EQ(oid.getEstadoLG(), 255);
    EXPECT_EQ(oid.SamID.getValueStrHexa(), "1112131415161718");
    EXPECT_EQ(oid.getVersionFirmware(), "1.2R3");

    // The first version byte's decimal value is split before its last digit around the dot, and
    // the second byte follows R: 0x0C = 12 gives 1.2, and 0x03 gives R3. 0xFF = 255 gives 25.5.
    const std::pair<Bytes, const char*> versions[] = {
        {hex("0500"), "0.5R0"}, {hex("FFFF"), "25.5R255"}, {hex("0C03"), "1.2R3"}};
    for (const auto& [bytes, text] : versions) {
        oid.VersionFirmwareLG.setValue(bytes.data());
        EXPECT_EQ(oid.getVersionFirmware(), text);
    }

    CMD_LG_S2_VLG vlg;
    vlg.setPortName("port");
    ASSERT_TRUE(run(hex("0C0C1A0D0509FF"), [&] { return vlg.Request(); }));
    // The seven-byte VLG answer is kept raw in TimeStamp.
    EXPECT_EQ(vlg.TimeStamp.getValueStrHexa(), "0c0c1a0d0509ff");

    // Each command class sets its own commandName.
    const std::pair<Command*, const char*> names[] = {
        {&oid, "CMD_LG_S2_OID"}, {&vlg, "CMD_LG_S2_VLG"}, {&ads, "CMD_LG_ADS"}};
    for (auto [cmd, name] : names) EXPECT_EQ(cmd->commandName, name);
    CMD_LG_OID oid1;
    CMD_LG_IWK iwk;
    EXPECT_EQ(oid1.commandName, "CMD_LG_OID");
    EXPECT_EQ(iwk.commandName, "CMD_LG_IWK");
}
