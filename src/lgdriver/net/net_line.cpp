#include "lgdriver/net/net_line.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace lg::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Reads without waiting that a look at the connection takes at most.
constexpr int kLookAheadReads = 16;

// A stuck connection is given what a stuck serial line is given.
unsigned send_budget_ms(std::uint32_t len) {
    return 1000 + len;
}

// The server's own words before it closed ("Port already in use"): its printable text, one
// line, cut short.
void server_words(const std::uint8_t* data, std::size_t n, char* out, std::size_t cap) {
    std::size_t k = 0;
    bool space = false;
    for (std::size_t i = 0; i < n && k + 4 < cap && k < 120; ++i) {
        const std::uint8_t c = data[i];
        if (c >= 0x20 && c < 0x7F) {
            if (space && k != 0) out[k++] = ' ';
            space = false;
            out[k++] = static_cast<char>(c);
        } else {
            space = true;
        }
    }
    out[k] = '\0';
}

bool says_in_use(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        if (std::strncmp(p, "in use", 6) == 0 || std::strncmp(p, "In use", 6) == 0) return true;
    }
    return false;
}

}  // namespace

NetLine::NetLine(const PortUrl& url, std::unique_ptr<Transport> transport, std::uint32_t baud)
    : transport_(std::move(transport)), rfc2217_(url.scheme == NetScheme::rfc2217), telnet_(baud) {
    if (!url_identity(url, identity_, sizeof(identity_))) identity_[0] = '\0';
}

bool NetLine::start() {
    opening_ = true;
    if (rfc2217_) {
        telnet_.start();
        if (!write_pending()) return failed_opening();
        const auto deadline = Clock::now() + std::chrono::milliseconds(kNegotiationWaitMs);
        while (!telnet_.settled()) {
            const Pump r = pump(ms_left(deadline));
            if (r == Pump::closed) return failed_opening();
            if (r == Pump::nothing) break;
        }
        if (!telnet_.heard_telnet()) {
            char why[200];
            std::snprintf(why, sizeof(why),
                          "no telnet negotiation from the server within %u ms (a raw TCP port is "
                          "named socket://HOST:PORT)",
                          kNegotiationWaitMs);
            fail(NetCondition::protocol, why);
            return failed_opening();
        }
        // A server that acknowledges settings acknowledges purges too; one that does not is
        // not waited for.
        wait_purge_ = telnet_.setting_acks() != 0;
    } else {
        // A raw server says nothing when all is well; one that refuses says so and closes at
        // once.
        const auto deadline = Clock::now() + std::chrono::milliseconds(kRawSettleMs);
        for (;;) {
            const Pump r = pump(ms_left(deadline));
            if (r == Pump::closed) return failed_opening();
            if (r == Pump::nothing) break;
        }
    }
    opening_ = false;
    return true;
}

bool NetLine::failed_opening() {
    opening_ = false;
    return false;
}

bool NetLine::alive() {
    // What is there is read ahead (a close comes after the data before it); a server that never
    // stops sending is not read to its end.
    for (int reads = 0; reads < kLookAheadReads && !closed_ && pump(0) == Pump::data; ++reads) {
    }
    return !closed_;
}

bool NetLine::flush() {
    start_ = end_ = 0;
    for (int reads = 0; reads < kLookAheadReads && !closed_ && pump(0) == Pump::data; ++reads)
        start_ = end_ = 0;
    if (closed_) return false;
    if (!rfc2217_ || !telnet_.request_purge()) return true;
    if (!write_pending()) return false;
    if (!wait_purge_) return true;
    // What the server sends before its acknowledgement was read from the device before the
    // purge: stale, like what came before.
    const unsigned want = telnet_.purge_acks() + 1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kPurgeWaitMs);
    while (telnet_.purge_acks() < want) {
        const Pump r = pump(ms_left(deadline));
        start_ = end_ = 0;
        if (r == Pump::closed) return false;
        if (r == Pump::nothing) {
            wait_purge_ = false;
            break;
        }
    }
    return true;
}

