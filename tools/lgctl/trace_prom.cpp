/*
 * Rebuilds the library's per-port statistics records from a trace file's rows and writes them with
 * the library's Prometheus text function. `write_trace_prometheus` streams the input in chunks
 * into a `TraceReader`. The reader's row callback feeds `TraceStatistics::add`, and its damage
 * callback names skipped lines on `err`. `add` finds or creates the port's record and counts the
 * delivery stage, the answers and the durations. It also keeps the latest answer time and the
 * latest failure with its kind. Records sit in a vector, found through a map from port name, so
 * they stay in the order ports first appear.
 */
#include "trace_prom.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <system_error>

#include "lgdriver/capi/metrics_text.h"
#include "results.h"

namespace lg::ctl {
namespace {

// The failure kind the trace file records for the row; else the kind nearest to what its lines
// tell; LG_FAILURE_NONE when they tell none.
lg_failure failure_of(const TraceRow& row) {
    // The loop's index is cast straight to `lg_failure`, so the reason table must be in the enum's
    // order; index 0 is never matched.
    for (std::size_t i = 1; i < lg::detail::kFailureReasonCount; ++i)
        if (row.failure == lg::detail::kFailureReasons[i]) return static_cast<lg_failure>(i);
    // ok, refused and unfinished rows fall to the default and give no failure kind.
    switch (row.outcome) {
        case TraceOutcome::no_acceptance:
            return LG_FAILURE_NO_ACCEPTANCE;
        case TraceOutcome::nak:
            return LG_FAILURE_NAK;
        case TraceOutcome::answer_timeout:
            return LG_FAILURE_ANSWER_TIMEOUT;
        case TraceOutcome::short_answer:
            return LG_FAILURE_SHORT_ANSWER;
        case TraceOutcome::malformed:
            return LG_FAILURE_MALFORMED_ANSWER;
        case TraceOutcome::check_value:
            return LG_FAILURE_CHECK_VALUE;
        case TraceOutcome::connection_lost:
            return LG_FAILURE_CONNECTION_LOST;
        case TraceOutcome::send_failed:
            return LG_FAILURE_SEND_FAILED;
        case TraceOutcome::not_sent:
            return LG_FAILURE_PORT_NOT_OPENED;
        default:
            return LG_FAILURE_NONE;
    }
}

// The name cut to the record's field, at a character's boundary.
void copy_name(const std::string& name, char (&to)[LG_STATISTICS_PORT_SIZE]) {
    std::size_t n = std::min(name.size(), sizeof(to) - 1);
    // When the name is cut, the cut steps back over UTF-8 continuation bytes (10xxxxxx), so a
    // character that does not fit is dropped whole rather than split.
    if (n < name.size())
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    std::memcpy(to, name.data(), n);
    to[n] = '\0';
}

}  // namespace

lg_statistics& TraceStatistics::record_of(const std::string& port) {
    auto found = index_.find(port);
    if (found == index_.end()) {
        // The test is on the number of records, so "other" becomes at most the 1025th record;
        // ports seen before the limit keep their own records.
        const std::string name = ports_.size() < kMaxPorts ? port : "other";
        found = index_.find(name);
        if (found == index_.end()) {
            lg_statistics s{};
            s.size = sizeof(s);
            copy_name(name, s.port);
            ports_.push_back(s);
            // The index stores a vector position, not an address; the reference returned below is
            // invalidated by the next push_back, so it must not be kept across another call.
            found = index_.emplace(name, ports_.size() - 1).first;
        }
    }
    return ports_[found->second];
}

void TraceStatistics::add(const TraceRow& row) {
    lg_statistics& s = record_of(row.port);
    const auto delivery = static_cast<std::size_t>(row.delivery);
    // Delivery values of 5 or more are not counted here.
    if (delivery < 5) ++s.requests[delivery];
    if (row.key_fetch) ++s.key_fetches;
    const bool answered = row.delivery == TraceDelivery::answered;
    // Only answered rows are split, on 0x9000, between ok and refused answers.
    if (answered) ++(row.result == 0x9000 ? s.answers_ok : s.answers_refused);
    // As the library: only what reached the line is timed.
    if (row.delivery != TraceDelivery::not_sent && row.duration_us >= 0) {
        const double seconds = static_cast<double>(row.duration_us) / 1e6;
        ++s.durations[lg::detail::duration_bucket(seconds)];
        s.duration_seconds += seconds;
    }
    long long start_us = 0;
    // A row with no time, or one that does not parse, still adds its counts but moves neither last
    // time.
    if (row.time.empty() || !parse_trace_time(row.time, start_us)) return;
    // Rows come as exchanges end, which across threads is not quite in time order.
    const double end = static_cast<double>(start_us + std::max(row.duration_us, 0LL)) / 1e6;
    if (answered) {
        s.last_answer_time = std::max(s.last_answer_time, end);
        return;
    }
    const lg_failure kind = failure_of(row);
    // `>=` lets a later row with the same end time set the kind.
    if (kind != LG_FAILURE_NONE && end >= s.last_failure_time) {
        s.last_failure_time = end;
        s.last_failure = kind;
    }
}

std::string TraceStatistics::text() const {
    return lg::detail::prometheus_text(ports_);
}

int write_trace_prometheus(std::ostream& out, std::ostream& err, const std::string& path) {
    // Reads `errno` at the moment of the report, after the failed open or read.
    const auto cannot_read = [&] {
        err << "lgctl: cannot read " << path << ": " << std::generic_category().message(errno)
            << std::endl;
        return kExitUsage;
    };
    std::ifstream file;
    std::istream* in = &std::cin;
    if (path != "-") {
        file.open(path, std::ios::binary);
        if (!file) return cannot_read();
        in = &file;
    }
    TraceStatistics statistics;
    TraceReader reader(
        TraceOptions{}, [&](const TraceRow& row) { statistics.add(row); },
        [&](std::uint64_t line, const std::string& why) {
            err << "lgctl: " << path << ":" << line << ": " << why << ", skipped" << std::endl;
        });
    // Lines may span two chunks; the reader joins them.
    char chunk[65536];
    while (*in) {
        in->read(chunk, sizeof(chunk));
        const std::streamsize n = in->gcount();
        if (n <= 0) break;
        reader.feed(chunk, static_cast<std::size_t>(n));
    }
    // `bad()` marks a real read error; reaching the end sets only eof and fail, which end the loop
    // normally.
    if (in->bad()) return cannot_read();
    // Must run before `text()`: it reports a last line left without a newline and closes the
    // exchanges still open, and their rows reach `add` only then.
    reader.finish();
    out << statistics.text() << std::flush;
    return kExitOk;
}

}  // namespace lg::ctl
