// The link: request frames, the transaction's traces, its failure outcomes, the automatic
// working-key initialisation and the key evolution, against the scripted line.
#include "lgdriver/command/frame.h"
#include "unit/link_fixture.h"

using namespace lg::test;
namespace fake = lg::fake;

namespace {

// Wraps each outgoing line of the trace, as the expected texts below show; kDim wraps each
// incoming line and kReset closes both.
constexpr const char* kBold = "\x1b[1;33m";
constexpr const char* kDim = "\x1b[0;33m";
constexpr const char* kReset = "\x1b[0m";

// to_hex separates bytes with spaces, as the frame strings below show, while the trace prints
// frames without them.
std::string compact_hex(const Bytes& b) {
    std::string s = to_hex(b);
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    return s;
}

// A command with a payload of any size, clear or enciphered by its command byte.
struct SizedCommand : Command {
    // The command byte alone decides whether the payload travels enciphered: the device treats
    // 0x8E and every code with the high bit clear as enciphered, so 0x10 is enciphered and 0x90 is
    // not.
    explicit SizedCommand(int code, int size) {
        commandCode = code;
        commandName = "SizedCommand";
        data.Ini("data", size);
        // Registering the field as the only input makes its bytes the whole request payload.
        camposIn.push_back(&data);
    }
    CampoByte data;
};

}  // namespace

TEST(Crc16, CcittFalseCheckValues) {
    const std::string nine = "123456789", abc = "abc";
    // The check string gives 0x29B1; an empty input gives the initial value 0xFFFF.
    EXPECT_EQ(lg::detail::crc16(reinterpret_cast<const unsigned char*>(nine.data()), 9), 0x29B1);
    EXPECT_EQ(lg::detail::crc16(reinterpret_cast<const unsigned char*>(abc.data()), 3), 0x514A);
    EXPECT_EQ(lg::detail::crc16(nullptr, 0), 0xFFFF);
    // 290 bytes, the largest payload, are compared with the device's bit-by-bit computation; i *
    // 37 + 11 is cut to a byte, so the values wrap.
    Bytes random(290);
    for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<unsigned char>(i * 37 + 11);
    EXPECT_EQ(lg::detail::crc16(random.data(), 290), ccitt_false(random.data(), 290));
}

// The scripted device checks each request as the device does, so that every link test also
// checks what the library sends; this is what it refuses.
TEST_F(LinkTest, TheScriptedDeviceRefusesWhatTheDeviceWould) {
    // The device is given the raw material directly here, not one update of it as a working-key
    // exchange would leave.
    KeyState k;
    std::memcpy(k.wk, kWk0.data(), 16);
    std::memcpy(k.xi, kXi0.data(), 16);
    // Eight bytes, one whole cipher block; it is the payload the APDU test sends for a five-byte
    // APDU, with 0500 its length LSB first.
    const Bytes clear = hex("04 0500 0084000008");
    // Only the data between the 4-byte header and the CRC and ETX is enciphered, under CBC with a
    // zero IV; the CRC stays the one over the clear data, as the device checks it.
    auto enciphered = [&](Bytes f) {
        const Bytes data(f.begin() + 4, f.end() - 3);
        const Bytes enc = cbc(k.wk, data, true);
        std::copy(enc.begin(), enc.end(), f.begin() + 4);
        return f;
    };
    const Bytes good = enciphered(request_frame(0x8E, clear));
    auto altered = [&](size_t at, int value) {
        Bytes f = good;
        f[at] = static_cast<unsigned char>(value);
        return f;
    };
    struct Case {
        const char* name;
        Bytes frame;
        bool taken;
    };
    // The good frame has 8 data bytes and 15 bytes in all, so index 13 is the CRC low byte and
    // index 2 the length low byte. The "CRC over the cipher text" frame carries a CRC of the bytes
    // as sent, which no longer matches once the device deciphers them.
    const Case cases[] = {
        {"enciphered", good, true},
        {"clear", request_frame(0x83, {}), true},
        {"CRC one bit off", altered(13, good[13] ^ 0x01), false},
        {"CRC over the cipher text", request_frame(0x8E, Bytes(good.begin() + 4, good.end() - 3)),
         false},
        {"length one short", altered(2, 7), false},
        {"no ETX", altered(good.size() - 1, 0x04), false},
        {"enciphered data not whole blocks", request_frame(0x8E, hex("04 0000 CACA")), false},
        {"more than 290 data bytes", request_frame(0x90, Bytes(291, 0)), false},
    };
    int refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A taken request moves the device key through the scripted reply, so each case starts
        // again from k.
        device->keys = k;
        // The device pops the scripted reply before it checks the frame, so a refused frame uses
        // it up too and the queue is empty after each case.
        device->expect(0x9000, {});
        serialPort_c port;
        // A bare serial port sends the frame as built, so no library framing or encipherment
        // touches it.
        ASSERT_TRUE(port.open("port", 115200));
        ASSERT_EQ(port.send(c.frame.data(), static_cast<std::uint32_t>(c.frame.size())),
                  c.frame.size());
        unsigned char reply = 0;
        // The first byte queued is the device's verdict: ACK 0x06 or NAK 0x15.
        EXPECT_EQ(port.recv(&reply, 1, 0), 1u);
        EXPECT_EQ(reply, c.taken ? 0x06 : 0x15);
        if (!c.taken) {
            EXPECT_TRUE(same(device->keys, k));  // a refusal moves no key
        }
        EXPECT_TRUE(device->replies.empty());
        refused += c.taken ? 0 : 1;
        // Drops the rest of the queued answer so the next case reads its own verdict first.
        fake::line().incoming.clear();
    }
    // The refusals left the data of the last request taken: the clear one, without data.
    EXPECT_EQ(device->lastClearRequest, Bytes());
    EXPECT_EQ(device->refused, refused);
    // The refusals here are on purpose, so the count is reset for the check in TearDown.
    device->refused = 0;
}

