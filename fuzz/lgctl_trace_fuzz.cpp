// lgctl trace's reader on any input, as a trace file from a shop may be: cut, run together,
// binary, lines of any length, with the file's records ("Falla", "NAK LG Recibido", "Clave de
// trabajo para") anywhere. Fed in two pieces split where the first byte says, so that a
// line's end falls anywhere. Besides the sanitizers: every exchange started is reported once,
// the reader's tables stay within their caps, and what it keeps of a line is bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "trace_reader.h"

namespace {

void require(bool condition, const char* what) {
    if (!condition) {
        std::cerr << "property failed: " << what << std::endl;
        std::abort();
    }
}

std::string text_of(std::uint16_t code) {
    return code == 0x9000 ? "ok" : "other";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lg::ctl;
    if (size == 0) return 0;
    const std::size_t split = data[0] % size;
    const char* text = reinterpret_cast<const char*>(data);

    std::uint64_t rows = 0;
    TraceReader reader(
        TraceOptions{500, 3},
        [&](const TraceRow& row) {
            ++rows;
            require(row.port.size() <= 256 && row.command.size() <= 64, "bounded names");
            require(row.duration_us >= -1, "a duration is never negative");
            require(row.code < 256 && row.request_length < 4096 && row.answer_length < 4096,
                    "lengths come from the line");
            require(row.os_error_text.size() <= 256 && row.key_fetch_for.size() <= 64,
                    "bounded texts of the records");
            require(!row.key_fetch_failed || (row.outcome == TraceOutcome::not_sent &&
                                              row.delivery == TraceDelivery::not_sent),
                    "a command its failed key fetch kept back was not sent");
            (void)format_trace_row(row, text_of);
            (void)trace_row_json(row, text_of)
                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        },
        [](std::uint64_t, const std::string&) {});
    reader.feed(text, split);
    require(reader.open_exchanges() <= TraceReader::kMaxOpen, "open exchanges capped");
    reader.feed(text + split, size - split);
    require(reader.open_exchanges() <= TraceReader::kMaxOpen, "open exchanges capped");
    require(reader.commands_counted() <= TraceReader::kMaxCommands + 1, "commands capped");
    require(reader.slowest_kept() <= 3, "slowest capped");
    reader.finish();
    require(reader.open_exchanges() == 0, "every exchange ends with the input");
    const TraceReader::Summary summary = reader.summary();
    require(summary.exchanges == rows, "every exchange reported once");
    std::uint64_t counted = 0;
    for (const auto& c : summary.commands) counted += c.count;
    require(counted == rows, "every exchange counted under one command");
    (void)trace_summary_json(summary, 500, text_of)
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
}
