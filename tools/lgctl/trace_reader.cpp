#include "trace_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace lg::ctl {
namespace {

constexpr std::size_t kMaxName = 64;        // a command's class name
constexpr std::size_t kMaxPort = 256;       // a port's name
constexpr std::size_t kMaxThread = 24;      // a thread's id in decimal
constexpr std::size_t kMaxErrorText = 256;  // the system's text of an error
constexpr int kWorkingKeyCommand = 0x84;
// The most data an answer frame can carry: a longer announced length is a malformed answer.
constexpr long long kMaxAnswerData = 288;
constexpr std::size_t kStampLength = 32;  // "2026-12-13T10:11:12.123456+01:00"

bool digit(char c) {
    return c >= '0' && c <= '9';
}

int digits(std::string_view s, std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Whether a stamp could start at `at`: only the shape, for finding a line run into another.
bool looks_like_stamp(std::string_view s, std::size_t at) {
    if (s.size() < at + kStampLength) return false;
    return digit(s[at]) && digit(s[at + 3]) && s[at + 4] == '-' && s[at + 7] == '-' &&
           s[at + 10] == 'T' && s[at + 13] == ':' && s[at + 16] == ':' && s[at + 19] == '.';
}

// A non-negative decimal number, at most 9 digits (anything longer is not the library's).
bool parse_count(std::string_view s, long long& value) {
    if (s.empty() || s.size() > 9) return false;
    value = 0;
    for (char c : s) {
        if (!digit(c)) return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// The system's error number of a "Falla" record: errno, or a Windows code, which may run to ten
// digits and, printed as an int, be negative.
bool parse_error_number(std::string_view s, long long& value) {
    const bool negative = !s.empty() && s.front() == '-';
    if (negative) s.remove_prefix(1);
    if (s.empty() || s.size() > 10) return false;
    value = 0;
    for (char c : s) {
        if (!digit(c)) return false;
        value = value * 10 + (c - '0');
    }
    if (negative) value = -value;
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A frame dump: two hex digits a byte, "**" for a masked byte. Only the head is kept; the rest is
// counted.
struct Dump {
    std::array<int, 6> head{};  // -1 for a masked byte
    std::size_t bytes = 0;
};

bool parse_dump(std::string_view s, Dump& dump) {
    if (s.size() % 2 != 0) return false;
    dump.bytes = s.size() / 2;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        int v = -1;
        if (s[i] == '*' && s[i + 1] == '*') {
            v = -1;
        } else {
            const int hi = hex_value(s[i]);
            const int lo = hex_value(s[i + 1]);
            if (hi < 0 || lo < 0) return false;
            v = hi * 16 + lo;
        }
        if (i / 2 < dump.head.size()) dump.head[i / 2] = v;
    }
    return true;
}

std::string capped(std::string_view s, std::size_t n) {
    return std::string(s.substr(0, n));
}

// The text without ANSI colour sequences, as the trace file has it.
std::string without_colours(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            i += 2;
            while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E)) ++i;
            continue;
        }
        out += s[i];
    }
    return out;
}

// "NAME(label) --> HEX": the name and the dump, when the text has that label.
bool split_frame_line(std::string_view text, std::string_view label, std::string_view& name,
                      std::string_view& hex) {
    const std::size_t at = text.find(label);
    if (at == std::string_view::npos || at == 0) return false;
    name = text.substr(0, at);
    hex = text.substr(at + label.size());
    return true;
}

}  // namespace

const char* outcome_key(TraceOutcome outcome) {
    switch (outcome) {
        case TraceOutcome::ok:
            return "ok";
        case TraceOutcome::refused:
            return "refused";
        case TraceOutcome::no_acceptance:
            return "no_acceptance";
        case TraceOutcome::nak:
            return "nak";
        case TraceOutcome::answer_timeout:
            return "answer_timeout";
        case TraceOutcome::short_answer:
            return "short";
        case TraceOutcome::malformed:
            return "malformed";
        case TraceOutcome::check_value:
            return "check_value";
        case TraceOutcome::connection_lost:
            return "connection_lost";
        case TraceOutcome::send_failed:
            return "send_failed";
        case TraceOutcome::not_sent:
            return "not_sent";
        case TraceOutcome::unfinished:
            break;
    }
    return "unfinished";
}

