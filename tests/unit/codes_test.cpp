#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_line.h"
#include "lgdriver/codes/CANCodes.h"
#include "lgdriver/lgdriver.h"
#include "unit/car_table_data.h"
#include "unit/test_support.h"

using lg::test::CaptureStdout;
using lg::test::kCarTable;

namespace {

// Spelled out in bytes, so that a wrong source encoding cannot hide in both sides at once.
const std::string kUnknown =
    "C\xC3\xB3"
    "digo desconocido";

std::string hex_code(std::uint16_t code) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(code));
    return text;
}

}  // namespace

TEST(CANCodesTest, EveryCodeHasItsTextInEachGeneration) {
    const CANCodes& codes = CANCodes::getInstance();
    for (const auto& row : kCarTable) {
        SCOPED_TRACE(hex_code(row.code));
        EXPECT_EQ(codes.getDescription(row.code),
                  row.first_generation ? row.first_generation : kUnknown);
        EXPECT_EQ(codes.getDescription_S2(row.code),
                  row.second_generation ? row.second_generation : kUnknown);
    }
}

TEST(CANCodesTest, TablesHoldExactlyTheListedCodes) {
    std::size_t first = 0, second = 0;
    for (const auto& row : kCarTable) {
        first += row.first_generation != nullptr;
        second += row.second_generation != nullptr;
    }
    ASSERT_EQ(first, 87u);  // the test's own copy is complete
    ASSERT_EQ(second, 97u);
    // With every listed code found above, equal counts leave no room for an extra code.
    EXPECT_EQ(CANCodes::getInstance().codesCAR.size(), 87u);
    EXPECT_EQ(CANCodes::getInstance().codesCAR_S2.size(), 97u);
}

TEST(CANCodesTest, UnknownCodesInBothGenerations) {
    const CANCodes& codes = CANCodes::getInstance();
    EXPECT_EQ(kUnknown.size(), 19u);
    // Several module bits at once, and the values the library stores itself while no device
    // code is available.
    const std::uint16_t unknown_codes[] = {0xFE03, 0xFFFF, 0xF0F0, 0xACAC};
    for (std::uint16_t code : unknown_codes) {
        SCOPED_TRACE(hex_code(code));
        EXPECT_EQ(codes.getDescription(code), kUnknown);
        EXPECT_EQ(codes.getDescription_S2(code), kUnknown);
    }
}

// A death test runs in a fresh process (the thread-safe style re-executes the test binary), the
// only way to have both threads meet an object that nobody has built yet.
TEST(CANCodesDeathTest, ConcurrentFirstCallsGetOneObject) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto race = [] {
        std::promise<void> start;
        std::shared_future<void> gate = start.get_future().share();
        const CANCodes* seen[2] = {nullptr, nullptr};
        std::size_t sizes[2] = {0, 0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                gate.wait();
                const CANCodes& codes = CANCodes::getInstance();
                seen[i] = &codes;
                sizes[i] = codes.codesCAR.size() + codes.codesCAR_S2.size();
            });
        start.set_value();
        for (auto& t : threads) t.join();
        const bool one_complete_object =
            seen[0] != nullptr && seen[0] == seen[1] && sizes[0] == 184 && sizes[1] == 184;
        std::exit(one_complete_object ? 0 : 1);
    };
    EXPECT_EXIT(race(), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

namespace {

class ReportingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lg::fake::reset();
        command.commandName = "CMD_LG_OID";
    }

    void set_result(bool answered, std::uint16_t car) {
        command.reciveAnswer = answered;
        command.CAR = car;
    }

    std::string printed_first() {
        CaptureStdout out;
        command.mostrarCAR();
        return out.text();
    }

    std::string printed_second() {
        CaptureStdout out;
        command.mostrarCAR_S2();
        return out.text();
    }

    Command command;
};

}  // namespace

