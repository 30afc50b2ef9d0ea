/*
 * Host helpers for a test program running on the Linux machine itself, so paths pass through
 * unchanged and the shell is spawned directly. host_shell polls the child until it exits or its
 * time runs out; folders come from mkdtemp, and free ports are ones the kernel picks.
 */
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host.h"

extern char** environ;

namespace lg::test {

namespace {

sockaddr_in loopback(unsigned port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

std::string local_path(const std::string& linux_path) {
    return linux_path;
}

int host_shell(const std::string& script, int timeout_ms) {
    std::string s = script;
    char sh[] = "/bin/sh";
    char dash_c[] = "-c";
    char* argv[] = {sh, dash_c, s.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // A script ended by a signal reports -1, the same as a time-out.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR) return -1;
        // Past the deadline the shell is killed and then reaped with a blocking wait, so no zombie
        // is left behind.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        sleep_ms(2);
    }
}

std::string host_temp_dir() {
    char tmpl[] = "/tmp/lg-remote-XXXXXX";
    return ::mkdtemp(tmpl) != nullptr ? std::string(tmpl) : std::string();
}

unsigned free_tcp_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof(a);
    unsigned port = 0;
    // Binding to port 0 lets the kernel choose; the socket is closed before returning, so the port
    // is only free as of this call.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace lg::test
