// A serial line reached through a serial-port server: what serialPort_c does for a network port
// name, over a connected socket that the platform gives (or a scripted one in the unit tests).
// It keeps the serial line's promises: open fails before anything is sent when the server
// refuses (a port already in use, a device it cannot open, a close right after the connection);
// recv waits at most its time-out and returns at once when the connection is closed; flush
// discards what came in and is not yet read; send writes all or says how much went out.
//
// rfc2217: telnet with COM-PORT (telnet.h); the opening waits a bounded time for the server's
// answers and acknowledgements, and goes on without those that never come. socket: the bytes as
// they are; the opening waits a moment for a server that refuses and closes at once.
//
// The frame path allocates nothing: the buffers are the object's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "lgdriver/net/port_url.h"
#include "lgdriver/net/telnet.h"

namespace lg::detail {

// Milliseconds left until `deadline`, rounded up so that a wait never ends early; 0 once it has
// passed. Every wait of a network line, and of the sockets beneath it, is counted with it.
inline unsigned ms_left(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    return static_cast<unsigned>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Conditions a failure of a network line is reported with, as the system's own reason codes
// (Transport::code).
enum class NetCondition : unsigned char {
    closed,     // the server closed the connection
    busy,       // the server says the port is in use
    timed_out,  // nothing came in time
    protocol,   // the server does not speak what the name says
    invalid,    // a malformed name
    no_memory,  // no memory for the line
};

// A connected socket. Every wait is bounded by the caller's time.
class Transport {
  public:
    virtual ~Transport() = default;
    // Waits at most `ms` for something to read (bytes, or the server's close). False when nothing
    // came in that time, or the wait failed (error() is then not 0).
    virtual bool wait_readable(unsigned ms) = 0;
    // What is there to read, without waiting: the count read; 0 when the server closed the
    // connection; kNothing when nothing is there; kFailed when the read failed (error() says why).
    virtual long read_some(std::uint8_t* buf, std::size_t cap) = 0;
    static constexpr long kNothing = -1;
    static constexpr long kFailed = -2;
    // Writes `n` bytes, waiting at most `ms` in all for room; the count written (short when the
    // time ran out or the write failed; error() says why).
    virtual std::size_t write_all(const std::uint8_t* data, std::size_t n, unsigned ms) = 0;
    // Tells the server that nothing more comes (its read sees the end), keeping the read side.
    virtual void shutdown_write() = 0;
    // The system's reason for the last failure, 0 when the last call did not fail.
    virtual int error() const = 0;
    // The system's reason code for a condition of the line.
    virtual int code(NetCondition condition) const = 0;
    // The system's words for a reason code.
    virtual void describe(int code, char* out, std::size_t cap) const = 0;
};

// How long the opening waits: for an RFC 2217 server's answers and acknowledgements (a server
// that never acknowledges a setting costs this once per connection); for a raw server's refusal.
// How long a flush waits for the server's acknowledgement of its purge, where the server has
// acknowledged before.
inline constexpr unsigned kNegotiationWaitMs = 500;
inline constexpr unsigned kRawSettleMs = 50;
inline constexpr unsigned kPurgeWaitMs = 200;
// How long a close waits for the server to close its side: a server takes the port back only
// when it has closed the connection, and one asked again at once would answer that the port is
// in use.
inline constexpr unsigned kCloseWaitMs = 250;

class alignas(8) NetLine {
  public:
    NetLine(const PortUrl& url, std::unique_ptr<Transport> transport, std::uint32_t baud);
    NetLine(const NetLine&) = delete;
    NetLine& operator=(const NetLine&) = delete;

    // What follows the connection: the telnet opening, or the wait for a refusal. False when the
    // server refused or closed; error() and error_text() say why.
    bool start();
    // False once the server has closed the connection (looked at without waiting).
    bool alive();
    // Discards what came in and was not read; with RFC 2217 also the server's receive buffer.
    bool flush();
    std::uint32_t send(const std::uint8_t* data, std::uint32_t len);
    std::uint32_t recv(std::uint8_t* buf, std::uint32_t len, std::uint32_t timeout_ms);
    // Ends the connection the polite way: says so, then waits (at most kCloseWaitMs) until the
    // server has closed its side.
    void close();

    // The last failure: the system's reason code, and a text that names the port
    // ("rfc2217://host:7000: Connection timed out").
    int error() const { return error_; }
    const char* error_text() const { return error_text_; }
    // The normalised name (url_identity): the same text for every spelling of one server port.
    const char* identity() const { return identity_; }
    const TelnetClient& telnet() const { return telnet_; }

  private:
    // What a look at the connection found: data (or telnet only), nothing within the wait, a
    // wake-up without anything to read (wait again), the connection closed or failed.
    enum class Pump { data, nothing, again, closed };
    Pump pump(unsigned wait_ms);
    bool write_pending();
    bool failed_opening();
    void fail(NetCondition condition, const char* what);
    void fail_with(int code, const char* what);
    void server_closed(bool with_text);
    void read_words();

    std::unique_ptr<Transport> transport_;
    const bool rfc2217_;
    TelnetClient telnet_;
    bool closed_ = false;
    bool opening_ = false;
    bool wait_purge_ = false;
    int error_ = 0;
    char identity_[kUrlIdentityCapacity] = {};
    char error_text_[kUrlIdentityCapacity + 256] = {};

    // What came from the server, decoded: the data not yet read is [start_, end_).
    std::uint8_t in_[4096] = {};
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    // A request, encoded for telnet.
    std::uint8_t out_[1024] = {};
};

}  // namespace lg::detail
