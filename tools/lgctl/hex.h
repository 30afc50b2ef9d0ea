// Hex text as technicians type it and read it: APDUs, ATRs, result codes and numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lg::ctl {

using Bytes = std::vector<unsigned char>;

// "00 A4 04 00", "00:a4:04:00" or "00A40400": spaces, tabs and colons separate nothing but are
// allowed anywhere; what is left must be an even number of hex digits, at least one pair.
// On failure the result is empty and `error` says why.
std::optional<Bytes> parse_hex(std::string_view text, std::string& error);

// As parse_hex, where each group of digits may also start with 0x, as a result code may:
// "0x3B00", "0x3B 0x00".
std::optional<Bytes> parse_hex_or_0x(std::string_view text, std::string& error);

// Upper-case byte pairs separated by spaces, 16 a line. The first line starts with `prefix`,
// the following ones with as many spaces, so that the columns line up. No line break at the
// end of the last line; an empty input gives the prefix alone.
std::vector<std::string> hex_lines(const Bytes& data, std::string_view prefix);

// Upper-case pairs without separators ("00A40400"), for JSON.
std::string compact_hex(const Bytes& data);

// Four upper-case digits: 0x6a82 -> "6A82".
std::string word_hex(std::uint16_t word);

// A result code as the library prints it: lower-case, 0x prefix, no leading zeros; 0 is "0".
std::string prefixed_code_hex(std::uint16_t code);

// A result code typed on the command line: 1 to 4 hex digits, optionally after 0x.
std::optional<std::uint16_t> parse_code(std::string_view text);

// A family of card status words typed as SW1 and "XX" ("61XX", "6cxx", "0x61XX"): its SW1.
std::optional<std::uint8_t> parse_status_family(std::string_view text);

// An unsigned 32-bit number: decimal, or hexadecimal after 0x.
std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace lg::ctl
