#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lgdriver/platform/trace_file.h"

namespace lg::detail {

bool TraceFile::open(const std::string& path, std::string& why) {
    close();
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    struct stat st {};
    size_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    handle_ = fd;
    path_ = path;
    return true;
}

void TraceFile::close() {
    if (handle_ == -1) return;
    ::close(static_cast<int>(handle_));
    handle_ = -1;
}

bool TraceFile::write(const char* data, std::size_t len) {
    // O_APPEND: each write lands whole at the end, also beside another process tracing to the
    // same file. A write cut short by a signal is finished rather than lost.
    while (len != 0) {
        const ssize_t n = ::write(static_cast<int>(handle_), data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        size_ += static_cast<std::uint64_t>(n);
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool TraceFile::rotate(std::string& why) {
    const std::string path = path_;
    close();
    if (::rename(path.c_str(), (path + ".1").c_str()) != 0) {
        why = std::strerror(errno);
        open(path, why);  // keep tracing into the full file rather than nowhere
        return false;
    }
    return open(path, why);
}

unsigned long current_thread_id() {
    thread_local const unsigned long id = static_cast<unsigned long>(::syscall(SYS_gettid));
    return id;
}

void local_time_text(std::int64_t seconds, char* date_time, char* offset) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    ::localtime_r(&t, &local);
    std::strftime(date_time, 20, "%Y-%m-%dT%H:%M:%S", &local);
    const long off = local.tm_gmtoff / 60;
    const char sign = off < 0 ? '-' : '+';
    // Unsigned, so that every compiler sees two digits each and no truncation of the six.
    const unsigned long minutes = static_cast<unsigned long>(off < 0 ? -off : off);
    std::snprintf(offset, 7, "%c%02lu:%02lu", sign, (minutes / 60) % 100, minutes % 60);
}

}  // namespace lg::detail