const char* outcome_words(TraceOutcome outcome) {
    switch (outcome) {
        case TraceOutcome::ok:
            return "ok";
        case TraceOutcome::refused:
            return "refused by the device";
        case TraceOutcome::no_acceptance:
            return "no acceptance byte";
        case TraceOutcome::nak:
            return "NAK";
        case TraceOutcome::answer_timeout:
            return "no answer in time";
        case TraceOutcome::short_answer:
            return "short answer";
        case TraceOutcome::malformed:
            return "malformed answer";
        case TraceOutcome::check_value:
            return "check value";
        case TraceOutcome::connection_lost:
            return "connection lost";
        case TraceOutcome::send_failed:
            return "send failed";
        case TraceOutcome::not_sent:
            return "not sent";
        case TraceOutcome::unfinished:
            break;
    }
    return "unfinished";
}

const char* delivery_key(TraceDelivery delivery) {
    switch (delivery) {
        case TraceDelivery::not_sent:
            return "not_sent";
        case TraceDelivery::rejected:
            return "rejected";
        case TraceDelivery::unconfirmed:
            return "unconfirmed";
        case TraceDelivery::accepted:
            return "accepted";
        case TraceDelivery::answered:
            break;
    }
    return "answered";
}

bool parse_trace_time(std::string_view s, long long& us) {
    if (s.size() != kStampLength || !looks_like_stamp(s, 0)) return false;
    for (std::size_t i :
         {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u, 27u, 28u, 30u, 31u})
        if (!digit(s[i])) return false;
    for (std::size_t i = 20; i < 26; ++i)
        if (!digit(s[i])) return false;
    if ((s[26] != '+' && s[26] != '-') || s[29] != ':') return false;
    const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
    const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
    const int off_h = digits(s, 27, 2), off_m = digits(s, 30, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 ||
        off_h > 23 || off_m > 59)
        return false;
    const long long offset = (s[26] == '+' ? 1 : -1) * (off_h * 3600LL + off_m * 60LL);
    const long long days =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const long long seconds = days * 86400 + hour * 3600LL + minute * 60LL + second - offset;
    us = seconds * 1000000 + digits(s, 20, 6);
    return true;
}

TraceReader::TraceReader(TraceOptions options, RowSink rows, DamageSink damaged)
    : options_(options), rows_(std::move(rows)), damaged_(std::move(damaged)) {
    line_.reserve(kMaxLine);
    open_.reserve(kMaxOpen);
    commands_.reserve(kMaxCommands + 1);
    slowest_.reserve(options_.slowest);
}

void TraceReader::feed(const char* data, std::size_t size) {
    while (size > 0) {
        const auto* nl = static_cast<const char*>(std::memchr(data, '\n', size));
        const std::size_t n = nl != nullptr ? static_cast<std::size_t>(nl - data) : size;
        if (!overlong_) {
            if (line_.size() + n > kMaxLine) {
                overlong_ = true;
            } else {
                line_.append(data, n);
            }
        }
        if (nl == nullptr) return;
        ++line_no_;
        if (overlong_) {
            damage("longer than " + std::to_string(kMaxLine) + " characters");
        } else {
            take_line(line_);
        }
        line_.clear();
        overlong_ = false;
        data += n + 1;
        size -= n + 1;
    }
}

void TraceReader::finish() {
    if (!line_.empty() || overlong_) {
        ++line_no_;
        damage("cut: the file ends in the middle of it");
        line_.clear();
        overlong_ = false;
    }
    // In the order they started, as a reader of the file would end them.
    while (!open_.empty())
        close_inferred(*std::min_element(
            open_.begin(), open_.end(),
            [](const Open& a, const Open& b) { return a.row.line < b.row.line; }));
}

void TraceReader::damage(const std::string& why) {
    ++totals_.damaged;
    if (damaged_) damaged_(line_no_, why);
}

