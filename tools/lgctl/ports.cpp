/*
 * Turns PortInfo records into what `lgctl ports` prints: one padded text line or one JSON object
 * per port, plus the natural order of port names and a filter that keeps terminal control bytes
 * out of the output. print_ports pads every name to the longest one and writes each port through
 * port_line or port_json. It checks latency_too_high on each port and prints at most one warning
 * on the error stream, after the whole list. port_line runs its finished line through
 * terminal_safe, because texts that a device reports go into it.
 */
#include "ports.h"

#include <algorithm>
#include <cctype>

namespace lg::ctl {
namespace {

using nlohmann::json;

// The name split into its text and the number at its end: "ttyUSB10" -> ("ttyUSB", 10).
std::pair<std::string, std::string> split_number(const std::string& name) {
    // Walks back over the trailing digits only: "COM" gives digits "", and an all-digit name such
    // as "123" gives text "".
    std::size_t end = name.size();
    while (end > 0 && std::isdigit(static_cast<unsigned char>(name[end - 1])) != 0) --end;
    std::string digits = name.substr(end);
    // Leading zeros do not make a number bigger.
    const std::size_t first = digits.find_first_not_of('0');
    // An all-zero tail, as in "ttyS0", leaves "", the same as no digits at all. So "ttyS" and
    // "ttyS0" tie on the number and fall through to the plain comparison.
    digits = first == std::string::npos ? std::string() : digits.substr(first);
    return {name.substr(0, end), digits};
}

// An empty text becomes JSON null, so a field the system did not report reads as null rather than
// "".
json text_or_null(const std::string& text) {
    return text.empty() ? json(nullptr) : json(text);
}

}  // namespace

// With leading zeros stripped, a longer digit string is the bigger number. Digit strings of equal
// length then compare as text. For example, "ttyS2" and "ttyS10" share "ttyS", and "2" is shorter
// than "10", so ttyS2 comes first. The last step orders names that differ only in zeros ("ttyS02"
// before "ttyS2"), which keeps the order strict.
bool port_name_less(const std::string& a, const std::string& b) {
    const auto [a_text, a_number] = split_number(a);
    const auto [b_text, b_number] = split_number(b);
    if (a_text != b_text) return a_text < b_text;
    if (a_number.size() != b_number.size()) return a_number.size() < b_number.size();
    if (a_number != b_number) return a_number < b_number;
    return a < b;
}

std::string terminal_safe(const std::string& text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // ASCII: the C0 controls and DEL become '?', so ESC (0x1B) cannot start an escape
        // sequence.
        if (c < 0x80) {
            out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
            ++i;
            continue;
        }
        // A whole UTF-8 sequence stays; a broken one, and the C1 controls U+0080 to U+009F
        // (some terminals take U+009B for an escape), become '?'.
        const std::size_t len = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        // len is the count of bytes the lead byte announces. A continuation byte (80 to BF) or
        // C0/C1 gives 0 and is rejected, and a sequence must also end inside the text.
        bool whole = len != 0 && i + len <= text.size();
        for (std::size_t k = 1; whole && k < len; ++k)
            whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        // Only the bad lead byte is dropped, so decoding picks up again at the next byte: "\xC3A"
        // becomes "?A".
        if (!whole) {
            out += '?';
            ++i;
            continue;
        }
        // These controls are encoded as C2 followed by 80 to 9F. For example, C2 9B turns both of
        // its bytes into a single '?'.
        const bool c1 = c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        out += c1 ? std::string("?") : text.substr(i, len);
        i += len;
    }
    return out;
}

// With no known timer this is false. With the limit of 2, a timer of 16 is too high, while 1 or 2
// is not.
bool latency_too_high(const PortInfo& port) {
    return port.latency_timer_ms && *port.latency_timer_ms > kLatencyLimitMs;
}

