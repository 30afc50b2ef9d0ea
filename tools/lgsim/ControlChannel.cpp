/*
 * Opens a named FIFO for control lines, creating it when absent and removing it on destruction
 * only if it was created here. The descriptor is non-blocking, so read_lines drains whatever is
 * waiting and keeps an unfinished tail in partial_ between calls. It returns only complete lines,
 * trimmed and non-empty.
 */
#include "ControlChannel.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lg::sim {

bool ControlChannel::open(const std::string& path, ControlChannel& out, std::string& err) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISFIFO(st.st_mode)) {
            err = path + " exists and is not a FIFO";
            return false;
        }
    } else if (::mkfifo(path.c_str(), 0600) != 0) {
        err = "mkfifo " + path + ": " + std::strerror(errno);
        return false;
    } else {
        out.created_ = true;
    }
    // Read-write, so that a writer closing never leaves the FIFO at end-of-file.
    out.fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (out.fd_ < 0) {
        err = "open " + path + ": " + std::strerror(errno);
        return false;
    }
    out.path_ = path;
    return true;
}

ControlChannel::~ControlChannel() {
    if (fd_ >= 0) ::close(fd_);
    if (created_) ::unlink(path_.c_str());
}

std::vector<std::string> ControlChannel::read_lines() {
    std::vector<std::string> lines;
    if (fd_ < 0) return lines;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        // No data (EAGAIN), zero bytes or any other error ends the drain; only EINTR retries.
        if (n <= 0) break;
        partial_.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t start = 0;
    for (std::size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = partial_.substr(start, nl - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    // Consumed lines are removed; the unterminated remainder waits for the next call.
    partial_.erase(0, start);
    // A writer that never ends its line must not make us hold its bytes forever.
    if (partial_.size() > 4096) partial_.clear();
    return lines;
}

}  // namespace lg::sim