void TraceReader::take_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!mode_known_) {
        if (line.empty()) return;
        mode_known_ = true;
        stamped_ = looks_like_stamp(line, 0);
    }
    if (!stamped_) {
        // A captured standard output: no times, colour sequences, the host's own lines between.
        const std::string text = without_colours(line);
        dispatch(Stamp{}, text);
        return;
    }
    if (line.empty()) return;
    // A line cut by a crash runs into the first line written after it: what follows the cut is a
    // line of its own.
    for (std::size_t at = 1; at + kStampLength <= line.size(); ++at) {
        if (!looks_like_stamp(line, at)) continue;
        long long us = 0;
        if (!parse_trace_time(line.substr(at, kStampLength), us)) continue;
        damage("cut: another line runs into it");
        take_line(line.substr(at));
        return;
    }
    Stamp stamp;
    bool ok = line.size() > kStampLength && line[kStampLength] == ' ' &&
              parse_trace_time(line.substr(0, kStampLength), stamp.us);
    std::string_view rest = ok ? line.substr(kStampLength + 1) : std::string_view();
    if (ok) {
        const std::size_t sp1 = rest.find(' ');
        const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : rest.find(' ', sp1 + 1);
        ok = sp1 != std::string_view::npos && sp2 != std::string_view::npos && sp1 > 0 &&
             sp2 > sp1 + 1;
        if (ok) {
            stamp.thread = rest.substr(0, sp1);
            stamp.port = rest.substr(sp1 + 1, sp2 - sp1 - 1);
            stamp.text = rest.substr(sp2 + 1);
            for (char c : stamp.thread) ok = ok && digit(c);
            ok = ok && stamp.thread.size() <= kMaxThread;
        }
    }
    if (!ok) {
        damage("not a trace line: no time, thread and port at its start");
        return;
    }
    stamp.time = line.substr(0, kStampLength);
    dispatch(stamp, stamp.text);
}

TraceReader::Open* TraceReader::find(std::string_view thread, std::string_view port) {
    for (Open& o : open_)
        if (o.thread == thread && o.port_field == port) return &o;
    return nullptr;
}

TraceReader::Open& TraceReader::start(const Stamp& stamp, std::string_view port) {
    if (open_.size() >= kMaxOpen) {
        // The least recently active gives way, ended as its last line tells: most likely the
        // exchange of a thread or a process that is gone (a process killed with its request on
        // the wire leaves its exchange open for good).
        close_inferred(*std::min_element(
            open_.begin(), open_.end(),
            [](const Open& a, const Open& b) { return a.last_line < b.last_line; }));
    }
    open_.emplace_back();
    Open& o = open_.back();
    o.thread = capped(stamp.thread, kMaxThread);
    o.port_field = capped(stamp.port, kMaxPort);
    o.row.line = line_no_;
    o.row.time = std::string(stamp.time);
    o.row.thread = o.thread;
    o.row.port = capped(port, kMaxPort);
    o.row.command = "?";
    o.last_line = line_no_;
    o.last_us = stamp.us;
    return o;
}

void TraceReader::release_held(const Stamp& stamp) {
    if (held_ == 0 || stamp.us < 0) return;
    for (std::size_t i = 0; i < open_.size();) {
        Open& o = open_[i];
        const bool overdue = o.phase == Phase::ended && o.last_us >= 0 &&
                             stamp.us - o.last_us > kRecordWaitUs &&
                             !(o.thread == stamp.thread && o.port_field == stamp.port);
        if (overdue)
            close(o, o.row.outcome, o.row.delivery);  // the last one takes its place
        else
            ++i;
    }
}

