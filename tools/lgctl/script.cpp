/*
 * Turns the text of an APDU script into a list of steps, checking all of it before any step can
 * run. `logical_lines` first cuts the text into physical lines, strips comments and surrounding
 * space, and joins lines that end in a backslash, remembering the number of each joined line's
 * first line. `parse_script` then reads each logical line as "exit", "reset" or hex bytes with an
 * optional "= pattern". `StatusPattern` keeps four upper-case characters and compares them nibble
 * by nibble with a status word. The first error stops parsing and names the line it came from.
 */
#include "script.h"

#include <cctype>

namespace lg::ctl {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Only `s` is lowered, so `word` must be given in lower case; "RESET" and "Reset" both match
// "reset".
bool equals_word(std::string_view s, std::string_view word) {
    if (s.size() != word.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != word[i]) return false;
    return true;
}

// One logical line: physical lines joined where a backslash ends them, comments removed.
struct LogicalLine {
    std::string text;
    int first_line = 0;
};

std::vector<LogicalLine> logical_lines(std::string_view text) {
    std::vector<LogicalLine> out;
    LogicalLine current;
    bool continuing = false;
    int number = 0;
    std::size_t pos = 0;
    // `<=` also visits the text after the last newline: a text ending in "\n" yields one more
    // empty line, and an empty text yields one empty line, both skipped later.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++number;

        const std::size_t hash = line.find('#');
        if (hash != std::string_view::npos) line = line.substr(0, hash);
        line = trim(line);  // also drops the CR of a file written on Windows
        const bool continues = !line.empty() && line.back() == '\\';
        if (continues) line.remove_suffix(1);

        // A fresh logical line takes the number of its first physical line, so an error in a
        // continued step points to where the step starts.
        if (!continuing) current = LogicalLine{std::string(), number};
        // The pieces are joined with a space, as if the line break were one.
        if (!current.text.empty()) current.text += ' ';
        current.text += line;
        continuing = continues;
        if (!continuing) out.push_back(current);
    }
    if (continuing) out.push_back(current);  // a backslash on the last line continues nothing
    return out;
}

}  // namespace

std::optional<StatusPattern> StatusPattern::parse(std::string_view text) {
    StatusPattern p;
    for (char c : text) {
        // Spaces, tabs and colons are dropped, so "90 00", "90:00" and "9000" make the same
        // pattern.
        if (c == ' ' || c == '\t' || c == ':') continue;
        const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (!std::isxdigit(static_cast<unsigned char>(u)) && u != 'X') return std::nullopt;
        p.text_ += u;
    }
    // The count is taken after filtering: "900", "90000" and an empty text after "=" all fail.
    if (p.text_.size() != 4) return std::nullopt;
    return p;
}

bool StatusPattern::matches(std::uint16_t sw) const {
    for (int i = 0; i < 4; ++i) {
        const char want = text_[static_cast<std::size_t>(i)];
        if (want == 'X') continue;
        // For i = 0 the shift is 12, which gives the high nibble of SW1. Example: sw 0x6C10
        // against "6CXX" compares 6, then C, then skips both X's, and matches.
        const unsigned digit = (sw >> (12 - 4 * i)) & 0x0F;
        // `text_` holds only upper-case characters, so the upper-case digit table is enough.
        if (want != "0123456789ABCDEF"[digit]) return false;
    }
    return true;
}

bool check_apdu_length(const Bytes& apdu, std::string& error) {
    if (apdu.size() < kMinApdu) {
        error = "an APDU has at least 4 bytes (CLA INS P1 P2), got " + std::to_string(apdu.size()) +
                "; quote an APDU typed with spaces";
        return false;
    }
    if (apdu.size() > kMaxApdu) {
        error = "an APDU of " + std::to_string(apdu.size()) +
                " bytes does not fit a frame (at most " + std::to_string(kMaxApdu) + ")";
        return false;
    }
    return true;
}

std::optional<Script> parse_script(std::string_view text, std::string& error) {
    Script script;
    // This literal always parses, so the dereference has a value.
    const StatusPattern success = *StatusPattern::parse("9000");
    for (const LogicalLine& line : logical_lines(text)) {
        const std::string_view body = trim(line.text);
        // Returns a `nullopt` that converts to the function's `optional<Script>`; `error` then
        // reads "line N: ...".
        auto fail = [&](const std::string& why) {
            error = "line " + std::to_string(line.first_line) + ": " + why;
            return std::nullopt;
        };
        if (body.empty()) continue;
        // Lines after "exit" are never parsed, so errors in them are not reported.
        if (equals_word(body, "exit")) break;

        ScriptStep step;
        step.line = line.first_line;
        // "reset" must be the whole line; "reset = 9000" is read as hex and fails.
        if (equals_word(body, "reset")) {
            step.kind = ScriptStep::Kind::reset;
            script.steps.push_back(std::move(step));
            continue;
        }

        std::string_view apdu_text = body;
        step.expected = success;
        // The split is at the first "="; a second one stays in `sw_text` and makes the pattern
        // fail.
        const std::size_t eq = body.find('=');
        if (eq != std::string_view::npos) {
            apdu_text = body.substr(0, eq);
            const std::string_view sw_text = trim(body.substr(eq + 1));
            const auto expected = StatusPattern::parse(sw_text);
            if (!expected)
                return fail("expected status word \"" + std::string(sw_text) +
                            "\" is not 4 hex digits or X");
            step.expected = *expected;
        }
        std::string why;
        auto apdu = parse_hex(apdu_text, why);
        if (!apdu) return fail(why);
        // The length is checked only after the bytes parse, so a hex error is reported first.
        if (!check_apdu_length(*apdu, why)) return fail(why);
        step.apdu = std::move(*apdu);
        script.steps.push_back(std::move(step));
    }
    return script;
}

}  // namespace lg::ctl
