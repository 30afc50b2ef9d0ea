// The trace: whole lines whatever their length, and the sink a host can put in place of
// standard output.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "lgdriver/command/trace.h"
#include "unit/link_fixture.h"

using namespace lg::test;
namespace fake = lg::fake;

namespace {

constexpr const char* kBold = "\x1b[1;33m";
constexpr const char* kReset = "\x1b[0m";

// A host's own command class with a long name and a full payload: its dumps pass 1,024 bytes.
struct LongNamedCommand : Command {
    LongNamedCommand() {
        commandCode = 0x83;
        commandName = std::string(900, 'N');
        data.Ini("data", 280);
        for (int i = 0; i < 280; ++i) static_cast<unsigned char*>(data.getValue())[i] = 0xAB;
        camposIn.push_back(&data);
    }
    CampoByte data;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Restores standard output as the sink whatever a test does.
struct SinkGuard {
    ~SinkGuard() { lg::setTraceSink(nullptr); }
};

}  // namespace

TEST_F(LinkTest, TraceLinesAreWrittenWholeWhateverTheirLength) {
    // Lines around the size of the inline buffer (1,024 with the terminating NUL), and one far
    // past it.
    for (const std::size_t length : {1022u, 1023u, 1024u, 1025u, 1527u}) {
        SCOPED_TRACE(length);
        lg::detail::workingKeyReady = true;
        const std::string prefix = "/dev/serial/by-id/";
        const std::string port = prefix + std::string(length - 9 - prefix.size(), 'p');
        CMD_LG_OID oid;
        oid.setPortName(port);
        fake::line().failOpen = true;
        CaptureStdout out;
        EXPECT_FALSE(oid.Request());
        EXPECT_EQ(out.text(), "Abriendo " + port + "\n");
        EXPECT_EQ(out.text().size(), length + 1);
    }
}

TEST(TraceLine, HexDigitsOnBothSidesOfEveryBoundary) {
    unsigned char all[256];
    std::string dump;
    for (int b = 0; b < 256; ++b) {
        all[b] = static_cast<unsigned char>(b);
        char pair[3];
        std::snprintf(pair, sizeof(pair), "%02X", static_cast<unsigned>(b));
        dump += pair;
    }
    struct Number {
        unsigned value;
        const char* text;  // lower case; the upper-case form is the same in capitals
    };
    const Number numbers[] = {
        {0x0, "0"},   {0x9, "9"},   {0xA, "a"},   {0xF, "f"},     {0x10, "10"},
        {0x9F, "9f"}, {0xA0, "a0"}, {0xFF, "ff"}, {0x100, "100"}, {0xFFFFFFFF, "ffffffff"}};
    std::string expected = dump + "\n";
    CaptureStdout out;
    lg::detail::TraceLine().hex_bytes(all, sizeof(all)).emit();
    for (const Number& n : numbers) {
        lg::detail::TraceLine().hex_number(n.value).text(" ").hex_number(n.value, true).emit();
        std::string upper = n.text;
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        expected += std::string(n.text) + " " + upper + "\n";
    }
    EXPECT_EQ(out.text(), expected);
}

TEST_F(LinkTest, LongFrameDumpsAreWrittenWhole) {
    lg::detail::workingKeyReady = true;
    device->expect(0x9000, Bytes());
    LongNamedCommand cmd;
    cmd.setPortName("p");
    CaptureStdout out;
    EXPECT_TRUE(cmd.Request());
    std::string frame = to_hex(request_frame(0x83, Bytes(280, 0xAB)));
    frame.erase(std::remove(frame.begin(), frame.end(), ' '), frame.end());
    // Name, label, 287 frame bytes and the colours: well past the line's inline buffer.
    const std::vector<std::string> lines = lines_of(out.text());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], kBold + cmd.commandName + "(Sin encriptar) --> " + frame + kReset);
    EXPECT_EQ(lines[2], kBold + cmd.commandName + "(Encriptado) --> " + frame + kReset);
}

TEST_F(LinkTest, TheSinkTakesEveryTraceLineInsteadOfStandardOutput) {
    SinkGuard guard;
    lg::detail::workingKeyReady = true;
    std::vector<std::string> got;
    lg::setTraceSink([&](std::string_view line) { got.emplace_back(line); });

    device->expect(0x9000, Bytes(12, 0x11));
    CMD_LG_OID oid;
    oid.setPortName("p");
    std::string printed;
    {
        CaptureStdout out;
        ASSERT_TRUE(oid.Request());
        printed = out.text();
    }
    EXPECT_EQ(printed, "");
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got[0], "Abriendo p");
    EXPECT_EQ(got[1], std::string(kBold) + "CMD_LG_OID(Sin encriptar) --> 02830000AE9603" + kReset);
    EXPECT_EQ(got[8], "Respondiendo ACK 1");

    // The same exchange to standard output gives the same lines, each with its line break.
    lg::setTraceSink(nullptr);
    device->expect(0x9000, Bytes(12, 0x11));
    CaptureStdout out;
    ASSERT_TRUE(oid.Request());
    EXPECT_EQ(lines_of(out.text()), got);
}

TEST_F(LinkTest, AThrowingSinkLosesItsLineButNotTheExchange) {
    SinkGuard guard;
    lg::detail::workingKeyReady = true;
    int calls = 0;
    lg::setTraceSink([&](std::string_view) {
        ++calls;
        throw std::runtime_error("log full");
    });
    device->expect(0x9000, Bytes(12, 0x11));
    CMD_LG_OID oid;
    oid.setPortName("p");
    EXPECT_TRUE(oid.Request());
    EXPECT_EQ(calls, 9);
    EXPECT_EQ(device->hostBytes, hex("06"));
}
