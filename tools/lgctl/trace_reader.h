// Reads a trace of the library back into exchanges: a trace file (each line headed by its local
// time, thread and port) or a captured standard output (no times, colour sequences in it). One
// row per exchange, from the "Abriendo" line to the line that ends it, with its outcome told by
// the lines the transaction leaves; then a summary.
//
// A trace file also holds records that standard output never shows: "NAK LG Recibido" (the
// device refused the request), "Falla <kind>" after a failed exchange, with the system's error
// where there was one ("Falla connection_lost (error 32: Broken pipe)"), and "Clave de trabajo
// para <command>" before a working-key fetch made for a host's command. Where a file has them,
// they say what the lines alone cannot: a pulled cable rather than a silent device, a short
// answer rather than a late one, and which command a failed key fetch kept from going out (a
// row of its own, not sent). A failed exchange's row waits for its "Falla" record until its
// thread writes on that port again, or a line comes stamped a little later; a file written
// before there were records reads as it always did.
//
// The reader takes its input in chunks of any size and keeps a fixed amount of state whatever
// the length of the trace: one line buffer, a capped table of exchanges still open (one per
// thread and port), a capped table of commands and the slowest exchanges in a bounded heap.
// Nothing it reads (a length, a count, a name) sizes anything. Lines cut or run together by a
// crash are named through the `damaged` callback and skipped.
//
// It needs nothing of the library: the text of a result code comes from the caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lg::ctl {

// How an exchange ended, as far as the trace tells.
enum class TraceOutcome {
    ok,               // answered 9000
    refused,          // answered with another result code
    no_acceptance,    // no acceptance byte, or a byte that is neither ACK nor NAK
    nak,              // the device refused the request with NAK (the trace file's record of it)
    answer_timeout,   // accepted, then no answer within the time-out (none, or a late one)
    short_answer,     // accepted, then some of the answer, but fewer bytes than it needs
    malformed,        // accepted, then an answer with a wrong start, echo, length or end
    check_value,      // accepted, then an answer whose check value is wrong
    connection_lost,  // the line hung up or the connection closed (the "Falla" record)
    send_failed,      // the request could not be written, or only in part (the "Falla" record)
    not_sent,         // the port did not open, the request never went out, or its key fetch failed
    unfinished,       // the trace stops in the middle of the exchange, the request then nothing too
};
inline constexpr std::size_t kTraceOutcomes = 12;

// How far the request got, as the C interface's lg_delivery says it.
enum class TraceDelivery { not_sent, rejected, unconfirmed, accepted, answered };

const char* outcome_key(TraceOutcome outcome);     // "ok", "no_acceptance", ...
const char* outcome_words(TraceOutcome outcome);   // "no acceptance byte", ...
const char* delivery_key(TraceDelivery delivery);  // "not_sent", ... as lg_delivery names it

struct TraceRow {
    std::uint64_t line = 0;   // the line of the file where the exchange starts
    std::string time;         // as the file has it; empty without times
    std::string thread;       // empty without times
    std::string port;         // from "Abriendo", else the line's port; "?" when neither says
    std::string command;      // the class name; "?" when no request line was read
    int code = -1;            // the command byte of the request, -1 unknown
    int request_length = -1;  // data bytes of the request frame, -1 unknown
    int answer_length = -1;   // data bytes of the answer frame, -1 without an answer
    int result = -1;          // the device's result code, -1 without an answer
    TraceOutcome outcome = TraceOutcome::unfinished;
    TraceDelivery delivery = TraceDelivery::not_sent;
    bool key_fetch = false;      // a working-key request (0x84)
    long long duration_us = -1;  // request line to last line; -1 without times
    // The library's failure kind as the trace tells it (lg_failure's names: "connection_lost"):
    // from the "Falla" or NAK record, or from the answer's result code ("device_refused",
    // "firmware"); "none" for an answer of 9000; empty where the trace does not tell (a file
    // without records, a captured standard output, an unfinished exchange).
    std::string failure;
    long long os_error = 0;     // the system's error number of the "Falla" record; 0 without one
    std::string os_error_text;  // and its text
    // A working-key fetch made for a host's command: that command's class name, from the
    // "Clave de trabajo para" record before it.
    std::string key_fetch_for;
    // A host's command that never went out because the working-key fetch made for it failed.
    bool key_fetch_failed = false;
};

struct TraceOptions {
    long long slow_ms = 500;
    std::size_t slowest = 10;  // how many of the slowest exchanges the summary keeps
};

