// `lgctl trace FILE --prom`: the metrics a host's library would have written
// (LGDRIVER_METRICS_FILE), computed from its trace file instead, for a host that cannot be
// changed. The same text, names and HELP lines as the library's file: the records are the C
// interface's lg_statistics, filled from the trace reader's rows, and written by the library's
// own header.
//
// What a trace cannot tell is left out of the counts: the bytes each way stay 0 (a trace shows
// the frames of most exchanges but not the stray bytes, partial answers and acknowledgements of
// the failed ones); an exchange without times (a captured standard output) is counted but not
// timed; an unfinished exchange counts by how far it got, with no last failure (its end is not
// in the trace). The last failure's reason is the kind the trace file records ("Falla" and NAK
// records); in a trace without them, the kind nearest to what its lines tell (a hang-up then
// reads as no acceptance).
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include <lgdriver/lgdriver_c.h>

#include "trace_reader.h"

namespace lg::ctl {

class TraceStatistics {
  public:
    // As the library: past this many ports the rest share one record named "other", so that a
    // trace of ever new names cannot grow the table without end.
    static constexpr std::size_t kMaxPorts = 1024;

    void add(const TraceRow& row);
    // One record per port, in the order the trace first names them.
    const std::vector<lg_statistics>& ports() const { return ports_; }
    // The Prometheus text of those records.
    std::string text() const;

  private:
    lg_statistics& record_of(const std::string& port);

    std::vector<lg_statistics> ports_;
    std::unordered_map<std::string, std::size_t> index_;
};

// Reads the trace file (or "-": standard input) and writes the Prometheus text on `out`;
// damaged lines are named on `err` and skipped. lgctl's exit code: 0, or 64 when the file cannot
// be read.
int write_trace_prometheus(std::ostream& out, std::ostream& err, const std::string& path);

}  // namespace lg::ctl