void TraceReader::dispatch(const Stamp& stamp, std::string_view text) {
    // A failed exchange of another thread whose record never came (a file written before there
    // were records) ends in its turn, not at the end of the file.
    release_held(stamp);
    Open* o = find(stamp.thread, stamp.port);
    // Without its "Abriendo" line (a cut or rotated file) an exchange has the port its lines
    // name, if they name one.
    const std::string_view known_port =
        stamp.port.empty() || stamp.port == "-" ? std::string_view("?") : stamp.port;
    // The time of a line that belongs to the exchange: not that of the next one's first line.
    const auto touch = [&](Open& open) {
        open.last_line = line_no_;
        open.last_us = stamp.us;
    };

    const bool failure_record = starts_with(text, "Falla ");
    if (o != nullptr && o->phase == Phase::ended) {
        // The record of a failed exchange comes right after its last line; anything else of the
        // same thread and port belongs to what comes next.
        if (failure_record) {
            apply_failure_record(*o, text.substr(6));
            return;
        }
        close(*o, o->row.outcome, o->row.delivery);
        o = nullptr;
    }

    // Which command a working-key fetch is for: the fetch's own lines come next.
    if (starts_with(text, "Clave de trabajo para ")) {
        if (o != nullptr) close_inferred(*o);
        Open& a = start(stamp, known_port);
        a.phase = Phase::announced;
        a.key_for = capped(text.substr(22), kMaxName);
        a.key_for_time = std::string(stamp.time);
        a.key_for_line = line_no_;
        return;
    }

    // A new exchange starts; the one a key fetch was announced for hands its command on.
    const auto begin = [&](std::string_view port) -> Open& {
        Open announced;
        if (o != nullptr && o->phase == Phase::announced) {
            announced = std::move(*o);
            remove(*o);
        } else if (o != nullptr) {
            close_inferred(*o);
        }
        o = nullptr;
        Open& n = start(stamp, port);
        n.key_for = std::move(announced.key_for);
        n.key_for_time = std::move(announced.key_for_time);
        n.key_for_line = announced.key_for_line;
        n.row.key_fetch_for = n.key_for;
        return n;
    };

    if (starts_with(text, "Abriendo ")) {
        begin(text.substr(9));
        return;
    }

    std::string_view name;
    std::string_view hex;
    const bool request_clear = split_frame_line(text, "(Sin encriptar) --> ", name, hex);
    const bool request_sent =
        !request_clear && split_frame_line(text, "(Encriptado) --> ", name, hex);
    if (request_clear || request_sent) {
        Dump dump;
        if (!parse_dump(hex, dump)) {
            damage("a request whose frame is not hex");
            return;
        }
        // A request with no "Abriendo" before it (the file starts in the middle of an exchange):
        // an exchange all the same.
        if (o == nullptr || o->phase == Phase::announced || o->phase > Phase::requested ||
            (request_clear && o->phase == Phase::requested))
            o = &begin(known_port);
        touch(*o);
        if (o->start_us < 0) o->start_us = stamp.us;
        o->row.command = capped(name, kMaxName);
        if (dump.bytes >= 2 && dump.head[1] >= 0) o->row.code = dump.head[1];
        o->row.key_fetch = o->row.code == kWorkingKeyCommand;
        // STX, command, length (2), CRC (2), ETX around the data.
        o->row.request_length = dump.bytes >= 7 ? static_cast<int>(dump.bytes - 7) : -1;
        o->phase = Phase::requested;
        return;
    }

    // A line of an exchange whose start the trace does not hold, or between a key fetch's
    // record and the fetch.
    if (o == nullptr || o->phase == Phase::announced) return;
    touch(*o);

    if (failure_record) {
        // A failure without a line of its own before it: the port did not open, the request was
        // too long, or could not be written.
        apply_failure_record(*o, text.substr(6));
        return;
    }
    if (text == "ACK LG Recibido") {
        o->phase = Phase::accepted;
        return;
    }
    // The trace file's own record of the device's NAK: the only sign of one. Standard output has
    // none, so a captured one never reads as NAK. Nothing follows it: the row goes out now, in
    // its place among the others.
    if (text == "NAK LG Recibido") {
        o->row.failure = "nak";
        close(*o, TraceOutcome::nak, TraceDelivery::rejected);
        return;
    }
    if (starts_with(text, "Error recibiendo la respuesta del LG ") ||
        starts_with(text, "LG answer invalido: ")) {
        end(*o, TraceOutcome::no_acceptance, TraceDelivery::unconfirmed);
        return;
    }
    if (starts_with(text, "lenData: ")) {
        long long announced = 0;
        o->phase = Phase::reading;
        // A length beyond any frame is the answer's fault, whatever comes next.
        if (!parse_count(text.substr(9), announced) || announced > kMaxAnswerData)
            o->pending = Pending::malformed;
        return;
    }
    if (starts_with(text, "Se leen ")) return;
    if (text == "Error - Respuesta menor al tamaño del header") {
        // Right after the acceptance, the header did not come whole within the time-out: most
        // often nothing came at all (a late answer). Only the "Falla" record tells the header
        // cut short.
        o->pending = o->phase == Phase::accepted ? Pending::no_header : Pending::short_answer;
        return;
    }
    if (text == "Error - Tamaño footer") {
        o->pending = Pending::short_answer;
        return;
    }
    if (text == "Error - Tamaño Data del comando") {
        if (o->pending == Pending::none) o->pending = Pending::short_answer;
        return;
    }
    if (text == "Error - No se encontro el STX" || text == "Error - No se encontro el ETX") {
        o->pending = Pending::malformed;
        return;
    }
    const bool answer_sent = split_frame_line(text, "(Encriptado) <-- ", name, hex);
    const bool answer_clear =
        !answer_sent && split_frame_line(text, "(Desencriptado) <-- ", name, hex);
    if (answer_sent || answer_clear) {
        Dump dump;
        if (!parse_dump(hex, dump)) {
            damage("an answer whose frame is not hex");
            return;
        }
        // STX, echo, result (2), length (2), data, CRC (2), ETX.
        if (dump.bytes >= 9) o->row.answer_length = static_cast<int>(dump.bytes - 9);
        if (dump.bytes >= 4 && dump.head[2] >= 0 && dump.head[3] >= 0)
            o->row.result = dump.head[2] * 256 + dump.head[3];
        o->phase = answer_sent ? Phase::enciphered_answer : Phase::clear_answer;
        return;
    }
    if (text == "Se envia NAK") {
        TraceOutcome outcome = TraceOutcome::malformed;
        if (o->pending == Pending::short_answer)
            outcome = TraceOutcome::short_answer;
        else if (o->pending == Pending::no_header)
            outcome = TraceOutcome::answer_timeout;
        // The answer was read whole and deciphered: only its check value is left to fail.
        else if (o->pending == Pending::none && o->phase == Phase::clear_answer)
            outcome = TraceOutcome::check_value;
        end(*o, outcome, TraceDelivery::accepted);
        return;
    }
    if (starts_with(text, "Respondiendo ACK ")) {
        const bool ok = o->row.result == 0x9000;
        o->row.failure = ok ? "none" : o->row.result == 0x9009 ? "firmware" : "device_refused";
        close(*o, ok ? TraceOutcome::ok : TraceOutcome::refused, TraceDelivery::answered);
        return;
    }
    // Other lines (the key check value, the APDU line after an exchange) change nothing.
}

