#include <climits>
#include <cstdlib>
#include <cstring>

#include "lgdriver/platform/port_identity.h"

namespace lg::detail {

static_assert(kPortIdentityCapacity >= PATH_MAX, "realpath writes up to PATH_MAX bytes");

bool port_identity(const char* port, char* out, std::size_t cap) {
    // realpath resolves every link and "..": a by-id link and the tty it names are one device.
    if (cap >= PATH_MAX && ::realpath(port, out) != nullptr) return true;
    const std::size_t len = std::strlen(port);
    if (len >= cap) return false;
    std::memcpy(out, port, len + 1);
    return true;
}

}  // namespace lg::detail
