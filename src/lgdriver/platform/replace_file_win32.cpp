/*
 * Writes the text to a temporary file beside the target and moves it over the target with
 * replacement. On failure the temporary is deleted and the Windows error text is stored in why.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "lgdriver/platform/replace_file.h"
#include "lgdriver/platform/windows_text.h"

namespace lg::detail {

bool replace_file(const std::string& path, const std::string& text, std::string& why) {
    // windows_exporter's textfile collector reads *.prom only: the temporary name is not one.
    const std::string tmp = path + "." + std::to_string(GetCurrentProcessId()) + ".tmp";
    // Share mode 0 keeps other openers away while the file is written; CREATE_ALWAYS truncates a
    // temporary left by an earlier run.
    HANDLE h = CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        why = windows_error_text(GetLastError());
        return false;
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    // The error code is captured before CloseHandle, which may change the last error.
    const DWORD err = ok ? 0 : GetLastError();
    CloseHandle(h);
    // A short write with no reported error is turned into ERROR_WRITE_FAULT.
    if (!ok || written != text.size()) {
        DeleteFileA(tmp.c_str());
        why = windows_error_text(ok ? ERROR_WRITE_FAULT : err);
        return false;
    }
    if (!MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        // The error text is read before DeleteFileA can overwrite the last error.
        why = windows_error_text(GetLastError());
        DeleteFileA(tmp.c_str());
        return false;
    }
    return true;
}

unsigned long current_process_id() {
    return static_cast<unsigned long>(GetCurrentProcessId());
}

}  // namespace lg::detail
