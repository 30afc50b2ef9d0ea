// serialPort_c: one serial line, opened raw at a fixed speed (8 data bits, no parity, one stop
// bit, no flow control). Command derives from it; the operating system's part lives in the
// platform sources, and the tests link a scripted fake in its place.
//
// What callers may rely on:
// - open: true only when the port is open and usable. The port is taken exclusively, so a second
//   process opening the same port fails instead of garbling the exchange: an advisory lock, and
//   on POSIX the driver's exclusive mode too (released on close), which refuses other openers
//   that do not run as root. A failed open leaves nothing open. Unsupported speeds are refused.
// - recv: blocks at most `timeoutMs` in all, returns as soon as `len` bytes are in, otherwise the
//   bytes that came in time; returns at once when the line hung up (where the system reports a
//   hang-up: a Windows COM port does not, and reads to the deadline).
// - send: writes all bytes (partial writes are resumed) and returns the count written, 0 when
//   nothing could be written.
// - flush: discards pending input (stale bytes of an earlier exchange); 0 means failure. Output
//   already written is left to go out: it may be the acknowledgement of the previous exchange.
// - closePort: may be called any number of times; the destructor releases a port still open.
// - lastError / lastErrorText: the operating system's reason for the last failed call.
#pragma once

#include <cstdint>
#include <string>

#include "lgdriver/export.h"

class LG_API serialPort_c {
  public:
    serialPort_c();
    ~serialPort_c();
    serialPort_c(const serialPort_c&) = delete;
    serialPort_c& operator=(const serialPort_c&) = delete;

    bool open(const char* portName, int speed);
    bool isOpened();
    std::uint32_t flush();
    std::uint32_t send(const unsigned char* data, std::uint32_t len);
    std::uint32_t recv(unsigned char* buf, std::uint32_t len, std::uint32_t timeoutMs);
    void closePort();

    int lastError() const;
    std::string lastErrorText() const;

  protected:
    // Takes over the OS reason of another port's failure (a command whose helper command failed
    // on the same line reports why).
    void adoptLastError(const serialPort_c& other) { lastError_ = other.lastError_; }

  private:
    std::intptr_t handle_;  // file descriptor or Windows handle; -1 when closed
    int lastError_;
};

namespace lg::detail {
// The pause after a refused request; lives beside the port because it is the platform's sleep.
void pause_ms(unsigned ms);
}  // namespace lg::detail
