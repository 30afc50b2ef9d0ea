// Faults the device can put into one exchange, by name (as given on the command line and on the
// control channel), and the queue of faults waiting for the coming exchanges.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace lg::sim {

enum class FaultKind {
    nak,             // refuses a well-formed request with NAK
    silent,          // answers nothing at all
    garbage_ack,     // a byte that is neither ACK nor NAK instead of the acceptance
    short_header,    // ACK, then only 4 bytes of the response header
    bad_stx,         // response start byte is not STX
    wrong_echo,      // response echoes another command byte
    bad_length,      // header announces one data byte more than the frame holds
    bad_etx,         // response end byte is not ETX
    bad_crc,         // response check value is wrong
    odd_cipher_len,  // enciphered response data one byte short of a multiple of 8
    result,          // result code replaced (value), no data
    firmware,        // result code 0x9009, no data
    huge_length,     // header announces 289 data bytes, and a full frame of them follows
    delay_ms,        // waits value milliseconds between ACK and response
    desync,          // one extra key update before answering: the host's key is left behind
    disconnect,      // hangs up the line instead of answering
};

struct Fault {
    FaultKind kind = FaultKind::nak;
    std::uint32_t value = 0;  // result code for result, milliseconds for delay_ms
};

// "bad_crc", "result=0x6A82", "delay_ms=300"; nullopt and a reason when the text is no fault.
std::optional<Fault> parse_fault(const std::string& text, std::string& why);
std::string fault_name(const Fault& fault);  // the text parse_fault takes back

// Faults for the coming exchanges: by exchange number (1 is the first request received), and a
// queue of faults for whichever exchanges come next.
class FaultPlan {
  public:
    // Accepts "N:fault" (exchange N) or "fault" (the next exchange without a fault).
    bool add(const std::string& text, std::string& why);
    void clear();
    // The fault for exchange number n, if any; a numbered one wins over the queue.
    std::optional<Fault> take(std::uint64_t n);

  private:
    std::map<std::uint64_t, Fault> numbered_;
    std::deque<Fault> queued_;
};

// The list of faults with one line of explanation each, for --help.
std::string fault_help();

}  // namespace lg::sim
