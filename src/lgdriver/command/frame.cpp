#include "lgdriver/command/frame.h"

#include <cstring>

#include "lgdriver/command/trace.h"

namespace lg::detail {

std::uint16_t crc16(const unsigned char* data, std::uint16_t count) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint16_t i = 0; i < count; ++i) {
        unsigned x = ((crc >> 8) ^ data[i]) & 0xFF;
        x ^= x >> 4;
        crc = static_cast<std::uint16_t>((crc << 8) ^ (x << 12) ^ (x << 5) ^ x);
    }
    return crc;
}

namespace {

// Why a read came short: nothing at all in time, part of it, or the line gone.
Failure short_read(const serialPort_c& port, std::uint32_t got) {
    if (is_hang_up(port.lastError())) return Failure::connection_lost;
    return got == 0 ? Failure::answer_timeout : Failure::short_answer;
}

}  // namespace

int read_frame(serialPort_c& port, unsigned char* dest) {
    std::memset(dest, 0, LG_BUFFER_SIZE);
    last_frame_failure = Failure::none;

    // Header: STX, command echo, result code (MSB first), data length (LSB first).
    const std::uint32_t header = port.recv(dest, 6, kReadTimeoutMs);
    if (header < 6) {
        trace("Error - Respuesta menor al tamaño del header");
        last_frame_failure = short_read(port, header);
        return 0;
    }
    if (dest[0] != STX) {
        trace("Error - No se encontro el STX");
        last_frame_failure = Failure::malformed_answer;
        return 0;
    }
    int total = 6;
    const int dataLen = dest[4] + 256 * dest[5];
    TraceLine().text("lenData: ").dec(dataLen).emit();

    // A length beyond what the frame buffer can carry is treated like a short data field, so the
    // buffer is never written past.
    if (dataLen > kMaxResponseData) {
        trace("Error - Tamaño Data del comando");
        last_frame_failure = Failure::malformed_answer;
        return 0;
    }
    if (dataLen > 0) {
        TraceLine().text("Se leen ").dec(dataLen).emit();
        const auto want = static_cast<std::uint32_t>(dataLen);
        const std::uint32_t got = port.recv(dest + total, want, kReadTimeoutMs);
        if (got != want) {
            trace("Error - Tamaño Data del comando");
            last_frame_failure =
                is_hang_up(port.lastError()) ? Failure::connection_lost : Failure::short_answer;
            return 0;
        }
        total += dataLen;
    }

    // Footer: CRC (MSB first) and ETX.
    unsigned char footer[3] = {0, 0, 0};
    if (port.recv(footer, 3, kReadTimeoutMs) != 3) {
        trace("Error - Tamaño footer");
        last_frame_failure =
            is_hang_up(port.lastError()) ? Failure::connection_lost : Failure::short_answer;
        return total;
    }
    if (footer[2] != ETX) {
        trace("Error - No se encontro el ETX");
        last_frame_failure = Failure::malformed_answer;
        return total;
    }
    std::memcpy(dest + total, footer, 3);
    return total + 3;
}

}  // namespace lg::detail
