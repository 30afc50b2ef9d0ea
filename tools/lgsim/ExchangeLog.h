// The exchange log: one JSON object a line per request the device received, flushed at once so
// that a test can follow it while the device runs. Working-key material never appears in it:
// its bytes are masked and only key check values are written.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace lg::sim {

struct ExchangeRecord {
    std::uint64_t n = 0;    // exchange number, 1 for the first request received
    double time = 0;        // seconds since the device started
    std::string command;    // command byte, 2 hex digits
    std::string request;    // the frame with its data in clear (as received when malformed)
    std::string malformed;  // why the request was refused, empty when it was well-formed
    std::string fault;      // injected fault, empty when none
    std::string accept;     // ACK, NAK, none, hangup, or the hex byte sent instead
    std::optional<std::string> result;    // result code sent, 4 hex digits
    std::optional<std::string> response;  // response as sent, enciphered data shown in clear
    std::optional<std::string> host;      // host's answer: ACK, NAK, none or other
    std::string kcv_before;
    std::string kcv_after;
    std::string material_kcv;  // working-key request: KCV of the fresh key material wk0
    std::string line;          // after a hang-up: the path of the line served from now on
};

class ExchangeLog {
  public:
    bool open(const std::string& path, std::string& err);
    void write(const ExchangeRecord& record);

  private:
    std::ofstream out_;
};

}  // namespace lg::sim
