// The client side of telnet with the COM-PORT option (RFC 854, 856, 1143, 2217), as a reader
// behind a serial-port server needs it: binary transmission both ways, the line set to the
// device's framing, purges of the server's receive buffer. Plain C++ without I/O: the line feeds
// it what came from the server and writes out what it has queued, so that it is tested byte by
// byte. Fixed buffers only; one object per connection.
//
// Data bytes 0xFF travel as IAC IAC both ways. Telnet commands, option negotiation and
// subnegotiations are taken out of what the server sends wherever they come (between frames or
// in the middle of one, split over any number of reads), so that the frame reader sees the
// device's bytes only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lg::detail {

namespace telnet {
inline constexpr std::uint8_t IAC = 255;
inline constexpr std::uint8_t DONT = 254;
inline constexpr std::uint8_t DO = 253;
inline constexpr std::uint8_t WONT = 252;
inline constexpr std::uint8_t WILL = 251;
inline constexpr std::uint8_t SB = 250;
inline constexpr std::uint8_t SE = 240;
inline constexpr std::uint8_t BINARY = 0;
inline constexpr std::uint8_t ECHO = 1;
inline constexpr std::uint8_t SGA = 3;
inline constexpr std::uint8_t COM_PORT = 44;
// COM-PORT commands, client to server; the server answers each with the code + 100.
inline constexpr std::uint8_t SET_BAUDRATE = 1;
inline constexpr std::uint8_t SET_DATASIZE = 2;
inline constexpr std::uint8_t SET_PARITY = 3;
inline constexpr std::uint8_t SET_STOPSIZE = 4;
inline constexpr std::uint8_t SET_CONTROL = 5;
inline constexpr std::uint8_t PURGE_DATA = 12;
inline constexpr std::uint8_t kServerOffset = 100;
}  // namespace telnet

class TelnetClient {
  public:
    // The settings asked of the server once it agrees to COM-PORT: `baud` bit/s, 8 data bits,
    // no parity, 1 stop bit, no flow control either way.
    explicit TelnetClient(std::uint32_t baud);

    // Queues the client's opening: binary transmission both ways, and the COM-PORT option.
    void start();

    // Takes `n` bytes from the server. The data bytes among them are written to `data` (at most
    // `n`: decoding never grows, so `data` may be `in` itself); the return is their count.
    // Answers to the server are queued.
    std::size_t decode(const std::uint8_t* in, std::size_t n, std::uint8_t* data);

    // Encodes data for the server into `out`: 0xFF doubled, and CR sent as CR NUL while the
    // server has not agreed to binary. `out` holds 2 * n bytes at least; the return is the count.
    std::size_t encode(const std::uint8_t* in, std::size_t n, std::uint8_t* out) const;
    // The count of data bytes among the first `encoded` bytes of encode's output that went out
    // whole.
    std::size_t data_in(const std::uint8_t* in, std::size_t n, std::size_t encoded) const;

    // Queues a purge of the server's receive buffer (what the device sent and the server holds).
    // False when the server has not agreed to COM-PORT (nothing is queued).
    bool request_purge();

    // What is queued for the server, and the removal of what went out.
    const std::uint8_t* pending() const { return out_; }
    std::size_t pending_size() const { return out_len_; }
    void consumed(std::size_t n);

    // Every option asked for is answered, and, with COM-PORT agreed, every setting acknowledged.
    bool settled() const;
    // Any telnet command came from the server: it speaks telnet.
    bool heard_telnet() const { return heard_; }
    bool com_port() const { return com_port_us_ == Q::yes; }
    // Acknowledgements of settings and of purges seen so far.
    unsigned setting_acks() const { return setting_acks_; }
    unsigned purge_acks() const { return purge_acks_; }
    bool binary_out() const { return binary_us_ == Q::yes; }
    bool binary_in() const { return binary_him_ == Q::yes; }

  private:
    // An option's state on one side (RFC 1143, without the queue: we never change our mind).
    enum class Q : std::uint8_t { no, yes, want_no, want_yes };

    void queue(const std::uint8_t* bytes, std::size_t n);
    void queue3(std::uint8_t a, std::uint8_t b, std::uint8_t c);
    void queue_setting(std::uint8_t command, const std::uint8_t* value, std::size_t n);
    void on_option(std::uint8_t verb, std::uint8_t option);
    void on_subnegotiation();
    void agreed_com_port();
    Q* ours(std::uint8_t option);
    Q* theirs(std::uint8_t option);

    enum class State : std::uint8_t { data, iac, verb, sb, sb_iac };

    std::uint32_t baud_;
    State state_ = State::data;
    std::uint8_t verb_ = 0;
    bool heard_ = false;
    bool after_cr_ = false;  // the last data byte was CR, while the server sends NVT text
    Q binary_us_ = Q::no;
    Q binary_him_ = Q::no;
    Q sga_us_ = Q::no;
    Q sga_him_ = Q::no;
    Q com_port_us_ = Q::no;
    bool settings_sent_ = false;
    unsigned setting_acks_ = 0;
    unsigned purge_acks_ = 0;

    // A subnegotiation's bytes (after IAC SB, before IAC SE); longer ones are cut, their end is
    // still found.
    std::uint8_t sb_[64] = {};
    std::size_t sb_len_ = 0;
    bool sb_cut_ = false;

    // Answers and requests for the server. A server that floods us with requests faster than
    // they can be written loses the answers beyond this room; no conforming one does.
    std::uint8_t out_[512] = {};
    std::size_t out_len_ = 0;
};

// The count of settings a COM-PORT server acknowledges after the opening (speed, data size,
// parity, stop size, two flow-control settings).
inline constexpr unsigned kTelnetSettings = 6;

}  // namespace lg::detail
