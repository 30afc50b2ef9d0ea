// lgctl in the field, without a device: the card's ATR taken apart, the serial ports read from
// a sysfs tree made here, and what probe says of each port.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <cstdlib>
#include <filesystem>
#include <fstream>
#endif

#include "atr.h"
#include "hex.h"
#include "ports.h"
#include "probe.h"

namespace lg::ctl {
namespace {

// Turns a spaced hex literal into bytes. If parse_hex rejects the literal, the result is an empty
// Bytes and the error text is dropped, so a mistyped case decodes as an empty ATR rather than
// failing here.
Bytes hex(const char* text) {
    std::string error;
    const auto bytes = parse_hex(text, error);
    return bytes ? *bytes : Bytes();
}

// Matches by substring, so a case only has to name the telling fragment of a problem text. With no
// problems at all, the result is false.
bool has_problem(const AtrDecoding& d, const std::string& part) {
    for (const std::string& p : d.problems)
        if (p.find(part) != std::string::npos) return true;
    return false;
}

// Joins every problem in brackets for the scoped traces, so a failing case shows everything the
// decoder reported, not just the problem it looked for.
std::string problems_of(const AtrDecoding& d) {
    std::string all;
    for (const std::string& p : d.problems) all += "[" + p + "] ";
    return all;
}

// The ATRs are written after the standard's rules; each TCK is the XOR of T0 to the last
// historical byte.
struct AtrCase {
    const char* what;
    const char* atr;
    // The expected convention text. It is nullopt where TS is not a valid initial character.
    std::optional<std::string> ts;
    std::vector<int> protocols;
    // The expected Fi and Di. They are nullopt where the decoding leaves them unset, as when TA1
    // holds reserved values or the ATR holds only TS.
    std::optional<int> fi;
    std::optional<int> di;
    // The historical bytes as compact_hex writes them: no spaces, and empty when none were read.
    const char* historical;
    // This is nullopt when no TCK was checked, and true or false when a TCK was present and
    // compared.
    std::optional<bool> tck_ok;
    const char* problem;  // part of a problem that must be named; nullptr: none at all
};

// Worked TCK for 3B 80 01 81: T0 80 announces TD1 and no historical bytes, and TD1 01 offers T=1,
// so a TCK follows; 80 XOR 01 gives 81. In the 3B 96 96 ATRs, TA1 96 carries Fi index 9 and Di
// index 6, which give 512 and 32. Cases that offer only T=0 without T=15 bytes carry no TCK, so
// their tck_ok stays nullopt.
const AtrCase kAtrCases[] = {
    {"direct, T=0 only, no TA1 (default rates), no TCK",
     "3B 02 14 50",
     "direct",
     {0},
     372,
     1,
     "1450",
     std::nullopt,
     nullptr},
    {"inverse, TB1, T=0 only",
     "3F 25 00 4C 47 30 31 32",
     "inverse",
     {0},
     372,
     1,
     "4C47303132",
     std::nullopt,
     nullptr},
    {"T=0 and T=1, TA1, compact-TLV, TCK right",
     "3B 96 96 80 31 FE 45 80 31 C0 82 90 00 69",
     "direct",
     {0, 1},
     512,
     32,
     "8031C0829000",
     true,
     nullptr},
    {"T=0 and T=1, TCK wrong",
     "3B 96 96 80 31 FE 45 80 31 C0 82 90 00 68",
     "direct",
     {0, 1},
     512,
     32,
     "8031C0829000",
     false,
     "TCK is 68; the bytes from T0 on need 69"},
    {"T=0 and T=1, TCK missing",
     "3B 96 96 80 31 FE 45 80 31 C0 82 90 00",
     "direct",
     {0, 1},
     512,
     32,
     "8031C0829000",
     std::nullopt,
     "TCK is missing"},
    {"T=1 only, nothing else", "3B 80 01 81", "direct", {1}, 372, 1, "", true, nullptr},
    {"TA1, TC1 255, TA2 specific mode, T=1 parameters, DIR reference",
     "3B D2 18 FF 91 81 31 20 4D 10 2A 43",
     "direct",
     {1},
     372,
     12,
     "102A",
     true,
     nullptr},
    {"T=15 global bytes: TCK required with T=0 alone",
     "3B 80 80 1F 07 18",
     "direct",
     {0},
     372,
     1,
     "",
     true,
     nullptr},
    {"category 00: compact-TLV and a status indicator",
     "3B 06 00 41 AA 00 90 00",
     "direct",
     {0},
     372,
     1,
     "0041AA009000",
     std::nullopt,
     nullptr},
    {"a compact-TLV object longer than what is left",
     "3B 03 80 45 AA",
     "direct",
     {0},
     372,
     1,
     "8045AA",
     std::nullopt,
     "the compact-TLV object 45 announces 5 bytes; 1 follow"},
    {"TA1 with reserved Fi and Di",
     "3B 10 70",
     "direct",
     {0},
     std::nullopt,
     std::nullopt,
     "",
     std::nullopt,
     "its Fi value is reserved"},
    {"a check byte although only T=0 is offered",
     "3B 01 41 40",
     "direct",
     {0},
     372,
     1,
     "41",
     true,
     "only T=0 is offered"},
    {"not an initial character", "12 00", std::nullopt, {0}, 372, 1, "", std::nullopt, "TS is 12"},
    {"only TS", "3B", "direct", {}, std::nullopt, std::nullopt, "", std::nullopt, "T0 is missing"},
    {"ends before TD1",
     "3B 96 96",
     "direct",
     {},
     512,
     32,
     "",
     std::nullopt,
     "ends before TD1, which T0 announces"},
    {"ends before TB3: the protocols are known",
     "3B 96 96 80 31 FE",
     "direct",
     {0, 1},
     512,
     32,
     "",
     std::nullopt,
     "ends before TB3, which TD2 announces"},
    {"ends inside the historical bytes",
     "3B 04 41 42",
     "direct",
     {0},
     372,
     1,
     "4142",
     std::nullopt,
     "after 2 of its 4 historical bytes"},
    {"longer than 33 bytes",
     "3B 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
     "00 00 00 00",
     "direct",
     {0},
     372,
     1,
     "",
     std::nullopt,
     "at most 33 bytes"},
};

TEST(LgctlAtr, TableOfAtrs) {
    for (const AtrCase& c : kAtrCases) {
        // Each case decodes on its own, and the trace carries the case label, the ATR and every
        // problem reported.
        const AtrDecoding d = decode_atr(hex(c.atr));
        SCOPED_TRACE(std::string(c.what) + ": " + c.atr + " -> " + problems_of(d));
        EXPECT_EQ(d.convention, c.ts);
        EXPECT_EQ(d.protocols, c.protocols);
        EXPECT_EQ(d.fi, c.fi);
        EXPECT_EQ(d.di, c.di);
        EXPECT_EQ(compact_hex(d.historical), c.historical);
        EXPECT_EQ(d.tck_ok, c.tck_ok);
        // A null problem demands a decoding with no problems at all, so a stray extra problem
        // fails the case too.
        if (c.problem == nullptr)
            EXPECT_TRUE(d.problems.empty());
        else
            EXPECT_TRUE(has_problem(d, c.problem));
    }
    // An empty input is reported in its own words rather than as an ATR cut before TS.
    EXPECT_TRUE(has_problem(decode_atr({}), "empty"));
}

// Whatever point an ATR is cut at, the decoding stops there and says so.
TEST(LgctlAtr, EveryCutOfAGoodAtrIsNamed) {
    // Three well-formed ATRs: one whose TCK follows T=0 and T=1, one with TC1, TA2 and T=1
    // parameters, and one where T=15 global bytes make the TCK required.
    for (const char* text : {"3B 96 96 80 31 FE 45 80 31 C0 82 90 00 69",
                             "3B D2 18 FF 91 81 31 20 4D 10 2A 43", "3B 80 80 1F 07 18"}) {
        const Bytes atr = hex(text);
        // Every prefix from 0 bytes up to one byte short of the whole, where n of 0 is the empty
        // ATR. Each of these ATRs ends in its TCK, so no prefix holds one and tck_ok must stay
        // unset.
        for (std::size_t n = 0; n < atr.size(); ++n) {
            const AtrDecoding d = decode_atr(Bytes(atr.begin(), atr.begin() + n));
            EXPECT_FALSE(d.problems.empty()) << text << " cut to " << n;
            EXPECT_FALSE(d.tck_ok.has_value()) << text << " cut to " << n;
        }
    }
}

TEST(LgctlAtr, WhatTheInterfaceBytesSay) {
    // T0 D2 announces TA1, TC1 and TD1 with 2 historical bytes. TC1 FF gives the guard time 255,
    // TA3 20 gives the IFSC 32, and TB3 4D splits into BWI 4 and CWI 13. TD2 31 names no TC3, so
    // no redundancy code is set.
    const AtrDecoding d = decode_atr(hex("3B D2 18 FF 91 81 31 20 4D 10 2A 43"));
    EXPECT_EQ(d.extra_guard_time, 255);
    EXPECT_EQ(d.ifsc, 32);
    EXPECT_EQ(d.bwi, 4);
    EXPECT_EQ(d.cwi, 13);
    EXPECT_EQ(d.redundancy_code, std::nullopt);
    // bytes lists TS, T0 and the interface bytes, nine here, so index 2 is TA1 and index 5 is TA2.
    // Neither the historical bytes nor the TCK are among them.
    ASSERT_EQ(d.bytes.size(), 9u);
    EXPECT_EQ(d.bytes[2].name, "TA1");
    EXPECT_EQ(d.bytes[2].meaning, "Fi 372, f max 5 MHz; Di 12");
    EXPECT_EQ(d.bytes[5].name, "TA2");
    EXPECT_EQ(d.bytes[5].meaning, "specific mode, T=1; unable to change mode; rates of TA1");
    ASSERT_EQ(d.historical_items.size(), 1u);
    EXPECT_EQ(d.historical_items[0].name, "DIR data reference");

    // TD1 80 leads to TD2 1F, which names T=15, so TA3 07 is read as the global clock-stop and
    // class byte; it is the last entry of bytes.
    const AtrDecoding global = decode_atr(hex("3B 80 80 1F 07 18"));
    EXPECT_EQ(global.bytes.back().meaning,
              "clock stop not supported; classes A (5 V), B (3 V), C (1.8 V)");

    // TD2 41 offers T=1 and announces TC3, whose value 01 selects CRC. The TCK is 80 XOR 81 XOR 41
    // XOR 01, which gives 41.
    const AtrDecoding crc = decode_atr(hex("3B 80 81 41 01 41"));
    EXPECT_EQ(crc.redundancy_code, "CRC") << problems_of(crc);
}

// Each line starts with two spaces, then the byte's name padded to four columns, a space and the
// byte. Historical items are indented further, with their category on a line of its own.
TEST(LgctlAtr, LinesBelowTheAtrLine) {
    EXPECT_EQ(atr_lines(decode_atr(hex("3B 96 96 80 31 FE 45 80 31 C0 82 90 00 69"))),
              (std::vector<std::string>{
                  "  TS   3B  direct convention",
                  "  T0   96  TA1 TD1 follow; 6 historical bytes",
                  "  TA1  96  Fi 512, f max 5 MHz; Di 32",
                  "  TD1  80  T=0; TD2 follows",
                  "  TD2  31  T=1; TA3 TB3 follow",
                  "  TA3  FE  IFSC 254 bytes (T=1)",
                  "  TB3  45  BWI 4, CWI 5 (T=1)",
                  "  protocols  T=0, T=1",
                  "  historical  80 31 C0 82 90 00  \".1....\"",
                  "    category 80: compact-TLV objects",
                  "    31  card service data: C0",
                  "    82  status indicator: 90 00 (status word 9000)",
                  "  TCK  69  correct",
              }));
    // With no TD1, the protocol line says T=0 is the default. A problem gets its own line, last,
    // introduced by problem:.
    EXPECT_EQ(atr_lines(decode_atr(hex("3B 04 41 42"))),
              (std::vector<std::string>{
                  "  TS   3B  direct convention",
                  "  T0   04  no interface bytes follow; 4 historical bytes",
                  "  protocols  T=0 (no TD1: T=0 by default)",
                  "  historical  41 42  \"AB\"",
                  "    category 41: proprietary",
                  "  problem: the ATR ends after 2 of its 4 historical bytes",
              }));
}

// What the historical bytes hold, item by item, as the lines show them.
std::vector<std::string> item_lines(const AtrDecoding& d) {
    // Keeps the lines indented by at least four spaces, that is the items and their parts, and
    // drops the category line. rfind with position 0 is a prefix test.
    std::vector<std::string> lines;
    for (const std::string& line : atr_lines(d))
        if (line.rfind("    ", 0) == 0 && line.rfind("    category", 0) != 0) lines.push_back(line);
    return lines;
}

TEST(LgctlAtr, HistoricalItems) {
    // In the storage card case, T0 8F gives 15 historical bytes: category 80, then object 4F,
    // whose length 0C (12) comes from the byte after it, then the 12 bytes split into the parts
    // listed.
    const struct {
        const char* what;
        const char* atr;
        std::vector<std::string> items;
        const char* problem;  // nullptr: none at all
    } cases[] = {
        {"a contactless storage card: provider, standard, card name",
         "3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A",
         {"    4F 0C  initial access data: A0 00 00 03 06 03 00 01 00 00 00 00",
          "      registered application provider id: A0 00 00 03 06", "      standard: 03",
          "      card name: 00 01", "      reserved for future use: 00 00 00 00"},
         nullptr},
        {"the storage card's layout cut short",
         "3B 8F 80 01 80 4F 0C A0 00 00 03",
         {"    4F 0C  initial access data: A0 00 00 03"},
         "the initial access data 4F 0C announces 12 bytes; 4 follow"},
        {"category 00 whole: the last 3 bytes are the status indicator",
         "3B 06 00 41 AA 00 90 00",
         {"    41  initial access data: AA",
          "    status indicator: 00 90 00 (life cycle status 00, status word 9000)"},
         nullptr},
        {"category 00 cut short: no status indicator came",
         "3B 06 00 41 AA 00 90",
         {"    41  initial access data: AA"},
         "after 5 of its 6 historical bytes"},
        {"category 00 cut inside its objects",
         "3B 07 00 42 AA BB 00 90",
         {"    42  initial access data: AA BB"},
         "after 6 of its 7 historical bytes"},
        {"a status indicator object cut short says nothing",
         "3B 04 80 82 90",
         {"    82  status indicator: 90"},
         "after 3 of its 4 historical bytes"},
    };
    for (const auto& c : cases) {
        const AtrDecoding d = decode_atr(hex(c.atr));
        SCOPED_TRACE(std::string(c.what) + ": " + c.atr + " -> " + problems_of(d));
        EXPECT_EQ(item_lines(d), c.items);
        if (c.problem == nullptr)
            EXPECT_TRUE(d.problems.empty());
        else
            EXPECT_TRUE(has_problem(d, c.problem));
    }

    // The same parts reach JSON as pairs of name and compact hex value. A well-formed ATR gives an
    // empty problems array, not null.
    const nlohmann::json j =
        atr_json(decode_atr(hex("3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A")));
    EXPECT_EQ(j["historical_items"].at(0)["parts"], nlohmann::json::parse(R"([
                  {"name":"registered application provider id","value":"A000000306"},
                  {"name":"standard","value":"03"},
                  {"name":"card name","value":"0001"},
                  {"name":"reserved for future use","value":"00000000"}])"));
    EXPECT_EQ(j["problems"], nlohmann::json::array());
}

TEST(LgctlAtr, JsonFields) {
    // TS 3F is the inverse convention. T0 25 gives TB1 and 5 historical bytes, whose printable
    // text is reported as well. With no TD1, only T=0 is offered and no TCK comes, so tck_ok is
    // null.
    const nlohmann::json j = atr_json(decode_atr(hex("3F 25 00 4C 47 30 31 32")));
    EXPECT_EQ(j["ts"], "inverse");
    EXPECT_EQ(j["protocols"], nlohmann::json::array({0}));
    EXPECT_EQ(j["fi"], 372);
    EXPECT_EQ(j["di"], 1);
    EXPECT_EQ(j["historical"], "4C47303132");
    EXPECT_EQ(j["historical_text"], "LG012");
    EXPECT_TRUE(j["tck_ok"].is_null());
    EXPECT_TRUE(j["problems"].empty());

    // A lone invalid TS leaves ts and fi null in JSON and yields two problems.
    const nlohmann::json bad = atr_json(decode_atr(hex("12")));
    EXPECT_TRUE(bad["ts"].is_null());
    EXPECT_TRUE(bad["fi"].is_null());
    EXPECT_EQ(bad["problems"].size(), 2u);
}

TEST(LgctlPorts, NaturalOrderAndTerminalSafeTexts) {
    // Digit runs compare by value, so ttyS2 precedes ttyS10 and COM9 precedes COM10. Differing
    // prefixes compare as text. Equal names are not less, as a sort's ordering requires.
    EXPECT_TRUE(port_name_less("ttyS2", "ttyS10"));
    EXPECT_TRUE(port_name_less("COM9", "COM10"));
    EXPECT_TRUE(port_name_less("ttyACM0", "ttyS0"));
    EXPECT_FALSE(port_name_less("ttyUSB1", "ttyUSB1"));
    // Control characters, here ESC and BEL, become ?, so a string read from a device cannot drive
    // the terminal.
    EXPECT_EQ(terminal_safe("FT232R\x1b]0;owned\x07 UART"), "FT232R?]0;owned? UART");
    // The literal is split so that the hex escape \x9b does not swallow the 2 after it. The
    // two-byte C1 control C2 9B becomes a single ?, the lone byte FF becomes ?, and the valid
    // two-byte é is kept.
    EXPECT_EQ(terminal_safe("Caf\xc3\xa9 \xc2\x9b"
                            "2J \xff"),
              "Caf\xc3\xa9 ?2J ?");
}

TEST(LgctlPorts, LinesAndObjects) {
    PortInfo usb;
    usb.port = "/dev/ttyUSB0";
    usb.name = "ttyUSB0";
    usb.driver = "ftdi_sio";
    usb.by_id = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0";
    usb.usb = UsbIds{"0403", "6001", "FTDI", "FT232R USB UART", "A10K1234"};
    usb.latency_timer_ms = 16;
    // Width 12 pads the port to 12 columns before two spaces, and /dev/ttyUSB0 is exactly 12 long.
    // The line joins the USB names, ids, serial, driver and timer, then ends with the by-id path.
    EXPECT_EQ(port_line(usb, 12),
              "/dev/ttyUSB0  FTDI FT232R USB UART, USB 0403:6001, serial A10K1234, driver "
              "ftdi_sio, latency timer 16 ms (above 2 ms: slows every exchange), "
              "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0");
    // latency_too_high in JSON follows the same rule as the note on the line, and the USB ids sit
    // in a nested usb object.
    const nlohmann::json j = port_json(usb);
    EXPECT_EQ(j["latency_timer_ms"], 16);
    EXPECT_EQ(j["latency_too_high"], true);
    EXPECT_EQ(j["usb"]["vendor_id"], "0403");

    PortInfo com;
    com.port = "COM7";
    com.name = "\\Device\\VCP0";
    com.description = "USB Serial Port (COM7)";
    com.latency_timer_ms = 1;
    // COM7 padded to 6 columns plus two spaces gives four spaces. The name field is not printed,
    // and with no USB ids the line holds only the description and the timer.
    EXPECT_EQ(port_line(com, 6), "COM7    USB Serial Port (COM7), latency timer 1 ms");
    EXPECT_EQ(port_json(com)["latency_too_high"], false);
    EXPECT_TRUE(port_json(com)["usb"].is_null());

    std::ostringstream out, err;
    // With no ports, the exit status is 0 in both modes. In text mode the notice goes to standard
    // output; in JSON mode it goes to standard error with the lgctl prefix.
    EXPECT_EQ(print_ports(out, err, {}, false), 0);
    EXPECT_EQ(out.str(), "no serial ports found\n");
    std::ostringstream json_out, json_err;
    EXPECT_EQ(print_ports(json_out, json_err, {}, true), 0);
    EXPECT_EQ(json_out.str(), "") << "JSON lines only on standard output";
    EXPECT_EQ(json_err.str(), "lgctl: no serial ports found\n");
    // The warning after the list goes to standard error when a listed port's timer is too high.
    std::ostringstream slow_out, slow_err;
    print_ports(slow_out, slow_err, {usb, com}, false);
    EXPECT_NE(slow_err.str().find("latency timer above 2 ms"), std::string::npos);
}

// A timer of 2 ms is as low as it needs to be; only one above it is flagged, on its line, in its
// object and by the warning after the list.
TEST(LgctlPorts, LatencyTimerFlaggedAboveTwoMilliseconds) {
    // nullopt stands for a port without a timer, which is never flagged; 2 is the highest value
    // that is not flagged.
    const struct {
        std::optional<int> timer_ms;
        bool flagged;
    } cases[] = {
        {std::nullopt, false}, {0, false}, {1, false}, {2, false}, {3, true}, {16, true},
    };
    for (const auto& c : cases) {
        PortInfo port;
        port.port = "/dev/ttyUSB0";
        port.name = "ttyUSB0";
        port.latency_timer_ms = c.timer_ms;
        SCOPED_TRACE(c.timer_ms ? std::to_string(*c.timer_ms) + " ms" : "no timer");
        EXPECT_EQ(latency_too_high(port), c.flagged);
        EXPECT_EQ(port_json(port)["latency_too_high"], c.flagged);
        // The same rule is checked four ways: latency_too_high, the JSON field, the note on the
        // line and the warning on standard error.
        const std::string line = port_line(port, 0);
        EXPECT_EQ(line.find("(above 2 ms: slows every exchange)") != std::string::npos, c.flagged)
            << line;
        std::ostringstream out, err;
        print_ports(out, err, {port}, false);
        EXPECT_EQ(err.str().find("latency timer above 2 ms") != std::string::npos, c.flagged)
            << err.str();
    }
}

#ifndef _WIN32

namespace fs = std::filesystem;

// A sysfs tree as Linux lays it out, in a temporary folder: the devices, the class links to
// their ttys, and the usb-serial bus's links to the ports.
class FakeSysfs : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place with a unique name and creates the folder, so tmpl has
        // to be a writable array.
        char tmpl[] = "/tmp/lgctl-sysfs-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        // sys_ and dev_ play the parts of /sys and /dev, and the tests hand them to
        // list_ports_sysfs as its roots.
        root_ = tmpl;
        sys_ = root_ / "sys";
        dev_ = root_ / "dev";
        fs::create_directories(sys_ / "class" / "tty");
        fs::create_directories(dev_);
    }
    // Removes the whole tree, links included, after each test.
    void TearDown() override { fs::remove_all(root_); }

