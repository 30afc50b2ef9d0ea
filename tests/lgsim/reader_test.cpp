// lgsim's reading of the host's bytes, fed directly: what it takes for a request, what it refuses
// and why, and where it looks for the next frame after garbage or a refusal. Frames are written
// out here byte by byte rather than built with the simulator's own helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RequestReader.h"

namespace {

using lg::sim::Bytes;
using lg::sim::KeyState;
using lg::sim::Request;
using lg::sim::RequestReader;

Bytes unhex(const std::string& text) {
    Bytes out;
    EXPECT_TRUE(lg::sim::parse_hex(text, out)) << text;
    return out;
}

std::string hex(const Bytes& b) {
    return lg::sim::to_hex(b);
}

// What the reader made of its bytes: one line per request, "why command frame" with "ok" for a
// well-formed one.
std::vector<std::string> read_all(RequestReader& reader) {
    std::vector<std::string> out;
    Request r;
    while (reader.next(r)) {
        out.push_back((r.malformed.empty() ? std::string("ok") : r.malformed) + " " +
                      hex(Bytes{r.command}) + " " + hex(r.frame));
    }
    return out;
}

std::vector<std::string> read_bytes(const std::string& text) {
    KeyState keys;
    RequestReader reader(keys);
    const Bytes b = unhex(text);
    reader.feed(b.data(), b.size());
    return read_all(reader);
}

// The identification request, its check value worked out by hand: 02 83 0000 AE96 03.
const std::string kOid = "02830000AE9603";

TEST(RequestReader, TakesWellFormedFramesAndNamesWhatIsWrongWithTheOthers) {
    const struct {
        const char* what;
        std::string bytes;
        std::vector<std::string> requests;
    } cases[] = {
        {"a request alone", kOid, {"ok 83 " + kOid}},
        {"two in one read", kOid + kOid, {"ok 83 " + kOid, "ok 83 " + kOid}},
        {"garbage before it is dropped unanswered", "55AA00FF06" + kOid, {"ok 83 " + kOid}},
        {"a stray start byte: refused, and the frame behind it still found",
         "02FF" + kOid,
         {"length FF 02FF0283", "ok 83 " + kOid}},
        {"291 data bytes announced", "02832301", {"length 83 02832301"}},
        {"the end byte missing: the search goes on after the start byte",
         "02830000AE9604" + kOid,
         {"etx 83 02830000AE9604", "ok 83 " + kOid}},
        {"a start byte inside a refused frame starts the next candidate",
         "0283000002830000AE9603",
         {"etx 83 02830000028300", "ok 83 " + kOid}},
        {"wrong check value", "02830000AE9703", {"crc 83 02830000AE9703"}},
        {"enciphered, length not a multiple of 8",
         "028E0300010000000003",
         {"cipher_length 8E 028E0300010000000003"}},
        {"an enciphered command without data", "02010000FBAC03", {"ok 01 02010000FBAC03"}},
        {"nothing but garbage", "0000FF0306", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read_bytes(c.bytes), c.requests);
    }
}

TEST(RequestReader, TakesTheLargestRequestAFrameCarries) {
    Bytes frame = unhex("02832201");  // 290 data bytes
    frame.resize(4 + 290, 0x5A);
    const std::uint16_t crc = lg::sim::crc16(frame.data() + 1, frame.size() - 1);
    frame.push_back(static_cast<unsigned char>(crc >> 8));
    frame.push_back(static_cast<unsigned char>(crc & 0xFF));
    frame.push_back(0x03);
    KeyState keys;
    RequestReader reader(keys);
    reader.feed(frame.data(), frame.size());
    Request r;
    ASSERT_TRUE(reader.next(r));
    EXPECT_EQ(r.malformed, "");
    EXPECT_EQ(r.data, Bytes(290, 0x5A));
    EXPECT_TRUE(reader.empty());
}

TEST(RequestReader, WaitsForTheRestOfAFrameAndGivesUpOnlyWhenTold) {
    const Bytes frame = unhex(kOid);
    KeyState keys;
    RequestReader reader(keys);
    Request r;
    // Byte by byte, the request comes out with its last byte and not before.
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
        reader.feed(&frame[i], 1);
        ASSERT_FALSE(reader.next(r)) << i;
        EXPECT_TRUE(reader.in_frame()) << i;
    }
    reader.feed(&frame.back(), 1);
    ASSERT_TRUE(reader.next(r));
    EXPECT_EQ(r.malformed, "");
    EXPECT_FALSE(reader.in_frame());
    EXPECT_FALSE(reader.give_up(r));

