// Under wine: the Linux machine's shell is started by its Z: path; a script's end is seen by the
// file it writes last, since wine does not wait for a Linux program it started.
#include <chrono>
#include <fstream>
#include <string>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "host.h"

namespace lg::test {

namespace {

bool winsock() {
    static const bool ok = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
}

sockaddr_in loopback(unsigned port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Process ids under wine start again from small numbers with every new wine server, so a name
// takes the time too: an earlier test's leftovers never pass for this one's.
std::string unique_name(const char* what) {
    static int counter = 0;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return std::string("/tmp/lg-remote-") + what + "-w" + std::to_string(GetCurrentProcessId()) +
           "-" + std::to_string(now.QuadPart) + "-" + std::to_string(++counter);
}

}  // namespace

std::string local_path(const std::string& linux_path) {
    std::string out = "Z:" + linux_path;
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

int host_shell(const std::string& script, int timeout_ms) {
    // The script goes inside double quotes on the command line: it must hold none.
    if (script.find('"') != std::string::npos) return -1;
    const std::string done = unique_name("done");
    DeleteFileA(local_path(done).c_str());
    const std::string line = "Z:\\bin\\sh -c \"( " + script + " ); echo $? > " +
                             sh_quoted(done + ".tmp") + "; mv " + sh_quoted(done + ".tmp") + " " +
                             sh_quoted(done) + "\"";
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    std::string mutable_line = line;
    if (!CreateProcessA(nullptr, mutable_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi))
        return -1;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(local_path(done));
        int status = -1;
        if (in >> status) {
            in.close();
            DeleteFileA(local_path(done).c_str());
            return status;
        }
        Sleep(5);
    }
    return -1;
}

std::string host_temp_dir() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string dir = unique_name("dir");
        if (CreateDirectoryA(local_path(dir).c_str(), nullptr)) return dir;
    }
    return std::string();
}

unsigned free_tcp_port() {
    if (!winsock()) return 0;
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return 0;
    sockaddr_in a = loopback(0);
    int len = sizeof(a);
    unsigned port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    closesocket(s);
    return port;
}

void sleep_ms(int ms) {
    Sleep(static_cast<DWORD>(ms));
}

}  // namespace lg::test
