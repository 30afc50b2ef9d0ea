// ser2net for the tests: started by the test on 127.0.0.1 only, on ports picked free, with a
// configuration of its own (no other ser2net configuration is read), and stopped by it. It runs
// in the foreground (-n), without UUCP locks (-u), its pid in a file (-P); the test waits until
// every port listens, since ser2net says nowhere that it is ready.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace lg::test {

class Ser2net {
  public:
    struct Connection {
        bool rfc2217 = true;           // telnet with COM-PORT; false: the raw bytes
        std::string device;            // the Linux path of the serial device (an lgsim's link)
        bool chardelay = false;        // ser2net's wait after each character from the device
        std::string line = "9600n81";  // ser2net's own setting of the device's line
    };

    explicit Ser2net(std::vector<Connection> connections);
    ~Ser2net();
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    // False, with why, when ser2net is not installed (`missing` true) or does not come up
    // within 5 s.
    bool start(std::string& why, bool& missing);
    void stop();

    unsigned port(std::size_t i) const { return ports_.at(i); }
    // "rfc2217://127.0.0.1:PORT" or "socket://127.0.0.1:PORT".
    std::string url(std::size_t i) const;
    // ser2net's standard error, for failure messages.
    std::string log() const;
    // The folder of its files (Linux path).
    const std::string& dir() const { return dir_; }

  private:
    std::vector<Connection> connections_;
    std::vector<unsigned> ports_;
    std::string dir_;
    bool running_ = false;
};

// Points a symbolic link of the Linux machine at `target` (made anew when there).
bool point_link(const std::string& link, const std::string& target);

// The speed `stty` reads on a serial device of the Linux machine ("115200"), "" on a failure.
std::string stty_speed(const std::string& device);

}  // namespace lg::test
