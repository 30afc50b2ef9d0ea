/*
 * Runs the simulated device's side of each exchange. next_request waits through wait_input until a
 * request is whole; serve decides whether to accept it, builds and sends the response, steps the
 * shared key and reads the host's ACK or NAK; finish writes one log record. wait_input multiplexes
 * the line, the stop descriptor and the optional control channel, so fault rules pushed over
 * control are taken in even while waiting. A fault taken from the plan for the exchange number can
 * replace the acknowledgement, alter the response or delay it.
 */
#include "Server.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <iostream>
#include <optional>
#include <thread>

#include <mbedtls/platform_util.h>
#include <poll.h>

namespace lg::sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned char kNotAnAck = 0xA5;
constexpr unsigned char kBadStx = 0x82;
constexpr unsigned char kBadEtx = 0x0D;
// One byte beyond kMaxResponseData, so a huge_length response announces more than the largest
// allowed data field.
constexpr std::size_t kHugeLength = kMaxResponseData + 1;

void wipe(Bytes& bytes) {
    // Empty vectors are skipped since their data() need not point anywhere.
    if (!bytes.empty()) mbedtls_platform_zeroize(bytes.data(), bytes.size());
}

std::string hex_byte(unsigned char b) {
    return to_hex(&b, 1);
}

std::string hex_word(std::uint16_t w) {
    const unsigned char b[2] = {static_cast<unsigned char>(w >> 8),
                                static_cast<unsigned char>(w & 0xFF)};
    return to_hex(b, 2);
}

}  // namespace

Server::Server(Line& line, Device& device, KeyState& keys, FaultPlan& plan, ControlChannel* control,
               ExchangeLog& log, ServerOptions options, const volatile std::sig_atomic_t& stop,
               int stop_fd)
    : line_(line),
      device_(device),
      keys_(keys),
      plan_(plan),
      control_(control),
      log_(log),
      options_(options),
      stop_(stop),
      stop_fd_(stop_fd),
      reader_(keys) {}

bool Server::run() {
    Request request;
    while (next_request(request)) serve(request);
    return !line_lost_;
}

double Server::seconds() const {
    return std::chrono::duration<double>(Clock::now() - start_).count();
}

Server::Wait Server::wait_input(int timeout_ms) {
    // A negative timeout means wait without limit; the deadline is then never consulted.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (;;) {
        if (stop_) return Wait::stop;
        // The third slot keeps fd -1 without a control channel, and poll ignores negative
        // descriptors.
        pollfd fds[3] = {{line_.fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}, {-1, POLLIN, 0}};
        if (control_ != nullptr) fds[2].fd = control_->fd();
        int wait = -1;
        if (timeout_ms >= 0) {
            // Rounding up makes 0.4 ms left into a 1 ms wait rather than a busy loop of zero-time
            // polls.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            wait = static_cast<int>(std::max<long long>(left.count(), 0));
        }
        const int r = ::poll(fds, 3, wait);
        // A poll failure other than EINTR is treated like a lost line.
        if (r < 0 && errno != EINTR) return Wait::hangup;
        if (stop_) return Wait::stop;
        // Control input is handled without returning, so the wait for line data goes on.
        if (r > 0 && (fds[2].revents & POLLIN) != 0) serve_control();
        // POLLHUP and POLLERR also lead to a read, so that read_some can report the hang-up as -1.
        if (r > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            unsigned char buf[512];
            const long got = line_.read_some(buf, sizeof(buf));
            if (got < 0) return Wait::hangup;
            // A wake-up with nothing to read (0) keeps waiting.
            if (got > 0) {
                reader_.feed(buf, static_cast<std::size_t>(got));
                return Wait::data;
            }
        }
        if (timeout_ms >= 0 && Clock::now() >= deadline) return Wait::timeout;
    }
}

void Server::serve_control() {
    if (control_ == nullptr) return;
    for (const auto& line : control_->read_lines()) {
        std::string why;
        // "clear" empties the plan; any other line is parsed as a fault rule, and a rejected one
        // is reported on stderr without stopping the server.
        if (line == "clear") {
            plan_.clear();
        } else if (!plan_.add(line, why)) {
            std::cerr << "lgsim: control: " << why << std::endl;
        }
    }
}

bool Server::next_request(Request& request) {
    // When the first byte of the frame was there: a paced frame is complete only once the
    // simulated wire has carried all of it.
    std::optional<Clock::time_point> frame_start;
    for (;;) {
        if (stop_) return false;
        if (reader_.next(request)) {
            if (request.malformed.empty()) {
                // Only well-formed frames are held back until the wire would have carried them. A
                // 12-byte frame at 9600 baud ends 12*10/9600 s = 12.5 ms after its first byte;
                // when it arrived in one read, frame_start is unset and the wait counts from now.
                std::this_thread::sleep_until(frame_start.value_or(Clock::now()) +
                                              line_.wire_time(request.frame.size()));
            }
            return true;
        }
        if (!reader_.in_frame()) {
            // Between frames the host may take as long as it likes.
            const Wait w = wait_input(-1);
            if (w == Wait::stop) return false;
            if (w == Wait::hangup) {
                ExchangeRecord lost;
                // The record filled by reconnect is thrown away, so a hang-up between frames is
                // never logged.
                reconnect(lost);
                if (line_lost_) return false;
            }
            continue;
        }
        // In the middle of a frame a pause, or a hang-up, ends it.
        if (!frame_start) frame_start = Clock::now();
        // A pause longer than frame_timeout_ms, or a hang-up, turns the begun frame into an
        // "incomplete" refusal.
        const Wait w = wait_input(options_.frame_timeout_ms);
        if (w == Wait::stop) return false;
        if (w != Wait::data && reader_.give_up(request)) return true;
    }
}