class TraceReader {
  public:
    // Most exchanges open at once (threads times ports; past it the least recently active one
    // ends as its last line tells) and most distinct commands counted.
    static constexpr std::size_t kMaxOpen = 64;
    static constexpr std::size_t kMaxCommands = 64;
    // Longest line read; the library's lines are far shorter.
    static constexpr std::size_t kMaxLine = 4096;
    // How long a failed exchange waits for its "Falla" record once lines of other threads come:
    // the library writes it as the transaction returns, after the port is closed.
    static constexpr long long kRecordWaitUs = 250000;

    using RowSink = std::function<void(const TraceRow&)>;
    // `line` is the line number, `why` what is wrong with it.
    using DamageSink = std::function<void(std::uint64_t line, const std::string& why)>;

    TraceReader(TraceOptions options, RowSink rows, DamageSink damaged);

    void feed(const char* data, std::size_t size);
    // The end of the input: a last line without its line break is cut; exchanges still open
    // end as their last line tells.
    void finish();

    struct CommandCount {
        std::string name;
        std::uint64_t count = 0;
    };
    struct Summary {
        std::uint64_t exchanges = 0;
        std::uint64_t key_fetches = 0;
        std::uint64_t timed = 0;    // exchanges with a duration
        std::uint64_t slow = 0;     // of those, slower than the limit
        std::uint64_t damaged = 0;  // lines skipped
        std::array<std::uint64_t, kTraceOutcomes> by_outcome{};
        std::vector<CommandCount> commands;  // by name; "(others)" past kMaxCommands
        std::vector<TraceRow> slowest;       // slowest first
    };
    Summary summary() const;

    // What the reader holds, for the bound on its memory.
    std::size_t open_exchanges() const { return open_.size(); }
    std::size_t commands_counted() const { return commands_.size(); }
    std::size_t slowest_kept() const { return slowest_.size(); }

  private:
    enum class Phase {
        announced,  // a "Clave de trabajo para" record: the key fetch's own lines are next
        opened,
        requested,
        accepted,
        reading,
        enciphered_answer,
        clear_answer,
        ended,  // its last line read, the outcome told; its "Falla" record may follow
    };
    enum class Pending { none, no_header, short_answer, malformed };
    struct Open {
        std::string thread;
        std::string port_field;
        TraceRow row;
        Phase phase = Phase::opened;
        Pending pending = Pending::none;
        long long start_us = -1;
        long long last_us = -1;
        std::uint64_t last_line = 0;
        // The host's command a key fetch is for, and where its record was.
        std::string key_for;
        std::string key_for_time;
        std::uint64_t key_for_line = 0;
    };
    struct Stamp {
        std::string_view time;
        std::string_view thread;
        std::string_view port;
        std::string_view text;
        long long us = -1;
    };

    void take_line(std::string_view line);
    void dispatch(const Stamp& stamp, std::string_view text);
    Open* find(std::string_view thread, std::string_view port);
    Open& start(const Stamp& stamp, std::string_view port);
    void close(Open& open, TraceOutcome outcome, TraceDelivery delivery);
    void close_inferred(Open& open);
    // The exchange's last line was read: in a trace file its "Falla" record may still follow.
    void end(Open& open, TraceOutcome outcome, TraceDelivery delivery);
    void apply_failure_record(Open& open, std::string_view record);
    // Ends the exchanges whose record is overdue by the time of a line of another thread.
    void release_held(const Stamp& stamp);
    void remove(Open& open);
    void count(const TraceRow& row);
    void damage(const std::string& why);

    TraceOptions options_;
    RowSink rows_;
    DamageSink damaged_;
    std::string line_;  // reserved once at kMaxLine
    bool overlong_ = false;
    bool stamped_ = false;  // the first line told: a trace file
    bool mode_known_ = false;
    std::uint64_t line_no_ = 0;
    std::vector<Open> open_;  // at most kMaxOpen
    std::size_t held_ = 0;    // of those, ended and waiting for their record

    Summary totals_;
    std::vector<CommandCount> commands_;  // at most kMaxCommands + 1
    std::vector<TraceRow> slowest_;       // a min-heap on duration, at most options_.slowest
};

// Parses "2026-12-13T10:11:12.123456+01:00" into microseconds since the epoch (UTC).
bool parse_trace_time(std::string_view text, long long& us);

// The row as lgctl trace prints it (without a line break); `result_text` gives a code's text.
std::string format_trace_row(const TraceRow& row,
                             const std::function<std::string(std::uint16_t)>& result_text);
void print_trace_summary(std::ostream& out, const TraceReader::Summary& summary, long long slow_ms);
// The same for --json: one object a row, then {"summary": ...}.
nlohmann::json trace_row_json(const TraceRow& row,
                              const std::function<std::string(std::uint16_t)>& result_text);
nlohmann::json trace_summary_json(const TraceReader::Summary& summary, long long slow_ms,
                                  const std::function<std::string(std::uint16_t)>& result_text);

}  // namespace lg::ctl