    void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        // Each value gets a trailing newline, as sysfs attributes read back; the expected values
        // such as 16 show the reader strips it.
        std::ofstream(path) << text << "\n";
    }
    // A link at `at` pointing at `to`, written relative as sysfs does.
    void link(const fs::path& to, const fs::path& at) {
        fs::create_directories(at.parent_path());
        // fs::relative gives the path from the link's folder to the target, so the links hold
        // wherever mkdtemp put the tree.
        fs::create_symlink(fs::relative(to, at.parent_path()), at);
    }
    // /sys/devices/<device>/tty/<name>, its device link and its class entry.
    fs::path tty(const std::string& device, const std::string& name) {
        // Returns the tty folder so that callers can add attributes such as type or console.
        const fs::path hardware = sys_ / "devices" / device;
        const fs::path dir = hardware / "tty" / name;
        fs::create_directories(dir);
        link(hardware, dir / "device");
        link(dir, sys_ / "class" / "tty" / name);
        return dir;
    }
    void driver(const std::string& device, const std::string& bus, const std::string& name) {
        // The device's driver link points into bus/<bus>/drivers/<name>, so the link's last part
        // is the driver's name.
        const fs::path d = sys_ / "bus" / bus / "drivers" / name;
        fs::create_directories(d);
        link(d, sys_ / "devices" / device / "driver");
    }
    void usb_device(const std::string& device, const std::string& vendor,
                    const std::string& product, const std::string& maker, const std::string& name,
                    const std::string& serial) {
        // The USB attributes sit on the device folder, above its interface and tty folders.
        const fs::path d = sys_ / "devices" / device;
        write(d / "idVendor", vendor);
        write(d / "idProduct", product);
        write(d / "manufacturer", maker);
        write(d / "product", name);
        write(d / "serial", serial);
    }

    fs::path root_, sys_, dev_;
};

