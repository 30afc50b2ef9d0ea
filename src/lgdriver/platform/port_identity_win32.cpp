#include <cstring>

#include "lgdriver/net/port_url.h"
#include "lgdriver/platform/port_identity.h"

namespace lg::detail {

bool port_identity(const char* port, char* out, std::size_t cap) {
    // A server's port is its normalised name (host lower-cased), not a COM port's upper case.
    bool fits = false;
    if (network_identity(port, out, cap, fits)) return fits;
    // Windows names devices without regard to case, and "\\.\COM12" is how a program must spell
    // a port above COM9: the same device either way.
    if (std::strncmp(port, "\\\\.\\", 4) == 0) port += 4;
    const std::size_t len = std::strlen(port);
    if (len >= cap) return false;
    for (std::size_t i = 0; i <= len; ++i) {
        const char c = port[i];
        out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return true;
}

}  // namespace lg::detail

namespace lg::detail {

bool device_identity(const char* port, char* out, std::size_t cap) {
    return port_identity(port, out, cap);
}

}  // namespace lg::detail
