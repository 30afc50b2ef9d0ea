// The metrics file: every port's counters in the text format that Prometheus' textfile
// collectors (node_exporter, windows_exporter) read, for a fleet's monitoring. Switched on with
// the environment variable LGDRIVER_METRICS_FILE=PATH ("%p" in it stands for the process id, so
// that several host processes write one file each); written after an exchange when a second has
// passed since the last write, when the last handle is freed and when the library is unloaded,
// always whole (a temporary file, then a rename), so that a scrape never reads half a file and the
// last counts are there after the host ends. A file that cannot be written costs the exchange
// nothing and is said once on standard error.
#pragma once

#include <string>

namespace lg::detail {

// After an exchange, on its thread, with no lock held: writes the file if one is set and a second
// has passed. Never waits for another thread's write.
void metrics_after_exchange();
// Writes it now, if one is set.
void metrics_flush();
// The text the file holds.
std::string metrics_text();
// For tests: the file's path ("%p" expanded) instead of the environment's ("" for none).
void set_metrics_path(const std::string& path);

}  // namespace lg::detail