TEST_F(LinkTest, RequestFramesOfTheClearCommands) {
    // Marking the key ready keeps the library from fetching one before each command.
    lg::detail::workingKeyReady = true;
    struct Case {
        std::function<std::unique_ptr<Command>()> make;
        const char* frame;
        size_t answer;
    };
    // None of these commands sends data, so each frame is STX, the code, a zero length, the CRC
    // over code and length, then ETX. The two OID commands share code 0x83 but take answers of 12
    // and 21 bytes.
    const Case cases[] = {
        {[] { return std::make_unique<CMD_LG_OID>(); }, "02 83 00 00 AE 96 03", 12},
        {[] { return std::make_unique<CMD_LG_S2_OID>(); }, "02 83 00 00 AE 96 03", 21},
        {[] { return std::make_unique<CMD_LG_S2_VLG>(); }, "02 81 00 00 C0 F6 03", 7},
    };
    for (const Case& c : cases) {
        device->requests.clear();
        // The answer size must match what the command takes, so each case scripts its own length.
        device->expect(0x9000, Bytes(c.answer, 0x11));
        auto cmd = c.make();
        cmd->setPortName("port");
        EXPECT_TRUE(cmd->Request()) << cmd->commandName;
        ASSERT_EQ(device->requests.size(), 1u);
        EXPECT_EQ(to_hex(device->requests[0]), c.frame) << cmd->commandName;
    }
    // A working-key command never needs a key first, and travels in clear.
    lg::detail::workingKeyReady = false;
    device->requests.clear();
    device->expect_working_key(kWk0, kXi0);
    CMD_LG_IWK iwk;
    iwk.setPortName("port");
    EXPECT_TRUE(iwk.Request());
    ASSERT_EQ(device->requests.size(), 1u);
    EXPECT_EQ(to_hex(device->requests[0]), "02 84 00 00 2B 06 03");
}

