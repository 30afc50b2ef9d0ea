#include <windows.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "lgdriver/platform/trace_file.h"
#include "lgdriver/platform/windows_text.h"

namespace lg::detail {

std::string windows_error_text(unsigned long code) {
    char buf[256];
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(code), 0, buf, sizeof(buf), nullptr);
    std::string text(buf, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
        text.pop_back();
    return text.empty() ? "error " + std::to_string(code) : text;
}

namespace {

std::string system_text(DWORD code) {
    return windows_error_text(code);
}

// What a new trace file is created with: a DACL that lets the calling user alone in, not
// inherited from the folder (the file holds card data). Left out when the token cannot be read:
// the file then takes its folder's ACL, as any other file.
class OwnerOnly {
  public:
    OwnerOnly() {
        HANDLE token = nullptr;
        if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
            !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
            return;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_.resize(size);
        const bool got =
            size != 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
        CloseHandle(token);
        if (!got) return;
        PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        const DWORD acl_size = static_cast<DWORD>(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) -
                                                  sizeof(DWORD) + GetLengthSid(sid));
        acl_.resize(acl_size);
        ACL* acl = reinterpret_cast<ACL*>(acl_.data());
        if (!InitializeAcl(acl, acl_size, ACL_REVISION) ||
            !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
            !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
            return;
        attributes_.nLength = sizeof(attributes_);
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
        ready_ = true;
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    SECURITY_ATTRIBUTES* attributes() { return ready_ ? &attributes_ : nullptr; }

  private:
    std::vector<unsigned char> user_;
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    bool ready_ = false;
};

// Opens `path` for the trace, refusing what may not hold it; INVALID_HANDLE_VALUE and why when
// it cannot.
HANDLE open_checked(const std::string& path, BY_HANDLE_FILE_INFORMATION& info, std::string& why) {
    OwnerOnly owner_only;
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end. FILE_READ_DATA for
    // the rotation's lock, FILE_READ_ATTRIBUTES for the file's identity. Others may read the file
    // while it is written, and rename or delete it (support collecting it, another process
    // rotating it). FILE_FLAG_OPEN_REPARSE_POINT: a symbolic link or junction at the path is
    // opened itself, never followed, and refused below, instead of sending card data where it
    // points (or creating its target).
    HANDLE h =
        CreateFileA(path.c_str(), FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, owner_only.attributes(),
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        why = system_text(GetLastError());
        return h;
    }
    std::string refusal;
    if (GetFileType(h) != FILE_TYPE_DISK)
        refusal = "it is not a regular file";
    else if (!GetFileInformationByHandle(h, &info))
        refusal = system_text(GetLastError());
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        refusal =
            "it is a symbolic link or another reparse point, and the trace is written to a "
            "regular file only";
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        refusal = "it is not a regular file";
    if (refusal.empty()) return h;
    CloseHandle(h);
    why = refusal;
    return INVALID_HANDLE_VALUE;
}

std::uint64_t size_of(const BY_HANDLE_FILE_INFORMATION& info) {
    return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

std::uint64_t index_of(const BY_HANDLE_FILE_INFORMATION& info) {
    return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

// Whether `path` names the file open as `h`: its volume and file index, and not deleted (a file
// deleted while open keeps its name, delete-pending, until the last handle goes).
bool path_names(const std::string& path, HANDLE h, std::uint64_t& size) {
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof(standard)) ||
        standard.DeletePending || standard.NumberOfLinks == 0)
        return false;
    BY_HANDLE_FILE_INFORMATION open_info{};
    if (!GetFileInformationByHandle(h, &open_info)) return false;
    HANDLE p = CreateFileA(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (p == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION path_info{};
    const bool same = GetFileInformationByHandle(p, &path_info) &&
                      path_info.dwVolumeSerialNumber == open_info.dwVolumeSerialNumber &&
                      index_of(path_info) == index_of(open_info);
    CloseHandle(p);
    size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    return same;
}

// The rotation's lock: one byte far past any line, so that it keeps no write of another process
// out, only another rotation.
OVERLAPPED lock_place() {
    OVERLAPPED where{};
    where.Offset = 0;
    where.OffsetHigh = 0x40000000;
    return where;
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
    BY_HANDLE_FILE_INFORMATION info{};
    HANDLE h = open_checked(path_, info, why);
    if (h == INVALID_HANDLE_VALUE) return false;
    close();
    handle_ = reinterpret_cast<std::intptr_t>(h);
    size_ = size_of(info);
    volume_ = info.dwVolumeSerialNumber;
    index_ = index_of(info);
    torn_ = false;  // a line torn in the file left behind stays there
    return true;
}

void TraceFile::close() {
    if (handle_ == -1) return;
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

bool TraceFile::write(const char* data, std::size_t len) {
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    // A line cut by an earlier failure is ended before the next one starts.
    if (torn_) {
        DWORD n = 0;
        if (!WriteFile(h, "\n", 1, &n, nullptr) || n != 1) return false;
        ++size_;
        torn_ = false;
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(h, data, static_cast<DWORD>(len), &written, nullptr);
    size_ += written;
    if (ok && written == len) return true;
    torn_ = written != 0;
    return false;
}

bool TraceFile::follow_path(std::string& why) {
    if (handle_ == -1) return false;
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    FILE_STANDARD_INFO standard{};
    if (GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof(standard)) &&
        (standard.DeletePending || standard.NumberOfLinks == 0)) {
        // A file deleted while open keeps its name until its last handle goes: this one goes
        // first, so that the path is free for a new file.
        close();
        return reopen(why);
    }
    std::uint64_t size = 0;
    if (path_names(path_, h, size)) {
        size_ = size;
        return true;
    }
    return reopen(why);
}

bool TraceFile::rotate_if_full(std::uint64_t max_bytes, std::string& why) {
    if (handle_ == -1) return false;
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    OVERLAPPED where = lock_place();
    // Without a lock (a share that has none) the rotation goes on as it would alone.
    const bool locked = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &where) != 0;
    std::uint64_t size = 0;
    bool ok = true;
    HANDLE next = INVALID_HANDLE_VALUE;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!path_names(path_, h, size)) {
        // Another process rotated it while this one waited: its new file is the one to follow.
        next = open_checked(path_, info, why);
        ok = next != INVALID_HANDLE_VALUE;
    } else if (size < max_bytes) {
        size_ = size;
    } else if (!MoveFileExA(path_.c_str(), (path_ + ".1").c_str(), MOVEFILE_REPLACE_EXISTING)) {
        why = system_text(GetLastError());
        size_ = size;
        ok = false;  // the lines go on into the full file rather than nowhere
    } else {
        // The lock is held until the new file exists: a process waiting for it then finds the
        // path on the new file and follows it instead of rotating again.
        next = open_checked(path_, info, why);
        ok = next != INVALID_HANDLE_VALUE;
    }
    where = lock_place();
    if (locked) UnlockFileEx(h, 0, 1, 0, &where);
    if (next != INVALID_HANDLE_VALUE) {
        close();
        handle_ = reinterpret_cast<std::intptr_t>(next);
        size_ = size_of(info);
        volume_ = info.dwVolumeSerialNumber;
        index_ = index_of(info);
        torn_ = false;
    }
    return ok;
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
