// Writing a file that another program reads at any moment (a metrics file a monitoring agent
// scrapes): the reader sees the old file or the new one, never half of one.
#pragma once

#include <string>

namespace lg::detail {

// Writes `text` to a temporary file in the folder of `path`, then renames it over `path`. The file
// is readable by others (an exporter runs as its own user); it holds no secret. False, with the
// system's reason in why, when it cannot be done (nothing is left behind then).
bool replace_file(const std::string& path, const std::string& text, std::string& why);

// The process's id, as the system's tools show it.
unsigned long current_process_id();

}  // namespace lg::detail