TEST_F(LinkTest, PayloadLimitsCountThePadding) {
    // A frame adds 7 bytes to its data and holds at most 290 data bytes. Enciphered data is first
    // padded with 0xCA to a multiple of 8, so 289 bytes would pad to 296 and are refused, while
    // 287 pad to 288 and make a 295-byte frame.
    share_key();
    struct Case {
        int code, size;
        bool sent;
        size_t frameLen;
    };
    const Case cases[] = {
        {0x90, 290, true, 297},  // clear: never padded
        {0x90, 291, false, 0},
        {0x10, 288, true, 295},  // enciphered: 288 is the largest multiple of 8 that fits
        {0x10, 289, false, 0},   // would pad to 296
        {0x8E, 290, false, 0},
        // Padded by the frame: length field, CRC and cipher all cover the filler.
        {0x8E, 5, true, 15},
        {0x10, 1, true, 15},
        {0x8E, 287, true, 295},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + "/" + std::to_string(c.size));
        device->requests.clear();
        if (c.sent) device->expect(0x9000, {});
        // Set again each round because a refused command clears it, and the next case would
        // otherwise fetch a key first.
        lg::detail::workingKeyReady = true;
        SizedCommand cmd(c.code, c.size);
        // The payload bytes are 0x5A so that the 0xCA filler stands apart in the clear data the
        // device saw.
        for (int i = 0; i < c.size; ++i) static_cast<unsigned char*>(cmd.data.getValue())[i] = 0x5A;
        cmd.setPortName("port");
        CaptureStdout quiet;
        EXPECT_EQ(cmd.Request(), c.sent) << cmd.getErrorString();
        if (c.sent) {
            ASSERT_EQ(device->requests.size(), 1u);
            EXPECT_EQ(device->requests[0].size(), c.frameLen);
            Bytes padded(static_cast<size_t>(c.size), 0x5A);
            // The device's clear data is the payload followed by filler up to the frame's data
            // length, frameLen - 7.
            padded.resize(c.frameLen - 7, 0xCA);
            EXPECT_EQ(device->lastClearRequest, padded);
        } else {
            // A refused size sends nothing, sets CAR 0xFFFF and drops the working key.
            EXPECT_TRUE(device->requests.empty());
            EXPECT_EQ(cmd.getErrorString(),
                      "Error iMsgLen > LG_BUFFER_SIZE - LG_MIN_MSG_LEN commnad SizedCommand");
            EXPECT_EQ(cmd.getCAR(), 0xFFFF);
            EXPECT_FALSE(lg::detail::workingKeyReady);
        }
    }
}

TEST_F(LinkTest, TraceOfAClearExchange) {
    lg::detail::workingKeyReady = true;
    // Twelve bytes: the first eight become IDDaverAdozizez, and the next two, 0C 03 read LSB
    // first, give the firmware version 0x030C, which is 780.
    const Bytes answer = hex("0102030405060708 0C03 0100");
    device->expect(0x9000, answer);
    CMD_LG_OID oid;
    oid.setPortName("/dev/ttyS1");
    CaptureStdout out;
    ASSERT_TRUE(oid.Request());
    // A clear command's answer appears unchanged in both incoming trace lines, just as its request
    // does in both outgoing ones.
    const std::string resp = compact_hex(response_frame(0x83, 0x9000, answer));
    EXPECT_EQ(out.text(), std::string("Abriendo /dev/ttyS1\n") + kBold +
                              "CMD_LG_OID(Sin encriptar) --> 02830000AE9603" + kReset + "\n" +
                              kBold + "CMD_LG_OID(Encriptado) --> 02830000AE9603" + kReset +
                              "\nACK LG Recibido\nlenData: 12\nSe leen 12\n" + kDim +
                              "CMD_LG_OID(Encriptado) <-- " + resp + kReset + "\n" + kDim +
                              "CMD_LG_OID(Desencriptado) <-- " + resp + kReset +
                              "\nRespondiendo ACK 1\n");
    EXPECT_EQ(oid.IDDaverAdozizez.getValueStrHexa(), "0102030405060708");
    EXPECT_EQ(oid.VFirmwareLG.getValueStr(), "780");
    // After a good answer the host sends one ACK and nothing else.
    EXPECT_EQ(device->hostBytes, hex("06"));
}

TEST_F(LinkTest, TraceOfAnEncipheredExchange) {
    share_key();
    // The key held before the exchange is the one that both the request and the answer travel
    // under.
    const KeyState before = device->keys;
    // The card's answer in the card_answer layout: its length 2 LSB first, the status bytes 90 00,
    // then CA filler to one 8-byte block.
    const Bytes answer = hex("0200 9000 CACACACA");
    device->expect(0x9000, answer);
    CMD_LG_ADS ads;
    ads.setPortName("p");
    unsigned char apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    unsigned char resp[8];
    unsigned short respLen = 0, sw = 0;
    CaptureStdout out;
    // Apdu returns the last two card bytes as sw and none as data, so respLen is 0.
    ASSERT_TRUE(ads.Apdu(apdu, 5, resp, respLen, sw));

    const Bytes clearData = hex("04 0500 0084000008");
    const Bytes clearFrame = request_frame(0x8E, clearData);
    Bytes encFrame = clearFrame;
    // The request is enciphered under the key held before the exchange, with CBC and a zero IV,
    // and only its data part is replaced.
    const Bytes enc = cbc(before.wk, clearData, true);
    std::copy(enc.begin(), enc.end(), encFrame.begin() + 4);
    EXPECT_EQ(device->requests.at(0), encFrame);

    // Both ends move the key only once the answer is out: it is enciphered under the same key.
    const Bytes respEnc = response_frame(0x8E, 0x9000, answer, before.wk);
    const Bytes respClear = response_frame(0x8E, 0x9000, answer);
    // Between the enciphered and the deciphered answer, the trace shows the KCV of the key in use:
    // the first three bytes of enciphered zeros as six hex digits.
    EXPECT_EQ(out.text(), std::string("Abriendo p\n") + kBold + "CMD_LG_ADS(Sin encriptar) --> " +
                              compact_hex(clearFrame) + kReset + "\n" + kBold +
                              "CMD_LG_ADS(Encriptado) --> " + compact_hex(encFrame) + kReset +
                              "\nACK LG Recibido\nlenData: 8\nSe leen 8\n" + kDim +
                              "CMD_LG_ADS(Encriptado) <-- " + compact_hex(respEnc) + kReset +
                              "\nLG_WKLP KCV " + before.kcv() + "\n" + kDim +
                              "CMD_LG_ADS(Desencriptado) <-- " + compact_hex(respClear) + kReset +
                              "\nRespondiendo ACK 1\nApdu Response 9000 (0): \n");
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(respLen, 0);
    // Both ends moved the key once the answer was out.
    EXPECT_TRUE(same(library_keys(), device->keys));
}

