// Rendering of a command's result for people: two console printers and three text operations.
// They read commandName, reciveAnswer and CAR and change nothing in the command. Each report is
// formatted into one string first, so that the stream's own number formatting never shows in it.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>

#include "lgdriver/codes/CANCodes.h"
#include "lgdriver/command/Command.h"

namespace lg::detail {
namespace {

constexpr std::uint16_t kSuccess = 0x9000;
constexpr std::string_view kErrorMark = "[Error] ";
constexpr std::string_view kColourReset = "\x1b[0m";

// What differs between the reports of the two device generations.
struct Generation {
    std::string_view no_answer;
    std::string_view label;
    std::string_view (CANCodes::*text_of)(std::uint16_t) const;
};

constexpr Generation kFirstGeneration{" Error - No se obtuvo Respuesta del LG",
                                      " --> Resultado [CAR]: ", &CANCodes::text_of};
constexpr Generation kSecondGeneration{" Error S2 - No se obtuvo Respuesta del LG",
                                       " --> Resultado [CAR S2]: ", &CANCodes::text_of_s2};

// Enough for "0x" and the four digits of a 16-bit code.
constexpr std::size_t kMaxCodeHex = 6;

// Lower-case digits without leading zeros. Zero is the single digit 0 in both forms, without
// 0x: a report of code 0 ends in "[0]".
void append_code_hex(std::string& out, std::uint16_t code, bool prefixed) {
    if (code == 0) {
        out += '0';
        return;
    }
    if (prefixed) out += "0x";
    char digits[4];
    int count = 0;
    for (unsigned value = code; value != 0; value >>= 4)
        digits[count++] = "0123456789abcdef"[value & 0x0F];
    while (count > 0) out += digits[--count];
}

// Appends "<name> " and then either the no-answer text with its line feed, or the label,
// "[Error] " unless the command succeeded, the table's text and the bracketed code. `tail` is the
// size of what the caller appends afterwards, so that the whole report takes one allocation.
void append_report(std::string& out, const Command& command, const Generation& generation,
                   std::size_t tail) {
    const std::size_t head = out.size() + command.commandName.size() + 1;
    if (!command.reciveAnswer) {
        out.reserve(head + generation.no_answer.size() + 1 + tail);
        out += command.commandName;
        out += ' ';
        out += generation.no_answer;
        out += '\n';
        return;
    }
    const std::string_view text = (CANCodes::getInstance().*generation.text_of)(command.CAR);
    out.reserve(head + generation.label.size() + kErrorMark.size() + text.size() + 2 + kMaxCodeHex +
                1 + tail);
    out += command.commandName;
    out += ' ';
    out += generation.label;
    if (command.CAR != kSuccess) out += kErrorMark;
    out += text;
    out += " [";
    append_code_hex(out, command.CAR, true);
    out += ']';
}

// Writes text to standard output and flushes after every line end, so that each finished line
// is visible at once, even when the host's output is a pipe or a file.
void print_lines(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t line_end = text.find('\n', start);
        const std::size_t end = line_end == std::string_view::npos ? text.size() : line_end + 1;
        std::cout.write(text.data() + start, static_cast<std::streamsize>(end - start));
        if (line_end != std::string_view::npos) std::cout.flush();
        start = end;
    }
}

// A host that switched standard output to hexadecimal finds it in decimal again after a report.
// The rest of the stream's formatting stays the host's.
void restore_decimal_output() {
    std::cout.setf(std::ios_base::dec, std::ios_base::basefield);
    std::cout.unsetf(std::ios_base::showbase);
}

}  // namespace
}  // namespace lg::detail

void Command::mostrarCAR() {
    using namespace lg::detail;
    // The report starts on a line of its own, after whatever trace came before.
    std::string report(1, '\n');
    append_report(report, *this, kFirstGeneration, 0);
    print_lines(report);
    restore_decimal_output();
    print_lines("\n");
}

void Command::mostrarCAR_S2() {
    using namespace lg::detail;
    std::string report;
    append_report(report, *this, kSecondGeneration, 0);
    print_lines(report);
    restore_decimal_output();
    print_lines("\n\n");
}

std::string Command::getCANDescription() {
    using namespace lg::detail;
    // Always the first-generation table, whatever the command's generation.
    const std::string_view text = CANCodes::getInstance().text_of(CAR);
    std::string out;
    out.reserve(1 + kMaxCodeHex + 2 + text.size());
    out += '[';
    append_code_hex(out, CAR, true);
    out += "] ";
    out += text;
    return out;
}

std::string Command::getCAR_S2(std::string prefix) {
    using namespace lg::detail;
    // The prefix is usually a colour sequence; the reset closes it. Without a prefix there is
    // nothing to close, and the caller may be building a plain text.
    const bool close_colour = !prefix.empty();
    std::string out = std::move(prefix);
    append_report(out, *this, kSecondGeneration, close_colour ? kColourReset.size() : 0);
    if (close_colour) out += kColourReset;
    return out;
}

std::string Command::getCARCode() {
    std::string out;
    lg::detail::append_code_hex(out, CAR, false);
    return out;
}
