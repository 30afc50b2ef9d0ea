#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lgdriver/net/port_url.h"
#include "lgdriver/platform/port_identity.h"

namespace lg::detail {

static_assert(kPortIdentityCapacity >= PATH_MAX, "realpath writes up to PATH_MAX bytes");

bool port_identity(const char* port, char* out, std::size_t cap) {
    // A server's port is its normalised name: no file to resolve.
    bool fits = false;
    if (network_identity(port, out, cap, fits)) return fits;
    // realpath resolves every link and "..": a by-id link and the tty it names are one device.
    if (cap >= PATH_MAX && ::realpath(port, out) != nullptr) return true;
    const std::size_t len = std::strlen(port);
    if (len >= cap) return false;
    std::memcpy(out, port, len + 1);
    return true;
}

}  // namespace lg::detail

namespace lg::detail {

bool identity_of_file(bool terminal, unsigned long long rdev, unsigned long long dev,
                      unsigned long long ino, char* out, std::size_t cap) {
    // The inode too: udev makes a new node for a device plugged in again, whose key is new.
    const int n = terminal ? std::snprintf(out, cap, "chr:%llx:%llx", rdev, ino)
                           : std::snprintf(out, cap, "file:%llx:%llx", dev, ino);
    return n > 0 && static_cast<std::size_t>(n) < cap;
}

bool device_identity(const char* port, char* out, std::size_t cap) {
    bool fits = false;
    if (network_identity(port, out, cap, fits)) return fits;
    struct stat st {};
    if (::stat(port, &st) == 0)
        return identity_of_file(S_ISCHR(st.st_mode), st.st_rdev, st.st_dev, st.st_ino, out, cap);
    const int n = std::snprintf(out, cap, "name:%s", port);
    return n > 0 && static_cast<std::size_t>(n) < cap;
}

}  // namespace lg::detail
