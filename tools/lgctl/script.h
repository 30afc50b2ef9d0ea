// APDU scripts in the line format smart-card technicians write for scriptor:
//
//   # comment (from # to the end of the line)
//   reset                      cold reset of the card (parameter 0)
//   00 A4 04 00 07 A0 00 00 00 04 10 10
//   00 84 00 00 08 = 90 00     an expected status word after "="; X matches any hex digit
//   00 B0 00 00 \              a trailing backslash continues the line
//      10 = 6C XX
//   exit                       ends the script; the rest is not read
//
// A line without "=" expects 9000. The whole script is parsed before anything is sent, so a
// typing error never leaves a card half-way through a sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hex.h"

namespace lg::ctl {

// The most APDU bytes one frame carries (the payload limit less the action and length bytes,
// less the padding to a multiple of 8).
inline constexpr std::size_t kMaxApdu = 285;
// CLA INS P1 P2: anything shorter is a typing error, not a command.
inline constexpr std::size_t kMinApdu = 4;

// Four characters, each a hex digit or X.
class StatusPattern {
  public:
    static std::optional<StatusPattern> parse(std::string_view text);
    bool matches(std::uint16_t sw) const;
    const std::string& text() const { return text_; }  // upper-case, e.g. "61XX"

  private:
    std::string text_;
};

struct ScriptStep {
    enum class Kind { apdu, reset };
    Kind kind = Kind::apdu;
    Bytes apdu;
    StatusPattern expected;  // "9000" unless the line says otherwise
    int line = 0;            // where the step starts, from 1
};

struct Script {
    std::vector<ScriptStep> steps;
};

// On failure `error` reads "line N: ...".
std::optional<Script> parse_script(std::string_view text, std::string& error);

// Checks one APDU typed by a person: length between kMinApdu and kMaxApdu.
bool check_apdu_length(const Bytes& apdu, std::string& error);

}  // namespace lg::ctl
