// lgctl's parsing and rendering, without a device: hex as typed, scripts, status words, result
// texts and the outcome behind each exit code.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hex.h"
#include "results.h"
#include "script.h"
#include "status_words.h"

namespace lg::ctl {
namespace {

// Builds a Bytes from int literals so the tables can write 0xA4 without casts; each value is
// narrowed to unsigned char, so only its low eight bits survive.
Bytes b(std::initializer_list<int> list) {
    Bytes out;
    for (int v : list) out.push_back(static_cast<unsigned char>(v));
    return out;
}

// Spaces, tabs and colons are skipped wherever they stand and case does not matter, so "  00\tA4 :
// 0400 " still yields 00 A4 04 00.
TEST(LgctlHex, AcceptsSpacesColonsAndEitherCase) {
    const struct {
        const char* text;
        Bytes bytes;
    } cases[] = {
        {"00A40400", b({0x00, 0xA4, 0x04, 0x00})},
        {"00 a4 04 00", b({0x00, 0xA4, 0x04, 0x00})},
        {"00:A4:04:00", b({0x00, 0xA4, 0x04, 0x00})},
        {"  00\tA4 : 0400 ", b({0x00, 0xA4, 0x04, 0x00})},
        {"ff", b({0xFF})},
        // Separators are not byte boundaries: digits pair up in order.
        {"0 0A 4", b({0x00, 0xA4})},
    };
    // Each case is parsed on its own with a fresh error string, so an error left by one case
    // cannot show up in the next.
    for (const auto& c : cases) {
        std::string error;
        const auto bytes = parse_hex(c.text, error);
        // ASSERT rather than EXPECT, so a failed parse ends the test before the next line
        // dereferences an empty result.
        ASSERT_TRUE(bytes) << c.text << ": " << error;
        EXPECT_EQ(*bytes, c.bytes) << c.text;
    }
}

// Only a phrase inside the error is checked, not the whole text; "0x00" fails here because
// parse_hex, unlike parse_hex_or_0x, sees the x as a bad character.
TEST(LgctlHex, RefusesWhatIsNotWholeBytes) {
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"00A", "odd number"}, {"00 G4", "'G' is not a hex digit"},
        {"0x00", "'x'"},       {"", "no bytes"},
        {" : ", "no bytes"},   {"00-A4", "'-'"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(parse_hex(c.text, error)) << c.text;
        // find returning npos means the expected phrase appears nowhere in the error, which fails
        // the case.
        EXPECT_NE(error.find(c.why), std::string::npos) << c.text << " -> " << error;
    }
}

// An ATR typed for decode-atr may carry the 0x of a result code typed for codes.
TEST(LgctlHex, HexWithOrWithout0x) {
    // The prefix is accepted only at the start of a group, and the digits after it must still pair
    // up: "0x0" leaves an odd digit, and in "0 0x3B" the prefix comes after a lone digit, in the
    // middle of a byte.
    const struct {
        const char* text;
        std::optional<Bytes> bytes;
    } cases[] = {
        {"0x3B00", b({0x3B, 0x00})},
        {"0X3b00", b({0x3B, 0x00})},
        {"0x3B 0x02 14 50", b({0x3B, 0x02, 0x14, 0x50})},
        {"0x3B:0x00", b({0x3B, 0x00})},
        {"3B00", b({0x3B, 0x00})},
        {"00", b({0x00})},
        {"0x", std::nullopt},
        {"0x0", std::nullopt},
        {"3B0x00", std::nullopt},  // only where a group begins
        {"0 0x3B", std::nullopt},  // nor inside a byte
        {"0x0x3B", std::nullopt},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(parse_hex_or_0x(c.text, error), c.bytes) << c.text << ": " << error;
        // Only failures must explain themselves; on success the error string is not examined.
        if (!c.bytes) {
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

// The bytes are i*17 narrowed to a byte: i=0..15 gives 00..FF, then 272 leaves 0x10 and 289 leaves
// 0x21, so the 17th and 18th bytes wrap onto a second line indented by the prefix's two
// characters.
TEST(LgctlHex, LinesOfSixteenAlignedUnderThePrefix) {
    Bytes data;
    for (int i = 0; i < 18; ++i) data.push_back(static_cast<unsigned char>(i * 17));
    const auto lines = hex_lines(data, "< ");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "< 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
    EXPECT_EQ(lines[1], "  10 21");

    // Exactly sixteen bytes fill one line with no empty line after it, and empty data yields the
    // prefix alone.
    data.resize(16);
    EXPECT_EQ(hex_lines(data, "> ").size(), 1u);
    EXPECT_EQ(hex_lines({}, "ATR "), std::vector<std::string>{"ATR "});
    // compact_hex joins the digits with no separators, and word_hex always pads to four digits, as
    // 0x0005 shows.
    EXPECT_EQ(compact_hex(b({0x0A, 0xBC})), "0ABC");
    EXPECT_EQ(word_hex(0x6A82), "6A82");
    EXPECT_EQ(word_hex(0x0005), "0005");
}

// parse_code takes at most four hex digits with an optional 0x, so "10000" overflows 16 bits and
// is refused; a bare prefix or an empty text is refused too.
TEST(LgctlHex, CodesAndNumbers) {
    EXPECT_EQ(parse_code("9FF0"), 0x9FF0);
    EXPECT_EQ(parse_code("0x9ff0"), 0x9FF0);
    EXPECT_EQ(parse_code("5"), 5);
    EXPECT_EQ(parse_code("0"), 0);
    EXPECT_FALSE(parse_code("10000"));
    EXPECT_FALSE(parse_code("0x"));
    EXPECT_FALSE(parse_code("9G"));
    EXPECT_FALSE(parse_code(""));

    // parse_u32 reads decimal unless the text starts with 0x; 4294967295 (2^32-1) is the largest
    // value it accepts, and a minus sign or trailing letters are refused.
    EXPECT_EQ(parse_u32("0"), 0u);
    EXPECT_EQ(parse_u32("010"), 10u);  // decimal, not octal
    EXPECT_EQ(parse_u32("0xA1B2"), 0xA1B2u);
    EXPECT_EQ(parse_u32("4294967295"), 0xFFFFFFFFu);
    EXPECT_FALSE(parse_u32("4294967296"));
    EXPECT_FALSE(parse_u32("0x100000000"));
    EXPECT_FALSE(parse_u32("12a"));
    EXPECT_FALSE(parse_u32("-1"));

    // Prefixed codes are written in lower case with no padding, and zero as a bare "0", the same
    // form the library's "[0]" descriptions use.
    EXPECT_EQ(prefixed_code_hex(0x9000), "0x9000");
    EXPECT_EQ(prefixed_code_hex(0x9FF0), "0x9ff0");
    EXPECT_EQ(prefixed_code_hex(5), "0x5");
    EXPECT_EQ(prefixed_code_hex(0), "0");
}

// A pattern is four nibbles, each a hex digit or X in either case, with spaces allowed; X matches
// any nibble, so "6X82" matches 6A82 but "61XX" does not match 6210.
TEST(LgctlScript, StatusPatterns) {
    const struct {
        const char* pattern;
        std::uint16_t sw;
        bool matches;
    } cases[] = {
        {"9000", 0x9000, true}, {"9000", 0x9001, false}, {"61XX", 0x6110, true},
        {"61xx", 0x61FF, true}, {"61XX", 0x6210, false}, {"6X82", 0x6A82, true},
        {"XXXX", 0x1234, true}, {"90 00", 0x9000, true}, {"6a82", 0x6A82, true},
    };
    for (const auto& c : cases) {
        const auto p = StatusPattern::parse(c.pattern);
        ASSERT_TRUE(p) << c.pattern;
        EXPECT_EQ(p->matches(c.sw), c.matches) << c.pattern << " vs " << std::hex << c.sw;
    }
    // Three or five nibbles, a letter other than X, and an empty pattern are all refused.
    for (const char* bad : {"900", "90000", "9Y00", ""}) EXPECT_FALSE(StatusPattern::parse(bad));
}

// The script has a CRLF comment line, a blank line, a backslash continuation, expectations after
// "=", a keyword in either case and exit, after which the non-hex last line is never parsed.
TEST(LgctlScript, ScriptorLinesWithExpectationsContinuationsAndExit) {
    const char* text =
        "# select and read\r\n"
        "reset\n"
        "\n"
        "00 A4 04 00 07 A0 00 00 00 04 10 10 = 6A82  # the card lacks it\n"
        "00 B0 00 00 \\\n"
        "   10 = 6cxx\n"
        "RESET\n"
        "80EE0000 # no expectation: 9000\n"
        "exit\n"
        "this line is never read\n";
    std::string error;
    const auto script = parse_script(text, error);
    ASSERT_TRUE(script) << error;
    ASSERT_EQ(script->steps.size(), 5u);

    EXPECT_EQ(script->steps[0].kind, ScriptStep::Kind::reset);
    EXPECT_EQ(script->steps[0].line, 2);

    // 12 bytes: the 4-byte header, the length byte 07 and the seven bytes that follow it.
    EXPECT_EQ(script->steps[1].apdu.size(), 12u);
    EXPECT_EQ(script->steps[1].expected.text(), "6A82");
    EXPECT_EQ(script->steps[1].line, 4);

    EXPECT_EQ(script->steps[2].apdu, b({0x00, 0xB0, 0x00, 0x00, 0x10}));
    // The expectation is stored normalised, so "6cxx" as typed reads back as "6CXX".
    EXPECT_EQ(script->steps[2].expected.text(), "6CXX");
    EXPECT_EQ(script->steps[2].line, 5);  // where the continued line starts

    EXPECT_EQ(script->steps[3].kind, ScriptStep::Kind::reset);
    // A step with no "=" expects 9000; the "#" text on that line is a comment, not an expectation.
    EXPECT_EQ(script->steps[4].expected.text(), "9000");
    EXPECT_EQ(script->steps[4].line, 8);
}

// Every error must begin with "line N: ", which rfind at position 0 checks; a continued line
// reports the line it started on, and "reset please" is not the keyword, so it is read as hex and
// fails at 'r'.
TEST(LgctlScript, ErrorsNameTheLineAndNothingRuns) {
    std::string long_apdu = "00 A4 04 00";
    // The 4-byte header plus 282 bytes makes 286, one more than a frame carries.
    for (int i = 0; i < 282; ++i) long_apdu += " 11";  // 286 bytes
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"reset\n00 A4 04 0\n", "line 2: odd number"},
        {"00A40400 = 90\n", "line 1: expected status word"},
        {"\n\n00A40400 = 9Z00\n", "line 3: expected status word"},
        {"00 A4\n", "line 1: an APDU has at least 4 bytes"},
        {"reset please\n", "line 1: 'r' is not a hex digit"},
        {long_apdu + "\n", "line 1: an APDU of 286 bytes does not fit"},
        {"00 A4 \\\n  04 0G\n", "line 1: 'G'"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(parse_script(c.text, error)) << c.text;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }

    std::string error;
    std::string longest = "00 A4 04 00";
    // 4 + 281 = 285 bytes is accepted, even as a last line without a newline.
    for (int i = 0; i < 281; ++i) longest += " 11";  // 285 bytes: the most a frame carries
    EXPECT_TRUE(parse_script(longest, error)) << error;
    // A script of only comments and blank lines parses to zero steps instead of failing.
    const auto empty = parse_script("# nothing\n\n", error);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->steps.empty());
}

// Single words are listed, then groups whose low byte is a count: 0x6110 yields 16 decimal bytes,
// 0x63C2 two tries, while 0x6A99 falls back to the 6A group's text and anything unmatched gets
// "Unknown status word".
TEST(LgctlStatusWords, MeaningsOfTheCommonWordsAndGroups) {
    const struct {
        std::uint16_t sw;
        const char* meaning;
    } cases[] = {
        {0x9000, "Normal processing"},
        {0x6110, "16 response bytes still available"},
        {0x6C08, "Wrong Le: 8 bytes available"},
        {0x63C2, "Verification failed, 2 tries left"},
        {0x6700, "Wrong length"},
        {0x6982, "Security status not satisfied"},
        {0x6985, "Conditions of use not satisfied"},
        {0x6A82, "File or application not found"},
        {0x6A86, "Incorrect parameters P1-P2"},
        {0x6D00, "Instruction code not supported or invalid"},
        {0x6E00, "Class not supported"},
        {0x6A99, "Wrong parameters P1-P2"},
        {0x1234, "Unknown status word"},
    };
    for (const auto& c : cases) EXPECT_EQ(status_word_meaning(c.sw), c.meaning) << std::hex << c.sw;
}

// What codes looks up when neither device table holds a code: the words apdu names, and the
// families typed as SW1 XX.
TEST(LgctlStatusWords, KnownWordsAndFamilies) {
    // Members of a family count as known (6110, 6C08, 63C2, 6A99), while 9316, 6000 and 6F01 do
    // not.
    for (std::uint16_t sw : {0x9000, 0x6A82, 0x6110, 0x6C08, 0x63C2, 0x6A99})
        EXPECT_TRUE(status_word_known(sw)) << std::hex << sw;
    for (std::uint16_t sw : {0x1234, 0x9316, 0x6000, 0x6F01})
        EXPECT_FALSE(status_word_known(sw)) << std::hex << sw;

    // A family is two hex digits followed by XX, with an optional 0x and either case; "6110" names
    // a single word, not a family, and "90XX" parses but no family meaning exists for it.
    const struct {
        const char* text;
        std::optional<std::uint8_t> sw1;
        std::optional<std::string> meaning;
    } cases[] = {
        {"61XX", 0x61, "XX response bytes still available"},
        {"6cxx", 0x6C, "Wrong Le: XX bytes available"},
        {"0x6AXX", 0x6A, "Wrong parameters P1-P2"},
        {"90XX", 0x90, std::nullopt},
        {"61X", std::nullopt, std::nullopt},
        {"6GXX", std::nullopt, std::nullopt},
        {"6110", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto sw1 = parse_status_family(c.text);
        EXPECT_EQ(sw1, c.sw1) << c.text;
        // The meaning is only checked when the text parsed as a family.
        if (sw1) {
            EXPECT_EQ(status_word_family_meaning(*sw1), c.meaning) << c.text;
        }
    }
}

// In these cases a device result code with empty error text or the firmware-update text is a
// refusal, while any other error text, even with 9000 or 9FF0, and the library's own codes 0005,
// FFFF and F0F0 all mean no answer.
TEST(LgctlResults, OutcomeBehindEachExitCode) {
    const std::string firmware(kFirmwareUpdateText);
    const struct {
        bool ok;
        std::uint16_t car;
        std::string error;
        Outcome outcome;
    } cases[] = {
        {true, 0x9000, "", Outcome::ok},
        // The device's own refusals: a result code, the error text left alone.
        {false, 0x9FF0, "", Outcome::refused},
        {false, 0x9001, "", Outcome::refused},
        {false, 0x9009, firmware, Outcome::refused},
        // Broken exchanges: the library's own codes, or any error text it set.
        {false, 0xFFFF, "Error open port command CMD_LG_IWK", Outcome::no_answer},
        {false, 0x0005, "Error - No se recibio la aceptacion del LG", Outcome::no_answer},
        {false, 0x0003, "Error - Respuesta del LG es menor a la minima. iRspLen: 0",
         Outcome::no_answer},
        {false, 0x0004, "Error - Formato invalido del mensaje de respuesta del LG",
         Outcome::no_answer},
        {false, 0x9000, "No se que paso", Outcome::no_answer},  // check value mismatch
        {false, 0x9000, "Error - DataRespLen: 5", Outcome::no_answer},
        {false, 0x9FF0, "No se que paso", Outcome::no_answer},
        // A failed automatic key initialisation leaves only its code behind.
        {false, 0x0005, "", Outcome::no_answer},
        {false, 0xFFFF, "", Outcome::no_answer},
        {false, 0xF0F0, "", Outcome::no_answer},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify(c.ok, c.car, c.error), c.outcome) << std::hex << c.car << " " << c.error;
    }
    // The three outcomes map to exit codes 0, 1 and 2.
    EXPECT_EQ(exit_code(Outcome::ok), 0);
    EXPECT_EQ(exit_code(Outcome::refused), 1);
    EXPECT_EQ(exit_code(Outcome::no_answer), 2);
}

// The leading "[code] " is removed only when the bracketed code equals the one given, written as
// 0x9ff0 or as a bare 0; on a mismatch nothing is returned, and brackets later in the text stay.
TEST(LgctlResults, TextsCutOutOfTheLibraryReports) {
    EXPECT_EQ(text_from_description("[0x9ff0] Slot de SmartCard incorrecto", 0x9FF0),
              "Slot de SmartCard incorrecto");
    EXPECT_EQ(text_from_description("[0] CAN no esta seteado", 0), "CAN no esta seteado");
    // A text that itself holds brackets is kept whole.
    EXPECT_EQ(text_from_description("[0x5] a [b] c", 5), "a [b] c");
    EXPECT_FALSE(text_from_description("[0x9000] x", 0x9001));

    // From an S2 report the text between the "Resultado [CAR S2]: " part and the trailing
    // "[0x....]" is kept, minus an "[Error] " marker; a report carrying no result yields nothing.
    EXPECT_EQ(
        text_from_s2_report("Command  --> Resultado [CAR S2]: Comando finalizado exitosamente "
                            "[0x9000]",
                            "Command", 0x9000),
        "Comando finalizado exitosamente");
    EXPECT_EQ(text_from_s2_report("Command  --> Resultado [CAR S2]: [Error] x [y] [0x9ff0]",
                                  "Command", 0x9FF0),
              "x [y]");
    EXPECT_FALSE(text_from_s2_report("Command  Error S2 - No se obtuvo Respuesta del LG\n",
                                     "Command", 0x9000));
}

// code_texts looks a code up in both generations' tables; 0x9316 appears only in the first, so the
// second gives its unknown-code text.
TEST(LgctlResults, TextsOfBothTablesFromTheLibrary) {
    const struct {
        std::uint16_t code;
        const char* gen1;
        const char* gen2;
    } cases[] = {
        {0x9000, "Comando finalizado exitosamente", "Comando finalizado exitosamente"},
        {0x9316, "Saldo insuficiente en el LG", "Código desconocido"},
        {0x9FF8, "SmartCard no energizada", "SmartCard no energizada"},
        {0x0000, "CAN no esta seteado", "CAN no esta seteado"},
        {0x1234, "Código desconocido", "Código desconocido"},
    };
    for (const auto& c : cases) {
        const CodeTexts texts = code_texts(c.code);
        EXPECT_EQ(texts.gen1, c.gen1) << std::hex << c.code;
        EXPECT_EQ(texts.gen2, c.gen2) << std::hex << c.code;
    }
}

}  // namespace
}  // namespace lg::ctl