void TraceReader::apply_failure_record(Open& o, std::string_view record) {
    // "<kind>" or "<kind> (error <number>: <text>)", the kind as lg_failure names it.
    std::string_view kind = record;
    const std::size_t space = record.find(' ');
    if (space != std::string_view::npos) {
        kind = record.substr(0, space);
        std::string_view rest = record.substr(space + 1);
        constexpr std::string_view kError = "(error ";
        const std::size_t colon = rest.find(": ");
        if (starts_with(rest, kError) && !rest.empty() && rest.back() == ')' &&
            colon != std::string_view::npos) {
            long long value = 0;
            if (parse_error_number(rest.substr(kError.size(), colon - kError.size()), value)) {
                o.row.os_error = value;
                o.row.os_error_text =
                    capped(rest.substr(colon + 2, rest.size() - colon - 3), kMaxErrorText);
            }
        }
    }
    const bool ended = o.phase == Phase::ended;
    // How far the request got, where the kind alone does not say: as the lines tell.
    TraceDelivery reached = ended                         ? o.row.delivery
                            : o.phase >= Phase::accepted  ? TraceDelivery::accepted
                            : o.phase == Phase::requested ? TraceDelivery::unconfirmed
                                                          : TraceDelivery::not_sent;
    struct Kind {
        std::string_view key;
        TraceOutcome outcome;
        int delivery;  // a TraceDelivery, or -1: as far as the lines tell
    };
    static constexpr Kind kKinds[] = {
        {"port_not_opened", TraceOutcome::not_sent, 0},
        {"request_too_long", TraceOutcome::not_sent, 0},
        {"flush_failed", TraceOutcome::not_sent, 0},
        {"send_failed", TraceOutcome::send_failed, 2},
        {"no_acceptance", TraceOutcome::no_acceptance, 2},
        {"bad_acceptance", TraceOutcome::no_acceptance, 2},
        {"answer_timeout", TraceOutcome::answer_timeout, 3},
        {"short_answer", TraceOutcome::short_answer, 3},
        {"malformed_answer", TraceOutcome::malformed, 3},
        {"check_value", TraceOutcome::check_value, 3},
        {"connection_lost", TraceOutcome::connection_lost, -1},
    };
    for (const Kind& k : kKinds) {
        if (k.key != kind) continue;
        o.row.failure = std::string(k.key);
        if (k.delivery >= 0) reached = static_cast<TraceDelivery>(k.delivery);
        close(o, k.outcome, reached);
        return;
    }
    // A kind this reader does not know (a later library's) leaves the outcome to the lines.
    if (ended) close(o, o.row.outcome, o.row.delivery);
}