// Each case gives the report of each generation as getCAR_S2 returns it without a prefix; the
// printers frame the same report with their line ends.
TEST_F(ReportingTest, ReportsOfEachResult) {
    struct Case {
        const char* what;
        bool answered;
        std::uint16_t car;
        std::string first;   // what mostrarCAR prints between its leading and trailing line end
        std::string second;  // getCAR_S2(""), and mostrarCAR_S2 before its two line ends
        std::string description;
        std::string code;
    };
    const std::string no_answer_first = "CMD_LG_OID  Error - No se obtuvo Respuesta del LG\n";
    const std::string no_answer_second = "CMD_LG_OID  Error S2 - No se obtuvo Respuesta del LG\n";
    const Case cases[] = {
        {"success", true, 0x9000,
         "CMD_LG_OID  --> Resultado [CAR]: Comando finalizado exitosamente [0x9000]",
         "CMD_LG_OID  --> Resultado [CAR S2]: Comando finalizado exitosamente [0x9000]",
         "[0x9000] Comando finalizado exitosamente", "9000"},
        {"card slot error, lower-case digits", true, 0x9FF0,
         "CMD_LG_OID  --> Resultado [CAR]: [Error] Slot de SmartCard incorrecto [0x9ff0]",
         "CMD_LG_OID  --> Resultado [CAR S2]: [Error] Slot de SmartCard incorrecto [0x9ff0]",
         "[0x9ff0] Slot de SmartCard incorrecto", "9ff0"},
        {"first generation only", true, 0x9316,
         "CMD_LG_OID  --> Resultado [CAR]: [Error] Saldo insuficiente en el LG [0x9316]",
         "CMD_LG_OID  --> Resultado [CAR S2]: [Error] " + kUnknown + " [0x9316]",
         "[0x9316] Saldo insuficiente en el LG", "9316"},
        {"second generation only", true, 0x9319,
         "CMD_LG_OID  --> Resultado [CAR]: [Error] " + kUnknown + " [0x9319]",
         "CMD_LG_OID  --> Resultado [CAR S2]: [Error] L\xC3\xADmite de compras mensual "
         "alcanzadas [0x9319]",
         "[0x9319] " + kUnknown, "9319"},
        {"missing ACK: an answer state with a code of the library", true, 5,
         "CMD_LG_OID  --> Resultado [CAR]: [Error] No se recibio el ACK del LG [0x5]",
         "CMD_LG_OID  --> Resultado [CAR S2]: [Error] No se recibio el ACK del LG [0x5]",
         "[0x5] No se recibio el ACK del LG", "5"},
        {"zero without prefix", true, 0,
         "CMD_LG_OID  --> Resultado [CAR]: [Error] CAN no esta seteado [0]",
         "CMD_LG_OID  --> Resultado [CAR S2]: [Error] CAN no esta seteado [0]",
         "[0] CAN no esta seteado", "0"},
        {"highest code", true, 0xFFFF,
         "CMD_LG_OID  --> Resultado [CAR]: [Error] " + kUnknown + " [0xffff]",
         "CMD_LG_OID  --> Resultado [CAR S2]: [Error] " + kUnknown + " [0xffff]",
         "[0xffff] " + kUnknown, "ffff"},
        {"new command: no answer, the code is not shown", false, 0xACAC, no_answer_first,
         no_answer_second, "[0xacac] " + kUnknown, "acac"},
        {"failed before the device answered", false, 0xFFFF, no_answer_first, no_answer_second,
         "[0xffff] " + kUnknown, "ffff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_result(c.answered, c.car);
        EXPECT_EQ(printed_first(), "\n" + c.first + "\n");
        EXPECT_EQ(printed_second(), c.second + "\n\n");
        CaptureStdout silent;
        EXPECT_EQ(command.getCAR_S2(""), c.second);
        EXPECT_EQ(command.getCANDescription(), c.description);
        EXPECT_EQ(command.getCARCode(), c.code);
        EXPECT_EQ(silent.text(), "");  // the text operations print nothing
        // Reporting changes nothing in the command.
        EXPECT_EQ(command.reciveAnswer, c.answered);
        EXPECT_EQ(command.CAR, c.car);
    }
}

TEST_F(ReportingTest, CodesInHexadecimal) {
    struct Case {
        std::uint16_t car;
        const char* bare;
    };
    // Zeros inside and at the end of the digits stay; only leading ones go.
    const Case cases[] = {{0x0001, "1"},   {0x000A, "a"},    {0x0010, "10"},
                          {0x0100, "100"}, {0x1000, "1000"}, {0xFD01, "fd01"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(hex_code(c.car));
        set_result(true, c.car);
        EXPECT_EQ(command.getCARCode(), c.bare);
        const std::string description = command.getCANDescription();
        EXPECT_EQ(description.substr(0, description.find(']') + 1),
                  std::string("[0x") + c.bare + "]");
    }
}

TEST_F(ReportingTest, PrefixIsClosedByAReset) {
    const std::string reset = "\x1b[0m";
    const std::string yellow = "\x1b[1;33m";

    set_result(false, 0xACAC);
    const std::string no_answer = "CMD_LG_OID  Error S2 - No se obtuvo Respuesta del LG\n";
    EXPECT_EQ(command.getCAR_S2(""), no_answer);  // nothing to close
    std::string prefix = yellow;
    EXPECT_EQ(command.getCAR_S2(prefix), yellow + no_answer + reset);  // after the line feed
    EXPECT_EQ(prefix, yellow);

    set_result(true, 0x9000);
    // Any prefix is taken as it is, whether or not it opens a colour.
    EXPECT_EQ(command.getCAR_S2("POS 3: "),
              "POS 3: CMD_LG_OID  --> Resultado [CAR S2]: Comando finalizado exitosamente "
              "[0x9000]" +
                  reset);
}

namespace {

// Records where standard output was flushed: the number of bytes written at each sync.
class FlushRecorder : public std::streambuf {
  public:
    std::string text;
    std::vector<std::size_t> flushed_at;

  protected:
    int_type overflow(int_type ch) override {
        if (!traits_type::eq_int_type(ch, traits_type::eof()))
            text += traits_type::to_char_type(ch);
        return traits_type::not_eof(ch);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        text.append(s, static_cast<std::size_t>(n));
        return n;
    }
    int sync() override {
        flushed_at.push_back(text.size());
        return 0;
    }
};

// Where each line of text ends, just after its line feed.
std::vector<std::size_t> line_ends(const std::string& text) {
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') ends.push_back(i + 1);
    return ends;
}

}  // namespace

// A host reads the report from a pipe or a log while the process runs: every line must be out
// as soon as it ends, and the stream must count in decimal again, whatever base the host set.
TEST_F(ReportingTest, PrintersFlushEachLineAndLeaveOutputInDecimal) {
    struct Case {
        bool second_generation;
        bool answered;
    };
    const Case cases[] = {{false, true}, {false, false}, {true, true}, {true, false}};
    const std::ios_base::fmtflags none{};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.second_generation ? "S2" : "first") +
                     (c.answered ? ", answered" : ", no answer"));
        set_result(c.answered, 0x9FF0);
        FlushRecorder recorder;
        std::streambuf* old = std::cout.rdbuf(&recorder);
        const std::ios_base::fmtflags before = std::cout.flags();
        std::cout << std::hex << std::showbase << std::uppercase << std::boolalpha;
        if (c.second_generation)
            command.mostrarCAR_S2();
        else
            command.mostrarCAR();
        const std::size_t report_size = recorder.text.size();
        std::cout << 255 << ' ' << true;
        const std::ios_base::fmtflags after = std::cout.flags();
        std::cout.flags(before);
        std::cout.rdbuf(old);

        EXPECT_EQ(recorder.text.substr(report_size), "255 true");
        EXPECT_EQ(after & std::ios_base::basefield, std::ios_base::dec);
        EXPECT_EQ(after & std::ios_base::showbase, none);
        // The host's other settings are its own.
        EXPECT_NE(after & std::ios_base::uppercase, none);
        EXPECT_NE(after & std::ios_base::boolalpha, none);
        EXPECT_EQ(recorder.flushed_at, line_ends(recorder.text.substr(0, report_size)));
    }
}
