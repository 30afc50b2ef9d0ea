/*
 * Operating-system helpers: whether standard error is a terminal, the program's own directory,
 * executable lookup on PATH, sorting open errors into busy or not-a-serial-port, ignoring SIGPIPE,
 * and SimulatorProcess, which starts lgsim and stops it. On POSIX, start spawns the simulator with
 * its standard output on a pipe, waits up to 5 seconds for its first line and takes that line as
 * the port path. stop sends SIGTERM, then SIGKILL after 3 seconds, and the destructor calls stop.
 * On Windows the lookups find nothing and start always fails with a message.
 */
#include "os.h"

#include <cstdlib>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <io.h>
#include <stdio.h>
#else
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The process environment, passed on unchanged to the spawned simulator.
extern char** environ;
#endif

namespace lg::ctl {

#ifdef _WIN32

bool stderr_is_terminal() {
    return _isatty(_fileno(stderr)) != 0;
}

std::string own_directory() {
    return {};
}

bool is_executable_file(const std::string&) {
    return false;
}

bool is_busy_error(int os_error) {
    // ERROR_BUSY: a serial-port server that says its port is in use.
    return os_error == ERROR_ACCESS_DENIED || os_error == ERROR_SHARING_VIOLATION ||
           os_error == ERROR_BUSY;
}

bool is_not_a_serial_port_error(int) {
    // What a COM port's calls return on a handle that is no port has not been seen here.
    return false;
}

std::string find_on_path(const std::string&) {
    return {};
}

void survive_closed_output() {}

SimulatorProcess::~SimulatorProcess() = default;

bool SimulatorProcess::start(const std::string&, const std::vector<std::string>&, std::string&,
                             std::string& error) {
    error = "the demo needs lgsim, which runs on Linux (and other POSIX systems) only";
    return false;
}

int SimulatorProcess::stop() {
    return 0;
}

#else

// With SIGPIPE ignored, a write to a closed pipe or socket fails with EPIPE instead of ending
// lgctl.
void survive_closed_output() {
    ::signal(SIGPIPE, SIG_IGN);
}

bool stderr_is_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

std::string own_directory() {
    char buf[PATH_MAX];
    // readlink adds no terminating NUL, hence the explicit length; a failure, as where /proc is
    // missing, gives an empty directory.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool is_busy_error(int os_error) {
    return os_error == EBUSY;
}

bool is_not_a_serial_port_error(int os_error) {
    return os_error == ENOTTY;
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::string find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return {};
    std::string dirs = path;
    std::size_t start = 0;
    // Uses <= so a trailing colon is still an entry: "/usr/bin:" tries /usr/bin and then the
    // current directory, since an empty entry means ".".
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
        const std::string candidate = dir + "/" + name;
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return {};
}

SimulatorProcess::~SimulatorProcess() {
    stop();
}

bool SimulatorProcess::start(const std::string& program, const std::vector<std::string>& args,
                             std::string& port, std::string& error) {
    int out[2];
    if (::pipe(out) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into argv_text, which must outlive the posix_spawn call.
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, standard input comes from /dev/null and standard output goes onto the pipe's
    // write end. Both original pipe ends are closed, leaving fd 1 as the child's only write end.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent then closes its write end, so read returns 0 once lgsim exits instead of waiting
    // out the deadline.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        // posix_spawn returns the error number itself rather than setting errno.
        error = "cannot start " + program + ": " + std::strerror(rc);
        return false;
    }
    pid_ = pid;

    // The first line lgsim writes is the path of the line; wait for it, but not forever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string text;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) break;
        pollfd p{out[0], POLLIN, 0};
        // A time-out or an interrupted poll goes back to the deadline test.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(out[0], buf, sizeof(buf));
        if (n <= 0) break;  // lgsim ended (or closed its output) before naming a line
        text.append(buf, static_cast<std::size_t>(n));
        if (text.find('\n') != std::string::npos) break;
    }
    // lgsim names a new line only after a simulated cable pull; nobody reads that here, and it
    // takes a write error without stopping.
    ::close(out[0]);
    const std::size_t nl = text.find('\n');
    // An empty first line (nl == 0) names no port either.
    if (nl == std::string::npos || nl == 0) {
        stop();
        error = program + " named no port within 5 seconds";
        return false;
    }
    port = text.substr(0, nl);
    return true;
}

int SimulatorProcess::stop() {
    if (pid_ <= 0) return 0;
    const pid_t pid = static_cast<pid_t>(pid_);
    // Cleared first, so a second stop, such as the destructor's after an explicit one, does
    // nothing.
    pid_ = -1;
    ::kill(pid, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A process ended by a signal, including the SIGTERM above, counts as exit status 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

#endif

}  // namespace lg::ctl
