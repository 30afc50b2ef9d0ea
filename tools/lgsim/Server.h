// The device's exchange loop: reads a request (resynchronising after garbage, never waiting more
// than a bounded time in the middle of a frame), accepts or refuses it, answers, moves the key
// forward, reads the host's answer, applies the injected fault of the exchange and logs it.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>

#include "ControlChannel.h"
#include "Device.h"
#include "ExchangeLog.h"
#include "Fault.h"
#include "KeyState.h"
#include "Line.h"
#include "RequestReader.h"

namespace lg::sim {

struct ServerOptions {
    int frame_timeout_ms = 250;  // longest pause between two bytes of one request
    int host_answer_ms = 1500;   // how long the host's ACK/NAK is awaited after a response
    bool verbose = false;        // one line per exchange on stderr
};

class Server {
  public:
    // stop and stop_fd are set and made readable by the signal handler.
    Server(Line& line, Device& device, KeyState& keys, FaultPlan& plan, ControlChannel* control,
           ExchangeLog& log, ServerOptions options, const volatile std::sig_atomic_t& stop,
           int stop_fd);

    // Serves until stop is set; false when the line failed for good.
    bool run();

  private:
    enum class Wait { data, timeout, stop, hangup };

    Wait wait_input(int timeout_ms);
    void serve_control();
    // false when stopping (or the line is gone).
    bool next_request(Request& request);
    void serve(const Request& request);
    std::string read_host_answer();
    bool send(const Bytes& bytes);
    bool send_byte(unsigned char b) { return send(Bytes{b}); }
    void reconnect(ExchangeRecord& record);
    void finish(ExchangeRecord& record);
    double seconds() const;

    Line& line_;
    Device& device_;
    KeyState& keys_;
    FaultPlan& plan_;
    ControlChannel* control_;
    ExchangeLog& log_;
    ServerOptions options_;
    const volatile std::sig_atomic_t& stop_;
    int stop_fd_;
    RequestReader reader_;  // the host's bytes not read yet
    std::uint64_t count_ = 0;
    bool line_lost_ = false;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace lg::sim
