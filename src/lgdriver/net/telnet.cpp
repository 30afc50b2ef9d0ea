#include "lgdriver/net/telnet.h"

#include <cstring>

namespace lg::detail {

using namespace telnet;

namespace {
// SET-PARITY 1: none. SET-STOPSIZE 1: one stop bit. SET-CONTROL 1: no flow control (outbound,
// or both where the server does not tell the directions apart); 14: no inbound flow control.
constexpr std::uint8_t kParityNone = 1;
constexpr std::uint8_t kOneStopBit = 1;
constexpr std::uint8_t kNoFlowControl = 1;
constexpr std::uint8_t kNoInboundFlowControl = 14;
// PURGE-DATA 1: the server's receive buffer (what came from the device), only: purging its
// transmit buffer could throw away our acknowledgement of the previous answer before the device
// has read it, as a local flush of output could.
constexpr std::uint8_t kPurgeReceive = 1;
}  // namespace

TelnetClient::TelnetClient(std::uint32_t baud) : baud_(baud) {}

void TelnetClient::start() {
    // Binary both ways, or a server in text mode would add NUL after CR or take it away.
    binary_us_ = Q::want_yes;
    queue3(IAC, WILL, BINARY);
    binary_him_ = Q::want_yes;
    queue3(IAC, DO, BINARY);
    com_port_us_ = Q::want_yes;
    queue3(IAC, WILL, COM_PORT);
}

std::size_t TelnetClient::decode(const std::uint8_t* in, std::size_t n, std::uint8_t* data) {
    std::size_t k = 0;
    auto emit = [&](std::uint8_t b) {
        // A server that does not send binary sends CR as CR NUL (or CR LF, kept as it is).
        if (after_cr_ && b == 0) {
            after_cr_ = false;
            return;
        }
        after_cr_ = b == '\r' && binary_him_ != Q::yes;
        data[k++] = b;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = in[i];
        switch (state_) {
            case State::data:
                if (b == IAC)
                    state_ = State::iac;
                else
                    emit(b);
                break;
            case State::iac:
                if (b == IAC) {
                    emit(IAC);  // a data byte 0xFF
                    state_ = State::data;
                    break;
                }
                heard_ = true;
                if (b >= WILL && b <= DONT) {
                    verb_ = b;
                    state_ = State::verb;
                } else if (b == SB) {
                    sb_len_ = 0;
                    sb_cut_ = false;
                    state_ = State::sb;
                } else {
                    // NOP, data mark, go ahead, a stray SE...: nothing for the line.
                    state_ = State::data;
                }
                break;
            case State::verb:
                state_ = State::data;
                on_option(verb_, b);
                break;
            case State::sb:
                if (b == IAC) {
                    state_ = State::sb_iac;
                } else if (sb_len_ < sizeof(sb_)) {
                    sb_[sb_len_++] = b;
                } else {
                    sb_cut_ = true;
                }
                break;
            case State::sb_iac:
                if (b == SE) {
                    state_ = State::data;
                    on_subnegotiation();
                } else if (b == IAC) {
                    state_ = State::sb;
                    if (sb_len_ < sizeof(sb_))
                        sb_[sb_len_++] = IAC;
                    else
                        sb_cut_ = true;
                } else {
                    // A command inside a subnegotiation ends it unfinished; the command is read
                    // as one.
                    state_ = State::iac;
                    --i;
                }
                break;
        }
    }
    return k;
}

std::size_t TelnetClient::encode(const std::uint8_t* in, std::size_t n, std::uint8_t* out) const {
    std::size_t k = 0;
    const bool text = binary_us_ != Q::yes;
    for (std::size_t i = 0; i < n; ++i) {
        out[k++] = in[i];
        if (in[i] == IAC)
            out[k++] = IAC;
        else if (text && in[i] == '\r')
            out[k++] = 0;
    }
    return k;
}

std::size_t TelnetClient::data_in(const std::uint8_t* in, std::size_t n,
                                  std::size_t encoded) const {
    const bool text = binary_us_ != Q::yes;
    std::size_t used = 0;
    for (std::size_t i = 0; i < n; ++i) {
        used += (in[i] == IAC || (text && in[i] == '\r')) ? 2 : 1;
        if (used > encoded) return i;
    }
    return n;
}

bool TelnetClient::request_purge() {
    if (com_port_us_ != Q::yes) return false;
    queue_setting(PURGE_DATA, &kPurgeReceive, 1);
    return true;
}

void TelnetClient::consumed(std::size_t n) {
    if (n >= out_len_) {
        out_len_ = 0;
        return;
    }
    std::memmove(out_, out_ + n, out_len_ - n);
    out_len_ -= n;
}

bool TelnetClient::settled() const {
    if (binary_us_ == Q::want_yes || binary_him_ == Q::want_yes) return false;
    if (com_port_us_ == Q::want_yes) return false;
    return com_port_us_ != Q::yes || setting_acks_ >= kTelnetSettings;
}

void TelnetClient::queue(const std::uint8_t* bytes, std::size_t n) {
    if (out_len_ + n > sizeof(out_)) return;
    std::memcpy(out_ + out_len_, bytes, n);
    out_len_ += n;
}

void TelnetClient::queue3(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    const std::uint8_t bytes[3] = {a, b, c};
    queue(bytes, 3);
}

void TelnetClient::queue_setting(std::uint8_t command, const std::uint8_t* value, std::size_t n) {
    // IAC SB COM-PORT command value IAC SE, with 0xFF in the value doubled. Built whole first, so
    // that a full queue never takes half of one.
    std::uint8_t bytes[4 + 2 * 4 + 2];
    std::size_t k = 0;
    bytes[k++] = IAC;
    bytes[k++] = SB;
    bytes[k++] = COM_PORT;
    bytes[k++] = command;
    for (std::size_t i = 0; i < n && i < 4; ++i) {
        bytes[k++] = value[i];
        if (value[i] == IAC) bytes[k++] = IAC;
    }
    bytes[k++] = IAC;
    bytes[k++] = SE;
    queue(bytes, k);
}

TelnetClient::Q* TelnetClient::ours(std::uint8_t option) {
    switch (option) {
        case BINARY:
            return &binary_us_;
        case SGA:
            return &sga_us_;
        case COM_PORT:
            return &com_port_us_;
        default:
            return nullptr;
    }
}

TelnetClient::Q* TelnetClient::theirs(std::uint8_t option) {
    // Not ECHO: a server that echoed our requests would put them before the device's answer.
    switch (option) {
        case BINARY:
            return &binary_him_;
        case SGA:
            return &sga_him_;
        default:
            return nullptr;
    }
}

void TelnetClient::on_option(std::uint8_t verb, std::uint8_t option) {
    // RFC 1143's rules: answer a request only when it changes the option's state, so that two
    // ends never loop.
    if (verb == WILL || verb == WONT) {
        Q* q = theirs(option);
        if (q == nullptr) {
            if (verb == WILL) queue3(IAC, DONT, option);
            return;
        }
        if (verb == WILL) {
            if (*q == Q::no) queue3(IAC, DO, option);
            *q = Q::yes;
        } else {
            if (*q == Q::yes) queue3(IAC, DONT, option);
            *q = Q::no;
        }
        return;
    }
    Q* q = ours(option);
    if (q == nullptr) {
        if (verb == DO) queue3(IAC, WONT, option);
        return;
    }
    if (verb == DO) {
        if (*q == Q::no) queue3(IAC, WILL, option);
        *q = Q::yes;
        if (option == COM_PORT) agreed_com_port();
    } else {
        if (*q == Q::yes) queue3(IAC, WONT, option);
        *q = Q::no;
    }
}

void TelnetClient::agreed_com_port() {
    if (settings_sent_) return;
    settings_sent_ = true;
    const std::uint8_t baud[4] = {
        static_cast<std::uint8_t>(baud_ >> 24), static_cast<std::uint8_t>(baud_ >> 16),
        static_cast<std::uint8_t>(baud_ >> 8), static_cast<std::uint8_t>(baud_)};
    const std::uint8_t data_bits = 8;
    queue_setting(SET_BAUDRATE, baud, 4);
    queue_setting(SET_DATASIZE, &data_bits, 1);
    queue_setting(SET_PARITY, &kParityNone, 1);
    queue_setting(SET_STOPSIZE, &kOneStopBit, 1);
    queue_setting(SET_CONTROL, &kNoFlowControl, 1);
    queue_setting(SET_CONTROL, &kNoInboundFlowControl, 1);
}

void TelnetClient::on_subnegotiation() {
    if (sb_len_ < 2 || sb_[0] != COM_PORT) return;
    const unsigned code = sb_[1];
    if (code >= kServerOffset + SET_BAUDRATE && code <= kServerOffset + SET_CONTROL) {
        if (settings_sent_) ++setting_acks_;
    } else if (code == kServerOffset + PURGE_DATA) {
        ++purge_acks_;
    }
    // Signatures, line and modem state notifications, flow-control suspension: nothing the
    // exchange needs.
}

}  // namespace lg::detail
