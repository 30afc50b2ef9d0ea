// lgsim started with posix_spawn, on a link in the private folder.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim_process.h"

// posix_spawn is handed this process's environment, so lgsim inherits the test's environment
// variables.
extern char** environ;

namespace lg::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

}  // namespace

SimProcess::SimProcess(std::vector<std::string> args) : args_(std::move(args)) {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array; on failure
    // dir_ stays empty and start refuses to run.
    char tmpl[] = "/tmp/lgsim-test-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    linux_dir_ = dir_;
    link_ = dir_ + "/lg";
    port_ = link_;
}

// Stopping comes first so lgsim no longer writes into the folder while it is removed; the
// error_code overload keeps remove_all from throwing.
SimProcess::~SimProcess() {
    stop();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

// Here lgsim and this process share one file system, so paths need no translation.
std::string SimProcess::local(const std::string& linux_path) const {
    return linux_path;
}

bool SimProcess::start(std::string& err) {
    if (dir_.empty()) {
        err = "no temporary folder";
        return false;
    }
    // argv holds pointers into argv_text's strings, so argv_text must outlive the posix_spawn
    // call.
    std::vector<std::string> argv_text = {
        LGSIM_PATH, "--link", link_, "--log", dir_ + "/log.jsonl", "--control", dir_ + "/control"};
    argv_text.insert(argv_text.end(), args_.begin(), args_.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = dir_ + "/stdout";
    const std::string errfile = dir_ + "/stderr";
    // Descriptors 0, 1 and 2 are opened in the child before exec; standard error goes to the file
    // that stderr_text reads.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
    const int rc = ::posix_spawn(&pid, LGSIM_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        err = std::string("posix_spawn: ") + std::strerror(rc);
        return false;
    }
    pid_ = pid;
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        std::error_code ec;
        // exists follows the symlink, so this holds only once the link's target is there as well.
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
    const int fd = ::open((dir_ + "/control").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string text = line + "\n";
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

bool SimProcess::alive() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    // Any result but pid_, such as 0 while the child runs, counts as alive.
    if (::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) != pid_) return true;
    // reaped_ keeps later calls from waiting again on a pid that is already gone.
    reaped_ = true;
    status_ = status;
    return false;
}

int SimProcess::stop() {
    if (pid_ <= 0) return -1;
    if (alive()) {
        ::kill(static_cast<pid_t>(pid_), SIGTERM);
        const auto deadline = Clock::now() + 3s;
        while (alive()) {
            if (Clock::now() >= deadline) {
                ::kill(static_cast<pid_t>(pid_), SIGKILL);
                ::waitpid(static_cast<pid_t>(pid_), &status_, 0);
                // A process that needed SIGKILL reports -1, not its raw status.
                status_ = -1;
                break;
            }
            std::this_thread::sleep_for(2ms);
        }
    }
    // Clearing pid_ makes the destructor's own stop return -1 at once.
    pid_ = -1;
    reaped_ = false;
    return status_;
}

}  // namespace lg::test