void TraceReader::end(Open& o, TraceOutcome outcome, TraceDelivery delivery) {
    if (!stamped_) {
        // Standard output never carries a record: nothing to wait for.
        close(o, outcome, delivery);
        return;
    }
    o.row.outcome = outcome;
    o.row.delivery = delivery;
    o.phase = Phase::ended;
    ++held_;
}

void TraceReader::close_inferred(Open& o) {
    switch (o.phase) {
        case Phase::announced:
            // A key fetch's record without the fetch: the trace stops there, or lost its lines.
            remove(o);
            return;
        case Phase::ended:
            close(o, o.row.outcome, o.row.delivery);
            return;
        case Phase::opened:
            // Nothing follows "Abriendo" when the port does not open.
            close(o, TraceOutcome::not_sent, TraceDelivery::not_sent);
            return;
        case Phase::requested:
            // The request, then nothing: a file cut there (a crash, a power cut, the request on
            // the wire), a trace written before the NAK had a record, or standard output, which
            // never shows one. The device may have acted on it.
            close(o, TraceOutcome::unfinished, TraceDelivery::unconfirmed);
            return;
        case Phase::enciphered_answer:
            // An enciphered answer that is not whole blocks is dropped without a line.
            close(o,
                  o.pending == Pending::short_answer ? TraceOutcome::short_answer
                                                     : TraceOutcome::malformed,
                  TraceDelivery::accepted);
            return;
        default:
            break;
    }
    if (o.pending == Pending::short_answer)
        close(o, TraceOutcome::short_answer, TraceDelivery::accepted);
    else if (o.pending == Pending::no_header)
        close(o, TraceOutcome::answer_timeout, TraceDelivery::accepted);
    else if (o.pending == Pending::malformed)
        close(o, TraceOutcome::malformed, TraceDelivery::accepted);
    else
        close(o, TraceOutcome::unfinished, TraceDelivery::accepted);
}

void TraceReader::close(Open& o, TraceOutcome outcome, TraceDelivery delivery) {
    if (o.phase == Phase::ended) --held_;
    o.row.outcome = outcome;
    o.row.delivery = delivery;
    if (o.start_us >= 0 && o.last_us >= o.start_us) o.row.duration_us = o.last_us - o.start_us;
    count(o.row);
    if (rows_) rows_(o.row);
    // The host's command behind a key fetch that failed never went out: a row of its own, so
    // that the command the program ran is in the trace's reading too.
    if (!o.key_for.empty() && outcome != TraceOutcome::ok && outcome != TraceOutcome::unfinished) {
        TraceRow host;
        host.line = o.key_for_line;
        host.time = o.key_for_time;
        host.thread = o.row.thread;
        host.port = o.row.port;
        host.command = o.key_for;
        host.outcome = TraceOutcome::not_sent;
        host.delivery = TraceDelivery::not_sent;
        host.failure = o.row.failure;  // as the library reports it: the fetch's
        host.key_fetch_failed = true;
        count(host);
        if (rows_) rows_(host);
    }
    remove(o);
}

void TraceReader::remove(Open& o) {
    const auto at = static_cast<std::size_t>(&o - open_.data());
    if (at + 1 != open_.size()) std::swap(open_[at], open_.back());
    open_.pop_back();
}

