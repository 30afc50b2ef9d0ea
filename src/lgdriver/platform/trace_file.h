// The trace file: a log that support collects from a sales point, switched on without changing
// the host. Opened for append (an earlier day's trace is evidence) and readable by its owner
// only (it holds card data); each line goes out in one write, so that a crash loses nothing
// written before it. Not locked: the trace's own lock serialises the writers of a process.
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
    // The bytes in the file, those written before it was opened included.
    std::uint64_t size() const { return size_; }

    // One line, whole, in one write.
    bool write(const char* data, std::size_t len);
    // Renames the file to "<path>.1" (replacing an older one) and starts a new one at `path`.
    bool rotate(std::string& why);

    void swap(TraceFile& other) noexcept {
        std::swap(handle_, other.handle_);
        path_.swap(other.path_);
        std::swap(size_, other.size_);
    }

  private:
    std::intptr_t handle_ = -1;
    std::string path_;
    std::uint64_t size_ = 0;
};

// The operating system's number of the calling thread (what a debugger and the system's tools
// show).
unsigned long current_thread_id();

// Local time of `seconds` since the epoch as "2026-12-13T10:11:12" and its UTC offset as
// "+01:00": 19 and 6 characters (NUL-terminated, so out needs 26 bytes).
void local_time_text(std::int64_t seconds, char* date_time, char* offset);

}  // namespace lg::detail