TEST_F(LinkTest, AutomaticInitialisationPrecedesTheFirstCommandAndFollowsAnyFailure) {
    // Two replies are scripted because the first command without a key sends the working-key
    // request before its own.
    device->expect_working_key(kWk0, kXi0);
    device->expect(0x9000, Bytes(12, 0));
    CMD_LG_OID oid;
    oid.setPortName("port");
    {
        CaptureStdout out;
        EXPECT_TRUE(oid.Request());
        const std::string text = out.text();
        // The trace names the automatic initialiser CMD_LG_S2_IWK; its frame is the same one
        // CMD_LG_IWK sends.
        EXPECT_NE(text.find("CMD_LG_S2_IWK(Sin encriptar) --> 028400002B0603"), std::string::npos);
        size_t count = 0;
        for (size_t p = text.find("Abriendo "); p != std::string::npos;
             p = text.find("Abriendo ", p + 1))
            ++count;
        // Two port openings: the initialiser opens its own port before the command opens one.
        EXPECT_EQ(count, 2u);
    }
    ASSERT_EQ(device->requests.size(), 2u);
    EXPECT_EQ(to_hex(device->requests[0]), "02 84 00 00 2B 06 03");
    EXPECT_EQ(to_hex(device->requests[1]), "02 83 00 00 AE 96 03");
    EXPECT_TRUE(same(library_keys(), device->keys));

    // A second command needs no new key.
    device->requests.clear();
    device->expect(0x9000, Bytes(12, 0));
    {
        CaptureStdout quiet;
        EXPECT_TRUE(oid.Request());
    }
    EXPECT_EQ(device->requests.size(), 1u);

    // A failure (here the device refuses the request) makes the next command fetch a new key.
    device->requests.clear();
    // A bare NAK moves no key on either end; the command fails, and its failure drops the working
    // key.
    device->expect_raw(hex("15"));
    // Swapped material gives a key unlike the first, so the comparison at the end shows that a
    // fresh fetch took place.
    device->expect_working_key(kXi0, kWk0);
    device->expect(0x9000, Bytes(12, 0));
    {
        CaptureStdout quiet;
        EXPECT_FALSE(oid.Request());
        EXPECT_TRUE(oid.Request());
    }
    // The three requests are the refused OID, the working-key request and the OID again.
    ASSERT_EQ(device->requests.size(), 3u);
    EXPECT_EQ(device->requests[1][1], 0x84);
    EXPECT_TRUE(same(library_keys(), device->keys));
}

TEST_F(LinkTest, KeysEvolveAfterEveryAcceptedExchangeAsTheDeviceDerivesThem) {
    share_key();
    CMD_LG_ADS ads;
    CMD_LG_OID oid;
    ads.setPortName("p");
    oid.setPortName("p");
    CaptureStdout quiet;
    Bytes previousCipher;
    for (int i = 0; i < 6; ++i) {
        if (i % 2 == 0) {
            // A four-byte ATR in the card-answer layout: its length, the bytes, and filler to
            // eight.
            device->expect(0x9000, hex("0400 3B021400 CACA"));
            unsigned char atr[255];
            unsigned char atrLen = 0;
            ASSERT_TRUE(ads.Activate(atr, atrLen));
            EXPECT_EQ(atrLen, 4);
            EXPECT_EQ(Bytes(atr, atr + 4), hex("3B021400"));
            // The same payload never travels as the same cipher text twice.
            EXPECT_NE(device->requests.back(), previousCipher);
            previousCipher = device->requests.back();
        } else {
            device->expect(0x9000, Bytes(12, 0x33));
            ASSERT_TRUE(oid.Request());
        }
        // Both the enciphered and the clear exchanges move the key, so the two ends must agree
        // after each of the six.
        ASSERT_TRUE(same(library_keys(), device->keys)) << "after exchange " << i;
    }
}