bool Server::send(const Bytes& bytes) {
    return line_.write_all(bytes.data(), bytes.size(), stop_);
}

std::string Server::read_host_answer() {
    // Bytes already queued behind the response are used without waiting.
    if (reader_.empty()) {
        const Wait w = wait_input(options_.host_answer_ms);
        if (w != Wait::data) return "none";
    }
    // peek has a value here: either bytes were queued or wait_input just fed some.
    const unsigned char b = *reader_.peek();
    if (b == kAck || b == kNak) {
        reader_.drop_one();
        return b == kAck ? "ACK" : "NAK";
    }
    // A host that went straight on to its next request never answered this one.
    return b == kStx ? "none" : "other";
}

void Server::reconnect(ExchangeRecord& record) {
    // Unread bytes belong to the old line and are dropped.
    reader_.clear();
    std::string err;
    if (!line_.hang_up_and_return(err)) {
        std::cerr << "lgsim: " << err << std::endl;
        line_lost_ = true;
        return;
    }
    record.line = line_.path();
    // The new path is printed on stdout; a pty's slave path differs each time, as the old pty is
    // still open when the new one is made.
    std::cout << line_.path() << std::endl;
}

void Server::finish(ExchangeRecord& record) {
    // Taken after serve has stepped or replaced the key, unlike kcv_before.
    record.kcv_after = keys_.kcv();
    log_.write(record);
    if (options_.verbose) {
        std::cerr << "lgsim: #" << record.n << " " << record.command;
        if (!record.malformed.empty()) std::cerr << " malformed=" << record.malformed;
        if (!record.fault.empty()) std::cerr << " fault=" << record.fault;
        std::cerr << " accept=" << record.accept;
        if (record.result) std::cerr << " result=" << *record.result;
        if (record.host) std::cerr << " host=" << *record.host;
        std::cerr << " kcv " << record.kcv_before << "->" << record.kcv_after << std::endl;
    }
}

