// The control channel: a FIFO through which a running test or a developer pushes faults, one line
// each ("bad_crc", "7:silent", "clear"). Lines are read without ever blocking the device.
#pragma once

#include <string>
#include <vector>

namespace lg::sim {

class ControlChannel {
  public:
    // Creates the FIFO if path does not exist; an existing FIFO is reused and left in place.
    static bool open(const std::string& path, ControlChannel& out, std::string& err);

    ControlChannel() = default;
    ~ControlChannel();
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    int fd() const { return fd_; }
    // The complete lines that arrived since the last call.
    std::vector<std::string> read_lines();

  private:
    int fd_ = -1;
    std::string path_;
    bool created_ = false;
    std::string partial_;
};

}  // namespace lg::sim
