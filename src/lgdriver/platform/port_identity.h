// The identity of a serial port: two spellings of one port ("/dev/serial/by-id/..." and the
// "/dev/ttyUSB0" it points at; "COM5" and "\\.\com5") give one identity. The C interface files
// each device's working key under it: a device must never be sent another device's key.
// port_identity is the name for people (the port's real path); device_identity the key of the
// C interface's table, checked at every exchange.
#pragma once

#include <cstddef>

namespace lg::detail {

// Writes the identity of `port` into out (NUL-terminated). Falls back to the name as given when
// it cannot be resolved (a port that does not exist yet); false only when it does not fit `cap`.
bool port_identity(const char* port, char* out, std::size_t cap);

// What `port` reaches now, told apart at every exchange, so that a device is only ever sent its
// own working key: on POSIX the device number and inode of a terminal's node (a /dev/serial/by-id
// link and the tty it names agree; the same link re-pointed to another device by udev does not,
// nor a node udev made anew for an adapter plugged in again), or the device and inode of another
// file; "name:" and the name as given when nothing is there. On Windows the
// port_identity of the name. Cheap: a stat, no walk of the path. False when out (cap bytes) is too
// small.
bool device_identity(const char* port, char* out, std::size_t cap);

// device_identity's text for what a stat found, so that an open line's fstat gives the same.
bool identity_of_file(bool terminal, unsigned long long rdev, unsigned long long dev,
                      unsigned long long ino, char* out, std::size_t cap);

// Room that port_identity needs for any port the system can open.
constexpr std::size_t kPortIdentityCapacity = 4096;

}  // namespace lg::detail
