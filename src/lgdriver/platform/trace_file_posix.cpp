#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lgdriver/platform/trace_file.h"

namespace lg::detail {

namespace {

// Why what is at `path` is no file to trace to, once the open itself failed with `err`.
std::string open_failure(const std::string& path, int err) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode))
            return "it is a symbolic link, and the trace is written to a regular file only";
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return "it is not a regular file";
    }
    return std::strerror(err);
}

// What keeps an opened file from holding the trace ("" when nothing does), narrowing its mode
// on the way: the file holds clear APDUs and deciphered answers.
std::string refusal_of(int fd, struct stat& st) {
    if (::fstat(fd, &st) != 0) return std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (st.st_uid != ::geteuid())
        return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    const mode_t mode = st.st_mode & 07777;
    if ((mode & ~static_cast<mode_t>(0600)) != 0 && ::fchmod(fd, 0600) != 0) {
        char octal[8];
        std::snprintf(octal, sizeof(octal), "%04o", static_cast<unsigned>(mode));
        return std::string("its mode ") + octal +
               " cannot be narrowed to 0600: " + std::strerror(errno);
    }
    // Opened without blocking (a FIFO would have held the open until a reader came); a regular
    // file writes the same either way, but the descriptor is left as any other.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return std::string();
}

// Waits for the file's advisory lock: held only while a process rotates, which is short.
bool lock(int fd) {
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return false;  // no locks here (some network file systems): go on
    return true;
}

}  // namespace

bool TraceFile::open(const std::string& path, std::string& why) {
    close();
    path_ = path;
    size_ = 0;
    torn_ = false;
    return reopen(why);
}

bool TraceFile::reopen(std::string& why) {
    // O_NOFOLLOW: a link planted at the path would send card data wherever it points, and a
    // dangling one would have its target created. O_NONBLOCK: a FIFO planted there would hold
    // the open until a reader came, before it could be refused. Created for its owner only.
    const int fd = ::open(
        path_.c_str(),
        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) {
        why = open_failure(path_, errno);
        return false;
    }
    struct stat st {};
    const std::string refusal = refusal_of(fd, st);
    if (!refusal.empty()) {
        ::close(fd);
        why = refusal;
        return false;
    }
    close();
    handle_ = fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
    volume_ = static_cast<std::uint64_t>(st.st_dev);
    index_ = static_cast<std::uint64_t>(st.st_ino);
    torn_ = false;  // a line torn in the file left behind stays there
    return true;
}

void TraceFile::close() {
    if (handle_ == -1) return;
    ::close(static_cast<int>(handle_));
    handle_ = -1;
}

bool TraceFile::write(const char* data, std::size_t len) {
    const int fd = static_cast<int>(handle_);
    // A line cut by an earlier failure is ended before the next one starts, so that the next
    // line is whole and the torn one is seen as torn.
    if (torn_) {
        ssize_t n;
        do n = ::write(fd, "\n", 1);
        while (n < 0 && errno == EINTR);
        if (n != 1) return false;
        ++size_;
        torn_ = false;
    }
    // O_APPEND: each write lands whole at the end, also beside another process tracing to the
    // same file. A write cut short by a signal is finished rather than lost.
    bool started = false;
    while (len != 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            torn_ = started;  // nothing of the line written: the file still ends with a whole one
            return false;
        }
        started = true;
        size_ += static_cast<std::uint64_t>(n);
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool TraceFile::follow_path(std::string& why) {
    if (handle_ == -1) return false;
    // One look at the path: while this process holds the file open its inode cannot be reused, so
    // the same device and inode there mean the same file, which has a name (it was not deleted)
    // and whose size is the one to rotate by. Anything else (no file there, another one):
    // renamed away (logrotate), deleted, or rotated by another process tracing to the same file.
    struct stat at {};
    if (::lstat(path_.c_str(), &at) == 0 && static_cast<std::uint64_t>(at.st_dev) == volume_ &&
        static_cast<std::uint64_t>(at.st_ino) == index_) {
        size_ = static_cast<std::uint64_t>(at.st_size);
        return true;
    }
    return reopen(why);
}

bool TraceFile::rotate_if_full(std::uint64_t max_bytes, std::string& why) {
    if (handle_ == -1) return false;
    const int fd = static_cast<int>(handle_);
    const bool locked = lock(fd);
    struct stat open_st {};
    struct stat path_st {};
    const bool named = ::fstat(fd, &open_st) == 0 && open_st.st_nlink != 0 &&
                       ::lstat(path_.c_str(), &path_st) == 0 && path_st.st_dev == open_st.st_dev &&
                       path_st.st_ino == open_st.st_ino;
    bool ok = true;
    if (!named) {
        // Another process rotated it while this one waited: its new file is the one to follow.
        ok = reopen(why);
    } else if (static_cast<std::uint64_t>(open_st.st_size) < max_bytes) {
        size_ = static_cast<std::uint64_t>(open_st.st_size);
    } else if (::rename(path_.c_str(), (path_ + ".1").c_str()) != 0) {
        why = std::strerror(errno);
        size_ = static_cast<std::uint64_t>(open_st.st_size);
        ok = false;  // the lines go on into the full file rather than nowhere
    } else {
        // The lock is held until the new file exists: a process waiting for it then finds the
        // path on the new file and follows it instead of rotating again.
        ok = reopen(why);
    }
    // reopen() closed the descriptor on success, which let the lock go with it.
    if (locked && handle_ == fd) ::flock(fd, LOCK_UN);
    return ok;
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
