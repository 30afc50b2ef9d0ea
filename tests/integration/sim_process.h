// lgsim as a separate process for the integration tests: started on a pseudo-terminal reached
// through a symlink in a private temporary folder, with its exchange log and control FIFO there.
// Every wait is bounded; the destructor ends the process (SIGTERM, then SIGKILL) and removes
// the folder.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace lg::test {

class SimProcess {
  public:
    // Extra command-line arguments for lgsim (--link, --log and --control are always given).
    explicit SimProcess(std::vector<std::string> args = {});
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Starts lgsim and waits (at most 5 s) until its link is there; err says why not.
    bool start(std::string& err);
    const std::string& port() const { return link_; }
    const std::string& dir() const { return dir_; }

    // One line on the control FIFO: the fault for the next exchange.
    bool push(const std::string& line);

    // Log lines not returned by an earlier call.
    std::vector<nlohmann::json> new_entries();
    // Every log line so far.
    std::vector<nlohmann::json> all_entries();
    // Waits (at most timeout_ms) until the log holds at least count lines.
    bool wait_entries(std::size_t count, int timeout_ms);

    bool alive();
    // SIGTERM and wait (at most 3 s, then SIGKILL); the exit status as waitpid gives it, or -1.
    int stop();
    // What lgsim wrote on standard error, for failure messages.
    std::string stderr_text() const;

  private:
    std::vector<nlohmann::json> read_from(std::size_t& offset);

    std::vector<std::string> args_;
    std::string dir_;
    std::string link_;
    std::string log_;
    std::string control_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    std::size_t offset_ = 0;
};

}  // namespace lg::test
