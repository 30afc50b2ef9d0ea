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
    // Builds one timestamped trace line ending in a newline. The port column defaults to "-",
    // which the lost-"Abriendo" test expects to come out as port "?". Seconds are pasted in as
    // given, so callers pass six fraction digits to keep the microsecond arithmetic of the
    // expected durations exact.
    return "2026-12-13T10:11:" + seconds + "+01:00 " + thread + " " + port + " " + text + "\n";
}

// The lines of whole exchanges, as the library writes them.
std::string ok_exchange(const std::string& s0, const std::string& s1, const std::string& thread,
                        const std::string& port = "/dev/ttyUSB0") {
    // The port argument goes only into the "Abriendo" text, and every line keeps the "-" port
    // column. A row read from this exchange is timed from the first request line at s0 to the last
    // line at s1. With s0 "12.100000" and s1 "12.100250" the row reads "0.250 ms", and its
    // "lenData: 2" gives the row's answer length of 2.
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

// Everything one read produces: the rows in the order the reader emitted them, each damaged line
// as its number and reason, and the summary.
struct Read {
    std::vector<TraceRow> rows;
    std::vector<std::string> damaged;  // "line: why"
    TraceReader::Summary summary;
};

// Builds a reader with both callbacks, so rows and damaged lines are collected in the order the
// reader reports them. The text holds UTF-8 such as "tamaño", so the 7-byte chunks also split
// characters, not only lines.
Read read_trace(const std::string& text, std::size_t chunk = 7) {
    Read r;
    TraceReader reader(
        TraceOptions{}, [&](const TraceRow& row) { r.rows.push_back(row); },
        [&](std::uint64_t line, const std::string& why) {
            // The line number comes first, so a failing comparison shows which line was named.
            r.damaged.push_back(std::to_string(line) + ": " + why);
        });
    // Fed in small pieces: a line's end may fall anywhere in a chunk.
    for (std::size_t i = 0; i < text.size(); i += chunk)
        reader.feed(text.data() + i, std::min(chunk, text.size() - i));
    // Must come before summary(). Exchanges still open or still waiting for a record are emitted
    // and counted only here: rows such as "unfinished" ones appear only after it.
    reader.finish();
    r.summary = reader.summary();
    return r;
}

// Result-code text for the formatters. 0x9000 maps to the success text, and any other code to
// "texto" plus its decimal value, so 0x9009 prints as "texto 36873" and 0x9004 as "texto 36868".
std::string text_of(std::uint16_t code) {
    return code == 0x9000 ? "Comando finalizado exitosamente" : "texto " + std::to_string(code);
}

// Every outcome, from the lines each failure of the transaction leaves.
TEST(LgctlTrace, EachOutcomeFromTheLinesItLeaves) {
    // Shared opening of the cases. The "Abriendo" line at 12.000000 gives the row its time and
    // port, and the two request lines follow at 12.000100 and 12.000200. Durations run from the
    // first request line, 12.000100, so each expected value is the end line's time minus that.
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
    // Traced durations: "silence" ends at 13.000200, giving 1000100. "nothing after the
    // acceptance" ends at its NAK line, 13.000400, giving 1000300, while without the NAK it ends
    // at the header error, 13.000300, giving 1000200. "wrong echo" ends at its NAK at 12.000500,
    // giving 400. A port that did not open has no request line, hence -1.
    const struct {
        const char* name;
        std::string lines;
        TraceOutcome outcome;
        TraceDelivery delivery;
        // The expected result code, -1 where the case carries none to check.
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
        // Without the file's record, a header that did not come whole right after the
        // acceptance reads as the time-out it most often is: nothing came.
        {"nothing after the acceptance",
         head + ack + at("13.000300", "7", "Error - Respuesta menor al tamaño del header") +
             at("13.000400", "7", "Se envia NAK"),
         TraceOutcome::answer_timeout, TraceDelivery::accepted, -1, 1000300},
        {"nothing after the acceptance, then the end",
         head + ack + at("13.000300", "7", "Error - Respuesta menor al tamaño del header"),
         TraceOutcome::answer_timeout, TraceDelivery::accepted, -1, 1000200},
        {"short footer",
         head + ack + at("12.000400", "7", "lenData: 0") +
             at("13.000400", "7", "Error - Tamaño footer") + at("13.000500", "7", "Se envia NAK"),
         TraceOutcome::short_answer, TraceDelivery::accepted, -1, 1000400},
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
    // Only the first row is checked. Cases ending in the next "Abriendo" also make a second row,
    // for the exchange that line opens.
    for (const auto& c : cases) {
        const Read r = read_trace(c.lines);
        ASSERT_GE(r.rows.size(), 1u) << c.name;
        const TraceRow& row = r.rows[0];
        // Compared as key strings, so a failed expectation prints the names rather than enum
        // values.
        EXPECT_EQ(outcome_key(row.outcome), std::string(outcome_key(c.outcome))) << c.name;
        EXPECT_EQ(delivery_key(row.delivery), std::string(delivery_key(c.delivery))) << c.name;
        EXPECT_EQ(row.port, "/dev/ttyS1") << c.name;
        EXPECT_EQ(row.duration_us, c.duration_us) << c.name;
        // A -1 in the table skips this check; only the two answered cases carry a code.
        if (c.result >= 0) {
            EXPECT_EQ(row.result, c.result) << c.name;
        }
        // The streamed message is evaluated only when the expectation fails, so at(0) is reached
        // only when a damaged line exists.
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
        // How many rows the whole text gives: one for the cut exchange and, where a run follows,
        // one for that run's answered exchange.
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
        // The cut exchange is picked by its line number, 1, its "Abriendo" line, rather than by
        // its position among the rows.
        const auto cut_row = std::find_if(r.rows.begin(), r.rows.end(),
                                          [](const TraceRow& row) { return row.line == 1; });
        ASSERT_NE(cut_row, r.rows.end()) << c.name;
        // The duration, 0.100 ms, is the gap from the first request line at 12.000100 to the
        // second at 12.000200. With no answer, the answer length and result read "-".
        EXPECT_EQ(format_trace_row(*cut_row, text_of),
                  "2026-12-13T10:11:12.000000+01:00  /tmp/port  CMD_LG_ADS 8E  req 8  ans -  -  "
                  "unfinished, unconfirmed  0.100 ms")
            << c.name;
        const nlohmann::json j = trace_row_json(*cut_row, text_of);
        EXPECT_EQ(j["outcome"], "unfinished") << c.name;
        EXPECT_EQ(j["delivery"], "unconfirmed") << c.name;
        // Nothing in these texts records a NAK, so the summary's NAK count stays 0 whichever run
        // follows.
        EXPECT_EQ(r.summary.by_outcome[static_cast<std::size_t>(TraceOutcome::nak)], 0u) << c.name;
    }

    // The same exchange to standard output: the NAK leaves nothing there, so nothing says NAK.
    const Read captured = read_trace(
        "Abriendo /tmp/port\n"
        "\x1b[1;33mCMD_LG_ADS(Sin encriptar) --> 028E0800010000CACACACACACDF103\x1b[0m\n"
        "\x1b[1;33mCMD_LG_ADS(Encriptado) --> 028E0800CEA05FBBE5AD8D71CDF103\x1b[0m\n"
        "Abriendo /tmp/port\n");
    // With no times, the second "Abriendo" still closes the first exchange, which reads as
    // unfinished and unconfirmed. That "Abriendo" becomes a row of its own.
    ASSERT_EQ(captured.rows.size(), 2u);
    EXPECT_EQ(captured.rows[0].outcome, TraceOutcome::unfinished);
    EXPECT_EQ(captured.rows[0].delivery, TraceDelivery::unconfirmed);
}

// An exchange whose "Abriendo" line the file lost (cut, or left in the rotated file): the port
// its own lines name, "?" when they name none.
TEST(LgctlTrace, AnExchangeWithoutItsOpeningLineKeepsItsPort) {
    // The request, acceptance, answer and closing lines, with no "Abriendo" before them, reused by
    // each case.
    const std::string request = "CMD_LG_OID(Sin encriptar) --> 02830000AE9603";
    const std::string ack = "ACK LG Recibido";
    const std::string answer = "CMD_LG_OID(Desencriptado) <-- 0283900000D2D303";
    const std::string done = "Respondiendo ACK 1";
    // Only the C interface's lines name a port in their own column, so that case's row takes
    // "/dev/ttyUSB3" from there. The C++ classes' "-" column and bare standard output name none,
    // giving "?".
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
        // The port column is found with its two-space separators. It starts right after the time
        // column: at index 32 after the 32-character timestamp, or at index 1 after the single "-"
        // printed for a missing time. A null text function is enough, since only the port's
        // position is checked.
        EXPECT_EQ(format_trace_row(r.rows[0], nullptr).find(std::string("  ") + c.port + "  "),
                  r.rows[0].time.empty() ? 1u : 32u)
            << c.name;
    }
}

// The rows and the summary as a technician reads them.
TEST(LgctlTrace, RowsAndSummaryByteForByte) {
    // Three exchanges on one thread. First a CMD_LG_S2_IWK fetch whose answer shows asterisks in
    // place of its data, then an answered CMD_LG_S2_OID, then a CMD_LG_ADS that gets no
    // acceptance. Durations: 12.000010 to 12.000600 is 0.590 ms, 12.100000 to 12.100250 is 0.250
    // ms, and 12.200010 to 13.201030 is 1001.020 ms.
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
    // Each row holds, separated by two spaces: time, port, command with its code, request and
    // answer lengths, and result with its text. Then come the outcome, followed by the delivery
    // except for a plain "ok", and the duration.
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
    // The threshold is the options' default slow_ms, which the last summary line shows as 500 ms.
    // Only the 1001.020 ms exchange passes it, so it is 1 of 3 timed exchanges, 33.3 %.
    print_trace_summary(summary, read_trace(text).summary, options.slow_ms);
    // There is no "Clave de trabajo" line in this text, yet the CMD_LG_S2_IWK exchange is counted
    // as the one working-key fetch. The slowest list runs from longest to shortest.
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
    // Thread 100's answered exchange is nine lines ending in its closing ACK; thread 200's five
    // lines end in a record.
    const std::string a = ok_exchange("12.000000", "12.000300", "100", "/dev/ttyUSB0");
    std::string b = at("12.000000", "200", "Abriendo /dev/ttyUSB1") +
                    at("12.000010", "200", "CMD_LG_ADS(Sin encriptar) --> 028E0800AABB03") +
                    at("12.000020", "200", "CMD_LG_ADS(Encriptado) --> 028E0800AABB03") +
                    at("13.000020", "200", "Error recibiendo la respuesta del LG 0") +
                    at("13.000030", "200", "Falla no_acceptance");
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
    // From the request at 12.000010 to the error line at 13.000020. The record line after it, at
    // 13.000030, does not lengthen it.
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
        at("12.000021", "5", "Falla bad_acceptance", "/dev/b") +
        at("12.000030", "5", "LG answer invalido: 0", "/dev/a") +
        at("12.000031", "5", "Falla bad_acceptance", "/dev/a");
    // The same thread number, 5, writes on both ports. /dev/b's record is read first, so its row
    // comes first. /dev/a's runs from its request at 12.000010 to its invalid-answer line at
    // 12.000030, 20 µs.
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
    // Each named line is counted in the summary as well as reported through the callback.
    EXPECT_EQ(r.summary.damaged, 2u);

    // Lines that are no trace file's, once the file is known to be one.
    const Read garbled = read_trace(whole + "\x01\x02 binary\n" +
                                    "2026-13-13T10:11:12.000000+01:00 "
                                    "1 - Abriendo x\n" +
                                    std::string(5000, 'A') + "\n" + whole);
    // After the nine-line whole, the binary line is 10, the month-13 line is 11 and the
    // 5000-character line is 12. Only the last reason is checked, and the exchanges on both sides
    // are still read.
    EXPECT_EQ(garbled.rows.size(), 2u);
    ASSERT_EQ(garbled.damaged.size(), 3u);
    EXPECT_EQ(garbled.damaged[2], "12: longer than 4096 characters");
}

// A host's standard output: colours, no times, the host's own lines between the trace's.
TEST(LgctlTrace, ACapturedStandardOutput) {
    // The host's own lines, the first and the last, become neither rows nor damage. The colour
    // sequences around the request and answer lines do not keep those lines from being read.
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
    // With no timestamps, time and duration print as "-". The result 0x9009, not 0x9000, makes the
    // outcome "refused by the device", and text_of prints it as "texto 36873".
    EXPECT_EQ(format_trace_row(r.rows[0], text_of),
              "-  /dev/ttyUSB0  CMD_LG_S2_OID 83  req 0  ans 0  9009 texto 36873  refused by the "
              "device  -");
    EXPECT_TRUE(r.damaged.empty());
    // No line carries a time, so no exchange is timed.
    EXPECT_EQ(r.summary.timed, 0u);
}

// However long the trace, what the reader holds stays within its caps: no growth per line,
// per exchange, per thread or per command name.
TEST(LgctlTrace, MemoryStaysPutOnALongTrace) {
    // Both callbacks are null: rows and damage are only counted in the summary.
    TraceReader reader(TraceOptions{}, nullptr, nullptr);
    auto feed = [&](const std::string& s) { reader.feed(s.data(), s.size()); };
    // An answered exchange, then a key fetch for a command that fails with its records.
    std::string one = ok_exchange("12.000000", "12.000300", "1") +
                      at("12.000400", "1", "Clave de trabajo para CMD_LG_ADS") +
                      at("12.000410", "1", "Abriendo /dev/ttyUSB0") +
                      at("12.000420", "1", "CMD_LG_S2_IWK(Sin encriptar) --> 028400002B0603") +
                      at("12.000500", "1", "Error recibiendo la respuesta del LG 0") +
                      at("12.000510", "1", "Falla connection_lost (error 5: Input/output error)");
    // mallinfo2().uordblks is glibc's count of bytes currently allocated. Elsewhere live() returns
    // 0, so both size checks pass without measuring anything.
    auto live = [] {
#ifdef __GLIBC__
        return static_cast<long long>(mallinfo2().uordblks);
#else
        return 0LL;
#endif
    };
    // Whatever the reader sets up for this thread, port, command names and outcomes is already
    // allocated before the baseline is taken.
    for (int i = 0; i < 2000; ++i) feed(one);
    const long long before = live();
    for (int i = 0; i < 20000; ++i) feed(one);  // 280,000 lines
    const long long after = live();
    // The 20000 passes hold 60,000 exchanges, so even one byte kept for each would pass the 16 KiB
    // margin.
    EXPECT_LT(after - before, 16 * 1024) << "the reader grows with the trace";

    // Exchanges that never end, each on its own thread; a new command name on each; failed ones
    // whose record never comes; key fetches announced and never made; a never-ending line.
    for (int i = 0; i < 10000; ++i) {
        // Each iteration uses a fresh thread number from 1000 and a new command name CMD_i, so
        // open exchanges and command names both run past their caps. One in three also gets an
        // error line whose record never comes. Another one in three gets a key-fetch announcement,
        // on a thread numbered from 50000, that no fetch follows.
        const std::string thread = std::to_string(1000 + i);
        feed(at("12.000000", thread,
                "CMD_" + std::to_string(i) + "(Sin encriptar) --> 028E0800AABB03"));
        if (i % 3 == 1) feed(at("12.000001", thread, "Error recibiendo la respuesta del LG 0"));
        if (i % 3 == 2)
            feed(at("12.000001", std::to_string(50000 + i),
                    "Clave de trabajo para CMD_" + std::string(100, 'X')));
    }
    // 10000 distinct threads leave far more unfinished exchanges than the cap, and the reader
    // holds exactly kMaxOpen.
    EXPECT_EQ(reader.open_exchanges(), TraceReader::kMaxOpen);
    // Names past kMaxCommands are counted together under "(others)", the one extra entry.
    EXPECT_EQ(reader.commands_counted(), TraceReader::kMaxCommands + 1);  // with "(others)"
    EXPECT_LE(reader.slowest_kept(), TraceOptions{}.slowest);
    // A 1 MiB run with no newline, fed 16 times, makes one 16 MiB line. Growth stays under 64 KiB,
    // so the reader does not keep that line whole.
    const std::string endless(1 << 20, '0');
    for (int i = 0; i < 16; ++i) feed(endless);
    EXPECT_LT(live() - after, 64 * 1024);
    reader.finish();
    // finish releases every open exchange. The 10000 CMD_i exchanges add one each to the 66,000
    // from the 22,000 passes of one, while the announcements with no fetch add none.
    EXPECT_EQ(reader.open_exchanges(), 0u);
    // Per pass of `one`: the answered exchange, the fetch and the command it kept from going out.
    EXPECT_EQ(reader.summary().exchanges, 3 * 22000u + 10000u);
}

// What the trace file records beside the lines: why an exchange failed, with the system's error
// where there was one. Each row byte for byte, and what --json makes of the record.
TEST(LgctlTrace, TheFailureRecordTellsWhatTheLinesCannot) {
    // Every line here names /dev/ttyS1 in its port column, as the C interface writes. Durations
    // run from the request line at 12.000100.
    const std::string head =
        at("12.000000", "7", "Abriendo /dev/ttyS1", "/dev/ttyS1") +
        at("12.000100", "7", "CMD_LG_ADS(Sin encriptar) --> 028E0800AABB03", "/dev/ttyS1") +
        at("12.000200", "7", "CMD_LG_ADS(Encriptado) --> 028E0800AABB03", "/dev/ttyS1");
    const auto line = [](const std::string& seconds, const std::string& text) {
        return at(seconds, "7", text, "/dev/ttyS1");
    };
    const std::string ack = line("12.000300", "ACK LG Recibido");
    // The lines an accepted exchange leaves when its header never comes. Without a record, the
    // first test reads them as answer_timeout, so only the record tells a late answer from a short
    // one.
    const std::string no_header =
        ack + line("13.000300", "Error - Respuesta menor al tamaño del header") +
        line("13.000400", "Se envia NAK");
    const std::string silence = line("13.000200", "Error recibiendo la respuesta del LG 0");
    const std::string row_head =
        "2026-12-13T10:11:12.000000+01:00  /dev/ttyS1  CMD_LG_ADS 8E  "
        "req 0  ans -  -  ";
    // "the cable pulled before the acceptance" runs from 12.000100 to its error line at 12.000900,
    // 0.800 ms; its record at 12.001000 is not counted. "the request not written" has only its
    // record after the request, and that record, at 12.000900, ends it, also 0.800 ms.
    const struct {
        const char* name;
        std::string lines;
        std::string row;
        const char* failure;  // the JSON's, "" for null
        // The expected system error number, 0 where the JSON should hold null.
        long long os_error;
    } cases[] = {
        {"the cable pulled before the acceptance",
         head + line("12.000900", "Error recibiendo la respuesta del LG 0") +
             line("12.001000", "Falla connection_lost (error 32: Broken pipe)"),
         row_head + "connection lost (error 32: Broken pipe), unconfirmed  0.800 ms",
         "connection_lost", 32},
        {"the cable pulled after the acceptance",
         head + ack + line("12.000500", "Error - Respuesta menor al tamaño del header") +
             line("12.000600", "Se envia NAK") +
             line("12.000700", "Falla connection_lost (error 5: Input/output error)"),
         row_head + "connection lost (error 5: Input/output error), accepted  0.500 ms",
         "connection_lost", 5},
        {"a network port closed by its server, on Windows",
         head + silence +
             line("13.000300",
                  "Falla connection_lost (error 10054: An existing connection was "
                  "forcibly closed by the remote host.)"),
         row_head + "connection lost (error 10054: An existing connection was forcibly closed by "
                    "the remote host.), unconfirmed  1000.100 ms",
         "connection_lost", 10054},
        {"silence", head + silence + line("13.000300", "Falla no_acceptance"),
         row_head + "no acceptance byte, unconfirmed  1000.100 ms", "no_acceptance", 0},
        {"a late answer", head + no_header + line("13.000500", "Falla answer_timeout"),
         row_head + "no answer in time, accepted  1000.300 ms", "answer_timeout", 0},
        {"a header cut short", head + no_header + line("13.000500", "Falla short_answer"),
         row_head + "short answer, accepted  1000.300 ms", "short_answer", 0},
        {"the request not written",
         head + line("12.000900", "Falla send_failed (error 5: Input/output error)"),
         row_head + "send failed (error 5: Input/output error), unconfirmed  0.800 ms",
         "send_failed", 5},
        {"stale input not discarded",
         head + line("12.000300", "Falla flush_failed (error 5: Input/output error)"),
         row_head + "not sent: stale input not discarded (error 5: Input/output error)  0.200 ms",
         "flush_failed", 5},
        {"the port does not open",
         line("12.000000", "Abriendo /dev/ttyS1") +
             line("12.000050", "Falla port_not_opened (error 2: No such file or directory)"),
         "2026-12-13T10:11:12.000000+01:00  /dev/ttyS1  ? ??  req -  ans -  -  not sent: port "
         "not opened (error 2: No such file or directory)  -",
         "port_not_opened", 2},
        {"a kind this reader does not know",
         head + silence + line("13.000300", "Falla something_new (error 7: x)"),
         row_head + "no acceptance byte (error 7: x), unconfirmed  1000.100 ms", "", 7},
        {"an error number that is none",
         head + silence + line("13.000300", "Falla connection_lost (error 3x: y)"),
         row_head + "connection lost, unconfirmed  1000.100 ms", "connection_lost", 0},
    };
    // An unknown kind leaves the outcome the lines give, "no acceptance byte", with its error
    // appended and a null failure. An error field that is not a number, "3x", drops the error from
    // the row and gives a null os_error.
    for (const auto& c : cases) {
        const Read r = read_trace(c.lines);
        ASSERT_EQ(r.rows.size(), 1u) << c.name;
        EXPECT_EQ(format_trace_row(r.rows[0], text_of), c.row) << c.name;
        const nlohmann::json j = trace_row_json(r.rows[0], text_of);
        // An empty expected string stands for a null failure.
        EXPECT_EQ(j["failure"], *c.failure ? nlohmann::json(c.failure) : nlohmann::json())
            << c.name;
        EXPECT_EQ(j["os_error"], c.os_error != 0 ? nlohmann::json(c.os_error) : nlohmann::json())
            << c.name;
        EXPECT_TRUE(r.damaged.empty()) << c.name;
    }

    // The summary counts each by what it was, and shows the system's error among the slowest.
    const Read both = read_trace(
        cases[0].lines + at("14.000000", "7", "Abriendo /dev/ttyS1", "/dev/ttyS1") +
        at("14.000100", "7", "CMD_LG_ADS(Sin encriptar) --> 028E0800AABB03", "/dev/ttyS1") +
        at("14.000200", "7", "ACK LG Recibido", "/dev/ttyS1") +
        at("15.000300", "7", "Error - Respuesta menor al tamaño del header", "/dev/ttyS1") +
        at("15.000400", "7", "Se envia NAK", "/dev/ttyS1") +
        at("15.000500", "7", "Falla answer_timeout", "/dev/ttyS1"));
    // The second exchange has no "Encriptado" request line. It runs from 14.000100 to its NAK line
    // at 15.000400, 1000.300 ms; its record at 15.000500 is not counted. Only it passes 500 ms: 1
    // of 2, 50.0 %.
    std::ostringstream summary;
    print_trace_summary(summary, both.summary, 500);
    EXPECT_EQ(summary.str(),
              "exchanges: 2\n"
              "working-key fetches: 0\n"
              "by command:\n"
              "  CMD_LG_ADS  2\n"
              "by outcome:\n"
              "  no answer in time  1\n"
              "  connection lost  1\n"
              "slowest:\n"
              "  1000.300 ms  2026-12-13T10:11:14.000000+01:00  /dev/ttyS1  CMD_LG_ADS  no answer "
              "in time, accepted\n"
              "  0.800 ms  2026-12-13T10:11:12.000000+01:00  /dev/ttyS1  CMD_LG_ADS  connection "
              "lost (error 32: Broken pipe), unconfirmed\n"
              "slower than 500 ms: 1 of 2 timed exchanges (50.0 %)\n");
    // The JSON summary names outcomes by their keys, not by the printed words.
    const nlohmann::json sj = trace_summary_json(both.summary, 500, text_of);
    EXPECT_EQ(sj["summary"]["by_outcome"],
              nlohmann::json({{"answer_timeout", 1}, {"connection_lost", 1}}));
}

// A failed exchange waits for its record: a row comes out when the record is read, when its
// thread writes on the port again, when a line of another thread comes well after it (a file
// written before there were records), or at the end. A NAK, whose record is its last line, comes
// out at once, in its place among the others and with its real duration.
TEST(LgctlTrace, EachRowComesOutWhenItsEndIsRead) {
    const std::string request = "CMD_LG_ADS(Sin encriptar) --> 028E0800AABB03";
    // Opens an exchange on thread N at port /dev/ttySN: "Abriendo" at s0 and the request at s1,
    // from which its duration is taken.
    const auto exchange_head = [&](const std::string& s0, const std::string& s1,
                                   const std::string& thread) {
        return at(s0, thread, "Abriendo /dev/ttyS" + thread, "/dev/ttyS" + thread) +
               at(s1, thread, request, "/dev/ttyS" + thread);
    };
    const auto of = [](const std::string& seconds, const std::string& thread,
                       const std::string& text) {
        return at(seconds, thread, text, "/dev/ttyS" + thread);
    };
    // After each line fed, the rows so far: "thread:outcome".
    const auto rows_by_line = [](const std::string& text) {
        // One entry per line fed, holding every row emitted so far, each with thread, outcome key
        // and duration in microseconds. The entry after finish starts with "end:".
        std::vector<std::string> seen;
        std::string so_far;
        TraceReader reader(
            TraceOptions{},
            [&](const TraceRow& row) {
                so_far += (so_far.empty() ? "" : " ") + row.thread + ":" +
                          outcome_key(row.outcome) + ":" + std::to_string(row.duration_us);
            },
            nullptr);
        std::istringstream in(text);
        // One whole line per feed call, so each entry shows exactly what that line released.
        for (std::string l; std::getline(in, l);) {
            l += "\n";
            reader.feed(l.data(), l.size());
            seen.push_back(so_far);
        }
        reader.finish();
        seen.push_back("end: " + so_far);
        return seen;
    };
    // In "a NAK among another thread's lines", thread 1's NAK, the fifth line, releases its row at
    // once with 12.000400 − 12.000100 = 300 µs. Thread 2's row comes with its closing ACK, the
    // seventh line, with 12.000600 − 12.000200 = 400 µs.
    const struct {
        const char* name;
        std::string text;
        // In the last case, thread 2's lines at 13.000200 and 13.000300 come within the wait after
        // thread 1's error at 13.000100 and release nothing; its error at 13.400000 does. In the
        // third case, thread 1's later "Abriendo" releases the waiting row, then ends as not_sent
        // with no duration.
        std::vector<std::string> rows;
    } cases[] = {
        {"a NAK among another thread's lines",
         exchange_head("12.000000", "12.000100", "1") +
             exchange_head("12.000150", "12.000200", "2") +
             of("12.000400", "1", "NAK LG Recibido") + of("12.000500", "2", "ACK LG Recibido") +
             of("12.000600", "2", "Respondiendo ACK 1"),
         {"", "", "", "", "1:nak:300", "1:nak:300", "1:nak:300 2:refused:400",
          "end: 1:nak:300 2:refused:400"}},
        {"a failure, then its record",
         exchange_head("12.000000", "12.000100", "1") +
             of("13.000100", "1", "Error recibiendo la respuesta del LG 0") +
             of("13.000200", "1", "Falla no_acceptance"),
         {"", "", "", "1:no_acceptance:1000000", "end: 1:no_acceptance:1000000"}},
        {"a failure without a record, then its thread again",
         exchange_head("12.000000", "12.000100", "1") +
             of("13.000100", "1", "Error recibiendo la respuesta del LG 0") +
             of("20.000000", "1", "Abriendo /dev/ttyS1"),
         {"", "", "", "1:no_acceptance:1000000", "end: 1:no_acceptance:1000000 1:not_sent:-1"}},
        {"a failure without a record, then another thread within the wait and after it",
         exchange_head("12.000000", "12.000100", "1") +
             of("13.000100", "1", "Error recibiendo la respuesta del LG 0") +
             exchange_head("13.000200", "13.000300", "2") +
             of("13.400000", "2", "Error recibiendo la respuesta del LG 0"),
         {"", "", "", "", "", "1:no_acceptance:1000000",
          "end: 1:no_acceptance:1000000 2:no_acceptance:399700"}},
    };
    // Any mismatch names the case and shows the full list of entries.
    for (const auto& c : cases) EXPECT_EQ(rows_by_line(c.text), c.rows) << c.name;
}

// "Clave de trabajo para X" before a key fetch: the fetch's row names the host's command, and
// when the fetch fails, the command that never went out has a row of its own.
TEST(LgctlTrace, AKeyFetchNamesTheCommandItWasFor) {
    // Each line is on thread 9 and names /dev/ttyUSB0.
    const auto line = [](const std::string& seconds, const std::string& text) {
        return at(seconds, "9", text, "/dev/ttyUSB0");
    };
    // The announcement is at 12.000000, the fetch's "Abriendo" at 12.000010 and its request at
    // 12.000020. The fetch row takes its time from the "Abriendo", and a not-sent host row takes
    // its time from the announcement.
    const std::string announce = line("12.000000", "Clave de trabajo para CMD_LG_ADS") +
                                 line("12.000010", "Abriendo /dev/ttyUSB0") +
                                 line("12.000020",
                                      "CMD_LG_S2_IWK(Sin encriptar) --> "
                                      "028400002B0603") +
                                 line("12.000030",
                                      "CMD_LG_S2_IWK(Encriptado) --> "
                                      "028400002B0603");
    const std::string fetch_ok =
        line("12.000400", "ACK LG Recibido") + line("12.000410", "lenData: 32") +
        line("12.000420", "Se leen 32") +
        line("12.000430",
             "CMD_LG_S2_IWK(Encriptado) <-- "
             "028490002000****************************************************************DB1C03") +
        line("12.000440",
             "CMD_LG_S2_IWK(Desencriptado) <-- "
             "028490002000****************************************************************DB1C03") +
        line("12.000500", "Respondiendo ACK 1");
    // The host command after a successful fetch, refused by NAK: 12.000610 to 12.000900 gives
    // 0.290 ms.
    const std::string command =
        line("12.000600", "Abriendo /dev/ttyUSB0") +
        line("12.000610", "CMD_LG_ADS(Sin encriptar) --> 028E0800010000CACACACACACDF103") +
        line("12.000620", "CMD_LG_ADS(Encriptado) --> 028E0800CEA05FBBE5AD8D71CDF103") +
        line("12.000900", "NAK LG Recibido");
    // The fetch row's start, with the command it was for named after its code.
    const std::string fetch =
        "2026-12-13T10:11:12.000010+01:00  /dev/ttyUSB0  CMD_LG_S2_IWK 84 "
        "for CMD_LG_ADS  req 0  ";
    const std::string not_sent =
        "2026-12-13T10:11:12.000000+01:00  /dev/ttyUSB0  CMD_LG_ADS ??  "
        "req -  ans -  -  not sent: its working-key fetch failed  -";
    // Fetch durations run from 12.000020: to 12.000500 is 0.480 ms, to the error at 13.000030 is
    // 1000.010 ms, to the NAK at 12.000100 is 0.080 ms, and to the file's end at 12.000030 is
    // 0.010 ms. An answered fetch with a result other than 0x9000 also leaves a not-sent row; an
    // announcement alone leaves none.
    const struct {
        const char* name;
        std::string lines;
        std::vector<std::string> rows;
    } cases[] = {
        {"the fetch answered, then the command",
         announce + fetch_ok + command,
         {fetch + "ans 32  9000 Comando finalizado exitosamente  ok  0.480 ms",
          "2026-12-13T10:11:12.000600+01:00  /dev/ttyUSB0  CMD_LG_ADS 8E  req 8  ans -  -  NAK, "
          "rejected  0.290 ms"}},
        {"a silent device",
         announce + line("13.000030", "Error recibiendo la respuesta del LG 0") +
             line("13.000040", "Falla no_acceptance"),
         {fetch + "ans -  -  no acceptance byte, unconfirmed  1000.010 ms", not_sent}},
        {"the fetch refused with NAK",
         announce + line("12.000100", "NAK LG Recibido"),
         {fetch + "ans -  -  NAK, rejected  0.080 ms", not_sent}},
        {"the fetch answered another result code",
         announce + line("12.000400", "ACK LG Recibido") + line("12.000410", "lenData: 0") +
             line("12.000430", "CMD_LG_S2_IWK(Encriptado) <-- 028490040000E62B03") +
             line("12.000440", "CMD_LG_S2_IWK(Desencriptado) <-- 028490040000E62B03") +
             line("12.000500", "Respondiendo ACK 1"),
         {fetch + "ans 0  9004 texto 36868  refused by the device  0.480 ms", not_sent}},
        {"the port does not open",
         line("12.000000", "Clave de trabajo para CMD_LG_ADS") +
             line("12.000010", "Abriendo /dev/ttyUSB0") +
             line("12.000020", "Falla port_not_opened (error 13: Permission denied)"),
         {"2026-12-13T10:11:12.000010+01:00  /dev/ttyUSB0  ? ?? for CMD_LG_ADS  req -  ans -  -  "
          "not sent: port not opened (error 13: Permission denied)  -",
          not_sent}},
        {"the file ends in the fetch",
         announce,
         {fetch + "ans -  -  unfinished, unconfirmed  0.010 ms"}},
        {"the file ends at the record", line("12.000000", "Clave de trabajo para CMD_LG_ADS"), {}},
    };
    for (const auto& c : cases) {
        const Read r = read_trace(c.lines);
        std::vector<std::string> rows;
        for (const TraceRow& row : r.rows) rows.push_back(format_trace_row(row, text_of));
        EXPECT_EQ(rows, c.rows) << c.name;
        EXPECT_TRUE(r.damaged.empty()) << c.name;
    }

    // cases[1], the silent device.
    const Read silent = read_trace(cases[1].lines);
    ASSERT_EQ(silent.rows.size(), 2u);
    const nlohmann::json fetch_json = trace_row_json(silent.rows[0], text_of);
    EXPECT_EQ(fetch_json["key_fetch_for"], "CMD_LG_ADS");
    // The fetch's own row is not marked failed; the host command's row carries the flag.
    EXPECT_EQ(fetch_json["key_fetch_failed"], false);
    const nlohmann::json host_json = trace_row_json(silent.rows[1], text_of);
    EXPECT_EQ(host_json["command"], "CMD_LG_ADS");
    EXPECT_EQ(host_json["outcome"], "not_sent");
    EXPECT_EQ(host_json["delivery"], "not_sent");
    EXPECT_EQ(host_json["key_fetch_failed"], true);
    EXPECT_EQ(host_json["failure"], "no_acceptance") << "the fetch's, as the library says it";
    EXPECT_EQ(host_json["line"], 1);
    // The not-sent row counts as an exchange: two in all, one of them a fetch.
    EXPECT_EQ(silent.summary.exchanges, 2u);
    EXPECT_EQ(silent.summary.key_fetches, 1u);
}

TEST(LgctlTrace, TimesWithTheirOffset) {
    // Times parse to microseconds with the offset applied: 10:11:12.123456+01:00 is
    // 09:11:12.123456 UTC, one microsecond before b.
    long long a = 0, b = 0;
    ASSERT_TRUE(parse_trace_time("2026-12-13T10:11:12.123456+01:00", a));
    ASSERT_TRUE(parse_trace_time("2026-12-13T09:11:12.123457+00:00", b));
    EXPECT_EQ(b - a, 1);
    // A negative offset adds: 00:00:00.000001-00:30 is 00:30:00.000001 UTC, 1800 s and 1 µs after
    // the epoch.
    ASSERT_TRUE(parse_trace_time("1970-01-01T00:00:00.000001-00:30", a));
    EXPECT_EQ(a, 1800LL * 1000000 + 1);
    // Rejected in turn: no offset, month 00, a non-digit in the fraction, and a space in place of
    // "T".
    for (const char* bad : {"2026-12-13T10:11:12.123456", "2026-00-13T10:11:12.123456+01:00",
                            "2026-12-13T10:11:12.12345x+01:00", "2026-12-13 10:11:12.123456+01:00"})
        EXPECT_FALSE(parse_trace_time(bad, a)) << bad;
}

}  // namespace
}  // namespace lg::ctl
