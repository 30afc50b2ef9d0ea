// The network line over a scripted connection: how it opens against a server that agrees, one
// that never acknowledges, one that refuses or closes; what reaches the frame reader; flush,
// send, recv and close; and the reason each failure is reported with. Every wait of the scripted
// connection ends at once, so the bounded waits cost nothing here.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lgdriver/net/net_line.h"
#include "unit/test_support.h"

namespace {

using lg::detail::NetCondition;
using lg::detail::NetLine;
using lg::detail::PortUrl;
using lg::detail::Transport;
using lg::test::hex;
using lg::test::to_hex;
using Bytes = std::vector<unsigned char>;

// Codes the scripted transport hands out: code() maps four NetConditions to the first four, and a
// reset chunk or a write past write_room sets kReset, so each test can tell which path produced
// line->error().
constexpr int kClosed = 104;
constexpr int kBusy = 16;
constexpr int kTimedOut = 110;
constexpr int kProtocol = 71;
constexpr int kReset = 1104;

// A server's side, scripted: what each read gets, what was written.
struct Script {
    // One scripted read; a chunk with close set is never popped by read_some, so every later read
    // also gets 0.
    struct Chunk {
        Bytes bytes;
        bool close = false;  // the server closes: a read gets 0
        bool reset = false;  // the read fails
    };
    // Consumed front first by read_some; a chunk longer than the reader's buffer is drained over
    // several reads.
    std::deque<Chunk> incoming;
    Bytes written;
    // Set only by shutdown_write, so a test can see whether close spoke to the server.
    bool shut = false;
    // Counts wait_readable calls, so a test can prove a step did no waiting.
    int waits = 0;
    // Writes fail once this many bytes went out (-1: never).
    long write_room = -1;
    // Called with each write, as the server would answer it.
    std::function<void(const Bytes&)> server;

    void say(const std::string& hex_bytes) { incoming.push_back({hex(hex_bytes)}); }
    void text(const std::string& words) { incoming.push_back({Bytes(words.begin(), words.end())}); }
    // An empty chunk with close set: from here on every read gets 0.
    void close() { incoming.push_back({{}, true}); }
    // Returns only what went out since the last call and forgets it; tests call it alone to throw
    // away the negotiation of start.
    std::string wrote() {
        const std::string out = to_hex(written);
        written.clear();
        return out;
    }
};

// Reads and writes go to a Script held by reference, so a test keeps queueing chunks and checking
// writes after NetLine owns the transport; the Script must outlive the line.
class ScriptedTransport final : public Transport {
  public:
    explicit ScriptedTransport(Script& s) : s_(s) {}
    // Never blocks: ready exactly when a chunk is queued, a close or reset chunk included, so each
    // time-out of the line ends at once.
    bool wait_readable(unsigned) override {
        ++s_.waits;
        error_ = 0;
        return !s_.incoming.empty();
    }
    long read_some(std::uint8_t* buf, std::size_t cap) override {
        error_ = 0;
        // An empty queue is kNothing, not a close, so the line goes on to wait.
        if (s_.incoming.empty()) return kNothing;
        Script::Chunk& c = s_.incoming.front();
        if (c.reset) {
            s_.incoming.pop_front();
            error_ = kReset;
            return kFailed;
        }
        if (c.close) return 0;  // stays closed
        // A short buffer takes part of the chunk: with cap 4 and 7 queued bytes, 4 are copied and
        // 3 stay at the front.
        const std::size_t n = std::min(cap, c.bytes.size());
        std::memcpy(buf, c.bytes.data(), n);
        c.bytes.erase(c.bytes.begin(), c.bytes.begin() + static_cast<long>(n));
        if (c.bytes.empty()) s_.incoming.pop_front();
        return static_cast<long>(n);
    }
    std::size_t write_all(const std::uint8_t* data, std::size_t n, unsigned) override {
        error_ = 0;
        std::size_t w = n;
        // With write_room 4 and 7 bytes to write, 4 go out and the write fails with kReset; room
        // then is 0, so each later write sends nothing and fails.
        if (s_.write_room >= 0 && static_cast<long>(n) > s_.write_room) {
            w = static_cast<std::size_t>(s_.write_room);
            error_ = kReset;
        }
        if (s_.write_room >= 0) s_.write_room -= static_cast<long>(w);
        const Bytes bytes(data, data + w);
        s_.written.insert(s_.written.end(), bytes.begin(), bytes.end());
        // The server sees only the bytes that went out, so a cut-off purge gets no
        // acknowledgement.
        if (s_.server) s_.server(bytes);
        return w;
    }
    void shutdown_write() override { s_.shut = true; }
    int error() const override { return error_; }
    int code(NetCondition c) const override {
        switch (c) {
            case NetCondition::closed:
                return kClosed;
            case NetCondition::busy:
                return kBusy;
            case NetCondition::timed_out:
                return kTimedOut;
            case NetCondition::protocol:
                return kProtocol;
            // Any other condition maps to 1, which no test expects.
            default:
                return 1;
        }
    }
    void describe(int code, char* out, std::size_t cap) const override {
        std::snprintf(out, cap, "reason %d", code);
    }

