// The device's end of the serial line: the master of a pseudo-terminal it creates (optionally
// reached through a symlink), or a real serial device. Reads never block; writes give up after a
// bounded wait and can be paced at a simulated baud rate.
#pragma once

#include <chrono>
#include <csignal>
#include <memory>
#include <string>

#include "protocol.h"

namespace lg::sim {

class Line {
  public:
    using Clock = std::chrono::steady_clock;

    // A fresh pseudo-terminal in raw mode; with a link path, a symlink to its slave is made (or
    // repointed) there. Empty result and err set on failure.
    static std::unique_ptr<Line> open_pty(const std::string& link, std::string& err);
    // A real serial device, raw, 8N1 at 115200.
    static std::unique_ptr<Line> open_device(const std::string& path, std::string& err);

    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    int fd() const { return fd_; }
    // The path a host opens: the pty's slave or the device.
    const std::string& path() const { return path_; }

    // Bytes per second of the simulated wire: 10 bits a byte. 0: no pacing.
    void set_baud(unsigned baud) { baud_ = baud; }
    // Time the simulated wire takes for count bytes.
    Clock::duration wire_time(std::size_t count) const;

    // Reads what is there without waiting: the count, 0 when nothing is there, -1 on hang-up.
    long read_some(unsigned char* dest, std::size_t size);
    // Writes all bytes (at the simulated speed when paced); false if the line would not take
    // them within a few seconds or stop became set.
    bool write_all(const unsigned char* data, std::size_t count,
                   const volatile std::sig_atomic_t& stop);

    // Drops the line as a cable pull would: the host's side sees a hang-up. A pty is then
    // replaced by a fresh one (the link, if any, repointed at once); a device is reopened after
    // a second.
    bool hang_up_and_return(std::string& err);

  private:
    Line() = default;
    bool create_pty(std::string& err);
    bool open_serial(std::string& err);
    void close_fds();

    bool is_pty_ = true;
    int fd_ = -1;
    int held_slave_ = -1;  // keeps the pty alive while no host has it open
    std::string path_;
    std::string link_;
    std::string device_;
    unsigned baud_ = 0;
    Clock::time_point wire_free_{};
};

}  // namespace lg::sim
