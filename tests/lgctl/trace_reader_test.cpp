// lgctl trace's reading of a trace: exchanges told apart by thread and port, each outcome from
// the lines the transaction leaves, damaged lines named and skipped, the rows and the summary
// byte for byte, and memory that stays put however long the trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "trace_reader.h"

namespace lg::ctl {
namespace {

// A line of the trace file: "2026-12-13T10:11:<sec>+01:00 <thread> <port> <text>".
std::string at(const std::string& seconds, const std::string& thread, const std::string& text,
               const std::string& port = "-") {
    return "2026-12-13T10:11:" + seconds + "+01:00 " + thread + " " + port + " " + text + "\n";
}

// The lines of whole exchanges, as the library writes them.
std::string ok_exchange(const std::string& s0, const std::string& s1, const std::string& thread,
                        const std::string& port = "/dev/ttyUSB0") {
    return at(s0, thread, "Abriendo " + port) +
           at(s0, thread, "CMD_LG_S2_OID(Sin encriptar) --> 02830000AE9603") +
           at(s0, thread, "CMD_LG_S2_OID(Encriptado) --> 02830000AE9603") +
           at(s0, thread, "ACK LG Recibido") + at(s0, thread, "lenData: 2") +
           at(s0, thread, "Se leen 2") +
           at(s1, thread,
              "CMD_LG_S2_OID(Encriptado) <-- 02839000020001021234"
              "03") +
           at(s1, thread, "CMD_LG_S2_OID(Desencriptado) <-- 0283900002000102123403") +
           at(s1, thread, "Respondiendo ACK 1");
}

struct Read {
    std::vector<TraceRow> rows;
    std::vector<std::string> damaged;  // "line: why"
    TraceReader::Summary summary;
};

Read read_trace(const std::string& text, std::size_t chunk = 7) {
    Read r;
    TraceReader reader(
        TraceOptions{}, [&](const TraceRow& row) { r.rows.push_back(row); },
        [&](std::uint64_t line, const std::string& why) {
            r.damaged.push_back(std::to_string(line) + ": " + why);
        });
    // Fed in small pieces: a line's end may fall anywhere in a chunk.
    for (std::size_t i = 0; i < text.size(); i += chunk)
        reader.feed(text.data() + i, std::min(chunk, text.size() - i));
    reader.finish();
    r.summary = reader.summary();
    return r;
}

std::string text_of(std::uint16_t code) {
    return code == 0x9000 ? "Comando finalizado exitosamente" : "texto " + std::to_string(code);
}

// Every outcome, from the lines each failure of the transaction leaves.
TEST(LgctlTrace, EachOutcomeFromTheLinesItLeaves) {
    const std::string head = at("12.000000", "7", "Abriendo /dev/ttyS1") +
                             at("12.000100", "7", "CMD_LG_ADS(Sin encriptar) --> 028E0800AABB03") +
                             at("12.000200", "7", "CMD_LG_ADS(Encriptado) --> 028E0800AABB03");
    const std::string ack = at("12.000300", "7", "ACK LG Recibido");
    const std::string next = at("13.000000", "7", "Abriendo /dev/ttyS1");
    const std::string reading =
        ack + at("12.000400", "7", "lenData: 16") + at("12.000400", "7", "Se leen 16");
    const std::string answer =
        at("12.000500", "7", "CMD_LG_ADS(Encriptado) <-- 028E90001000AABBCCDD03") +
        at("12.000600", "7", "LG_WKLP KCV 194BC2") +
        at("12.000700", "7", "CMD_LG_ADS(Desencriptado) <-- 028E90001000AABBCCDD03");
    const struct {
        const char* name;
        std::string lines;
        TraceOutcome outcome;
        TraceDelivery delivery;
        int result;
        long long duration_us;
    } cases[] = {
        {"answered 9000", head + reading + answer + at("12.000800", "7", "Respondiendo ACK 1"),
         TraceOutcome::ok, TraceDelivery::answered, 0x9000, 700},
        {"answered 9004",
         head + ack + at("12.000400", "7", "lenData: 0") +
             at("12.000500", "7", "CMD_LG_ADS(Encriptado) <-- 028E90040000E62B03") +
             at("12.000500", "7", "CMD_LG_ADS(Desencriptado) <-- 028E90040000E62B03") +
             at("12.000900", "7", "Respondiendo ACK 1"),
         TraceOutcome::refused, TraceDelivery::answered, 0x9004, 800},
        {"silence", head + at("13.000200", "7", "Error recibiendo la respuesta del LG 0"),
         TraceOutcome::no_acceptance, TraceDelivery::unconfirmed, -1, 1000100},
        {"stray byte", head + at("12.000300", "7", "LG answer invalido: a5"),
         TraceOutcome::no_acceptance, TraceDelivery::unconfirmed, -1, 200},
        {"NAK, then the next exchange", head + at("12.000300", "7", "NAK LG Recibido") + next,
         TraceOutcome::nak, TraceDelivery::rejected, -1, 200},
        {"NAK, then the end", head + at("12.000300", "7", "NAK LG Recibido"), TraceOutcome::nak,
         TraceDelivery::rejected, -1, 200},
        {"the request, then the next exchange", head + next, TraceOutcome::unfinished,
         TraceDelivery::unconfirmed, -1, 100},
        {"the request, then the end", head, TraceOutcome::unfinished, TraceDelivery::unconfirmed,
         -1, 100},
        {"short header",
         head + ack + at("13.000300", "7", "Error - Respuesta menor al tamaño del header") +
             at("13.000400", "7", "Se envia NAK"),
         TraceOutcome::short_answer, TraceDelivery::accepted, -1, 1000300},
        {"short data",
         head + reading + at("12.000500", "7", "Error - Tamaño Data del comando") +
             at("12.000600", "7", "Se envia NAK"),
         TraceOutcome::short_answer, TraceDelivery::accepted, -1, 500},
        {"no STX",
         head + ack + at("12.000400", "7", "Error - No se encontro el STX") +
             at("12.000500", "7", "Se envia NAK"),
         TraceOutcome::malformed, TraceDelivery::accepted, -1, 400},
        {"wrong echo", head + reading + at("12.000500", "7", "Se envia NAK"),
         TraceOutcome::malformed, TraceDelivery::accepted, -1, 400},
        {"a length no frame holds",
         head + ack + at("12.000400", "7", "lenData: 289") +
             at("12.000500", "7", "Error - Tamaño Data del comando") +
             at("12.000600", "7", "Se envia NAK"),
         TraceOutcome::malformed, TraceDelivery::accepted, -1, 500},
        {"a length past any number",
         head + ack + at("12.000400", "7", "lenData: 99999999999999999999") +
             at("12.000600", "7", "Se envia NAK"),
         TraceOutcome::malformed, TraceDelivery::accepted, -1, 500},
        {"enciphered answer not in whole blocks",
         head + reading + at("12.000500", "7", "CMD_LG_ADS(Encriptado) <-- 028E90000F00AA03") +
             next,
         TraceOutcome::malformed, TraceDelivery::accepted, -1, 400},
        {"check value", head + reading + answer + at("12.000800", "7", "Se envia NAK"),
         TraceOutcome::check_value, TraceDelivery::accepted, -1, 700},
        {"the port did not open", at("12.000000", "7", "Abriendo /dev/ttyS1") + next,
         TraceOutcome::not_sent, TraceDelivery::not_sent, -1, -1},
        {"cut after the acceptance", head + reading, TraceOutcome::unfinished,
         TraceDelivery::accepted, -1, 300},
    };
    for (const auto& c : cases) {
        const Read r = read_trace(c.lines);
        ASSERT_GE(r.rows.size(), 1u) << c.name;
        const TraceRow& row = r.rows[0];
        EXPECT_EQ(outcome_key(row.outcome), std::string(outcome_key(c.outcome))) << c.name;
        EXPECT_EQ(delivery_key(row.delivery), std::string(delivery_key(c.delivery))) << c.name;
        EXPECT_EQ(row.port, "/dev/ttyS1") << c.name;
        EXPECT_EQ(row.duration_us, c.duration_us) << c.name;
        if (c.result >= 0) {
            EXPECT_EQ(row.result, c.result) << c.name;
        }
        EXPECT_TRUE(r.damaged.empty()) << c.name << ": " << r.damaged.at(0);
    }
}

// A request with nothing after it: the host crashed, was killed or lost power with the request
// on the wire, and the device may have acted on it. Only the trace file's NAK record says NAK;
// a trace written before there was one, or a captured standard output (which never has one),
// reads as unfinished.
TEST(LgctlTrace, ARequestThenNothingIsUnfinishedNeverNak) {
    // As lgctl apdu leaves it, cut right after the request went out.
    const std::string cut =
        at("12.000000", "13218", "Abriendo /tmp/port") +
        at("12.000100", "13218", "CMD_LG_ADS(Sin encriptar) --> 028E0800010000CACACACACACDF103") +
        at("12.000200", "13218", "CMD_LG_ADS(Encriptado) --> 028E0800CEA05FBBE5AD8D71CDF103");
    // Another run appends to the same file later: its thread, or the same number again.
    const struct {
        const char* name;
        std::string text;
        std::size_t rows;
    } cases[] = {
        {"cut there", cut, 1},
        {"another run after it", cut + ok_exchange("20.000000", "20.000300", "13301", "/tmp/port"),
         2},
        {"another run of the same thread number",
         cut + ok_exchange("20.000000", "20.000300", "13218", "/tmp/port"), 2},
    };
    for (const auto& c : cases) {
        const Read r = read_trace(c.text);
        ASSERT_EQ(r.rows.size(), c.rows) << c.name;
        const auto cut_row = std::find_if(r.rows.begin(), r.rows.end(),
                                          [](const TraceRow& row) { return row.line == 1; });
        ASSERT_NE(cut_row, r.rows.end()) << c.name;
        EXPECT_EQ(format_trace_row(*cut_row, text_of),
                  "2026-12-13T10:11:12.000000+01:00  /tmp/port  CMD_LG_ADS 8E  req 8  ans -  -  "
                  "unfinished, unconfirmed  0.100 ms")
            << c.name;
        const nlohmann::json j = trace_row_json(*cut_row, text_of);
        EXPECT_EQ(j["outcome"], "unfinished") << c.name;
        EXPECT_EQ(j["delivery"], "unconfirmed") << c.name;
        EXPECT_EQ(r.summary.by_outcome[static_cast<std::size_t>(TraceOutcome::nak)], 0u) << c.name;
    }

    // The same exchange to standard output: the NAK leaves nothing there, so nothing says NAK.
    const Read captured = read_trace(
        "Abriendo /tmp/port\n"
        "\x1b[1;33mCMD_LG_ADS(Sin encriptar) --> 028E0800010000CACACACACACDF103\x1b[0m\n"
        "\x1b[1;33mCMD_LG_ADS(Encriptado) --> 028E0800CEA05FBBE5AD8D71CDF103\x1b[0m\n"
        "Abriendo /tmp/port\n");
    ASSERT_EQ(captured.rows.size(), 2u);
    EXPECT_EQ(captured.rows[0].outcome, TraceOutcome::unfinished);
    EXPECT_EQ(captured.rows[0].delivery, TraceDelivery::unconfirmed);
}

// An exchange whose "Abriendo" line the file lost (cut, or left in the rotated file): the port
// its own lines name, "?" when they name none.
TEST(LgctlTrace, AnExchangeWithoutItsOpeningLineKeepsItsPort) {
    const std::string request = "CMD_LG_OID(Sin encriptar) --> 02830000AE9603";
    const std::string ack = "ACK LG Recibido";
    const std::string answer = "CMD_LG_OID(Desencriptado) <-- 0283900000D2D303";
    const std::string done = "Respondiendo ACK 1";
    const struct {
        const char* name;
        std::string text;
        const char* port;
    } cases[] = {
        {"a line of the C interface",
         at("12.000000", "7", request, "/dev/ttyUSB3") + at("12.000100", "7", ack, "/dev/ttyUSB3") +
             at("12.000200", "7", answer, "/dev/ttyUSB3") +
             at("12.000300", "7", done, "/dev/ttyUSB3"),
         "/dev/ttyUSB3"},
        {"a line of the C++ classes",
         at("12.000000", "7", request) + at("12.000100", "7", ack) + at("12.000200", "7", answer) +
             at("12.000300", "7", done),
         "?"},
        {"standard output", request + "\n" + ack + "\n" + answer + "\n" + done + "\n", "?"},
    };
    for (const auto& c : cases) {
        const Read r = read_trace(c.text);
        ASSERT_EQ(r.rows.size(), 1u) << c.name;
        EXPECT_EQ(r.rows[0].port, c.port) << c.name;
        EXPECT_EQ(r.rows[0].outcome, TraceOutcome::ok) << c.name;
        EXPECT_EQ(format_trace_row(r.rows[0], nullptr).find(std::string("  ") + c.port + "  "),
                  r.rows[0].time.empty() ? 1u : 32u)
            << c.name;
    }
}

// The rows and the summary as a technician reads them.
TEST(LgctlTrace, RowsAndSummaryByteForByte) {
    const std::string text =
        at("12.000000", "42", "Abriendo /dev/ttyUSB0") +
        at("12.000010", "42", "CMD_LG_S2_IWK(Sin encriptar) --> 028400002B0603") +
        at("12.000020", "42", "CMD_LG_S2_IWK(Encriptado) --> 028400002B0603") +
        at("12.000500", "42", "ACK LG Recibido") + at("12.000510", "42", "lenData: 32") +
        at("12.000520", "42", "Se leen 32") +
        at("12.000530", "42",
           "CMD_LG_S2_IWK(Encriptado) <-- "
           "028490002000****************************************************************DB1C03") +
        at("12.000540", "42",
           "CMD_LG_S2_IWK(Desencriptado) <-- "
           "028490002000****************************************************************DB1C03") +
        at("12.000600", "42", "Respondiendo ACK 1") + ok_exchange("12.100000", "12.100250", "42") +
        at("12.200000", "42", "Abriendo /dev/ttyUSB0") +
        at("12.200010", "42", "CMD_LG_ADS(Sin encriptar) --> 028E0800010000CACACACACACDF103") +
        at("12.200020", "42", "CMD_LG_ADS(Encriptado) --> 028E0800CEA05FBBE5AD8D71CDF103") +
        at("13.201030", "42", "Error recibiendo la respuesta del LG 0");
    std::vector<std::string> rows;
    for (const TraceRow& row : read_trace(text).rows)
        rows.push_back(format_trace_row(row, text_of));
    EXPECT_EQ(rows,
              (std::vector<std::string>{
                  "2026-12-13T10:11:12.000000+01:00  /dev/ttyUSB0  CMD_LG_S2_IWK 84  req 0  "
                  "ans 32  9000 Comando finalizado exitosamente  ok  0.590 ms",
                  "2026-12-13T10:11:12.100000+01:00  /dev/ttyUSB0  CMD_LG_S2_OID 83  req 0  "
                  "ans 2  9000 Comando finalizado exitosamente  ok  0.250 ms",
                  "2026-12-13T10:11:12.200000+01:00  /dev/ttyUSB0  CMD_LG_ADS 8E  req 8  ans -  "
                  "-  no acceptance byte, unconfirmed  1001.020 ms",
              }));

    std::ostringstream summary;
    TraceOptions options;
    print_trace_summary(summary, read_trace(text).summary, options.slow_ms);
    EXPECT_EQ(summary.str(),
              "exchanges: 3\n"
              "working-key fetches: 1\n"
              "by command:\n"
              "  CMD_LG_ADS  1\n"
              "  CMD_LG_S2_IWK  1\n"
              "  CMD_LG_S2_OID  1\n"
              "by outcome:\n"
              "  ok  2\n"
              "  no acceptance byte  1\n"
              "slowest:\n"
              "  1001.020 ms  2026-12-13T10:11:12.200000+01:00  /dev/ttyUSB0  CMD_LG_ADS  no "
              "acceptance byte, unconfirmed\n"
              "  0.590 ms  2026-12-13T10:11:12.000000+01:00  /dev/ttyUSB0  CMD_LG_S2_IWK  ok\n"
              "  0.250 ms  2026-12-13T10:11:12.100000+01:00  /dev/ttyUSB0  CMD_LG_S2_OID  ok\n"
              "slower than 500 ms: 1 of 3 timed exchanges (33.3 %)\n");
}

// Two threads on two ports, their lines alternating: each exchange from its own lines.
TEST(LgctlTrace, InterleavedThreadsAreToldApart) {
    const std::string a = ok_exchange("12.000000", "12.000300", "100", "/dev/ttyUSB0");
    std::string b = at("12.000000", "200", "Abriendo /dev/ttyUSB1") +
                    at("12.000010", "200", "CMD_LG_ADS(Sin encriptar) --> 028E0800AABB03") +
                    at("12.000020", "200", "CMD_LG_ADS(Encriptado) --> 028E0800AABB03") +
                    at("13.000020", "200", "Error recibiendo la respuesta del LG 0");
    std::istringstream la(a), lb(b);
    std::string text, line;
    for (bool more = true; more;) {
        more = false;
        if (std::getline(la, line)) text += line + "\n", more = true;
        if (std::getline(lb, line)) text += line + "\n", more = true;
    }
    const Read r = read_trace(text);
    ASSERT_EQ(r.rows.size(), 2u);
    // In the order they end.
    EXPECT_EQ(r.rows[0].thread, "200");
    EXPECT_EQ(r.rows[0].port, "/dev/ttyUSB1");
    EXPECT_EQ(r.rows[0].outcome, TraceOutcome::no_acceptance);
    EXPECT_EQ(r.rows[0].duration_us, 1000010);
    EXPECT_EQ(r.rows[1].thread, "100");
    EXPECT_EQ(r.rows[1].port, "/dev/ttyUSB0");
    EXPECT_EQ(r.rows[1].outcome, TraceOutcome::ok);
    EXPECT_EQ(r.rows[1].answer_length, 2);
    EXPECT_EQ(r.rows[1].duration_us, 300);
    EXPECT_TRUE(r.damaged.empty());

    // The C interface names the port on each line: one thread, two ports, told apart too.
    const std::string c =
        at("12.000000", "5", "Abriendo /dev/a", "/dev/a") +
        at("12.000000", "5", "Abriendo /dev/b", "/dev/b") +
        at("12.000010", "5", "CMD_LG_ADS(Sin encriptar) --> 028E0800AABB03", "/dev/a") +
        at("12.000010", "5", "CMD_LG_ADS(Sin encriptar) --> 028E0800AABB03", "/dev/b") +
        at("12.000020", "5", "LG answer invalido: 0", "/dev/b") +
        at("12.000030", "5", "LG answer invalido: 0", "/dev/a");
    const Read two = read_trace(c);
    ASSERT_EQ(two.rows.size(), 2u);
    EXPECT_EQ(two.rows[0].port, "/dev/b");
    EXPECT_EQ(two.rows[1].port, "/dev/a");
    EXPECT_EQ(two.rows[1].duration_us, 20);
}

// A crash cuts a line; the next run appends to the same file, its first line running into the
// cut one. Both are named; the exchanges around them are still read.
TEST(LgctlTrace, CutLinesAreNamedAndSkipped) {
    const std::string whole = ok_exchange("12.000000", "12.000300", "1");
    std::string text = whole;
    text += at("12.500000", "1", "Abriendo /dev/ttyUSB0");
    text += "2026-12-13T10:11:12.500010+01:00 1 - CMD_LG_S2_OID(Sin encrip";  // the crash
    text += whole;                                                            // the next run
    text += "2026-12-13T10:11:14.000000+01:00 1 - Abrien";                    // cut at the end
    const Read r = read_trace(text);
    EXPECT_EQ(r.damaged, (std::vector<std::string>{"11: cut: another line runs into it",
                                                   "20: cut: the file ends in the middle of it"}));
    ASSERT_EQ(r.rows.size(), 3u);
    EXPECT_EQ(r.rows[0].outcome, TraceOutcome::ok);
    EXPECT_EQ(r.rows[1].outcome, TraceOutcome::not_sent) << "its request line was lost";
    EXPECT_EQ(r.rows[1].line, 10u);
    EXPECT_EQ(r.rows[2].outcome, TraceOutcome::ok);
    EXPECT_EQ(r.summary.damaged, 2u);

    // Lines that are no trace file's, once the file is known to be one.
    const Read garbled = read_trace(whole + "\x01\x02 binary\n" +
                                    "2026-13-13T10:11:12.000000+01:00 "
                                    "1 - Abriendo x\n" +
                                    std::string(5000, 'A') + "\n" + whole);
    EXPECT_EQ(garbled.rows.size(), 2u);
    ASSERT_EQ(garbled.damaged.size(), 3u);
    EXPECT_EQ(garbled.damaged[2], "12: longer than 4096 characters");
}

// A host's standard output: colours, no times, the host's own lines between the trace's.
TEST(LgctlTrace, ACapturedStandardOutput) {
    const std::string text =
        "starting the sale\n"
        "Abriendo /dev/ttyUSB0\n"
        "\x1b[1;33mCMD_LG_S2_OID(Sin encriptar) --> 02830000AE9603\x1b[0m\n"
        "\x1b[1;33mCMD_LG_S2_OID(Encriptado) --> 02830000AE9603\x1b[0m\n"
        "ACK LG Recibido\n"
        "lenData: 0\n"
        "\x1b[0;33mCMD_LG_S2_OID(Encriptado) <-- 0283900900001234"
        "03\x1b[0m\n"
        "\x1b[0;33mCMD_LG_S2_OID(Desencriptado) <-- 028390090000123403\x1b[0m\n"
        "Respondiendo ACK 1\n"
        "firmware must be updated\n";
    const Read r = read_trace(text);
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(format_trace_row(r.rows[0], text_of),
              "-  /dev/ttyUSB0  CMD_LG_S2_OID 83  req 0  ans 0  9009 texto 36873  refused by the "
              "device  -");
    EXPECT_TRUE(r.damaged.empty());
    EXPECT_EQ(r.summary.timed, 0u);
}

// However long the trace, what the reader holds stays within its caps: no growth per line,
// per exchange, per thread or per command name.
TEST(LgctlTrace, MemoryStaysPutOnALongTrace) {
    TraceReader reader(TraceOptions{}, nullptr, nullptr);
    auto feed = [&](const std::string& s) { reader.feed(s.data(), s.size()); };
    std::string one = ok_exchange("12.000000", "12.000300", "1");
    auto live = [] {
#ifdef __GLIBC__
        return static_cast<long long>(mallinfo2().uordblks);
#else
        return 0LL;
#endif
    };
    for (int i = 0; i < 2000; ++i) feed(one);
    const long long before = live();
    for (int i = 0; i < 20000; ++i) feed(one);  // 180,000 lines
    const long long after = live();
    EXPECT_LT(after - before, 16 * 1024) << "the reader grows with the trace";

    // Exchanges that never end, each on its own thread; a new command name on each; a
    // never-ending line.
    for (int i = 0; i < 10000; ++i)
        feed(at("12.000000", std::to_string(1000 + i),
                "CMD_" + std::to_string(i) + "(Sin encriptar) --> 028E0800AABB03"));
    EXPECT_EQ(reader.open_exchanges(), TraceReader::kMaxOpen);
    EXPECT_EQ(reader.commands_counted(), TraceReader::kMaxCommands + 1);  // with "(others)"
    EXPECT_LE(reader.slowest_kept(), TraceOptions{}.slowest);
    const std::string endless(1 << 20, '0');
    for (int i = 0; i < 16; ++i) feed(endless);
    EXPECT_LT(live() - after, 64 * 1024);
    reader.finish();
    EXPECT_EQ(reader.open_exchanges(), 0u);
    EXPECT_EQ(reader.summary().exchanges, 22000u + 10000u);
}

TEST(LgctlTrace, TimesWithTheirOffset) {
    long long a = 0, b = 0;
    ASSERT_TRUE(parse_trace_time("2026-12-13T10:11:12.123456+01:00", a));
    ASSERT_TRUE(parse_trace_time("2026-12-13T09:11:12.123457+00:00", b));
    EXPECT_EQ(b - a, 1);
    ASSERT_TRUE(parse_trace_time("1970-01-01T00:00:00.000001-00:30", a));
    EXPECT_EQ(a, 1800LL * 1000000 + 1);
    for (const char* bad : {"2026-12-13T10:11:12.123456", "2026-00-13T10:11:12.123456+01:00",
                            "2026-12-13T10:11:12.12345x+01:00", "2026-12-13 10:11:12.123456+01:00"})
        EXPECT_FALSE(parse_trace_time(bad, a)) << bad;
}

}  // namespace
}  // namespace lg::ctl
