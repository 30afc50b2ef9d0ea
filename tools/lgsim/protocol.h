// The device's view of the link: control bytes, sizes, the check value and which commands are
// enciphered. Written from the device's side of the line, independently of the library, so that
// both ends cannot share one misreading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lg::sim {

using Bytes = std::vector<unsigned char>;

inline constexpr unsigned char kStx = 0x02;
inline constexpr unsigned char kEtx = 0x03;
inline constexpr unsigned char kAck = 0x06;
inline constexpr unsigned char kNak = 0x15;
inline constexpr unsigned char kFiller = 0xCA;

// A request carries at most 290 data bytes; a host's frame buffer takes at most 288 answer bytes.
inline constexpr std::size_t kMaxRequestData = 290;
inline constexpr std::size_t kMaxResponseData = 288;

// Result codes the device itself produces.
inline constexpr std::uint16_t kResultOk = 0x9000;
inline constexpr std::uint16_t kResultUnknownCommand = 0x9001;
inline constexpr std::uint16_t kResultBadParameter = 0x9005;
inline constexpr std::uint16_t kResultFirmware = 0x9009;
inline constexpr std::uint16_t kResultBadApdu = 0x9FF2;
inline constexpr std::uint16_t kResultBadLength = 0x9FF3;
inline constexpr std::uint16_t kResultCardUnpowered = 0x9FF8;

// CRC-16/CCITT-FALSE: polynomial 0x1021, initial value 0xFFFF, MSB first, no final XOR. Passing
// the CRC of the bytes before as `crc` continues it over pieces that do not lie side by side.
std::uint16_t crc16(const unsigned char* data, std::size_t count, std::uint16_t crc = 0xFFFF);

// Command bytes 0x80..0xFF travel in clear, except the card slot 0x8E.
inline bool is_enciphered(unsigned char command) {
    return command == 0x8E || (command & 0x80) == 0;
}

// Upper-case hex, two digits a byte, no separators.
std::string to_hex(const unsigned char* data, std::size_t count);
inline std::string to_hex(const Bytes& bytes) {
    return to_hex(bytes.data(), bytes.size());
}

// Parses hex digits (spaces, colons and dashes between bytes allowed); false on anything else
// or an odd digit count.
bool parse_hex(const std::string& text, Bytes& out);

}  // namespace lg::sim
