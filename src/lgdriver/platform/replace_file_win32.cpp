#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "lgdriver/platform/replace_file.h"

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

bool replace_file(const std::string& path, const std::string& text, std::string& why) {
    // windows_exporter's textfile collector reads *.prom only: the temporary name is not one.
    const std::string tmp = path + "." + std::to_string(GetCurrentProcessId()) + ".tmp";
    HANDLE h = CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        why = system_text(GetLastError());
        return false;
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    const DWORD err = ok ? 0 : GetLastError();
    CloseHandle(h);
    if (!ok || written != text.size()) {
        DeleteFileA(tmp.c_str());
        why = system_text(ok ? ERROR_WRITE_FAULT : err);
        return false;
    }
    if (!MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        why = system_text(GetLastError());
        DeleteFileA(tmp.c_str());
        return false;
    }
    return true;
}

unsigned long current_process_id() {
    return static_cast<unsigned long>(GetCurrentProcessId());
}

}  // namespace lg::detail
