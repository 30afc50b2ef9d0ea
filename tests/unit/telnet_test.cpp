// The RFC 2217 client byte by byte: what it asks, what it answers to each request of a server,
// that 0xFF is doubled both ways, and that no telnet command reaches the data, wherever it comes
// and however the bytes are split between reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lgdriver/net/telnet.h"
#include "unit/test_support.h"

namespace {

using lg::detail::TelnetClient;
using lg::test::hex;
using lg::test::to_hex;
using Bytes = std::vector<unsigned char>;

// Takes what is queued for the server.
std::string take(TelnetClient& t) {
    const Bytes out(t.pending(), t.pending() + t.pending_size());
    t.consumed(out.size());
    return to_hex(out);
}

std::string decode(TelnetClient& t, const std::string& in_hex) {
    Bytes in = hex(in_hex);
    Bytes data(in.size());
    data.resize(t.decode(in.data(), in.size(), data.data()));
    return to_hex(data);
}

// What ser2net sends as a client connects, then its answers to our opening.
const char* const kServerOpening = "FF FB 03 FF FD 03 FF FB 01 FF FE 01 FF FD 00 FF FB 00 FF FD 2C";
const char* const kSettingAcks =
    "FF FA 2C 65 00 01 C2 00 FF F0 FF FA 2C 66 08 FF F0 FF FA 2C 67 01 FF F0 "
    "FF FA 2C 68 01 FF F0 FF FA 2C 69 01 FF F0 FF FA 2C 69 0E FF F0";
const char* const kSettings =
    "FF FA 2C 01 00 01 C2 00 FF F0 FF FA 2C 02 08 FF F0 FF FA 2C 03 01 FF F0 "
    "FF FA 2C 04 01 FF F0 FF FA 2C 05 01 FF F0 FF FA 2C 05 0E FF F0";

TelnetClient settled_client() {
    TelnetClient t(115200);
    t.start();
    take(t);
    decode(t, kServerOpening);
    take(t);
    decode(t, kSettingAcks);
    return t;
}

TEST(Telnet, TheOpeningAsksForBinaryBothWaysAndComPort) {
    TelnetClient t(115200);
    t.start();
    EXPECT_EQ(take(t), "FF FB 00 FF FD 00 FF FB 2C");
    EXPECT_FALSE(t.settled());
    EXPECT_FALSE(t.heard_telnet());
}

TEST(Telnet, ASerialServersOpeningIsAnsweredAndTheLineSetOnceComPortIsAgreed) {
    TelnetClient t(115200);
    t.start();
    take(t);
    EXPECT_EQ(decode(t, kServerOpening), "");
    EXPECT_TRUE(t.heard_telnet());
    EXPECT_TRUE(t.com_port());
    EXPECT_TRUE(t.binary_in());
    EXPECT_TRUE(t.binary_out());
    // SGA accepted both ways, the server's echo refused (it would put our request before the
    // answer), then 115200 bit/s, 8 bits, no parity, 1 stop bit, no flow control either way.
    EXPECT_EQ(take(t), std::string("FF FD 03 FF FB 03 FF FE 01 ") + kSettings);
    EXPECT_FALSE(t.settled());
    // The acknowledgements, one at a time: settled with the sixth.
    const Bytes acks = hex(kSettingAcks);
    Bytes data(acks.size());
    for (std::size_t i = 0; i < acks.size(); ++i) {
        EXPECT_FALSE(t.settled()) << i;
        EXPECT_EQ(t.decode(&acks[i], 1, data.data()), 0u);
    }
    EXPECT_TRUE(t.settled());
    EXPECT_EQ(t.setting_acks(), 6u);
    EXPECT_EQ(take(t), "");  // nothing to answer to acknowledgements
}

TEST(Telnet, TheSpeedGoesOutWithItsBytesAndA0xFFAmongThemDoubled) {
    TelnetClient t(0x00FFC2FF);
    t.start();
    take(t);
    decode(t, "FF FD 2C");
    EXPECT_EQ(take(t).substr(0, 41), "FF FA 2C 01 00 FF FF C2 FF FF FF F0 FF FA");
}

TEST(Telnet, EachRequestOfTheServerGetsItsAnswerAndNoneLoops) {
    struct Case {
        const char* server;
        const char* answer;
    };
    // After the opening (our WILL BINARY, DO BINARY, WILL COM-PORT are pending answers).
    const Case cases[] = {
        {"FF FB 00", ""},                            // WILL BINARY: our DO was the request
        {"FF FB 00 FF FB 00", ""},                   // said twice: still no answer
        {"FF FD 00", ""},                            // DO BINARY answers our WILL
        {"FF FD 03", "FF FB 03"},                    // DO SGA
        {"FF FD 03 FF FD 03", "FF FB 03"},           // once only
        {"FF FB 03", "FF FD 03"},                    // WILL SGA
        {"FF FB 01", "FF FE 01"},                    // WILL ECHO: refused
        {"FF FD 01", "FF FC 01"},                    // DO ECHO: we do not echo
        {"FF FD 18", "FF FC 18"},                    // DO TERMINAL-TYPE: unknown, refused
        {"FF FB 18", "FF FE 18"},                    // WILL TERMINAL-TYPE: unknown, refused
        {"FF FC 18 FF FE 18", ""},                   // WONT, DONT of what is off: nothing
        {"FF FB 03 FF FC 03", "FF FD 03 FF FE 03"},  // WILL SGA, then WONT: DO, then DONT
        {"FF FD 03 FF FE 03", "FF FB 03 FF FC 03"},  // DO SGA, then DONT: WILL, then WONT
        {"FF F1 FF F2 FF F9 FF F0 FF F6", ""},       // NOP, data mark, GA, stray SE, AYT: nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        TelnetClient t(115200);
        t.start();
        take(t);
        EXPECT_EQ(decode(t, c.server), "");
        EXPECT_EQ(take(t), c.answer);
    }
}

TEST(Telnet, AServerWithoutComPortSettlesOnceTheOptionsAreAnswered) {
    TelnetClient t(115200);
    t.start();
    take(t);
    decode(t, "FF FD 00 FF FB 00");
    EXPECT_FALSE(t.settled());  // COM-PORT not answered yet
    decode(t, "FF FE 2C");
    EXPECT_TRUE(t.settled());
    EXPECT_FALSE(t.com_port());
    EXPECT_EQ(take(t), "");  // no settings for a server that cannot take them
    EXPECT_FALSE(t.request_purge());
    EXPECT_EQ(take(t), "");
}

TEST(Telnet, APurgeAsksForTheServersReceiveBufferOnlyAndCountsItsAcknowledgement) {
    TelnetClient t = settled_client();
    ASSERT_TRUE(t.request_purge());
    EXPECT_EQ(take(t), "FF FA 2C 0C 01 FF F0");
    EXPECT_EQ(t.purge_acks(), 0u);
    EXPECT_EQ(decode(t, "41 FF FA 2C 70 01 FF F0 42"), "41 42");
    EXPECT_EQ(t.purge_acks(), 1u);
}

TEST(Telnet, DataBytes0xFFAreDoubledOnTheWayOutAndSingledOnTheWayIn) {
    TelnetClient t = settled_client();
    const Bytes data = hex("02 FF 8E FF FF 0D 00 03");
    Bytes out(2 * data.size());
    out.resize(t.encode(data.data(), data.size(), out.data()));
    EXPECT_EQ(to_hex(out), "02 FF FF 8E FF FF FF FF 0D 00 03");
    // How much of the data a short write took: a doubled byte counts once both halves went.
    EXPECT_EQ(t.data_in(data.data(), data.size(), 0), 0u);
    EXPECT_EQ(t.data_in(data.data(), data.size(), 1), 1u);
    EXPECT_EQ(t.data_in(data.data(), data.size(), 2), 1u);
    EXPECT_EQ(t.data_in(data.data(), data.size(), 3), 2u);
    EXPECT_EQ(t.data_in(data.data(), data.size(), out.size()), data.size());
    EXPECT_EQ(decode(t, to_hex(out)), to_hex(data));
}

TEST(Telnet, WithoutBinaryCarriageReturnTravelsAsCrNul) {
    // A server that keeps text mode both ways.
    TelnetClient t(115200);
    t.start();
    take(t);
    decode(t, "FF FE 00 FF FC 00 FF FD 2C");
    EXPECT_FALSE(t.binary_out());
    EXPECT_FALSE(t.binary_in());
    take(t);
    const Bytes data = hex("0D 0A 0D 00 0D FF");
    Bytes out(2 * data.size());
    out.resize(t.encode(data.data(), data.size(), out.data()));
    EXPECT_EQ(to_hex(out), "0D 00 0A 0D 00 00 0D 00 FF FF");
    EXPECT_EQ(t.data_in(data.data(), data.size(), 1), 0u);
    EXPECT_EQ(t.data_in(data.data(), data.size(), 2), 1u);
    EXPECT_EQ(decode(t, to_hex(out)), to_hex(data));
    // CR LF is kept as it is; the NUL after CR goes even in the next read.
    EXPECT_EQ(decode(t, "0D 0A 41 0D"), "0D 0A 41 0D");
    EXPECT_EQ(decode(t, "00 42"), "42");
}

TEST(Telnet, BinaryDataKeepsItsCrNul) {
    TelnetClient t = settled_client();
    EXPECT_EQ(decode(t, "0D 00 0D 00"), "0D 00 0D 00");
}

// A device's answer, with any telnet traffic a server may put anywhere in it.
TEST(Telnet, CommandsAnywhereInAFrameNeverReachTheData) {
    const std::string frame =
        "06 02 8E 90 00 10 00 FF FF 00 FF FF FF FF 11 22 33 44 55 66 77 88 "
        "99 AA BB CC A1 B2 03";
    const std::vector<std::string> inserts = {
        "FF F1",                                // NOP
        "FF FD 18",                             // DO TERMINAL-TYPE: answered WONT
        "FF FB 03",                             // WILL SGA: answered DO
        "FF FA 2C 6B 30 FF F0",                 // NOTIFY-MODEMSTATE
        "FF FA 2C 6A 60 FF F0",                 // NOTIFY-LINESTATE
        "FF FA 2C 70 01 FF F0",                 // a purge's acknowledgement
        "FF FA 2C 64 73 65 72 FF FF FF F0",     // a signature with 0xFF in it
        "FF FA 2C 6C FF F0 FF FA 2C 6D FF F0",  // flow control suspended, resumed
    };
    const Bytes clean = hex(frame);
    const TelnetClient settled = settled_client();
    for (const std::string& insert : inserts) {
        const Bytes extra = hex(insert);
        for (std::size_t at = 0; at <= clean.size(); ++at) {
            // Not between the two bytes of a doubled 0xFF: that is one data byte.
            Bytes in;
            std::size_t k = 0;
            for (std::size_t i = 0; i < clean.size(); ++i) {
                if (k == at) in.insert(in.end(), extra.begin(), extra.end());
                in.push_back(clean[i]);
                if (clean[i] == 0xFF && i + 1 < clean.size() && clean[i + 1] == 0xFF) {
                    in.push_back(clean[++i]);
                }
                ++k;
            }
            if (k == at) in.insert(in.end(), extra.begin(), extra.end());
            // And split between two reads at every point.
            for (std::size_t split = 0; split <= in.size(); ++split) {
                TelnetClient t = settled;
                Bytes data(in.size());
                std::size_t n = t.decode(in.data(), split, data.data());
                n += t.decode(in.data() + split, in.size() - split, data.data() + n);
                data.resize(n);
                ASSERT_EQ(to_hex(data),
                          "06 02 8E 90 00 10 00 FF 00 FF FF 11 22 33 44 55 66 77 "
                          "88 99 AA BB CC A1 B2 03")
                    << insert << " at " << at << " split " << split;
            }
        }
    }
}

TEST(Telnet, SubnegotiationsOfAnyLengthAndBrokenOnesEndWhereTheyEnd) {
    TelnetClient t = settled_client();
    // Longer than the room for one: cut, and its end still found.
    std::string long_sb = "FF FA 2C 64";
    for (int i = 0; i < 300; ++i) long_sb += " 41";
    EXPECT_EQ(decode(t, long_sb + " FF F0 42"), "42");
    // A command inside a subnegotiation ends it; the command is read as one.
    EXPECT_EQ(decode(t, "FF FA 2C 70 FF FD 18 43"), "43");
    EXPECT_EQ(take(t), "FF FC 18");
    // The purge acknowledgement cut short by it is none.
    EXPECT_EQ(t.purge_acks(), 0u);
    // IAC followed by a byte that is no command: nothing of it is data.
    EXPECT_EQ(decode(t, "FF 10 44"), "44");
}

TEST(Telnet, AFloodOfRequestsCannotOverrunTheAnswers) {
    TelnetClient t = settled_client();
    std::string flood;
    for (int i = 0; i < 1000; ++i) flood += "FF FD 18 ";
    EXPECT_EQ(decode(t, flood + "45"), "45");
    EXPECT_LE(t.pending_size(), 512u);
    EXPECT_EQ(t.pending_size() % 3, 0u);  // whole answers only
}

}  // namespace