TEST_F(FakeSysfs, PortsWithHardwareBehindThem) {
    // A USB controller path under which all three USB devices hang.
    const std::string hub = "pci0000:00/0000:00:14.0/usb1";
    // An FTDI adapter: tty -> usb-serial port -> interface -> USB device.
    usb_device(hub + "/1-2", "0403", "6001", "FTDI", "FT232R USB UART", "A10K1234");
    // The ttyUSB0 port folder holds both the driver link and latency_timer. It is also listed
    // under bus/usb-serial/devices.
    tty(hub + "/1-2/1-2:1.0/ttyUSB0", "ttyUSB0");
    driver(hub + "/1-2/1-2:1.0/ttyUSB0", "usb-serial", "ftdi_sio");
    write(sys_ / "devices" / hub / "1-2/1-2:1.0/ttyUSB0/latency_timer", "16");
    link(sys_ / "devices" / hub / "1-2/1-2:1.0/ttyUSB0", sys_ / "bus/usb-serial/devices/ttyUSB0");
    // The by-id link names dev/ttyUSB0, a file the test never creates.
    link(dev_ / "ttyUSB0", dev_ / "serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0");
    // A second adapter of the same make, its timer already low; a USB string with an escape.
    usb_device(hub + "/1-4", "0403", "6015", "FTDI", "FT231X\x1b[2J", "B20");
    tty(hub + "/1-4/1-4:1.0/ttyUSB10", "ttyUSB10");
    write(sys_ / "devices" / hub / "1-4/1-4:1.0/ttyUSB10/latency_timer", "1");
    link(sys_ / "devices" / hub / "1-4/1-4:1.0/ttyUSB10", sys_ / "bus/usb-serial/devices/ttyUSB10");
    // A CDC ACM device: the tty hangs straight from the interface.
    usb_device(hub + "/1-3", "2341", "0043", "Arduino (www.arduino.cc)", "", "");
    // The tty folder hangs under interface 1-3:1.0, whose parent 1-3 holds the USB attributes. The
    // driver is bound to the interface.
    tty(hub + "/1-3/1-3:1.0", "ttyACM0");
    driver(hub + "/1-3/1-3:1.0", "usb", "cdc_acm");
    // A built-in UART behind the serial-base port and controller of newer kernels.
    const fs::path uart = tty("pnp0/00:01/00:01:0/00:01:0.0", "ttyS0");
    write(uart / "type", "4");
    write(uart / "console", "N");
    driver("pnp0/00:01/00:01:0/00:01:0.0", "serial-base", "port");
    driver("pnp0/00:01/00:01:0", "serial-base", "ctrl");
    driver("pnp0/00:01", "pnp", "serial");
    // The console's UART; an empty UART slot (type 0); a virtual console without a device.
    write(tty("pnp0/00:02", "ttyS2") / "type", "4");
    write(sys_ / "class/tty/ttyS2/console", "Y");
    write(tty("platform/serial8250", "ttyS1") / "type", "0");
    fs::create_directories(sys_ / "devices/virtual/tty/tty0");
    link(sys_ / "devices/virtual/tty/tty0", sys_ / "class/tty/tty0");

    // Natural order puts ttyACM0 first and ttyUSB10 after ttyUSB0.
    const std::vector<PortInfo> ports = list_ports_sysfs(sys_.string(), dev_.string());
    std::vector<std::string> names;
    for (const PortInfo& p : ports) names.push_back(p.name);
    ASSERT_EQ(names,
              (std::vector<std::string>{"ttyACM0", "ttyS0", "ttyS2", "ttyUSB0", "ttyUSB10"}));

    const PortInfo& acm = ports[0];
    // The port path is built from the dev root passed in.
    EXPECT_EQ(acm.port, (dev_ / "ttyACM0").string());
    EXPECT_EQ(acm.driver, "cdc_acm");
    ASSERT_TRUE(acm.usb);
    EXPECT_EQ(acm.usb->vendor_id, "2341");
    EXPECT_EQ(acm.usb->manufacturer, "Arduino (www.arduino.cc)");
    // There is no latency_timer file here, so no timer is reported.
    EXPECT_FALSE(acm.latency_timer_ms);

    const PortInfo& s0 = ports[1];
    EXPECT_EQ(s0.driver, "serial");
    EXPECT_FALSE(s0.usb);
    EXPECT_FALSE(s0.console);
    EXPECT_TRUE(ports[2].console);

    const PortInfo& ftdi = ports[3];
    EXPECT_EQ(ftdi.driver, "ftdi_sio");
    ASSERT_TRUE(ftdi.usb);
    EXPECT_EQ(ftdi.usb->product_id, "6001");
    EXPECT_EQ(ftdi.usb->product, "FT232R USB UART");
    EXPECT_EQ(ftdi.usb->serial, "A10K1234");
    EXPECT_EQ(ftdi.latency_timer_ms, 16);
    EXPECT_TRUE(latency_too_high(ftdi));
    EXPECT_EQ(ftdi.by_id,
              (dev_ / "serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0").string());

    EXPECT_EQ(ports[4].latency_timer_ms, 1);
    EXPECT_FALSE(latency_too_high(ports[4]));
    EXPECT_EQ(ports[4].by_id, "");
    // The escape in the product string must not reach the printed line.
    EXPECT_EQ(port_line(ports[4], 0).find('\x1b'), std::string::npos);

    // Without ports named, probe takes the listed ones and leaves the console alone.
    const ProbePlan plan = plan_probe({}, ports);
    ASSERT_EQ(plan.targets.size(), 5u);
    EXPECT_EQ(plan.targets[0].skip_reason, "");
    EXPECT_NE(plan.targets[2].skip_reason.find("console"), std::string::npos);
    // Naming the console explicitly lifts its skip and yields exactly one target.
    const ProbePlan named = plan_probe({(dev_ / "ttyS2").string()}, ports);
    ASSERT_EQ(named.targets.size(), 1u);
    EXPECT_EQ(named.targets[0].skip_reason, "") << "a console named is probed";
}

