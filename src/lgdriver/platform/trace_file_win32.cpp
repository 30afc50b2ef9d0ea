#include <windows.h>

#include <cstdio>
#include <ctime>

#include "lgdriver/platform/trace_file.h"

namespace lg::detail {

namespace {

std::string system_text(DWORD code) {
    char buf[256];
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, buf, sizeof(buf), nullptr);
    std::string text(buf, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
        text.pop_back();
    return text.empty() ? "error " + std::to_string(code) : text;
}

}  // namespace

bool TraceFile::open(const std::string& path, std::string& why) {
    close();
    // FILE_APPEND_DATA alone: every write goes to the end. Others may read the file while it is
    // written, and rename or delete it (support collecting it).
    HANDLE h = CreateFileA(path.c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        why = system_text(GetLastError());
        return false;
    }
    LARGE_INTEGER size{};
    size_ = GetFileSizeEx(h, &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
    handle_ = reinterpret_cast<std::intptr_t>(h);
    path_ = path;
    return true;
}

void TraceFile::close() {
    if (handle_ == -1) return;
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

bool TraceFile::write(const char* data, std::size_t len) {
    DWORD written = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), data, static_cast<DWORD>(len), &written,
                   nullptr))
        return false;
    size_ += written;
    return written == len;
}

bool TraceFile::rotate(std::string& why) {
    const std::string path = path_;
    close();
    if (!MoveFileExA(path.c_str(), (path + ".1").c_str(), MOVEFILE_REPLACE_EXISTING)) {
        why = system_text(GetLastError());
        open(path, why);  // keep tracing into the full file rather than nowhere
        return false;
    }
    return open(path, why);
}

unsigned long current_thread_id() {
    return GetCurrentThreadId();
}

void local_time_text(std::int64_t seconds, char* date_time, char* offset) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    std::tm utc{};
    localtime_s(&local, &t);
    gmtime_s(&utc, &t);
    std::strftime(date_time, 20, "%Y-%m-%dT%H:%M:%S", &local);
    // The offset is local time read as UTC, minus the instant itself.
    utc.tm_isdst = 0;
    local.tm_isdst = 0;
    long off = static_cast<long>(std::difftime(_mkgmtime(&local), _mkgmtime(&utc))) / 60;
    const char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(offset, 7, "%c%02ld:%02ld", sign, (off / 60) % 100, off % 60);
}

}  // namespace lg::detail