  private:
    Script& s_;
    int error_ = 0;
};

// Host and port make the identity "…://reader-box:7000" that every expected error text begins
// with.
PortUrl url(lg::detail::NetScheme scheme) {
    PortUrl u;
    u.scheme = scheme;
    std::strcpy(u.host, "reader-box");
    u.port = 7000;
    return u;
}

std::unique_ptr<NetLine> line_on(Script& s, lg::detail::NetScheme scheme) {
    return std::make_unique<NetLine>(url(scheme), std::make_unique<ScriptedTransport>(s), 115200);
}

// What the scripted server sends first; without it a start gets a close or a protocol refusal,
// never a settled line.
const char* const kServerOpening = "FF FB 03 FF FD 03 FF FB 01 FF FE 01 FF FD 00 FF FB 00 FF FD 2C";
// Queued when a write holds "FF FA 2C 01"; with them start leaves the telnet side settled, without
// them it does not.
const char* const kSettingAcks =
    "FF FA 2C 65 00 01 C2 00 FF F0 FF FA 2C 66 08 FF F0 FF FA 2C 67 01 FF F0 "
    "FF FA 2C 68 01 FF F0 FF FA 2C 69 01 FF F0 FF FA 2C 69 0E FF F0";
// The exact bytes a flush writes on an rfc2217 line.
const char* const kPurge = "FF FA 2C 0C 01 FF F0";
const char* const kPurgeAck = "FF FA 2C 70 01 FF F0";

// A server as ser2net is: its opening, then an acknowledgement for each setting and purge.
void serve_like_ser2net(Script& s) {
    s.say(kServerOpening);
    // Runs inside write_all, so an answer is queued before the line's next wait; it captures s by
    // reference and must not outlive it.
    s.server = [&s](const Bytes& bytes) {
        const std::string w = to_hex(bytes);
        if (w.find("FF FA 2C 01") != std::string::npos) s.say(kSettingAcks);
        if (w.find(kPurge) != std::string::npos) s.say(kPurgeAck);
    };
}

TEST(NetLine, OpensAgainstASerialServerAndSetsItsLine) {
    Script s;
    serve_like_ser2net(s);
    auto line = line_on(s, lg::detail::NetScheme::rfc2217);
    ASSERT_TRUE(line->start());
    EXPECT_STREQ(line->identity(), "rfc2217://reader-box:7000");
    // The exact bytes start writes, in order; any change to the negotiation start sends shows up
    // here.
    EXPECT_EQ(s.wrote(),
              "FF FB 00 FF FD 00 FF FB 2C FF FD 03 FF FB 03 FF FE 01 "
              "FF FA 2C 01 00 01 C2 00 FF F0 FF FA 2C 02 08 FF F0 FF FA 2C 03 01 FF F0 "
              "FF FA 2C 04 01 FF F0 FF FA 2C 05 01 FF F0 FF FA 2C 05 0E FF F0");
    EXPECT_TRUE(line->telnet().settled());
    EXPECT_TRUE(line->alive());
}

TEST(NetLine, AServerThatNeverAcknowledgesIsWaitedForABoundedTimeThenUsed) {
    Script s;
    s.say(kServerOpening);
    auto line = line_on(s, lg::detail::NetScheme::rfc2217);
    ASSERT_TRUE(line->start());
    EXPECT_FALSE(line->telnet().settled());
    s.wrote();
    // A flush asks for the purge but waits for no acknowledgement that never came before.
    const int waits = s.waits;
    ASSERT_TRUE(line->flush());
    EXPECT_EQ(s.wrote(), kPurge);
    EXPECT_EQ(s.waits, waits);
    EXPECT_EQ(line->send(hex("02 83 00 00 AE 96 03").data(), 7), 7u);
    EXPECT_EQ(s.wrote(), "02 83 00 00 AE 96 03");
}

TEST(NetLine, RefusalsWhileOpeningFailWithTheServersWords) {
    struct Case {
        const char* name;
        std::function<void(Script&)> script;
        int error;
        const char* text;
    };
    const Case cases[] = {
        {"second client",
         [](Script& s) {
             s.say(kServerOpening);
             s.text("Port already in use\r\n");
             s.close();
         },
         kBusy, "rfc2217://reader-box:7000: the server closed the connection: Port already in use"},
        {"device it cannot open",
         [](Script& s) {
             s.say(kServerOpening);
             s.text("Device open failure: Value or file not found\r\n");
             s.close();
         },
         kClosed,
         "rfc2217://reader-box:7000: the server closed the connection: Device open failure: "
         "Value or file not found"},
        {"accepts and closes", [](Script& s) { s.close(); }, kClosed,
         "rfc2217://reader-box:7000: the server closed the connection"},
        {"refuses, then resets before reading our opening",
         [](Script& s) {
             s.say(kServerOpening);
             s.text("Port already in use\r\n");
             // The write fails with kReset, yet the expected error is kBusy: the server's words
             // win over the failed write.
             s.write_room = 9;  // our opening goes, our answers to its opening do not
         },
         kBusy, "rfc2217://reader-box:7000: the server closed the connection: Port already in use"},
        {"resets at once",
         [](Script& s) {
             // A reset chunk: the read fails with kReset, but start reports a close.
             s.incoming.push_back({{}, false, true});
         },
         kClosed, "rfc2217://reader-box:7000: the server closed the connection"},
        {"no telnet at all: a raw port", [](Script& s) { s.text("\x06"); }, kProtocol,
         "rfc2217://reader-box:7000: no telnet negotiation from the server within 500 ms (a raw "
         "TCP port is named socket://HOST:PORT)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Script for each case, so no queued chunk or written byte leaks between cases.
        Script s;
        c.script(s);
        auto line = line_on(s, lg::detail::NetScheme::rfc2217);
        EXPECT_FALSE(line->start());
        EXPECT_EQ(line->error(), c.error);
        EXPECT_STREQ(line->error_text(), c.text);
    }
}

TEST(NetLine, ARawServerIsUsedAsItIsAndItsRefusalHeard) {
    Script s;
    auto line = line_on(s, lg::detail::NetScheme::socket);
    ASSERT_TRUE(line->start());
    EXPECT_STREQ(line->identity(), "socket://reader-box:7000");
    // A socket line negotiates nothing, so start writes no byte.
    EXPECT_EQ(s.wrote(), "");
    const Bytes frame = hex("02 8E 08 00 FF FF 0D 00 FF 01 02 03 A1 B2 03");
    EXPECT_EQ(line->send(frame.data(), static_cast<std::uint32_t>(frame.size())), frame.size());
    EXPECT_EQ(s.wrote(), to_hex(frame));  // nothing doubled
    // Two FF bytes come through as two, where an rfc2217 line would make them one.
    s.say("06 FF FF FA");
    unsigned char in[4];
    EXPECT_EQ(line->recv(in, 4, 1000), 4u);
    EXPECT_EQ(to_hex(Bytes(in, in + 4)), "06 FF FF FA");

    Script busy;
    // A raw port's refusal text maps to kBusy as well.
    busy.text("Port's device already in use\r\n");
    busy.close();
    auto refused = line_on(busy, lg::detail::NetScheme::socket);
    EXPECT_FALSE(refused->start());
    EXPECT_EQ(refused->error(), kBusy);
    EXPECT_STREQ(refused->error_text(),
                 "socket://reader-box:7000: the server closed the connection: Port's device "
                 "already in use");
}

TEST(NetLine, TheFrameReaderGetsTheDevicesBytesOnly) {
    Script s;
    serve_like_ser2net(s);
    auto line = line_on(s, lg::detail::NetScheme::rfc2217);
    ASSERT_TRUE(line->start());
    s.wrote();
    ASSERT_TRUE(line->flush());
    const Bytes request =
        hex("02 8E 10 00 FF 00 11 FF FF 22 33 44 55 66 77 88 99 AA BB CC 12 34 03");
    ASSERT_EQ(line->send(request.data(), static_cast<std::uint32_t>(request.size())),
              request.size());
    // Each FF of the request is doubled on the wire: 23 bytes of request, three of them FF, go out
    // as 26.
    EXPECT_EQ(s.wrote(), std::string(kPurge) +
                             " 02 8E 10 00 FF FF 00 11 FF FF FF FF 22 33 44 55 66 77 88 99 AA BB "
                             "CC 12 34 03");
    // The answer in pieces, with negotiation between and inside them; a request of the server
    // is answered on the way.
    s.say("06 02 8E");
    s.say("FF FA 2C 6B 30 FF");
    s.say("F0 90 00 FF");
    s.say("FF 00 FF FD 18 AB FF");
    s.say("F1 CD 03");
    unsigned char ack = 0;
    ASSERT_EQ(line->recv(&ack, 1, 1000), 1u);
    EXPECT_EQ(ack, 0x06);
    unsigned char answer[9];
    ASSERT_EQ(line->recv(answer, 9, 1000), 9u);
    EXPECT_EQ(to_hex(Bytes(answer, answer + 9)), "02 8E 90 00 FF 00 AB CD 03");
    // The only write during the reads: the line's answer to the server's request.
    EXPECT_EQ(s.wrote(), "FF FC 18");
    // Nothing more: the read ends at its time-out with the port's name in the reason.
    EXPECT_EQ(line->recv(answer, 1, 1000), 0u);
    EXPECT_EQ(line->error(), kTimedOut);
    EXPECT_STREQ(line->error_text(), "rfc2217://reader-box:7000: reason 110");
}

TEST(NetLine, AFlushThrowsAwayWhatCameBeforeThePurgeWasAcknowledged) {
    Script s;
    serve_like_ser2net(s);
    auto line = line_on(s, lg::detail::NetScheme::rfc2217);
    ASSERT_TRUE(line->start());
    s.wrote();
    // A late answer of an earlier exchange, read ahead while the line was looked at, more of it
    // still with the server.
    s.say("06 02 83 90");
    // alive() reads the late answer ahead, so it is held in the line when the flush comes.
    ASSERT_TRUE(line->alive());
    // The purge acknowledgement now comes after more stale bytes; all of it must be dropped.
    s.server = [&s](const Bytes& bytes) {
        if (to_hex(bytes).find(kPurge) != std::string::npos)
            s.say(std::string("00 0C 00 ") + kPurgeAck);
    };
    ASSERT_TRUE(line->flush());
    EXPECT_EQ(s.wrote(), kPurge);
    unsigned char b;
    // Neither the read-ahead bytes nor those before the acknowledgement reach recv.
    EXPECT_EQ(line->recv(&b, 1, 1000), 0u);
    EXPECT_EQ(line->error(), kTimedOut);
}

TEST(NetLine, AConnectionClosedMidAnswerEndsTheReadAtOnce) {
    Script s;
    serve_like_ser2net(s);
    auto line = line_on(s, lg::detail::NetScheme::rfc2217);
    ASSERT_TRUE(line->start());
    s.say("06 02 8E");
    s.close();
    unsigned char in[6];
    // The first recv gets 06; the next gets 02 8E and then meets the close, returning 2 of the 6
    // asked for.
    EXPECT_EQ(line->recv(in, 1, 1000), 1u);
    EXPECT_EQ(line->recv(in, 6, 1000), 2u);
    EXPECT_EQ(line->error(), kClosed);
    EXPECT_STREQ(line->error_text(), "rfc2217://reader-box:7000: the server closed the connection");
    EXPECT_FALSE(line->alive());
    // Nothing can go out any more; a flush says so before a request is sent.
    EXPECT_FALSE(line->flush());
    // A dead line sends nothing and keeps reporting the close.
    EXPECT_EQ(line->send(in, 1), 0u);
    EXPECT_EQ(line->error(), kClosed);
    line->close();
    EXPECT_FALSE(s.shut);  // nothing to say to a server that is gone
}

TEST(NetLine, AShortWriteCountsTheDataBytesThatWentOutWhole) {
    Script s;
    serve_like_ser2net(s);
    auto line = line_on(s, lg::detail::NetScheme::rfc2217);
    ASSERT_TRUE(line->start());
    ASSERT_TRUE(line->flush());
    s.wrote();
    s.write_room = 4;  // "02 FF FF 03" of "02 FF FF 03 FF FF 04"
    const Bytes request = hex("02 FF 03 FF 04");
    // The 4 bytes that went out hold 3 data bytes, the doubled FF counting once.
    EXPECT_EQ(line->send(request.data(), 5), 3u);
    EXPECT_EQ(line->error(), kReset);
    EXPECT_STREQ(line->error_text(), "rfc2217://reader-box:7000: reason 1104");
}

TEST(NetLine, AServerThatClosesBetweenExchangesIsNoOpenLine) {
    Script s;
    serve_like_ser2net(s);
    auto line = line_on(s, lg::detail::NetScheme::rfc2217);
    ASSERT_TRUE(line->start());
    EXPECT_TRUE(line->alive());
    // A queued close makes alive() false with no exchange in between.
    s.close();
    EXPECT_FALSE(line->alive());
}

TEST(NetLine, CloseTellsTheServerAndWaitsForItsClose) {
    Script s;
    serve_like_ser2net(s);
    auto line = line_on(s, lg::detail::NetScheme::rfc2217);
    ASSERT_TRUE(line->start());
    // Data still queued before the close must be read past, not taken as the close.
    s.say("41 42");
    s.close();
    line->close();
    EXPECT_TRUE(s.shut);
    // read_some never pops a close chunk, so one left alone at the front shows the line read up to
    // it.
    EXPECT_TRUE(s.incoming.size() == 1 && s.incoming.front().close);  // read up to the close
    EXPECT_FALSE(line->alive());
}

}  // namespace
