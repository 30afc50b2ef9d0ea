// lgsim on its own, driven by a raw client on its pseudo-terminal: no library involved, so that
// the simulator's framing, refusals and resynchronisation are checked against the protocol
// rather than against the code it is meant to test.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "sim_process.h"

namespace {

using Bytes = std::string;
using Clock = std::chrono::steady_clock;

// CRC-16/CCITT-FALSE, bytewise.
unsigned crc16(const Bytes& data) {
    // Computes CRC-16/CCITT-FALSE (polynomial 0x1021, start value 0xFFFF, no final XOR) one byte
    // at a time with no table. The high byte of the running value is folded with the input byte,
    // and its shifted copies stand in for the polynomial's terms.
    unsigned crc = 0xFFFF;
    for (unsigned char b : data) {
        unsigned x = ((crc >> 8) ^ b) & 0xFF;
        x ^= x >> 4;
        // `unsigned` is wider than 16 bits, and crc << 8 pushes bits past bit 15, so the mask
        // keeps the running value in range for the next round.
        crc = ((crc << 8) ^ (x << 12) ^ (x << 5) ^ x) & 0xFFFF;
    }
    return crc;
}

// Each int is cut to a char, so the callers pass only values from 0 to 255.
Bytes bytes(std::initializer_list<int> list) {
    Bytes b;
    for (int v : list) b.push_back(static_cast<char>(v));
    return b;
}

// A request frame: STX, command, length (LSB first), data, CRC (MSB first), ETX.
Bytes request(unsigned char command, const Bytes& data = {}) {
    // The CRC covers the command, the length and the data, but not STX or ETX. For request(0x83),
    // the covered bytes 83 00 00 give the frame 02 83 00 00 AE 96 03, which the identification
    // test asserts.
    Bytes covered =
        bytes({command, static_cast<int>(data.size() & 0xFF), static_cast<int>(data.size() >> 8)}) +
        data;
    const unsigned crc = crc16(covered);
    return "\x02" + covered + bytes({static_cast<int>(crc >> 8), static_cast<int>(crc & 0xFF), 3});
}

// Upper-case hex, two digits per byte, so that assertion failures show frame bytes readably.
std::string hex(const Bytes& b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The host's end of the line, raw, with bounded reads.
class RawLine {
  public:
    explicit RawLine(const std::string& path) {
        // O_NONBLOCK lets read return at once when nothing is waiting, and poll below does the
        // waiting. O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal.
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        // Raw mode turns off echo, line editing and byte translation, so binary bytes such as 0x03
        // and 0x0D pass unchanged.
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd_, TCSANOW, &t);
    }
    ~RawLine() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // A failed ASSERT here returns only from this method; the test goes on and has the failure
    // recorded.
    void write(const Bytes& b) {
        ASSERT_EQ(::write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    // Up to count bytes, waiting at most timeout_ms in all; hung_up tells a hang-up apart.
    Bytes read(std::size_t count, int timeout_ms = 1000) {
        // Polls for at most 10 ms, then reads without blocking, and repeats until count bytes have
        // come or the deadline passes. Each read asks for no more than is still missing, so bytes
        // of a later frame stay on the line. For example, read(1) returns the acceptance byte
        // alone, or an empty string after about a second.
        Bytes out;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (out.size() < count && Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, 10);
            char buf[512];
            const ssize_t n = ::read(fd_, buf, std::min(sizeof(buf), count - out.size()));
            if (n > 0) out.append(buf, static_cast<std::size_t>(n));
            // A return of 0, or EIO, means the other end of the pseudo-terminal has closed. EAGAIN
            // simply loops again.
            if (n == 0 || (n < 0 && errno == EIO)) {
                hung_up = true;
                break;
            }
        }
        return out;
    }
    // A complete response frame after its acceptance byte.
    Bytes read_response() {
        // The header is STX, command, two result bytes and the data length, least significant byte
        // first. After it come m data bytes, the two CRC bytes and ETX, so m + 3 more bytes: 9
        // bytes in all for an empty answer.
        Bytes head = read(6);
        // A short header is returned as it is, so the caller's layout checks fail visibly.
        if (head.size() < 6) return head;
        const std::size_t m =
            static_cast<unsigned char>(head[4]) | static_cast<unsigned char>(head[5]) << 8;
        return head + read(m + 3);
    }
    // Once set, this is never cleared by read.
    bool hung_up = false;

  private:
    int fd_ = -1;
};

class LgsimAlone : public ::testing::Test {
  protected:
    void start(std::vector<std::string> args = {}) {
        sim_ = std::make_unique<lg::test::SimProcess>(std::move(args));
        std::string err;
        ASSERT_TRUE(sim_->start(err)) << err;
        line_ = std::make_unique<RawLine>(sim_->port());
        ASSERT_TRUE(line_->ok());
    }
    std::unique_ptr<lg::test::SimProcess> sim_;
    std::unique_ptr<RawLine> line_;
};

// Checks a response frame's layout and CRC, and returns its data field.
Bytes response_data(const Bytes& frame, unsigned char command, unsigned result) {
    // Nine bytes is the smallest frame (no data). Returning early keeps the indexing below inside
    // the string.
    EXPECT_GE(frame.size(), 9u);
    if (frame.size() < 9) return {};
    EXPECT_EQ(frame[0], '\x02');
    EXPECT_EQ(static_cast<unsigned char>(frame[1]), command);
    // The result goes most significant byte first, the opposite of the length field.
    EXPECT_EQ(static_cast<unsigned char>(frame[2]) << 8 | static_cast<unsigned char>(frame[3]),
              result);
    const std::size_t m =
        static_cast<unsigned char>(frame[4]) | static_cast<unsigned char>(frame[5]) << 8;
    EXPECT_EQ(frame.size(), m + 9);
    EXPECT_EQ(frame.back(), '\x03');
    // substr(1, m + 5) covers the command (1 byte), result (2), length (2) and data (m). The CRC
    // follows at m + 6 and m + 7, most significant byte first, with ETX at m + 8.
    const unsigned crc = crc16(frame.substr(1, m + 5));
    EXPECT_EQ(static_cast<unsigned char>(frame[m + 6]), crc >> 8);
    EXPECT_EQ(static_cast<unsigned char>(frame[m + 7]), crc & 0xFF);
    return frame.substr(6, m);
}

TEST_F(LgsimAlone, AnswersIdentificationAndTimeStampOfEachGeneration) {
    struct Case {
        int generation;
        std::string oid_data;  // hex
        unsigned vlg_result;
        std::string vlg_data;
    };
    // The first generation's identification lacks the state byte and the SAM id, and it answers
    // the time stamp request with 0x9001 and no data.
    const Case cases[] = {
        {1,
         "0102030405060708"
         "0C03"
         "0201",
         0x9001, ""},
        {2,
         "0102030405060708"
         "0C03"
         "0201"
         "07"
         "A1A2A3A4A5A6A7A8",
         0x9000, "20250131235959"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.generation);
        // Each pass replaces sim_ and line_, which ends the previous lgsim and closes its line.
        start({"--generation", std::to_string(c.generation), "--id", "0102030405060708",
               "--firmware", "1.2R3", "--loader", "0201", "--state", "7", "--sam-id",
               "A1A2A3A4A5A6A7A8", "--timestamp", "20250131235959"});
        // The known identification request: 02 83 00 00 AE 96 03.
        ASSERT_EQ(hex(request(0x83)), "02830000AE9603");
        // One exchange: the request, the device's ACK (0x06), its response frame, then the host's
        // own ACK.
        line_->write(request(0x83));
        EXPECT_EQ(line_->read(1), "\x06");
        EXPECT_EQ(hex(response_data(line_->read_response(), 0x83, 0x9000)), c.oid_data);
        line_->write("\x06");
        line_->write(request(0x81));
        EXPECT_EQ(line_->read(1), "\x06");
        EXPECT_EQ(hex(response_data(line_->read_response(), 0x81, c.vlg_result)), c.vlg_data);
        line_->write("\x06");
    }
}

TEST_F(LgsimAlone, RefusesMalformedRequestsWithNakAndKeepsItsKey) {
    start();
    // A 7-byte frame runs STX, command, two length bytes, CRC high, CRC low, ETX, so index 5 is
    // the CRC's low byte.
    Bytes bad_crc = request(0x83);
    bad_crc[5] ^= 0x01;
    Bytes bad_etx = request(0x83);
    bad_etx.back() = 0x04;
    const struct {
        const char* why;
        Bytes frame;
    } cases[] = {
        {"crc", bad_crc},
        {"etx", bad_etx},
        {"length", "\x02\x83" + bytes({0x23, 0x01})},  // 291 data bytes announced
        {"cipher_length", request(0x8E, "\x01\x00\x00")},
    };
    // Each refused frame adds one log entry, so n is the entry count to wait for. Equal key check
    // values show that a refusal leaves the key where it was.
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        line_->write(c.frame);
        EXPECT_EQ(hex(line_->read(1)), "15");
        ASSERT_TRUE(sim_->wait_entries(++n, 2000));
        const auto e = sim_->all_entries().back();
        EXPECT_EQ(e["malformed"], c.why);
        EXPECT_EQ(e["kcv_before"], e["kcv_after"]);
    }
    // The device still serves the next good request.
    line_->write(request(0x83));
    EXPECT_EQ(line_->read(1), "\x06");
    response_data(line_->read_response(), 0x83, 0x9000);
}

TEST_F(LgsimAlone, SkipsGarbageAndResynchronisesOnTheNextFrame) {
    start();
    // Bytes without a start byte are dropped unanswered.
    line_->write(bytes({0x55, 0xAA, 0x00, 0xFF}) + request(0x83));
    // The first byte read being the ACK shows that the four leading bytes drew no reply.
    EXPECT_EQ(line_->read(1), "\x06");
    response_data(line_->read_response(), 0x83, 0x9000);
    line_->write("\x06");
    // A stray start byte makes a bad candidate, refused; the real frame behind it is served.
    line_->write(bytes({0x02, 0xFF}) + request(0x83));
    // First a NAK for the candidate that starts at the stray 0x02, then the ACK for the real
    // frame.
    EXPECT_EQ(hex(line_->read(1)), "15");
    EXPECT_EQ(line_->read(1), "\x06");
    response_data(line_->read_response(), 0x83, 0x9000);
}

TEST_F(LgsimAlone, MovesItsKeyOnceForEveryAcceptedRequestWhateverTheHostAnswers) {
    start();
    // The empty answer writes nothing, so lgsim sees the next request instead of a host answer.
    for (const Bytes answer : {"\x06", "\x15", ""}) {
        line_->write(request(0x83));
        EXPECT_EQ(line_->read(1), "\x06");
        line_->read_response();
        line_->write(answer);
    }
    line_->write(request(0x84));
    EXPECT_EQ(line_->read(1), "\x06");
    EXPECT_EQ(response_data(line_->read_response(), 0x84, 0x9000).size(), 32u);
    line_->write("\x06");
    // Four entries: three identifications and the key request. Each entry's kcv_before equals the
    // previous kcv_after, and each key differs from the one before it, so the key moves once per
    // request.
    ASSERT_TRUE(sim_->wait_entries(4, 3000));
    const auto log = sim_->all_entries();
    EXPECT_EQ(log[0]["host"], "ACK");
    EXPECT_EQ(log[1]["host"], "NAK");
    EXPECT_EQ(log[2]["host"], "none");  // the next request came instead
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_NE(log[i]["kcv_before"], log[i]["kcv_after"]) << i;
        if (i > 0) {
            EXPECT_EQ(log[i]["kcv_before"], log[i - 1]["kcv_after"]) << i;
        }
    }
    // Key material stays out of the log.
    EXPECT_NE(log[3]["response"].get<std::string>().find("****"), std::string::npos);
    EXPECT_EQ(log[3]["material_kcv"].get<std::string>().size(), 6u);
}

