// lgsim as a separate process for the integration tests: started on a pseudo-terminal reached
// through a symlink, with its exchange log and control FIFO in a private temporary folder.
// Every wait is bounded; the destructor ends the process (SIGTERM, then SIGKILL) and removes
// the folder.
//
// On Linux the symlink lies in that folder and is the port's name. Under wine (the Windows
// build's tests) the test cannot fork, but wine starts a Linux program given by its Z: path:
// the simulator named by LG_SIM_PROGRAM is started through /bin/sh, its --link is a free
// dosdevices/comN of WINEPREFIX, and the port's name is COMn.
#pragma once

#include <cstddef>
#include <string>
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
    // The port's name for the library.
    const std::string& port() const { return port_; }
    // The private folder, as this process names it.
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
    // SIGTERM and wait (at most 3 s, then SIGKILL); the exit status as waitpid gives it, or -1
    // (under wine, 0 once the process is gone).
    int stop();
    // What lgsim wrote on standard error, for failure messages.
    std::string stderr_text() const;

  private:
    std::vector<nlohmann::json> read_from(std::size_t& offset);
    // A path of lgsim's (Linux) as this process opens it.
    std::string local(const std::string& linux_path) const;

    std::vector<std::string> args_;
    std::string dir_;        // this process's name of the folder
    std::string linux_dir_;  // lgsim's name of it
    std::string link_;       // lgsim's --link
    std::string port_;
    std::string marker_;  // under wine: the claim on the COM port number
    long pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    std::size_t offset_ = 0;
};

}  // namespace lg::test