namespace {

// One failure outcome of a single exchange and everything it must leave behind.
struct FailureRow {
    const char* name;
    std::function<void(FakeDevice&)> script;
    bool enciphered;  // run CMD_LG_ADS (Deactivate) instead of CMD_LG_OID
    // The CAR the command reports afterwards; in the rows below this is 0xFFFF before any answer,
    // 5 when no acceptance came, 3 or 4 for a malformed answer, and otherwise the device's code.
    int car;
    const char* error;
    // Whether the command reports that an answer came.
    bool received;
    const char* hostReply;  // what the library answered the response with: "06", "15" or ""
    // Whether the library's key moved one step on from the key held before the exchange.
    bool keysMoved;
    // Whether the working key counts as ready afterwards.
    bool keyReadyAfter;
    const char* traceLine;  // one line the trace must hold, or nullptr
};

}  // namespace

TEST_F(LinkTest, EveryFailureOutcome) {
    // Rows that fail before the device accepts report CAR 0xFFFF or 5 and leave the key unmoved.
    // Once an ACK came, the key moves even when the answer is malformed and the host answers it
    // with NAK. Only the device's own codes 0x9009 and 0x9FF8 keep the working key ready. "data
    // longer than a frame" declares 0x0121, that is 289 bytes read LSB first.
    const FailureRow rows[] = {
        {"open fails", [](FakeDevice&) { fake::line().failOpen = true; }, false, 0xFFFF,
         "Error open port command CMD_LG_OID", false, "", false, false, nullptr},
        {"flush fails", [](FakeDevice&) { fake::line().failFlush = true; }, false, 0xFFFF,
         "Error en flush", false, "", false, false, nullptr},
        {"send fails", [](FakeDevice&) { fake::line().failSend = true; }, false, 0xFFFF,
         "Error - En el envio del mensaje al LG", false, "", false, false, nullptr},
        {"no acceptance byte", [](FakeDevice& d) { d.expect_raw({}); }, false, 5,
         "Error - No se recibio la aceptacion del LG", true, "", false, false,
         "Error recibiendo la respuesta del LG 0"},
        {"device NAK", [](FakeDevice& d) { d.expect_raw(hex("15")); }, false, 0xFFFF,
         "Error - Se recibio el NAK del LG, se esperan 10seg y se re envia el msg", false, "",
         false, false, nullptr},
        {"unexpected acceptance byte", [](FakeDevice& d) { d.expect_raw(hex("41")); }, false, 5,
         "Error - No se recibio la aceptacion del LG", true, "", false, false,
         "LG answer invalido: 41"},
        {"short header", [](FakeDevice& d) { d.expect_raw(ack_then(hex("02 83 90 00"))); }, false,
         3, "Error - Respuesta del LG es menor a la minima. iRspLen: 0", true, "15", true, false,
         "Error - Respuesta menor al tamaño del header"},
        {"header one byte short",
         [](FakeDevice& d) { d.expect_raw(ack_then(hex("02 83 90 00 00"))); }, false, 3,
         "Error - Respuesta del LG es menor a la minima. iRspLen: 0", true, "15", true, false,
         "Error - Respuesta menor al tamaño del header"},
        {"no STX", [](FakeDevice& d) { d.expect_raw(ack_then(hex("05 83 90 00 00 00 FF FF 03"))); },
         false, 3, "Error - Respuesta del LG es menor a la minima. iRspLen: 0", true, "15", true,
         false, "Error - No se encontro el STX"},
        {"short data",
         [](FakeDevice& d) { d.expect_raw(ack_then(hex("02 83 90 00 0C 00 01 02"))); }, false, 3,
         "Error - Respuesta del LG es menor a la minima. iRspLen: 0", true, "15", true, false,
         "Error - Tamaño Data del comando"},
        {"data longer than a frame",
         [](FakeDevice& d) { d.expect_raw(ack_then(hex("02 83 90 00 21 01"))); }, false, 3,
         "Error - Respuesta del LG es menor a la minima. iRspLen: 0", true, "15", true, false,
         "lenData: 289"},
        {"wrong ETX without data",
         [](FakeDevice& d) {
             // No data, so the frame is nine bytes with its ETX at the end.
             Bytes f = response_frame(0x83, 0x9000, {});
             // 0x04 takes the place of ETX.
             f.back() = 0x04;
             d.expect_raw(ack_then(f));
         },
         false, 3, "Error - Respuesta del LG es menor a la minima. iRspLen: 6", true, "15", true,
         false, "Error - No se encontro el ETX"},
        {"wrong ETX with data",
         [](FakeDevice& d) {
             // With twelve data bytes, the same defect is reported as a format error with CAR 4
             // instead of CAR 3.
             Bytes f = response_frame(0x83, 0x9000, Bytes(12, 0));
             f.back() = 0x04;
             d.expect_raw(ack_then(f));
         },
         false, 4, "Error - Formato invalido del mensaje de respuesta del LG", true, "15", true,
         false, nullptr},
        {"short footer",
         [](FakeDevice& d) {
             Bytes f = response_frame(0x83, 0x9000, Bytes(12, 0));
             // Dropping ETX leaves the footer a byte short.
             f.pop_back();
             d.expect_raw(ack_then(f));
         },
         false, 4, "Error - Formato invalido del mensaje de respuesta del LG", true, "15", true,
         false, "Error - Tamaño footer"},
        // Seven bytes are not too few: the frame is malformed instead.
        {"no footer after one data byte",
         [](FakeDevice& d) { d.expect_raw(ack_then(hex("02 83 90 00 01 00 AA"))); }, false, 4,
         "Error - Formato invalido del mensaje de respuesta del LG", true, "15", true, false,
         "Error - Tamaño footer"},
        {"wrong echo",
         [](FakeDevice& d) { d.expect_raw(ack_then(response_frame(0x81, 0x9000, Bytes(12, 0)))); },
         false, 4, "Error - Formato invalido del mensaje de respuesta del LG", true, "15", true,
         false, nullptr},
        {"bad CRC",
         [](FakeDevice& d) {
             Bytes f = response_frame(0x83, 0x9000, Bytes(12, 0));
             // The CRC's low byte sits second to last, just before ETX; flipping one bit there
             // fails the check.
             f[f.size() - 2] ^= 0x01;
             d.expect_raw(ack_then(f));
         },
         false, 0x9000, "No se que paso", true, "15", true, false, nullptr},
        {"enciphered data not a multiple of 8",
         [](FakeDevice& d) { d.expect_raw(ack_then(response_frame(0x8E, 0x9000, Bytes(5, 0)))); },
         true, 0x9000, "Error - DataRespLen: 5", true, "", true, false, nullptr},
        {"firmware update needed", [](FakeDevice& d) { d.expect(0x9009, {}); }, false, 0x9009,
         "[[[[[[[[  NECESARIO ACTUALIZAR EL FIRMWARE DEL LG  ]]]]]]]]", true, "06", true, true,
         nullptr},
        {"device refuses the command", [](FakeDevice& d) { d.expect(0x9FF8, {}); }, false, 0x9FF8,
         "", true, "06", true, true, nullptr},
    };
    // Each outcome with the port closed after every exchange, and with the port held: only a
    // device code other than 0x9009 leaves a held port open.
    for (const bool held : {false, true}) {
        for (const FailureRow& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (held ? ", port held" : ""));
            // Each row starts from a fresh line, device and key state, then shares a key so that
            // the key's movement can be measured.
            SetUp();
            share_key();
            const KeyState before = library_keys();
            KeyState moved = before;
            // The key one update on, as the library holds it after an exchange that it counts as
            // answered.
            moved.update();
            row.script(*device);

            std::unique_ptr<Command> cmd;
            if (row.enciphered)
                cmd = std::make_unique<CMD_LG_ADS>();
            else
                cmd = std::make_unique<CMD_LG_OID>();
            cmd->setPortName("port");
            // held turns automatic close off, so the port stays open across exchanges.
            cmd->setAutomaticClose(!held);
            CaptureStdout out;
            const bool ok =
                row.enciphered ? static_cast<CMD_LG_ADS&>(*cmd).Deactivate() : cmd->Request();
            EXPECT_FALSE(ok);
            EXPECT_EQ(cmd->getCAR(), row.car);
            EXPECT_EQ(cmd->getErrorString(), row.error);
            EXPECT_EQ(cmd->getReciveAnswer(), row.received);
            EXPECT_EQ(device->hostBytes, hex(row.hostReply));
            EXPECT_TRUE(same(library_keys(), row.keysMoved ? moved : before));
            EXPECT_EQ(lg::detail::workingKeyReady, row.keyReadyAfter);
            // Of the rows, only the one with code 0x9FF8 carries such a code, so it is picked out
            // by name.
            EXPECT_EQ(fake::line().anyOpen(),
                      held && std::string(row.name) == "device refuses the command");
            if (row.traceLine != nullptr) {
                EXPECT_NE(out.text().find(std::string(row.traceLine) + "\n"), std::string::npos)
                    << out.text();
            }
            // Only the device NAK makes the line pause, once, and no second request follows it.
            EXPECT_EQ(fake::line().pauseCount, std::string(row.name) == "device NAK" ? 1 : 0);
            // Exactly one attempt: at most one request frame went out.
            EXPECT_LE(device->requests.size(), 1u);
        }
    }
}

