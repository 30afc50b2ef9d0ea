// lgctl's commands over the scripted line: the device answers what a test needs, including what
// lgsim never sends (an ATR longer than 255 bytes, an identification of any length), and the
// port's open fails with any reason.
#include <algorithm>
#include <cerrno>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "hex.h"
#include "probe.h"
#include "runner.h"
#include "script.h"
#include "unit/link_fixture.h"

namespace lg::ctl {
namespace {

using lg::test::CaptureStdout;
using lg::test::card_answer;
using nlohmann::json;

// The port every run uses unless its options name another; each expected error line starts with
// it.
constexpr const char* kPort = "/dev/ttyUSB3";

// exit stays -1 until the command returns.
struct RunResult {
    int exit = -1;
    std::string out;
    std::string err;
};

// Each run builds its own Runner over the fixture's scripted device, so replies queued by a test
// are consumed by the run that follows.
class LgctlScripted : public lg::test::LinkTest {
  protected:
    // A fresh lgctl run: `command` on a Runner, which fetches its own working key first; the
    // device's answer to that goes before those the test queued.
    template <typename F>
    RunResult run(F command, Options options = {}) {
        // An empty port in the options falls back to kPort.
        if (options.port.empty()) options.port = kPort;
        device->expect_working_key(lg::test::kWk0, lg::test::kXi0);
        // Rotating right by one moves the last queued reply, the working key's, to the front, so
        // the device answers the key fetch before the replies the test queued earlier.
        std::rotate(device->replies.rbegin(), device->replies.rbegin() + 1, device->replies.rend());
        std::ostringstream out, err;
        RunResult r;
        {
            // trace is built before runner and destroyed after it, so anything the library prints
            // while the Runner is built, used or destroyed is captured and stays out of the test's
            // output.
            CaptureStdout trace;  // the library's, which lgctl hides
            Runner runner(out, err, options);
            r.exit = command(runner);
        }
        r.out = out.str();
        r.err = err.str();
        // Clearing here means a reply one run left unused cannot answer a request in the next run.
        device->replies.clear();  // what the run did not take is not for the next one
        return r;
    }
};

// 256 already overflows an 8-bit length, and 286 is the upper end the comment names.
TEST_F(LgctlScripted, AtrsOfAnyLengthAreShownWhole) {
    // Longer than an 8-bit length holds, up to the most one answer frame carries.
    for (const std::size_t length : {std::size_t{256}, std::size_t{286}}) {
        Bytes atr(length);
        // Bytes are i*7 narrowed to a byte, with the first set to 3B.
        for (std::size_t i = 0; i < length; ++i) atr[i] = static_cast<unsigned char>(i * 7);
        atr[0] = 0x3B;
        std::string expected;
        // The expected text is hex_lines joined with newlines; only that prefix of the output is
        // compared, so any lines after it are not checked.
        for (const std::string& line : hex_lines(atr, "ATR ")) expected += line + '\n';

        const struct {
            const char* name;
            int (*command)(Runner&);
        } commands[] = {
            {"atr", [](Runner& r) { return r.atr(); }},
            {"warm-reset", [](Runner& r) { return r.warm_reset(); }},
            {"cold-reset", [](Runner& r) { return r.cold_reset(0); }},
        };
        // Each command runs twice, plain and as JSON, and each run needs its own queued answer
        // because run clears what is left.
        for (const auto& c : commands) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(length) + " bytes");
            device->expect(0x9000, card_answer(atr));
            const RunResult plain = run(c.command);
            EXPECT_EQ(plain.exit, kExitOk) << plain.err;
            EXPECT_EQ(plain.out.substr(0, expected.size()), expected);

            device->expect(0x9000, card_answer(atr));
            Options json_options;
            json_options.json = true;
            const RunResult as_json = run(c.command, json_options);
            ASSERT_EQ(as_json.exit, kExitOk) << as_json.err;
            const json j = json::parse(as_json.out);
            // Both the raw field and the decoded one must carry the whole ATR in compact hex.
            EXPECT_EQ(j["fields"]["atr"], compact_hex(atr));
            EXPECT_EQ(j["fields"]["atr_decoded"]["atr"], compact_hex(atr));
        }
    }
}

