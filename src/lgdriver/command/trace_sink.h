/// \file
/// Where the library's trace goes. By default every line of a transaction's trace (the frames,
/// the acceptance byte, the key check value, the APDU line) is written to standard output with a
/// flushing line break. A host that keeps its own log sets a sink: from then on each line is
/// handed to it, without the line break, instead of being written.
///
/// The sink runs on the thread that runs the transaction, one line at a time: calls never
/// overlap, whatever the number of threads. An exception thrown by the sink is swallowed (the
/// line is lost, the exchange goes on). Once setTraceSink returns, the sink it replaced is no
/// longer called. The field dump, the result printers and the progress bar are reports a host
/// asks for by name and stay on standard output. The C interface's lg_set_trace and
/// lg_set_trace_file set the same destinations: the last call wins.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lgdriver/export.h"

/// What the library adds beside the exported classes.
namespace lg {

/// One trace line, UTF-8, without its line break; valid only during the call.
using TraceSink = std::function<void(std::string_view line)>;

/// Sends each trace line to `sink` instead of the default destination. An empty sink gives the
/// default destination back: the trace file if one is set, else standard output.
LG_API void setTraceSink(TraceSink sink);

/// Makes `path` the trace file: the default destination of the lines in place of standard output
/// (a sink set with setTraceSink still takes them while it is set). The file is opened for append;
/// only a regular file of the calling user is taken (a symbolic link at the path is refused,
/// never followed), created readable by its owner only and, on POSIX, an existing file's wider
/// mode brought to 0600. Each line carries the local time with microseconds and UTC offset, the
/// thread, the port of the exchange, then the line without its colour sequences; the file also
/// records the device's NAK ("NAK LG Recibido"), why an exchange failed ("Falla no_acceptance")
/// and which command a key fetch is for ("Clave de trabajo para CMD_LG_ADS"), lines no sink
/// gets. At LGDRIVER_TRACE_MAX_KB
/// kilobytes of 1024 bytes (default 10240) it is renamed to `<path>.1`, replacing an older one,
/// and a new file starts, once however many processes share it; a file deleted or moved away is
/// started again at the next exchange. nullptr gives standard output back. False, with the reason
/// in *why (when why is not nullptr), for an empty path or a file that cannot be opened or is
/// refused: the trace then stays where it was. Without a call, the environment's
/// LGDRIVER_TRACE_FILE names the file, read at the first trace line of the process.
LG_API bool setTraceFile(const char* path, std::string* why = nullptr);

}  // namespace lg