TEST_F(LinkTest, FailedAutomaticInitialisationReportsItsCode) {
    device->expect_raw(hex("15"));  // the working-key request is refused
    CMD_LG_OID oid;
    oid.setPortName("port");
    CaptureStdout quiet;
    EXPECT_FALSE(oid.Request());
    // The failed initialiser leaves the command with CAR 0xFFFF, an empty error text, no answer
    // and the port closed.
    EXPECT_EQ(oid.getCAR(), 0xFFFF);
    EXPECT_EQ(oid.getErrorString(), "");
    EXPECT_FALSE(oid.getReciveAnswer());
    EXPECT_FALSE(lg::detail::workingKeyReady);
    EXPECT_FALSE(fake::line().anyOpen());
    ASSERT_EQ(device->requests.size(), 1u);
    EXPECT_EQ(device->requests[0][1], 0x84);
    // The handover still ran, from the initialiser's zeroed fields.
    KeyState zero;
    zero.update();
    EXPECT_TRUE(same(library_keys(), zero));
}

TEST_F(LinkTest, WithoutAutomaticCloseThePortStaysOpenBetweenExchanges) {
    device->expect_working_key(kWk0, kXi0);
    device->expect(0x9000, Bytes(12, 0));
    device->expect(0x9000, Bytes(12, 0));
    {
        CMD_LG_OID oid;
        oid.setAutomaticClose(false);
        oid.setPortName("port");
        CaptureStdout quiet;
        // The initialiser runs without automatic close too, and must not keep the line locked.
        EXPECT_TRUE(oid.Request());
        // Without automatic close, the command's port stays open after the exchange.
        EXPECT_TRUE(oid.isOpened());
        const int opens = fake::line().openCount;
        EXPECT_TRUE(oid.Request());
        // The second request reuses the open port, with no new opening.
        EXPECT_EQ(fake::line().openCount, opens);
        EXPECT_EQ(fake::line().closeCount, 1);  // only the initialiser's port, at its end
    }
    // The command's own destructor does not close, but no handle outlives the object.
    EXPECT_FALSE(fake::line().anyOpen());
}

