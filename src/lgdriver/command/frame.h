// The link frame: control bytes, sizes, the check value and the reading of a response frame.
//
// Request:  STX, command, length N (LSB first), N data bytes, CRC (MSB first), ETX.
// Response: STX, command echo, result code (MSB first), length M (LSB first), M data bytes,
//           CRC (MSB first), ETX.
#pragma once

#include <cstdint>

#include "lgdriver/command/Command.h"
#include "lgdriver/command/failure.h"

namespace lg::detail {

inline constexpr unsigned char STX = 0x02;
inline constexpr unsigned char ETX = 0x03;
inline constexpr unsigned char ACK = 0x06;
inline constexpr unsigned char NAK = 0x15;
inline constexpr unsigned char PADDING_BYTE = 0xCA;

// Largest payload of a request, and the bytes of a response around its data field.
inline constexpr int kMaxPayload = LG_BUFFER_SIZE - LG_MIN_MSG_LEN;  // 290
inline constexpr int kResponseOverhead = 9;
// Largest data field a response can carry in the frame buffer.
inline constexpr int kMaxResponseData = LG_BUFFER_SIZE - kResponseOverhead;  // 288
inline constexpr std::uint32_t kReadTimeoutMs = 1000;

// CRC-16/CCITT-FALSE: polynomial 0x1021, initial value 0xFFFF, no reflection, no final XOR.
std::uint16_t crc16(const unsigned char* data, std::uint16_t count);

// Reads one response frame from the port into dest (LG_BUFFER_SIZE bytes), tracing as it goes.
// Returns the frame's length; 0 for a missing or short header, a wrong start byte or a short (or
// oversized) data field; the length without the footer for a short footer or a wrong end byte.
// last_frame_failure says why a frame came short or malformed (none for a whole frame).
int read_frame(serialPort_c& port, unsigned char* dest);
inline thread_local Failure last_frame_failure = Failure::none;

// Command bytes 0x80..0xFF travel in clear, except the card pass-through 0x8E.
inline bool is_enciphered(int commandCode) {
    const int code = commandCode & 0xFF;
    return code == 0x8E || (code & 0x80) == 0;
}

}  // namespace lg::detail
