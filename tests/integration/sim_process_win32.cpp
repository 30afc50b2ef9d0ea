// lgsim under wine: the Windows test program cannot fork a Linux process, but wine runs a Linux
// program named by its Z: path. The simulator is started by /bin/sh, which writes its pid to a
// file; it is watched through /proc and stopped with kill(1).
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "sim_process.h"

namespace lg::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string z_path(const std::string& linux_path) {
    std::string out = "Z:" + linux_path;
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

std::string sh_quoted(const std::string& arg) {
    std::string out = "'";
    for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a Linux program (Z: path) with a command line; its end is not waited for.
bool run_linux(const std::string& command_line) {
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    std::string line = command_line;
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
        return false;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

bool exists(const std::string& local_path) {
    return GetFileAttributesA(local_path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

SimProcess::SimProcess(std::vector<std::string> args) : args_(std::move(args)) {
    static int counter = 0;
    linux_dir_ = "/tmp/lgsim-test-w" + std::to_string(GetCurrentProcessId()) + "-" +
                 std::to_string(++counter);
    dir_ = z_path(linux_dir_);
    if (!CreateDirectoryA(dir_.c_str(), nullptr)) {
        dir_.clear();
        return;
    }
    // A COM port number of our own: claimed by creating a marker beside the prefix's devices.
    const char* prefix = std::getenv("WINEPREFIX");
    if (prefix == nullptr) return;
    const std::string dosdevices = std::string(prefix) + "/dosdevices";
    for (int n = 20; n < 100 && port_.empty(); ++n) {
        const std::string marker = z_path(dosdevices + "/com" + std::to_string(n) + ".lgtest");
        const HANDLE h = CreateFileA(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        CloseHandle(h);
        marker_ = marker;
        link_ = dosdevices + "/com" + std::to_string(n);
        port_ = "COM" + std::to_string(n);
    }
}

SimProcess::~SimProcess() {
    stop();
    if (!marker_.empty()) DeleteFileA(marker_.c_str());
    if (!dir_.empty()) {
        for (const char* f : {"log.jsonl", "stdout", "stderr", "pid", "ready", "control"})
            DeleteFileA((dir_ + "\\" + f).c_str());
        RemoveDirectoryA(dir_.c_str());
    }
}

std::string SimProcess::local(const std::string& linux_path) const {
    return z_path(linux_path);
}

bool SimProcess::start(std::string& err) {
    const char* program = std::getenv("LG_SIM_PROGRAM");
    if (program == nullptr || *program == '\0') {
        err = "LG_SIM_PROGRAM does not name the simulator";
        return false;
    }
    if (dir_.empty() || port_.empty()) {
        err = "no temporary folder or no free COM port (is WINEPREFIX set?)";
        return false;
    }
    // The shell starts lgsim in the background and stays as its parent (so an ended simulator is
    // reaped, not left a zombie). Wine cannot look through a link to a pseudo-terminal, so the
    // shell also says when the link is there, with a file beside the log.
    const std::string ready = linux_dir_ + "/ready";
    std::string script = sh_quoted(program) + " --link " + sh_quoted(link_) + " --log " +
                         sh_quoted(linux_dir_ + "/log.jsonl") + " --control " +
                         sh_quoted(linux_dir_ + "/control");
    for (const std::string& a : args_) script += " " + sh_quoted(a);
    script += " </dev/null >" + sh_quoted(linux_dir_ + "/stdout") + " 2>" +
              sh_quoted(linux_dir_ + "/stderr") + " & echo $! > " + sh_quoted(linux_dir_ + "/pid") +
              "; i=0; while [ ! -e " + sh_quoted(link_) +
              " ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done; [ -e " + sh_quoted(link_) +
              " ] && : > " + sh_quoted(ready) + "; wait";
    if (!run_linux("Z:\\bin\\sh -c \"" + script + "\"")) {
        err = "could not start /bin/sh under wine";
        return false;
    }
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        if (pid_ <= 0) {
            std::ifstream in(z_path(linux_dir_ + "/pid"));
            long pid = 0;
            if (in >> pid) pid_ = pid;
        }
        if (pid_ > 0 && exists(z_path(ready))) return true;
        if (pid_ > 0 && !alive()) {
            err = "lgsim ended early: " + stderr_text();
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    err = "lgsim made no link within 5 s: " + stderr_text();
    return false;
}

bool SimProcess::push(const std::string& line) {
    // lgsim holds the FIFO open for reading, so opening it for writing does not wait.
    const HANDLE h = CreateFileA(z_path(linux_dir_ + "/control").c_str(), GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const std::string text = line + "\n";
    DWORD written = 0;
    const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                    written == text.size();
    CloseHandle(h);
    return ok;
}

bool SimProcess::alive() {
    if (pid_ <= 0 || reaped_) return false;
    // A finished simulator may linger a moment as a zombie before its shell reaps it: state Z.
    std::ifstream in(z_path("/proc/" + std::to_string(pid_) + "/stat"));
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (!in.good() && stat.empty()) {
        reaped_ = true;
        return false;
    }
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') {
        reaped_ = true;
        return false;
    }
    return true;
}

int SimProcess::stop() {
    if (pid_ <= 0) return -1;
    if (alive()) {
        run_linux("Z:\\bin\\kill " + std::to_string(pid_));
        const auto deadline = Clock::now() + 3s;
        while (alive()) {
            if (Clock::now() >= deadline) {
                run_linux("Z:\\bin\\kill -9 " + std::to_string(pid_));
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    pid_ = -1;
    reaped_ = false;
    status_ = 0;
    return status_;
}

}  // namespace lg::test