TEST_F(LinkTest, WorkingKeyAnswerIsNeverShownInClear) {
    device->expect_working_key(kWk0, kXi0);
    CMD_LG_IWK iwk;
    iwk.setPortName("port");
    CaptureStdout out;
    ASSERT_TRUE(iwk.Request());
    iwk.mostrarCampos();
    const std::string text = out.text();
    for (const Bytes& secret : {kWk0, kXi0}) {
        EXPECT_EQ(text.find(compact_hex(secret)), std::string::npos);
        EXPECT_EQ(text.find(iwk.WkLPInicial.getValueStrHexa()), std::string::npos);
    }
    // The response header reads 02 84 90 00 20 00, a length of 0x0020 = 32 bytes read LSB first,
    // and its 32 data bytes print as 64 masked digits.
    EXPECT_NE(text.find("CMD_LG_IWK(Encriptado) <-- 028490002000" + std::string(64, '*')),
              std::string::npos);
    // mostrarCampos masks the 16-byte field as 32 characters in both its binary and its hex line.
    EXPECT_NE(text.find("Data Bin: " + std::string(32, '*') + "\n"), std::string::npos);
    EXPECT_NE(text.find("Data Hexa: " + std::string(32, '*') + "\n"), std::string::npos);
    // The host still gets the bytes when it asks.
    EXPECT_EQ(iwk.WkLPInicial.getValueStrHexa(), "00112233445566778899aabbccddeeff");
}

