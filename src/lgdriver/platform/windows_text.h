// The system's words for a Windows error code, for the files the library writes (the trace file,
// the metrics file): without the line break and full stop FormatMessage ends them with; "error N"
// for a code the system has no words for.
#pragma once

#include <string>

namespace lg::detail {

std::string windows_error_text(unsigned long code);

}  // namespace lg::detail
