// The platform's TCP connection for network port names (BSD sockets on POSIX systems, Winsock in
// the DLL): connecting within a bounded time, and the connected socket as the Transport of a
// network line. No OS header here: the sources of each system implement it.
#pragma once

#include <cstddef>
#include <memory>

#include "lgdriver/net/net_line.h"
#include "lgdriver/net/port_url.h"

namespace lg::detail {

// How long connecting may take in all, over every address the name resolves to. Resolving the
// name takes what the system's resolver takes.
inline constexpr unsigned kConnectTimeoutMs = 3000;

// Connects to the server of `url`. nullptr when it cannot: `error` is the system's reason code,
// `why` its words ("Connection refused", "Name or service not known").
std::unique_ptr<Transport> tcp_connect(const PortUrl& url, unsigned timeout_ms, int& error,
                                       char* why, std::size_t cap);

// The system's reason code for a condition of a network line (errno values, Windows codes).
int net_condition_code(NetCondition condition);

}  // namespace lg::detail
