// The identity of a serial port: two spellings of one port ("/dev/serial/by-id/..." and the
// "/dev/ttyUSB0" it points at; "COM5" and "\\.\com5") give one identity. The C interface files
// each device's working key under it: a device must never be sent another device's key.
#pragma once

#include <cstddef>

namespace lg::detail {

// Writes the identity of `port` into out (NUL-terminated). Falls back to the name as given when
// it cannot be resolved (a port that does not exist yet); false only when it does not fit `cap`.
bool port_identity(const char* port, char* out, std::size_t cap);

// Room that port_identity needs for any port the system can open.
constexpr std::size_t kPortIdentityCapacity = 4096;

}  // namespace lg::detail