    // A frame broken off is refused whole as incomplete; the search goes on after its start byte.
    const Bytes broken = unhex("028305000102");
    reader.feed(broken.data(), broken.size());
    ASSERT_FALSE(reader.next(r));
    ASSERT_TRUE(reader.give_up(r));
    EXPECT_EQ(r.malformed, "incomplete");
    EXPECT_EQ(r.command, 0x83);
    EXPECT_EQ(hex(r.frame), "028305000102");
    ASSERT_FALSE(reader.next(r));  // the 0x02 at its end begins a candidate of its own
    EXPECT_TRUE(reader.in_frame());
    ASSERT_TRUE(reader.give_up(r));
    EXPECT_EQ(r.command, 0x00);
    EXPECT_EQ(hex(r.frame), "02");
    EXPECT_TRUE(reader.empty());
}

TEST(RequestReader, DeciphersUnderTheKeyInForceWhenTheRequestIsTaken) {
    // A card-slot request (enciphered): power on, no data, filler to 8 bytes.
    const Bytes data = unhex("010000CACACACACA");
    Bytes covered = unhex("8E0800");
    covered.insert(covered.end(), data.begin(), data.end());
    const std::uint16_t crc = lg::sim::crc16(covered.data(), covered.size());

    KeyState keys;
    keys.load(KeyState::Block{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
              KeyState::Block{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1});
    Bytes wire = data;
    keys.encipher(wire.data(), wire.size());
    ASSERT_NE(wire, data);
    Bytes frame = unhex("028E0800");
    frame.insert(frame.end(), wire.begin(), wire.end());
    frame.push_back(static_cast<unsigned char>(crc >> 8));
    frame.push_back(static_cast<unsigned char>(crc & 0xFF));
    frame.push_back(0x03);

    RequestReader reader(keys);
    Request r;
    reader.feed(frame.data(), frame.size());
    ASSERT_TRUE(reader.next(r));
    EXPECT_EQ(r.malformed, "");
    EXPECT_EQ(r.data, data);
    EXPECT_EQ(r.frame, frame);  // as received, still enciphered

    // The same bytes once the key has moved on no longer pass.
    keys.update();
    reader.feed(frame.data(), frame.size());
    ASSERT_TRUE(reader.next(r));
    EXPECT_EQ(r.malformed, "crc");
}

TEST(RequestReader, LeavesTheHostAnswerAfterARequestUnread) {
    KeyState keys;
    RequestReader reader(keys);
    const Bytes bytes = unhex(kOid + "06" + kOid);
    reader.feed(bytes.data(), bytes.size());
    Request r;
    ASSERT_TRUE(reader.next(r));
    ASSERT_TRUE(reader.peek());
    EXPECT_EQ(*reader.peek(), 0x06);
    reader.drop_one();
    EXPECT_EQ(*reader.peek(), 0x02);
    ASSERT_TRUE(reader.next(r));
    EXPECT_EQ(r.malformed, "");
    EXPECT_FALSE(reader.peek());

    reader.feed(bytes.data(), 3);
    reader.clear();
    EXPECT_TRUE(reader.empty());
    EXPECT_FALSE(reader.next(r));
}

}  // namespace
