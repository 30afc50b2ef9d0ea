// The trace file: a log that support collects from a sales point, switched on without changing
// the host. Opened for append (an earlier day's trace is evidence) and readable by its owner
// only (it holds card data): a symbolic link, a device or another user's file at the path is
// refused, and a wider mode is narrowed. Each line goes out in one write, so that a crash loses
// nothing written before it; a write cut short (a full disk) leaves a torn line, which the next
// write ends first.
//
// Several processes may trace to one file, and logrotate may move it away. The trace's own lock
// serialises the writers of a process; between processes, the file's advisory lock serialises
// rotation, which is decided from the size of the file the path names, checked again once the
// lock is held. follow_path() notices a file deleted, renamed or rotated by another process and
// opens the path again: it looks at the path (one system call on POSIX, a few on Windows), so the
// caller runs it once per exchange or per second, not per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace lg::detail {

class TraceFile {
  public:
    TraceFile() = default;
    ~TraceFile() { close(); }
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // Opens (creating) `path` for append; on failure leaves nothing open and says why.
    bool open(const std::string& path, std::string& why);
    void close();
    bool is_open() const { return handle_ != -1; }
    const std::string& path() const { return path_; }
    // The file's size when it was last looked at (opened, followed), plus what this process wrote
    // since: never more than the file's real size.
    std::uint64_t size() const { return size_; }

    // One line, whole, in one write. After a write that was cut, ends the torn line first.
    bool write(const char* data, std::size_t len);

    // Opens the path again when it no longer names the open file (deleted, renamed away, rotated
    // by another process), and takes the size from the file itself. False, with the reason, when
    // the path cannot be opened again: the old file then stays open, so that the lines go on
    // somewhere.
    bool follow_path(std::string& why);

    // Moves the file to "<path>.1" (replacing an older one) and starts a new one at `path`, if
    // the file the path names has reached `max_bytes`: decided under the file's advisory lock, so
    // that of several processes at the limit together one rotates and the others follow it.
    bool rotate_if_full(std::uint64_t max_bytes, std::string& why);

    void swap(TraceFile& other) noexcept {
        std::swap(handle_, other.handle_);
        path_.swap(other.path_);
        std::swap(size_, other.size_);
        std::swap(torn_, other.torn_);
        std::swap(volume_, other.volume_);
        std::swap(index_, other.index_);
    }

  private:
    // Opens path_ anew, refusing what may not be traced to; on success the new file replaces the
    // open one (closed), on failure the open one stays.
    bool reopen(std::string& why);

    std::intptr_t handle_ = -1;
    std::string path_;
    std::uint64_t size_ = 0;
    bool torn_ = false;  // the last write was cut: the file does not end with a line break
    // The open file's identity: device and inode (POSIX), volume and file index (Windows).
    std::uint64_t volume_ = 0;
    std::uint64_t index_ = 0;
};

// The operating system's number of the calling thread (what a debugger and the system's tools
// show).
unsigned long current_thread_id();

// Local time of `seconds` since the epoch as "2026-12-13T10:11:12" and its UTC offset as
// "+01:00": 19 and 6 characters (NUL-terminated, so out needs 26 bytes).
void local_time_text(std::int64_t seconds, char* date_time, char* offset);

}  // namespace lg::detail