TEST_F(LinkTest, WorkingKeyCommandLoadsTheKeyManager) {
    device->expect_working_key(kWk0, kXi0);
    CMD_LG_IWK iwk;
    iwk.setPortName("port");
    CaptureStdout quiet;
    ASSERT_TRUE(iwk.Request());
    KeyState expected;
    std::memcpy(expected.wk, kWk0.data(), 16);
    std::memcpy(expected.xi, kXi0.data(), 16);
    // The expected key is one update of the scripted material, as the device derives it.
    expected.update();
    EXPECT_TRUE(same(library_keys(), expected));
    EXPECT_TRUE(lg::detail::workingKeyReady);
    // The handover depends only on the fields: running it again changes nothing.
    iwk.postRequestOperation();
    iwk.postRequestOperation();
    EXPECT_TRUE(same(library_keys(), expected));

    // A failed request still reloads the key manager from the fields it holds.
    device->expect_raw(hex("15"));
    // The NAK fails the request, yet the handover runs again from the same fields, so the key
    // stays as it was while the ready flag drops.
    EXPECT_FALSE(iwk.Request());
    EXPECT_TRUE(same(library_keys(), expected));
    EXPECT_FALSE(lg::detail::workingKeyReady);
}

TEST_F(LinkTest, WorkingKeyAnswerWithoutKeyMaterialLeavesNoKeyReady) {
    // The handover then loads stale fields, which the device does not share: the next command
    // must fetch a key instead of enciphering under that one. A bare 0x9000 still counts as the
    // command's success.
    const std::pair<std::uint16_t, bool> answers[] = {
        {0x9006, false}, {0x9009, false}, {0x9000, true}};
    // 0x9006 and 0x9009 fail the command and a bare 0x9000 succeeds, but none of them leaves a key
    // ready.
    for (const auto& [car, succeeds] : answers) {
        SCOPED_TRACE(car);
        // A fresh fixture for each answer, with the key marked ready to show that the working-key
        // command clears it.
        SetUp();
        lg::detail::workingKeyReady = true;
        device->expect(car, {});
        CMD_LG_IWK iwk;
        iwk.setPortName("port");
        CaptureStdout quiet;
        EXPECT_EQ(iwk.Request(), succeeds);
        EXPECT_EQ(iwk.getCAR(), car);
        EXPECT_FALSE(lg::detail::workingKeyReady);

        device->requests.clear();
        device->expect_working_key(kWk0, kXi0);
        device->expect(0x9000, Bytes(12, 0));
        CMD_LG_OID oid;
        oid.setPortName("port");
        EXPECT_TRUE(oid.Request());
        ASSERT_EQ(device->requests.size(), 2u);
        // The next command sends a working-key request before its own.
        EXPECT_EQ(device->requests[0][1], 0x84);
    }
}

TEST_F(LinkTest, AHeldPortIsLetGoForTheKeyFetch) {
    share_key();
    CMD_LG_OID held;
    held.setAutomaticClose(false);
    held.setPortName("port");
    CaptureStdout quiet;
    device->expect(0x9000, Bytes(12, 0));
    ASSERT_TRUE(held.Request());
    ASSERT_TRUE(held.isOpened());

    // Another command finds the line taken; its failure drops the working key.
    CMD_LG_OID other;
    other.setPortName("port");
    // The held port keeps the line, so this command cannot open it.
    EXPECT_FALSE(other.Request());
    EXPECT_EQ(other.getErrorString(), "Error open port command CMD_LG_OID");
    EXPECT_FALSE(lg::detail::workingKeyReady);

    // The holder's next exchange fetches a key on the same line first, then takes it back.
    device->requests.clear();
    device->expect_working_key(kXi0, kWk0);
    device->expect(0x9000, Bytes(12, 0));
    // The holder lets the line go for the working-key request and opens it again after; both
    // requests arrive in that order, and the port is open afterwards.
    EXPECT_TRUE(held.Request()) << held.getErrorString();
    ASSERT_EQ(device->requests.size(), 2u);
    EXPECT_EQ(device->requests[0][1], 0x84);
    EXPECT_EQ(device->requests[1][1], 0x83);
    EXPECT_TRUE(held.isOpened());
    EXPECT_TRUE(same(library_keys(), device->keys));
}

TEST_F(LinkTest, FailedAutomaticInitialisationKeepsThePortsReason) {
    fake::line().failOpen = true;
    // An open error code set on the line; the command reports it through lastError while its own
    // error text stays empty.
    fake::line().openError = 13;
    CMD_LG_OID oid;
    oid.setPortName("port");
    CaptureStdout quiet;
    EXPECT_FALSE(oid.Request());
    EXPECT_EQ(oid.getErrorString(), "");  // the library's own text stays as it was
    EXPECT_EQ(oid.lastError(), 13);
}