std::uint32_t NetLine::send(const std::uint8_t* data, std::uint32_t len) {
    if (closed_) {
        fail(NetCondition::closed, "the server closed the connection");
        return 0;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(send_budget_ms(len));
    if (!write_pending()) return 0;
    if (!rfc2217_) {
        const std::size_t w = transport_->write_all(data, len, ms_left(deadline));
        if (w < len) fail_with(transport_->error(), nullptr);
        return static_cast<std::uint32_t>(w);
    }
    std::uint32_t done = 0;
    while (done < len) {
        const std::size_t chunk = std::min<std::size_t>(len - done, sizeof(out_) / 2);
        const std::size_t m = telnet_.encode(data + done, chunk, out_);
        const std::size_t w = transport_->write_all(out_, m, ms_left(deadline));
        if (w < m) {
            done += static_cast<std::uint32_t>(telnet_.data_in(data + done, chunk, w));
            fail_with(transport_->error(), nullptr);
            break;
        }
        done += static_cast<std::uint32_t>(chunk);
    }
    return done;
}

std::uint32_t NetLine::recv(std::uint8_t* buf, std::uint32_t len, std::uint32_t timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::uint32_t got = 0;
    for (;;) {
        const std::size_t take = std::min<std::size_t>(len - got, end_ - start_);
        std::memcpy(buf + got, in_ + start_, take);
        start_ += take;
        got += static_cast<std::uint32_t>(take);
        if (start_ == end_) start_ = end_ = 0;
        if (got == len) break;
        if (closed_) {
            fail(NetCondition::closed, "the server closed the connection");
            break;
        }
        const Pump r = pump(ms_left(deadline));
        if (r == Pump::closed) break;
        if (r == Pump::nothing) {
            fail(NetCondition::timed_out, nullptr);
            break;
        }
    }
    return got;
}

void NetLine::close() {
    if (closed_) return;
    transport_->shutdown_write();
    const auto deadline = Clock::now() + std::chrono::milliseconds(kCloseWaitMs);
    for (;;) {
        start_ = end_ = 0;
        const Pump r = pump(ms_left(deadline));
        if (r == Pump::closed || r == Pump::nothing) break;
    }
    closed_ = true;
}

NetLine::Pump NetLine::pump(unsigned wait_ms) {
    if (closed_) return Pump::closed;
    if (wait_ms != 0 && !transport_->wait_readable(wait_ms)) {
        if (transport_->error() == 0) return Pump::nothing;
        fail_with(transport_->error(), nullptr);
        closed_ = true;
        return Pump::closed;
    }
    if (end_ == sizeof(in_)) {
        // No room: what lies unread is stale (nobody reads while we look ahead); the newest wins.
        start_ = end_ = 0;
    }
    const long n = transport_->read_some(in_ + end_, sizeof(in_) - end_);
    // Readable, yet nothing to read: the caller waits again for the time left.
    if (n == Transport::kNothing) return wait_ms != 0 ? Pump::again : Pump::nothing;
    if (n == Transport::kFailed) {
        if (opening_)
            server_closed(true);  // a reset while opening is a refusal, whatever the server said
        else
            fail_with(transport_->error(), nullptr);
        closed_ = true;
        return Pump::closed;
    }
    if (n == 0) {
        server_closed(opening_);
        closed_ = true;
        return Pump::closed;
    }
    const auto count = static_cast<std::size_t>(n);
    end_ += rfc2217_ ? telnet_.decode(in_ + end_, count, in_ + end_) : count;
    if (rfc2217_ && !write_pending()) return Pump::closed;
    return Pump::data;
}

bool NetLine::write_pending() {
    const std::size_t n = telnet_.pending_size();
    if (n == 0) return true;
    const std::size_t w = transport_->write_all(telnet_.pending(), n, 1000);
    telnet_.consumed(w);
    if (w == n) return true;
    if (opening_) {
        // A server that refuses may close before it has read our opening: what it said, still
        // to be read, is why.
        read_words();
        server_closed(true);
    } else {
        fail_with(transport_->error(), nullptr);
    }
    closed_ = true;
    return false;
}

void NetLine::read_words() {
    for (;;) {
        if (end_ == sizeof(in_)) return;
        const long n = transport_->read_some(in_ + end_, sizeof(in_) - end_);
        if (n <= 0) return;
        const auto count = static_cast<std::size_t>(n);
        end_ += rfc2217_ ? telnet_.decode(in_ + end_, count, in_ + end_) : count;
    }
}

void NetLine::server_closed(bool with_text) {
    // While opening, what the server said before it closed is why (ser2net: "Port already in
    // use", "Device open failure: ..."); later, data bytes are the device's.
    char words[128] = "";
    if (with_text) server_words(in_ + start_, end_ - start_, words, sizeof(words));
    char why[200];
    std::snprintf(why, sizeof(why), "the server closed the connection%s%s",
                  words[0] != '\0' ? ": " : "", words);
    fail(says_in_use(words) ? NetCondition::busy : NetCondition::closed, why);
}

void NetLine::fail(NetCondition condition, const char* what) {
    fail_with(transport_->code(condition), what);
}

void NetLine::fail_with(int code, const char* what) {
    error_ = code;
    char system[200] = "";
    if (what == nullptr) {
        transport_->describe(code, system, sizeof(system));
        what = system;
    }
    std::snprintf(error_text_, sizeof(error_text_), "%s: %s", identity_, what);
}

}  // namespace lg::detail