void Server::serve(const Request& request) {
    ExchangeRecord rec;
    rec.n = ++count_;
    rec.time = seconds();
    rec.command = hex_byte(request.command);
    rec.kcv_before = keys_.kcv();
    serve_control();  // faults pushed before this request came in apply to it

    if (!request.malformed.empty()) {
        // A malformed request is logged as received, enciphered data included; the plan is not
        // consulted and the key is not stepped.
        rec.request = to_hex(request.frame);
        rec.malformed = request.malformed;
        send_byte(kNak);
        rec.accept = "NAK";
        finish(rec);
        return;
    }
    Bytes clear_frame = request.frame;
    // Deciphering keeps the length, so the clear data fits exactly over the wire data at offset 4.
    std::copy(request.data.begin(), request.data.end(), clear_frame.begin() + 4);
    rec.request = to_hex(clear_frame);

    const std::optional<Fault> fault = plan_.take(rec.n);
    // kind defaults to nak, but is() also requires a fault, so without one no fault branch
    // matches.
    const FaultKind kind = fault ? fault->kind : FaultKind::nak;
    auto is = [&](FaultKind k) { return fault && kind == k; };
    if (fault) rec.fault = fault_name(*fault);

    // The four faults below end the exchange before the device handles the request, and the key is
    // not stepped.
    if (is(FaultKind::nak)) {
        send_byte(kNak);
        rec.accept = "NAK";
        return finish(rec);
    }
    if (is(FaultKind::silent)) {
        rec.accept = "none";
        return finish(rec);
    }
    if (is(FaultKind::garbage_ack)) {
        send_byte(kNotAnAck);
        rec.accept = hex_byte(kNotAnAck);
        return finish(rec);
    }
    if (is(FaultKind::disconnect)) {
        rec.accept = "hangup";
        reconnect(rec);
        return finish(rec);
    }

    Answer answer = device_.handle(request.command, request.data);
    // The device's answer is wiped and replaced by a bare result code with an empty data field.
    if (is(FaultKind::result) || is(FaultKind::firmware)) {
        wipe(answer.data);
        answer = Answer{};
        answer.result =
            is(FaultKind::result) ? static_cast<std::uint16_t>(fault->value) : kResultFirmware;
    }
    send_byte(kAck);
    rec.accept = "ACK";
    // desync steps the key once more after the ACK, so this response and all later ones use a key
    // one step ahead of the host's.
    if (is(FaultKind::desync)) keys_.update();

    // Data field: enciphered under the current key when the command is and it is not empty.
    const bool enciphered = is_enciphered(request.command) && !answer.data.empty();
    // Padding with kFiller to a multiple of 8: 13 bytes become 16.
    if (enciphered) {
        while (answer.data.size() % 8 != 0) answer.data.push_back(kFiller);
    }
    Bytes clear_data = answer.data;
    Bytes wire_data = answer.data;
    if (enciphered) keys_.encipher(wire_data.data(), wire_data.size());
    // Dropping the last byte from both copies leaves a length that is not a multiple of 8 while
    // the CRC still matches what is sent.
    if (is(FaultKind::odd_cipher_len) && enciphered) {
        clear_data.pop_back();
        wire_data.pop_back();
    }
    if (is(FaultKind::huge_length)) {
        // Both copies are padded alike, so the CRC stays consistent with the oversized data field.
        clear_data.resize(std::max(clear_data.size(), kHugeLength), kFiller);
        wire_data.resize(std::max(wire_data.size(), kHugeLength), kFiller);
    }
    // bad_length announces one byte more than is sent.
    const std::size_t announced = clear_data.size() + (is(FaultKind::bad_length) ? 1 : 0);
    const unsigned char echo = is(FaultKind::wrong_echo)
                                   ? static_cast<unsigned char>(request.command ^ 0x01)
                                   : request.command;

    // STX, command echo, result (MSB first), length (LSB first), data, CRC (MSB first), ETX;
    // the CRC covers echo, result, length and the data in clear.
    std::array<unsigned char, 6> header = {kStx,
                                           echo,
                                           static_cast<unsigned char>(answer.result >> 8),
                                           static_cast<unsigned char>(answer.result & 0xFF),
                                           static_cast<unsigned char>(announced & 0xFF),
                                           static_cast<unsigned char>((announced >> 8) & 0xFF)};
    // The CRC starts over header bytes 1 to 5 and continues over the clear data; bad_crc flips its
    // low byte.
    std::uint16_t crc =
        crc16(clear_data.data(), clear_data.size(), crc16(header.data() + 1, header.size() - 1));
    if (is(FaultKind::bad_crc)) crc ^= 0x00FF;
    const std::array<unsigned char, 3> footer = {static_cast<unsigned char>(crc >> 8),
                                                 static_cast<unsigned char>(crc & 0xFF),
                                                 is(FaultKind::bad_etx) ? kBadEtx : kEtx};
    // STX is outside the CRC, so replacing it after the CRC leaves the rest of the frame valid.
    if (is(FaultKind::bad_stx)) header[0] = kBadStx;

    // Sized once and filled in place: the frame is built without growing a vector.
    Bytes wire(header.size() + wire_data.size() + footer.size());
    auto at = std::copy(header.begin(), header.end(), wire.begin());
    at = std::copy(wire_data.begin(), wire_data.end(), at);
    std::copy(footer.begin(), footer.end(), at);
    // The stray byte spares the host a time-out: it completes the footer the host expects.
    if (is(FaultKind::bad_length)) wire.push_back(0x00);
    // Only STX, echo and the two result bytes remain; the log text is cut to the same 4 bytes, 8
    // hex characters.
    if (is(FaultKind::short_header)) wire.resize(4);

    // What the log shows: the same frame with the data in clear, key material masked.
    std::string shown = to_hex(header.data(), header.size());
    // Key material shows as two asterisks per byte, so its length stays visible.
    if (answer.key_material) {
        shown += std::string(clear_data.size() * 2, '*');
    } else {
        shown += to_hex(clear_data);
    }
    shown += to_hex(footer.data(), footer.size());
    if (is(FaultKind::bad_length)) shown += "00";
    if (is(FaultKind::short_header)) shown.resize(8);
    rec.result = hex_word(answer.result);
    rec.response = shown;

    // Only the stop descriptor is polled, so a signal cuts the delay short; line input waits until
    // the delay ends.
    if (is(FaultKind::delay_ms)) {
        pollfd p{stop_fd_, POLLIN, 0};
        const auto until = Clock::now() + std::chrono::milliseconds(fault->value);
        while (!stop_ && Clock::now() < until) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
            ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        }
    }
    // A failed send is not checked: the key steps regardless.
    send(wire);

    // One key step per accepted request, whatever the host makes of the response; fresh
    // material replaces the key instead.
    if (answer.key_material) {
        // load installs the fresh pair and steps it once. The logged check value is that of the
        // material as handed over, not of the key now in force.
        keys_.load(answer.key_material->first, answer.key_material->second);
        rec.material_kcv = KeyState::kcv_of(answer.key_material->first);
        mbedtls_platform_zeroize(answer.key_material->first.data(), 16);
        mbedtls_platform_zeroize(answer.key_material->second.data(), 16);
        wipe(answer.data);
        wipe(clear_data);
        wipe(wire_data);
        wipe(wire);
    } else {
        keys_.update();
    }
    // The host's answer is read after the key step, so the key has moved on even when the host
    // answers NAK.
    rec.host = read_host_answer();
    finish(rec);
}

}  // namespace lg::sim