void TraceReader::count(const TraceRow& row) {
    ++totals_.exchanges;
    if (row.key_fetch) ++totals_.key_fetches;
    ++totals_.by_outcome[static_cast<std::size_t>(row.outcome)];
    if (row.duration_us >= 0) {
        ++totals_.timed;
        if (row.duration_us > options_.slow_ms * 1000) ++totals_.slow;
        if (options_.slowest > 0) {
            const auto faster = [](const TraceRow& a, const TraceRow& b) {
                return a.duration_us > b.duration_us;
            };
            if (slowest_.size() < options_.slowest) {
                slowest_.push_back(row);
                std::push_heap(slowest_.begin(), slowest_.end(), faster);
            } else if (row.duration_us > slowest_.front().duration_us) {
                std::pop_heap(slowest_.begin(), slowest_.end(), faster);
                slowest_.back() = row;
                std::push_heap(slowest_.begin(), slowest_.end(), faster);
            }
        }
    }
    for (CommandCount& c : commands_) {
        if (c.name == row.command) {
            ++c.count;
            return;
        }
    }
    if (commands_.size() < kMaxCommands) {
        commands_.push_back({row.command, 1});
        return;
    }
    if (commands_.size() == kMaxCommands) commands_.push_back({"(others)", 0});
    ++commands_.back().count;
}

TraceReader::Summary TraceReader::summary() const {
    Summary s = totals_;
    s.commands = commands_;
    std::sort(s.commands.begin(), s.commands.end(),
              [](const CommandCount& a, const CommandCount& b) { return a.name < b.name; });
    s.slowest = slowest_;
    std::sort(s.slowest.begin(), s.slowest.end(), [](const TraceRow& a, const TraceRow& b) {
        return a.duration_us != b.duration_us ? a.duration_us > b.duration_us : a.line < b.line;
    });
    return s;
}

namespace {

std::string duration_text(long long us) {
    if (us < 0) return "-";
    char buf[48];
    std::snprintf(buf, sizeof(buf), "%lld.%03lld ms", us / 1000, us % 1000);
    return buf;
}

// Why a request never went out, where the trace tells more than "not sent".
const char* not_sent_words(const TraceRow& row) {
    if (row.key_fetch_failed) return "its working-key fetch failed";
    if (row.failure == "port_not_opened") return "port not opened";
    if (row.failure == "request_too_long") return "request too long";
    if (row.failure == "flush_failed") return "stale input not discarded";
    return nullptr;
}

// "connection lost (error 32: Broken pipe), unconfirmed".
std::string outcome_text(const TraceRow& row) {
    std::string text = outcome_words(row.outcome);
    if (row.outcome == TraceOutcome::not_sent) {
        if (const char* why = not_sent_words(row)) text = text + ": " + why;
    }
    if (row.os_error != 0 || !row.os_error_text.empty())
        text += " (error " + std::to_string(row.os_error) + ": " + row.os_error_text + ")";
    switch (row.outcome) {
        case TraceOutcome::ok:
        case TraceOutcome::refused:
        case TraceOutcome::not_sent:
            return text;
        default:
            break;
    }
    return text + ", " + delivery_key(row.delivery);
}

std::string number_or_dash(int n) {
    return n < 0 ? "-" : std::to_string(n);
}

}  // namespace

std::string format_trace_row(const TraceRow& row,
                             const std::function<std::string(std::uint16_t)>& result_text) {
    char code[16] = "??";
    if (row.code >= 0) std::snprintf(code, sizeof(code), "%02X", static_cast<unsigned>(row.code));
    std::string result = "-";
    // The code of an answer that failed its checks is not the device's word.
    if (row.result >= 0 && row.delivery == TraceDelivery::answered) {
        char hex[16];
        std::snprintf(hex, sizeof(hex), "%04X", static_cast<unsigned>(row.result));
        result = hex;
        if (result_text) result += " " + result_text(static_cast<std::uint16_t>(row.result));
    }
    // A key fetch made for a host's command names it: "CMD_LG_S2_IWK 84 for CMD_LG_ADS".
    const std::string for_command = row.key_fetch_for.empty() ? "" : " for " + row.key_fetch_for;
    return (row.time.empty() ? std::string("-") : row.time) + "  " + row.port + "  " + row.command +
           " " + code + for_command + "  req " + number_or_dash(row.request_length) + "  ans " +
           number_or_dash(row.answer_length) + "  " + result + "  " + outcome_text(row) + "  " +
           duration_text(row.duration_us);
}