TEST_F(LgsimAlone, HangsUpOnDisconnectAndComesBackBehindTheLink) {
    start({"--fault", "1:disconnect"});
    line_->write(request(0x83));
    // The device hangs up instead of accepting, so the read returns nothing and sets hung_up.
    EXPECT_EQ(line_->read(1), "");
    EXPECT_TRUE(line_->hung_up);
    // The fresh line is in place once the exchange is logged (the kernel may reuse the number).
    ASSERT_TRUE(sim_->wait_entries(1, 2000));
    const auto e = sim_->all_entries().back();
    EXPECT_EQ(e["accept"], "hangup");
    EXPECT_EQ(e["line"], std::filesystem::read_symlink(sim_->port()).string());
    // line_ still holds the dead descriptor; a new RawLine reaches the new pseudo-terminal through
    // the link.
    RawLine again(sim_->port());
    ASSERT_TRUE(again.ok());
    again.write(request(0x83));
    EXPECT_EQ(again.read(1), "\x06");
    response_data(again.read_response(), 0x83, 0x9000);
}

TEST_F(LgsimAlone, EndsCleanlyOnSigtermAndRemovesItsLinkAndFifo) {
    start();
    // Closes the host end before stopping lgsim. stop's result is a wait status, checked for a
    // normal exit with code 0.
    line_.reset();
    const int status = sim_->stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sim_->port())));
    EXPECT_FALSE(std::filesystem::exists(sim_->dir() + "/control"));
}

}  // namespace
