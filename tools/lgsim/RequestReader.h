// The device's reading of what the host sends, byte by byte and without any waiting: bytes go in
// as the line delivers them, requests come out, well-formed or refused with the reason the log
// shows. Garbage before a start byte is dropped; a candidate frame that announces more than 290
// data bytes or lacks its end byte is refused and the search goes on from the byte after its
// start byte. Enciphered data is deciphered under the key in force when the request is taken,
// before its check value is compared.
//
// The caller owns the waiting: when the bytes stop in the middle of a frame, give_up refuses
// that frame as incomplete. The bytes after a request stay here for the host's ACK/NAK.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "KeyState.h"
#include "protocol.h"

namespace lg::sim {

struct Request {
    Bytes frame;  // as received
    unsigned char command = 0;
    Bytes data;             // in clear
    std::string malformed;  // why it is refused ("length", "etx", "cipher_length", "crc",
                            // "incomplete"); empty when well-formed
};

class RequestReader {
  public:
    // The key is read, never changed: moving it on is the exchange's business.
    explicit RequestReader(const KeyState& keys) : keys_(keys) {}

    // Appends the bytes the line delivered.
    void feed(const unsigned char* data, std::size_t count);

    // Takes the next request out of the bytes fed so far; false when they end before one is
    // whole.
    bool next(Request& request);

    // True when the unread bytes begin a frame that is not whole yet.
    bool in_frame() const { return unread() > 0 && buffer_[start_] == kStx; }

    // The bytes stopped in the middle of a frame: refuses what there is of it as "incomplete".
    // False when no frame was begun.
    bool give_up(Request& request);

    // The first unread byte (the host's answer to a response), and taking it.
    std::optional<unsigned char> peek() const;
    void drop_one();
    bool empty() const { return unread() == 0; }
    // Forgets every unread byte, as when the line is replaced.
    void clear();

  private:
    std::size_t unread() const { return buffer_.size() - start_; }
    // Refuses the candidate frame of size bytes (fewer when that many are not there) and moves
    // past its start byte only: the real frame may lie behind a stray 0x02.
    void refuse(Request& request, const char* why, std::size_t size);
    void compact();

    const KeyState& keys_;
    Bytes buffer_;
    std::size_t start_ = 0;  // first unread byte of buffer_
};

}  // namespace lg::sim