void print_trace_summary(std::ostream& out, const TraceReader::Summary& s, long long slow_ms) {
    out << "exchanges: " << s.exchanges << '\n';
    out << "working-key fetches: " << s.key_fetches << '\n';
    out << "by command:\n";
    for (const auto& c : s.commands) out << "  " << c.name << "  " << c.count << '\n';
    out << "by outcome:\n";
    for (std::size_t i = 0; i < kTraceOutcomes; ++i)
        if (s.by_outcome[i] != 0)
            out << "  " << outcome_words(static_cast<TraceOutcome>(i)) << "  " << s.by_outcome[i]
                << '\n';
    out << "slowest:\n";
    for (const TraceRow& row : s.slowest)
        out << "  " << duration_text(row.duration_us) << "  " << row.time << "  " << row.port
            << "  " << row.command << (row.key_fetch_for.empty() ? "" : " for " + row.key_fetch_for)
            << "  " << outcome_text(row) << '\n';
    out << "slower than " << slow_ms << " ms: " << s.slow << " of " << s.timed
        << " timed exchanges";
    if (s.timed != 0) {
        char share[32];
        std::snprintf(share, sizeof(share), " (%.1f %%)",
                      100.0 * static_cast<double>(s.slow) / static_cast<double>(s.timed));
        out << share;
    }
    out << '\n';
    if (s.damaged != 0) out << "lines skipped: " << s.damaged << '\n';
    out.flush();
}

nlohmann::json trace_row_json(const TraceRow& row,
                              const std::function<std::string(std::uint16_t)>& result_text) {
    using nlohmann::json;
    const auto number = [](long long n) { return n < 0 ? json(nullptr) : json(n); };
    json j;
    j["line"] = row.line;
    j["time"] = row.time.empty() ? json(nullptr) : json(row.time);
    j["thread"] = row.thread.empty() ? json(nullptr) : json(row.thread);
    j["port"] = row.port;
    j["command"] = row.command;
    j["code"] = number(row.code);
    j["request_length"] = number(row.request_length);
    j["answer_length"] = number(row.answer_length);
    const bool answered = row.delivery == TraceDelivery::answered;
    j["result_code"] = answered ? number(row.result) : json(nullptr);
    j["result_text"] = !answered || row.result < 0 || !result_text
                           ? json(nullptr)
                           : json(result_text(static_cast<std::uint16_t>(row.result)));
    j["outcome"] = outcome_key(row.outcome);
    j["delivery"] = delivery_key(row.delivery);
    j["key_fetch"] = row.key_fetch;
    j["key_fetch_for"] = row.key_fetch_for.empty() ? json(nullptr) : json(row.key_fetch_for);
    j["key_fetch_failed"] = row.key_fetch_failed;
    j["failure"] = row.failure.empty() ? json(nullptr) : json(row.failure);
    const bool os_error = row.os_error != 0 || !row.os_error_text.empty();
    j["os_error"] = os_error ? json(row.os_error) : json(nullptr);
    j["os_error_text"] = os_error ? json(row.os_error_text) : json(nullptr);
    j["duration_ms"] =
        row.duration_us < 0 ? json(nullptr) : json(static_cast<double>(row.duration_us) / 1000.0);
    return j;
}

nlohmann::json trace_summary_json(const TraceReader::Summary& s, long long slow_ms,
                                  const std::function<std::string(std::uint16_t)>& result_text) {
    using nlohmann::json;
    json by_command = json::object();
    for (const auto& c : s.commands) by_command[c.name] = c.count;
    json by_outcome = json::object();
    for (std::size_t i = 0; i < kTraceOutcomes; ++i)
        if (s.by_outcome[i] != 0)
            by_outcome[outcome_key(static_cast<TraceOutcome>(i))] = s.by_outcome[i];
    json slowest = json::array();
    for (const TraceRow& row : s.slowest) slowest.push_back(trace_row_json(row, result_text));
    json j;
    j["exchanges"] = s.exchanges;
    j["key_fetches"] = s.key_fetches;
    j["by_command"] = by_command;
    j["by_outcome"] = by_outcome;
    j["slowest"] = slowest;
    j["slow_ms"] = slow_ms;
    j["slow"] = s.slow;
    j["timed"] = s.timed;
    j["lines_skipped"] = s.damaged;
    return json{{"summary", j}};
}

}  // namespace lg::ctl