std::string port_line(const PortInfo& port, std::size_t width) {
    std::vector<std::string> parts;
    if (!port.description.empty()) parts.push_back(port.description);
    if (port.usb) {
        const UsbIds& u = *port.usb;
        std::string maker = u.manufacturer;
        // A space goes between manufacturer and product only when both are present.
        if (!u.product.empty()) maker += (maker.empty() ? "" : " ") + u.product;
        if (!maker.empty()) parts.push_back(maker);
        parts.push_back("USB " + u.vendor_id + ":" + u.product_id);
        if (!u.serial.empty()) parts.push_back("serial " + u.serial);
    }
    if (!port.driver.empty()) parts.push_back("driver " + port.driver);
    if (port.latency_timer_ms) {
        std::string timer = "latency timer " + std::to_string(*port.latency_timer_ms) + " ms";
        if (latency_too_high(port))
            timer += " (above " + std::to_string(kLatencyLimitMs) + " ms: slows every exchange)";
        parts.push_back(timer);
    }
    if (port.console) parts.push_back("system console");
    if (!port.by_id.empty()) parts.push_back(port.by_id);

    // For width 12, "/dev/ttyS0" (10 chars) gets 2 spaces, then 2 more before the details. A
    // longer name is never cut.
    std::string line = port.port;
    if (line.size() < width) line.append(width - line.size(), ' ');
    std::string rest;
    for (const std::string& p : parts) rest += (rest.empty() ? "" : ", ") + p;
    if (!rest.empty()) line += "  " + rest;
    // The port's own name is filtered as well, since sysfs or the registry supplies it.
    return terminal_safe(line);
}

// Every key is always present, with null for what is unknown, so each JSON line has the same
// shape.
json port_json(const PortInfo& port) {
    json j;
    j["port"] = port.port;
    j["name"] = port.name;
    j["description"] = text_or_null(port.description);
    j["driver"] = text_or_null(port.driver);
    j["by_id"] = text_or_null(port.by_id);
    if (port.usb) {
        j["usb"] = {{"vendor_id", port.usb->vendor_id},
                    {"product_id", port.usb->product_id},
                    {"manufacturer", text_or_null(port.usb->manufacturer)},
                    {"product", text_or_null(port.usb->product)},
                    {"serial", text_or_null(port.usb->serial)}};
    } else {
        j["usb"] = nullptr;
    }
    j["latency_timer_ms"] = port.latency_timer_ms ? json(*port.latency_timer_ms) : json(nullptr);
    j["latency_too_high"] = latency_too_high(port);
    j["console"] = port.console;
    return j;
}

int print_ports(std::ostream& out, std::ostream& err, const std::vector<PortInfo>& ports,
                bool as_json) {
    if (ports.empty()) {
        // Standard output of --json holds JSON lines only.
        (as_json ? err : out) << (as_json ? "lgctl: " : "") << "no serial ports found" << std::endl;
        return 0;
    }
    std::size_t width = 0;
    for (const PortInfo& p : ports) width = std::max(width, p.port.size());
    bool slow = false;
    for (const PortInfo& p : ports) {
        // dump(-1) keeps each object on one line. The replace handler substitutes invalid UTF-8
        // from device texts instead of throwing.
        if (as_json)
            out << port_json(p).dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
        else
            out << port_line(p, width) << '\n';
        slow = slow || latency_too_high(p);
    }
    // Flushing first puts the warning after the list when both streams reach the same terminal.
    out.flush();
    if (slow) {
#ifdef _WIN32
        err << "lgctl: a latency timer above " << kLatencyLimitMs
            << " ms holds back every answer of the device: set it to 1 in the port's Advanced "
               "settings in Device Manager"
            << std::endl;
#else
        err << "lgctl: a latency timer above " << kLatencyLimitMs
            << " ms holds back every answer of the device; lgdriver asks the driver for low "
               "latency (1 ms) whenever it opens the port"
            << std::endl;
#endif
    }
    return 0;
}

}  // namespace lg::ctl
