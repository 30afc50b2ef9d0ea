#include "RequestReader.h"

#include <algorithm>

namespace lg::sim {

namespace {

// Read bytes are dropped from the front once there are this many, so that the buffer does not
// grow with a long session yet is not moved for every request.
constexpr std::size_t kCompactAfter = 4096;

}  // namespace

void RequestReader::feed(const unsigned char* data, std::size_t count) {
    if (count != 0) buffer_.insert(buffer_.end(), data, data + count);
}

bool RequestReader::next(Request& request) {
    // Garbage before a start byte is dropped unanswered.
    const auto stx =
        std::find(buffer_.begin() + static_cast<std::ptrdiff_t>(start_), buffer_.end(), kStx);
    start_ = static_cast<std::size_t>(stx - buffer_.begin());
    compact();
    if (unread() < 4) return false;

    const unsigned char* at = buffer_.data() + start_;
    // STX, command, length (LSB first), data, CRC (MSB first), ETX.
    const std::size_t n = static_cast<std::size_t>(at[2] | at[3] << 8);
    if (n > kMaxRequestData) {
        refuse(request, "length", 4);
        return true;
    }
    const std::size_t size = n + 7;
    if (unread() < size) return false;
    if (at[size - 1] != kEtx) {
        refuse(request, "etx", size);
        return true;
    }

    request = Request{};
    request.frame.assign(at, at + size);
    start_ += size;
    request.command = request.frame[1];
    request.data.assign(request.frame.begin() + 4,
                        request.frame.begin() + 4 + static_cast<std::ptrdiff_t>(n));
    if (is_enciphered(request.command)) {
        if (n % 8 != 0) {
            request.malformed = "cipher_length";
            return true;
        }
        keys_.decipher(request.data.data(), request.data.size());
    }
    // CRC over command, length and data in clear, MSB first.
    const std::uint16_t crc =
        crc16(request.data.data(), request.data.size(), crc16(request.frame.data() + 1, 3));
    if (crc != (request.frame[4 + n] << 8 | request.frame[5 + n])) request.malformed = "crc";
    return true;
}

bool RequestReader::give_up(Request& request) {
    if (!in_frame()) return false;
    refuse(request, "incomplete", unread());
    return true;
}

void RequestReader::refuse(Request& request, const char* why, std::size_t size) {
    const unsigned char* at = buffer_.data() + start_;
    size = std::min(size, unread());
    request = Request{};
    request.frame.assign(at, at + size);
    request.command = size > 1 ? at[1] : 0;
    request.malformed = why;
    ++start_;
}

std::optional<unsigned char> RequestReader::peek() const {
    if (empty()) return std::nullopt;
    return buffer_[start_];
}

void RequestReader::drop_one() {
    if (!empty()) ++start_;
}

void RequestReader::clear() {
    buffer_.clear();
    start_ = 0;
}

void RequestReader::compact() {
    if (start_ == buffer_.size()) {
        clear();
    } else if (start_ >= kCompactAfter) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
}

}  // namespace lg::sim
