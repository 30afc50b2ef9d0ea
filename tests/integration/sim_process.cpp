#include "sim_process.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace lg::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

}  // namespace

SimProcess::SimProcess(std::vector<std::string> args) : args_(std::move(args)) {
    char tmpl[] = "/tmp/lgsim-test-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    link_ = dir_ + "/lg";
    log_ = dir_ + "/log.jsonl";
    control_ = dir_ + "/control";
}

SimProcess::~SimProcess() {
    stop();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

bool SimProcess::start(std::string& err) {
    if (dir_.empty()) {
        err = "no temporary folder";
        return false;
    }
    std::vector<std::string> argv_text = {LGSIM_PATH, "--link",    link_,   "--log",
                                          log_,       "--control", control_};
    argv_text.insert(argv_text.end(), args_.begin(), args_.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = dir_ + "/stdout";
    const std::string errfile = dir_ + "/stderr";
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const int rc = ::posix_spawn(&pid_, LGSIM_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        err = std::string("posix_spawn: ") + std::strerror(rc);
        return false;
    }
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        std::error_code ec;
        if (std::filesystem::is_symlink(link_, ec) && std::filesystem::exists(link_, ec)) {
            return true;
        }
        if (!alive()) {
            err = "lgsim ended early: " + stderr_text();
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    err = "lgsim made no link within 5 s: " + stderr_text();
    return false;
}

bool SimProcess::push(const std::string& line) {
    // lgsim holds the FIFO open, so a non-blocking open for writing finds a reader.
    const int fd = ::open(control_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string text = line + "\n";
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

std::vector<nlohmann::json> SimProcess::read_from(std::size_t& offset) {
    std::vector<nlohmann::json> entries;
    std::ifstream in(log_, std::ios::binary);
    if (!in) return entries;
    in.seekg(static_cast<std::streamoff>(offset));
    std::string line;
    // Only complete lines: lgsim may be in the middle of writing the last one.
    while (std::getline(in, line)) {
        if (in.eof()) break;
        offset += line.size() + 1;
        entries.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return entries;
}

std::vector<nlohmann::json> SimProcess::new_entries() {
    return read_from(offset_);
}

std::vector<nlohmann::json> SimProcess::all_entries() {
    std::size_t offset = 0;
    return read_from(offset);
}

bool SimProcess::wait_entries(std::size_t count, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (all_entries().size() >= count) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
}

bool SimProcess::alive() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    reaped_ = true;
    status_ = status;
    return false;
}

int SimProcess::stop() {
    if (pid_ <= 0) return -1;
    if (alive()) {
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + 3s;
        while (alive()) {
            if (Clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status_, 0);
                status_ = -1;
                break;
            }
            std::this_thread::sleep_for(2ms);
        }
    }
    pid_ = -1;
    reaped_ = false;
    return status_;
}

std::string SimProcess::stderr_text() const {
    std::ifstream in(dir_ + "/stderr");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace lg::test
