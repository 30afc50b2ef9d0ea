// The few things lgctl needs from the operating system: whether standard error is a terminal,
// where its own executable lies, and running lgsim for the demo. lgsim runs on POSIX systems
// only; on Windows the process part reports that and does nothing.
#pragma once

#include <string>
#include <vector>

namespace lg::ctl {

bool stderr_is_terminal();

// The folder of the running executable, or "" when it cannot be told.
std::string own_directory();

bool is_executable_file(const std::string& path);

// Whether a port's lastError() says that another program holds the port: EBUSY on POSIX
// systems; on Windows, where the port is opened without sharing, access denied or a sharing
// violation. A serial-port server that says its port is in use is busy too (EBUSY, ERROR_BUSY).
bool is_busy_error(int os_error);

// Whether a port's lastError() says that what was opened is no serial port at all (a file, a
// device that is no terminal): ENOTTY on POSIX systems.
bool is_not_a_serial_port_error(int os_error);

// Writes to a reader that has gone (`lgctl demo | head`) fail instead of ending the process, so
// that the demo still stops its lgsim. No such signal on Windows.
void survive_closed_output();

// A program's path from the PATH variable, or "".
std::string find_on_path(const std::string& name);

// lgsim as a child process on a fresh pseudo-terminal: it prints the path of its side of the
// line on standard output, which start() reads. stop() (also run by the destructor) ends it
// with SIGTERM, then SIGKILL if it has not gone within 3 seconds.
class SimulatorProcess {
  public:
    SimulatorProcess() = default;
    ~SimulatorProcess();
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;

    // Waits at most 5 seconds for the port's path.
    bool start(const std::string& program, const std::vector<std::string>& args, std::string& port,
               std::string& error);
    // The exit status: 0 for a clean stop, otherwise non-zero.
    int stop();

  private:
    long pid_ = -1;
};

}  // namespace lg::ctl
