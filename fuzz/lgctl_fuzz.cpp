// lgctl's readings of what a technician types: hex APDUs, result codes, numbers, status-word
// patterns and whole scripts, all given the same text; the hex printing of arbitrary bytes; and
// the decoding of a card's ATR, which comes from the card itself. Besides the sanitizers, what is
// read back must print back to what was typed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "atr.h"
#include "hex.h"
#include "script.h"

namespace {

void require(bool condition, const char* what) {
    if (!condition) {
        std::cerr << "property failed: " << what << std::endl;
        std::abort();
    }
}

// The hex digits of a text, upper-case, separators dropped.
std::string digits_of(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == ':') continue;
        out += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lg::ctl;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::string error;
    if (const auto bytes = parse_hex(text, error)) {
        require(!bytes->empty(), "parse_hex gave no bytes");
        require(compact_hex(*bytes) == digits_of(text), "parse_hex does not print back");
    } else {
        require(!error.empty(), "parse_hex failed without a reason");
    }

    // decode-atr's reading also takes 0x where a group begins; a text without one reads the
    // same either way.
    std::string prefixed_error;
    const auto prefixed = parse_hex_or_0x(text, prefixed_error);
    require(prefixed ? !prefixed->empty() : !prefixed_error.empty(),
            "parse_hex_or_0x gave no bytes, or failed without a reason");
    if (const auto bytes = parse_hex(text, error)) require(prefixed == bytes, "0x changed a text");

    if (const auto code = parse_code(text)) {
        require(parse_code(prefixed_code_hex(*code)) == code, "a code does not read back");
        require(parse_code(word_hex(*code)) == code, "a code's four digits do not read back");
    }
    if (const auto number = parse_u32(text)) {
        require(parse_u32(std::to_string(*number)) == number, "a number does not read back");
    }

    if (const auto pattern = StatusPattern::parse(text)) {
        require(pattern->text().size() == 4, "a status pattern is not 4 characters");
        require(StatusPattern::parse(pattern->text())->text() == pattern->text(),
                "a status pattern does not read back");
        for (std::uint16_t sw : {0x0000, 0x9000, 0x6A82, 0xFFFF}) pattern->matches(sw);
    }

    error.clear();
    if (const auto script = parse_script(text, error)) {
        int last_line = 0;
        for (const ScriptStep& step : script->steps) {
            require(step.line > last_line, "script steps out of order");
            last_line = step.line;
            if (step.kind == ScriptStep::Kind::apdu) {
                require(step.apdu.size() >= kMinApdu && step.apdu.size() <= kMaxApdu,
                        "a script APDU outside 4..285 bytes");
                require(step.expected.text().size() == 4, "a script step without a status");
            }
        }
    } else {
        require(error.rfind("line ", 0) == 0, "a script error without its line");
    }

    const Bytes raw(data, data + size);
    const std::string prefix(text.substr(0, size % 7));
    const auto lines = hex_lines(raw, prefix);
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        require(lines[i].size() >= prefix.size(), "a hex line shorter than its prefix");
        require(lines[i].size() <= prefix.size() + 16 * 3 - 1, "a hex line of more than 16 bytes");
        joined += digits_of(std::string_view(lines[i]).substr(prefix.size()));
    }
    require(joined == compact_hex(raw), "hex_lines lost or added bytes");

    // Whatever the card says, the decoding names its problems instead of failing, and keeps
    // every byte it was given.
    const AtrDecoding atr = decode_atr(raw);
    require(atr.atr == raw, "decode_atr lost bytes");
    require(atr.historical.size() <= atr.historical_announced, "more historical bytes than told");
    require(!atr.truncated || !atr.problems.empty(), "a truncated ATR without a problem named");
    atr_lines(atr);
    atr_json(atr).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
}
