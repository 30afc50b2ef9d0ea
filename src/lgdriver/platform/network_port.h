// serialPort_c's network ports, shared by the POSIX and the Win32 serial sources (no OS header).
//
// The class's layout is fixed (hosts are compiled with it), so an open network line lives off
// the object: on the heap, reached through handle_. Its value there is below -1, which neither a
// file descriptor (0 and up) nor a handle from CreateFile (never negative) can be, and -1 stays
// the closed port: -2 minus the line's address shifted down by its 8-byte alignment.
//
// A network failure's text names the port ("rfc2217://host:7000: Connection refused"); it is
// kept beside the object that failed, in a table by the object's address, for lastErrorText()
// to give as long as lastError() is that failure's.
#pragma once

#include <cstdint>
#include <string>

namespace lg::detail {

class NetLine;

bool is_network_handle(std::intptr_t handle);
// The line behind a handle, nullptr for a local port or a closed one.
NetLine* network_line(std::intptr_t handle);

// Connects to a network port name and gets the line ready at `speed` bit/s: its handle, or -1
// with the system's reason code in `error` (the text kept for `owner`). A malformed name fails
// before any I/O.
std::intptr_t open_network_port(const void* owner, const char* name, int speed, int& error);
void close_network_port(std::intptr_t handle);
// After a failed call of the line: its reason code, its text kept for `owner`.
int network_failure(const void* owner, const NetLine& line);

// True when an open of `port` is to fail at once as a FailedOpen in force says (see
// serialPort_c.h): its reason code in `error`, and a network port's text kept for `owner`.
bool replay_open_failure(const void* owner, const char* port, int& error);

// The table of failure texts.
void remember_failure(const void* owner, int code, const std::string& text);
bool remembered_failure(const void* owner, int code, std::string& text);
void forget_failure(const void* owner);

}  // namespace lg::detail
