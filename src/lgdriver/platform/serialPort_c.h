/// \file
/// serialPort_c, the serial line under every command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lgdriver/export.h"

class serialPort_c;

namespace lg::detail {
// The identity of the device an open line reaches (see device_identity in port_identity.h);
// `port` is the name it was opened with. Written into out (cap bytes, NUL-terminated); false
// when it does not fit.
bool line_identity(const serialPort_c& line, const char* port, char* out, std::size_t cap);
// Hands an open line from one object to another, and that one's to the first (each keeps its own
// lastError): a command lends the line it holds to the key fetch or another command of the same
// device, so that the port is opened once.
void swap_lines(serialPort_c& a, serialPort_c& b) noexcept;
// For the length of a scope, an open of `port` on this thread by any object fails at once with
// the reason `failed` just gave, instead of trying again: the C interface opens a line itself to
// learn which device it reaches, and when that fails the command's own open (or the key fetch's)
// must not make the caller wait for the same failure twice (a network server that never answers
// costs its whole connect time-out).
class FailedOpen {
  public:
    FailedOpen(const serialPort_c& failed, const char* port);
    ~FailedOpen();
    FailedOpen(const FailedOpen&) = delete;
    FailedOpen& operator=(const FailedOpen&) = delete;

  private:
    friend bool replay_failed_open(const char* port, int& error, std::string& text);
    const std::string port_;
    const int error_;
    const std::string text_;
    FailedOpen* const outer_;  // the one in force before this one, again once this one ends
};
// True when an open of `port` is to fail as the FailedOpen in force says: its reason code and
// its text (lastErrorText of the line that failed).
bool replay_failed_open(const char* port, int& error, std::string& text);
// True when the OS reason of a failed send or recv says the line is gone (hung up, unplugged, the
// connection closed) rather than late.
bool is_hang_up(int os_error);
}  // namespace lg::detail

/// One serial line, opened raw at a fixed speed (8 data bits, no parity, one stop bit, no flow
/// control). Command derives from it; the operating system's part lives in the platform
/// sources, and the tests link a scripted fake in its place. An object is used by one thread at
/// a time.
class LG_API serialPort_c {
  public:
    /// A closed port; nothing is opened before open.
    serialPort_c();
    /// Releases a port still open.
    ~serialPort_c();
    /// Not copyable: the object owns the open port.
    serialPort_c(const serialPort_c&) = delete;
    /// Not assignable: the object owns the open port.
    serialPort_c& operator=(const serialPort_c&) = delete;

    /// Opens `portName` ("/dev/ttyUSB0", "COM5") at `speed` bit/s, first closing a port this
    /// object held. True only when the port is open and usable. The port is taken exclusively,
    /// so a second process opening the same port fails instead of garbling the exchange: an
    /// advisory lock, and on POSIX the driver's exclusive mode too (released on close), which
    /// refuses other openers that do not run as root. A failed open leaves nothing open.
    /// Unsupported speeds are refused (the standard rates from 1200 to 230400 are supported).
    /// A reader behind a serial-port server is named "rfc2217://HOST:PORT" (the server's line is
    /// set to `speed`, 8N1, no flow control) or "socket://HOST:PORT" (the bytes as they are); a
    /// malformed such name fails with EINVAL (ERROR_INVALID_PARAMETER) before any I/O, and
    /// connecting takes at most 3 s. The server's port is taken for as long as the connection
    /// lasts; one that another client holds fails the open.
    bool open(const char* portName, int speed);
    /// True while a port is open; a network port whose server has closed the connection is no
    /// longer open.
    bool isOpened();
    /// Discards pending input (stale bytes of an earlier exchange); 0 means failure. Output
    /// already written is left to go out: it may be the acknowledgement of the previous exchange.
    std::uint32_t flush();
    /// Writes all `len` bytes (partial writes are resumed) and returns the count written, 0 when
    /// nothing could be written; a stuck line ends it early with the count written so far.
    std::uint32_t send(const unsigned char* data, std::uint32_t len);
    /// Reads up to `len` bytes into buf. Blocks at most `timeoutMs` in all, returns as soon as
    /// `len` bytes are in, otherwise the count of bytes that came in time; returns at once when
    /// the line hung up (where the system reports a hang-up: a Windows COM port does not, and
    /// reads to the deadline).
    std::uint32_t recv(unsigned char* buf, std::uint32_t len, std::uint32_t timeoutMs);
    /// Closes the port; may be called any number of times, also on a port never opened.
    void closePort();

    /// The operating system's reason for the last failed call: errno on POSIX, GetLastError() on
    /// Windows; 0 after a successful open until a call fails.
    int lastError() const;
    /// The system's text for lastError(); empty when it is 0. A network port's failure names the
    /// port and says why ("rfc2217://host:7000: Connection refused", "...: the server closed the
    /// connection: Port already in use").
    std::string lastErrorText() const;

  protected:
    /// Takes over the OS reason of another port's failure (a command whose helper command failed
    /// on the same line reports why).
    void adoptLastError(const serialPort_c& other) { lastError_ = other.lastError_; }

  private:
    friend bool lg::detail::line_identity(const serialPort_c&, const char*, char*, std::size_t);
    friend void lg::detail::swap_lines(serialPort_c&, serialPort_c&) noexcept;

    std::intptr_t handle_;  // file descriptor or Windows handle; -1 when closed; below -1 a
                            // network line (platform/network_port.h)
    int lastError_;
};

namespace lg::detail {
// The pause after a refused request; lives beside the port because it is the platform's sleep.
void pause_ms(unsigned ms);
}  // namespace lg::detail
