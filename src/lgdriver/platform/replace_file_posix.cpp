/*
 * Writes the temporary file as a hidden sibling of the target, then renames it into place. Because
 * the rename stays within one folder, readers see the old contents or the new, never a partial
 * file. On every failure the temporary is removed and the reason is stored as strerror text.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lgdriver/platform/replace_file.h"

namespace lg::detail {

bool replace_file(const std::string& path, const std::string& text, std::string& why) {
    // A dot-file beside it: textfile collectors read *.prom only, so they never see it half
    // written.
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // For "/var/lib/lg.prom" this gives "/var/lib/.lg.prom.XXXXXX". A bare name gives
    // ".lg.prom.XXXXXX" in the current directory.
    std::string tmpl = dir + "." + base + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    // mkostemp replaces the X's in the writable copy and creates the file for the owner only.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(name.data());
        why = std::strerror(err);
        return false;
    };
    const char* p = text.data();
    std::size_t left = text.size();
    // Resumes partial writes and retries writes interrupted by a signal.
    while (left != 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Widens the owner-only mode so that other users can read the file.
    if (::fchmod(fd, 0644) != 0) return fail(errno);
    // Close can report a delayed write error. The fail lambda is not used from here on, because it
    // would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(name.data());
        why = std::strerror(err);
        return false;
    }
    if (::rename(name.data(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(name.data());
        why = std::strerror(err);
        return false;
    }
    return true;
}

unsigned long current_process_id() {
    return static_cast<unsigned long>(::getpid());
}

}  // namespace lg::detail
