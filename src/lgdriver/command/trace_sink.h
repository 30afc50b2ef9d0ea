// Where the library's trace goes. By default every line of a transaction's trace (the frames,
// the acceptance byte, the key check value, the APDU line) is written to standard output with a
// flushing line break. A host that keeps its own log sets a sink: from then on each line is
// handed to it, without the line break, instead of being written.
//
// The sink runs on the thread that runs the transaction, one line at a time: calls never
// overlap, whatever the number of threads. An exception thrown by the sink is swallowed (the
// line is lost, the exchange goes on). Once setTraceSink returns, the sink it replaced is no
// longer called. The field dump, the result printers and the progress bar are reports a host
// asks for by name and stay on standard output.
#pragma once

#include <functional>
#include <string_view>

#include "lgdriver/export.h"

namespace lg {

// One trace line, UTF-8, without its line break; valid only during the call.
using TraceSink = std::function<void(std::string_view line)>;

// An empty sink gives standard output back.
LG_API void setTraceSink(TraceSink sink);

}  // namespace lg