TEST_F(FakeSysfs, NoPortsAtAll) {
    // An empty class/tty folder and a root that does not exist both give an empty list.
    EXPECT_TRUE(list_ports_sysfs(sys_.string(), dev_.string()).empty());
    EXPECT_TRUE(list_ports_sysfs((root_ / "nothing").string(), dev_.string()).empty());
}

#endif

TEST(LgctlProbe, LinesAndObjectsOfEachStatus) {
    ProbeResult found;
    found.port = "COM7";
    found.status = ProbeStatus::found;
    found.generation = 2;
    found.identifier = "4C4753494D000001";
    found.firmware = "1.2R3";
    // COM7 padded to 12 columns plus two spaces makes ten spaces in all.
    EXPECT_EQ(probe_line(found, 12),
              "COM7          found: generation 2, identifier 4C4753494D000001, firmware 1.2R3");
    // The object holds exactly these five keys, so the unset error fields are left out.
    const nlohmann::json j = probe_json(found);
    EXPECT_EQ(j, nlohmann::json::parse(R"({"port":"COM7","status":"found","generation":2,
                                           "identifier":"4C4753494D000001","firmware":"1.2R3"})"));

    ProbeResult busy;
    busy.port = "/dev/ttyUSB0";
    busy.status = ProbeStatus::busy;
    busy.os_error = "Device or resource busy";
    // The OS error text appears in parentheses. In JSON its key is os_error_text, and the identity
    // fields are absent.
    EXPECT_EQ(probe_line(busy, 0),
              "/dev/ttyUSB0  busy: another program holds it (Device or resource busy)");
    EXPECT_EQ(probe_json(busy)["os_error_text"], "Device or resource busy");
    EXPECT_FALSE(probe_json(busy).contains("identifier"));

    ProbeResult silent;
    silent.port = "/dev/ttyS0";
    silent.status = ProbeStatus::no_answer;
    silent.error = "Error - No se recibio la aceptacion del LG";
    silent.os_error = "Connection timed out";
    // With both texts set, the parentheses hold the error, a colon and then the OS error. The JSON
    // status is spelled no_answer.
    EXPECT_EQ(probe_line(silent, 0),
              "/dev/ttyS0  no answer (Error - No se recibio la aceptacion del LG: Connection "
              "timed out)");
    EXPECT_EQ(probe_json(silent)["status"], "no_answer");

    std::ostringstream out, err;
    // An empty plan exits 2 and prints the same notice as print_ports on standard output.
    EXPECT_EQ(run_probe(out, err, ProbePlan{}, false), 2);
    EXPECT_EQ(out.str(), "no serial ports found\n");
    std::ostringstream skip_out, skip_err;
    // A plan whose only target has a skip reason also exits 2. In JSON mode its output is an
    // object whose status is skipped. The plan is brace-built from one target with a port and a
    // skip reason.
    EXPECT_EQ(
        run_probe(skip_out, skip_err, ProbePlan{{{"/dev/ttyS0", "the system's console"}}}, true),
        2);
    EXPECT_EQ(nlohmann::json::parse(skip_out.str())["status"], "skipped");
}

}  // namespace
}  // namespace lg::ctl
