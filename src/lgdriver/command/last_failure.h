/// \file
/// Why the calling thread's last Request failed, in a few English words beside the library's own
/// text (Command::getErrorString, the device protocol's Spanish, which stays as it is): for
/// support, and for a C++ host's log. The C interface gives the same through lg_last_failure and
/// lg_failure_text.
#pragma once

#include "lgdriver/export.h"

namespace lg {

/// The reason the calling thread's last transaction failed ("no acceptance byte (ACK or NAK)
/// within 1 s", "the device refused the request (NAK): it did not act on it"); "" when it did
/// not fail. A transaction whose automatic working-key fetch failed gives the fetch's reason.
/// Static storage.
LG_API const char* lastFailureText();

/// The same reason as a stable name for programs and logs ("no_acceptance", "nak",
/// "connection_lost"; "none" when the transaction did not fail). Static storage.
LG_API const char* lastFailureKey();

}  // namespace lg
