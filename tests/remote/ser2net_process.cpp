#include "ser2net_process.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "host.h"

namespace lg::test {

namespace {

std::string read_file(const std::string& linux_path) {
    std::ifstream in(local_path(linux_path), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Whether something listens on 127.0.0.1:port, from the system's table of TCP sockets. Not by
// connecting: ser2net opens the device for each connection, and lets it go a moment after the
// connection closed, while a test may already be using the device's own line.
bool listening(unsigned port) {
    char entry[40];
    std::snprintf(entry, sizeof(entry), "0100007F:%04X 00000000:0000 0A", port);
    return read_file("/proc/net/tcp").find(entry) != std::string::npos;
}

}  // namespace

Ser2net::Ser2net(std::vector<Connection> connections) : connections_(std::move(connections)) {}

Ser2net::~Ser2net() {
    stop();
    if (!dir_.empty()) host_shell("rm -rf " + sh_quoted(dir_));
}

bool Ser2net::start(std::string& why, bool& missing) {
    missing = host_shell("command -v ser2net >/dev/null 2>&1 || test -x /usr/sbin/ser2net") != 0;
    if (missing) {
        why =
            "ser2net is not installed (Debian package ser2net; scripts/ensure-deps.sh installs it)";
        return false;
    }
    dir_ = host_temp_dir();
    if (dir_.empty()) {
        why = "no temporary folder";
        return false;
    }
    std::string config;
    for (std::size_t i = 0; i < connections_.size(); ++i) {
        const unsigned port = free_tcp_port();
        if (port == 0) {
            why = "no free TCP port";
            return false;
        }
        ports_.push_back(port);
        const Connection& c = connections_[i];
        config += "connection: &c" + std::to_string(i) + "\n";
        config += std::string("  accepter: ") + (c.rfc2217 ? "telnet(rfc2217),tcp," : "tcp,") +
                  "127.0.0.1," + std::to_string(port) + "\n";
        config += "  connector: serialdev," + c.device + "," + c.line + ",local\n";
        config += "  options:\n";
        config += std::string("    chardelay: ") + (c.chardelay ? "true" : "false") + "\n";
    }
    {
        std::ofstream out(local_path(dir_ + "/ser2net.yaml"), std::ios::binary);
        out << config;
        if (!out) {
            why = "cannot write the configuration";
            return false;
        }
    }
    const std::string program = "$(command -v ser2net 2>/dev/null || echo /usr/sbin/ser2net)";
    const int rc = host_shell(program + " -n -u -c " + sh_quoted(dir_ + "/ser2net.yaml") + " -P " +
                              sh_quoted(dir_ + "/pid") + " </dev/null >" +
                              sh_quoted(dir_ + "/log") + " 2>&1 &");
    if (rc != 0) {
        why = "could not start ser2net";
        return false;
    }
    running_ = true;
    for (int i = 0; i < 500; ++i) {
        bool all = true;
        for (unsigned port : ports_) all = all && listening(port);
        if (all) return true;
        sleep_ms(10);
    }
    why = "ser2net did not come up within 5 s: " + log();
    return false;
}

void Ser2net::stop() {
    if (!running_) return;
    running_ = false;
    // ser2net takes a second and more to end after SIGTERM; it keeps nothing worth that wait.
    // It is no child of ours: ended, it may stay a zombie until its new parent reaps it, which
    // counts as gone. No double quotes: under wine the script travels inside them.
    host_shell("p=$(cat " + sh_quoted(dir_ + "/pid") + " 2>/dev/null); p=${p:-0}; " +
               "gone() { case $(awk '{print $3}' /proc/$p/stat 2>/dev/null) in Z|'') " +
               "return 0;; esac; return 1; }; " +
               "if [ $p -gt 0 ]; then kill $p 2>/dev/null; i=0; " +
               "while ! gone && [ $i -lt 10 ]; do sleep 0.01; i=$((i+1)); done; " +
               "kill -9 $p 2>/dev/null; i=0; " +
               "while ! gone && [ $i -lt 300 ]; do sleep 0.01; i=$((i+1)); done; fi; true");
}

std::string Ser2net::url(std::size_t i) const {
    return std::string(connections_.at(i).rfc2217 ? "rfc2217" : "socket") +
           "://127.0.0.1:" + std::to_string(ports_.at(i));
}

std::string Ser2net::log() const {
    return read_file(dir_ + "/log");
}

bool point_link(const std::string& link, const std::string& target) {
    return host_shell("ln -sfn " + sh_quoted(target) + " " + sh_quoted(link)) == 0;
}

std::string stty_speed(const std::string& device) {
    const std::string dir = host_temp_dir();
    if (dir.empty()) return "";
    const std::string out = dir + "/speed";
    const int rc = host_shell("stty -F " + sh_quoted(device) + " speed > " + sh_quoted(out));
    std::string text = rc == 0 ? read_file(out) : std::string();
    host_shell("rm -rf " + sh_quoted(dir));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace lg::test