// The identification's answer: identifier 4C4753494D0000AB, firmware 0C 05, loader 02 01, and for
// the second generation state 7 and the security module 53414D00000000CD.
const char* kFirstGenerationId = "4C4753494D0000AB 0C05 0201";
// The first answer is 8+2+2 = 12 bytes and the second adds state and module for 21, the two
// lengths the errors quote.
const char* kSecondGenerationId = "4C4753494D0000AB 0C05 0201 07 53414D00000000CD";

// Two-byte values are read low byte first: firmware 0C 05 gives 0x050C = 1292 and loader 02 01
// gives 0x0102 = 258.
TEST_F(LgctlScripted, InfoTellsTheGenerationByTheAnswersLength) {
    const std::string first =
        "identifier       4C4753494D0000AB\n"
        "firmware         1292\n"
        "loader           258\n";
    const std::string second =
        "identifier       4C4753494D0000AB\n"
        "firmware         1.2R5\n"
        "loader           258\n"
        "state            7\n"
        "security module  53414D00000000CD\n";
    const struct {
        const char* what;
        std::string answer;
        int gen;  // 0: --gen not given
        int exit;
        std::string out;
        std::string err;
    } cases[] = {
        {"first generation found", kFirstGenerationId, 0, kExitOk, "generation       1\n" + first,
         ""},
        {"second generation found", kSecondGenerationId, 0, kExitOk,
         "generation       2\n" + second, ""},
        {"neither length", "4C4753494D0000AB 0C05 0201 0707", 0, kExitNoAnswer, "",
         "lgctl: /dev/ttyUSB3: the identification has 14 bytes: neither generation's answer "
         "(12 or 21)\n"},
        {"more than the second generation's", std::string(kSecondGenerationId) + "00", 0,
         kExitNoAnswer, "",
         "lgctl: /dev/ttyUSB3: the identification has 22 bytes: neither generation's answer "
         "(12 or 21)\n"},
        {"--gen 1 as before", kFirstGenerationId, 1, kExitOk, first, ""},
        {"--gen 2 as before", kSecondGenerationId, 2, kExitOk, second, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        device->expect(0x9000, lg::test::hex(c.answer));
        Options options;
        // Without --gen the generation is set to 2 but not marked as given, so the answer's length
        // decides; with --gen given, the output has no generation line.
        options.generation = c.gen == 0 ? 2 : c.gen;
        options.generation_given = c.gen != 0;
        const RunResult r = run([](Runner& runner) { return runner.info(); }, options);
        EXPECT_EQ(r.exit, c.exit);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(LgctlScripted, InfoJsonSaysWhichGenerationItFound) {
    Options options;
    options.json = true;
    device->expect(0x9000, lg::test::hex(kFirstGenerationId));
    const RunResult first = run([](Runner& r) { return r.info(); }, options);
    ASSERT_EQ(first.exit, kExitOk) << first.err;
    EXPECT_EQ(json::parse(first.out)["fields"],
              json::parse(R"({"generation":1,"identifier":"4C4753494D0000AB",
                              "firmware":"1292","loader":258})"));

    device->expect(0x9000, lg::test::hex(kSecondGenerationId));
    const RunResult second = run([](Runner& r) { return r.info(); }, options);
    ASSERT_EQ(second.exit, kExitOk) << second.err;
    EXPECT_EQ(json::parse(second.out)["fields"],
              json::parse(R"({"generation":2,"identifier":"4C4753494D0000AB",
                              "firmware":"1.2R5","loader":258,"state":7,
                              "sam_id":"53414D00000000CD"})"));

    // 8 bytes fit neither generation, yet JSON is still printed, with outcome no_answer, the error
    // text and an empty fields object.
    device->expect(0x9000, lg::test::hex("4C4753494D0000AB"));
    const RunResult neither = run([](Runner& r) { return r.info(); }, options);
    EXPECT_EQ(neither.exit, kExitNoAnswer);
    const json j = json::parse(neither.out);
    EXPECT_EQ(j["outcome"], "no_answer");
    EXPECT_EQ(j["error_text"],
              "the identification has 8 bytes: neither generation's answer (12 or 21)");
    EXPECT_EQ(j["fields"], json::object());
}

// Every line of a failed device or card operation names the port, the library's text after it.
TEST_F(LgctlScripted, ErrorLinesNameThePort) {
    const Bytes select = lg::test::hex("00A4040002AAAA");
    std::string why;
    const Script expects_6a82 = *parse_script("reset\n00A4040002AAAA = 6A82\n", why);
    const Script one_step = *parse_script("00A4040002AAAA\n", why);
    const Bytes atr = lg::test::hex("3B00");
    // The library's text first, the reason in English after it; lgctl's own texts need none.
    const std::string refused = " [the device answered with a result code other than 9000]\n";
    const struct {
        const char* what;
        std::function<void()> script;  // the device's answers after the working key's
        std::function<int(Runner&)> command;
        int exit;
        std::string err;
    } cases[] = {
        {"the port does not open",
         [] {
             // The fake line's open fails with ENOENT, and the library reports it as "fake error
             // N".
             fake::line().failOpen = true;
             fake::line().openError = ENOENT;
         },
         [](Runner& r) { return r.info(); }, kExitNoAnswer,
         "lgctl: /dev/ttyUSB3: Error open port command CMD_LG_IWK: fake error " +
             std::to_string(ENOENT) + " [the port could not be opened]\n"},
        {"the device refuses", [this] { device->expect(0x9316, {}); },
         [](Runner& r) { return r.info(); }, kExitRefused,
         "lgctl: /dev/ttyUSB3: CMD_LG_S2_OID: [0x9316] C\xC3\xB3"
         "digo desconocido" +
             refused},
        {"the device says nothing", [] {}, [](Runner& r) { return r.info(); }, kExitNoAnswer,
         "lgctl: /dev/ttyUSB3: Error - No se recibio la aceptacion del LG [no acceptance byte "
         "(ACK or NAK) within 1 s]\n"},
        {"the identification fits no generation",
         [this] { device->expect(0x9000, lg::test::hex("4C4753494D0000AB")); },
         [](Runner& r) { return r.info(); }, kExitNoAnswer,
         "lgctl: /dev/ttyUSB3: the identification has 8 bytes: neither generation's answer (12 "
         "or 21)\n"},
        {"the card refuses",
         [this] {
             // The card answers 6A82, which comes out as lgctl's own line with the status word's
             // meaning, without the refused suffix.
             device->expect(0x9000, card_answer({0x6A, 0x82}));
         },
         [&select](Runner& r) { return r.apdus({select}); }, kExitRefused,
         "lgctl: /dev/ttyUSB3: the card answered 6A82: File or application not found\n"},
        {"the card's answer has no status word",
         [this] { device->expect(0x9000, card_answer({0x90})); },
         [&select](Runner& r) { return r.apdus({select}); }, kExitNoAnswer,
         "lgctl: /dev/ttyUSB3: the card's answer carries no status word\n"},
        {"a script step not as expected",
         [this, &atr] {
             device->expect(0x9000, card_answer(atr));
             device->expect(0x9000, card_answer({0x90, 0x00}));
         },
         [&expects_6a82](Runner& r) { return r.script(expects_6a82); }, kExitRefused,
         "lgctl: /dev/ttyUSB3: line 2: status word 9000, expected 6A82\n"},
        {"a script step the device refuses", [this] { device->expect(0x9FF8, {}); },
         [&one_step](Runner& r) { return r.script(one_step); }, kExitRefused,
         "lgctl: /dev/ttyUSB3: line 1: CMD_LG_ADS: [0x9ff8] SmartCard no energizada" + refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fake line is shared across runs, so the open failure set by the first case is undone
        // before each case.
        fake::line().failOpen = false;
        c.script();
        const RunResult r = run(c.command);
        EXPECT_EQ(r.exit, c.exit);
        EXPECT_EQ(r.err, c.err);
    }

    // Not a device's failure: the command line asked for what the generation lacks.
    fake::line().failOpen = false;
    // timestamp on a device given as first generation is refused before any device talk, with a
    // usage message that names no port.
    Options first;
    first.generation = 1;
    first.generation_given = true;
    const RunResult usage = run([](Runner& r) { return r.timestamp(); }, first);
    EXPECT_EQ(usage.err, "lgctl: timestamp needs a second-generation device (--gen 2)\n");
}

// What probe makes of the port's own failures and of the identification.
TEST_F(LgctlScripted, ProbeNamesBusyPortsAndWhatIsNoSerialPort) {
    // The system's word for a port another program holds.
#ifdef _WIN32
    const int held = 32;  // ERROR_SHARING_VIOLATION
#else
    // Both platforms' busy codes must map to the busy status.
    const int held = EBUSY;
#endif
    // Both flags stay set for all three probes below, so only openError changes between them.
    fake::line().failOpen = true;
    fake::line().openError = held;
    {
        CaptureStdout trace;
        const ProbeResult busy = probe_port("/dev/ttyUSB0");
        EXPECT_EQ(busy.status, ProbeStatus::busy);
        EXPECT_EQ(probe_line(busy, 0), "/dev/ttyUSB0  busy: another program holds it (fake error " +
                                           std::to_string(held) + ")");
    }
#ifndef _WIN32
    // ENOTTY is explained as not a serial port, while JSON keeps the system's own text separately.
    fake::line().openError = ENOTTY;
    {
        CaptureStdout trace;
        const ProbeResult not_tty = probe_port("/dev/null");
        EXPECT_EQ(not_tty.status, ProbeStatus::cannot_open);
        EXPECT_EQ(probe_line(not_tty, 0), "/dev/null  cannot open: not a serial port");
        const json j = probe_json(not_tty);
        EXPECT_EQ(j["error_text"], "not a serial port");
        EXPECT_EQ(j["os_error_text"], "fake error " + std::to_string(ENOTTY));
    }
#endif
    // Any other reason is the system's own.
    fake::line().openError = ENOENT;
    {
        CaptureStdout trace;
        EXPECT_EQ(probe_line(probe_port("/dev/ttyUSB9"), 0),
                  "/dev/ttyUSB9  cannot open: fake error " + std::to_string(ENOENT));
    }
    // All three opens failed, so not one request reached the scripted device.
    EXPECT_EQ(device->requests.size(), 0u) << "a port that did not open gets nothing";
}

TEST_F(LgctlScripted, ProbeShowsTheIdentifierInUpperCase) {
    // probe_port is called directly, not through run, so the working key's answer is queued first
    // by hand and needs no rotation.
    device->expect_working_key(lg::test::kWk0, lg::test::kXi0);
    device->expect(0x9000, lg::test::hex(kSecondGenerationId));
    CaptureStdout trace;
    const ProbeResult found = probe_port(kPort);
    ASSERT_EQ(found.status, ProbeStatus::found) << found.error << found.os_error;
    EXPECT_EQ(
        probe_line(found, 0),
        std::string(kPort) + "  found: generation 2, identifier 4C4753494D0000AB, firmware 1.2R5");
    EXPECT_EQ(probe_json(found)["identifier"], "4C4753494D0000AB");
}

}  // namespace
}  // namespace lg::ctl
