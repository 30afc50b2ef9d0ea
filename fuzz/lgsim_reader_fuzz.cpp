// lgsim's reading of the host's bytes: frames, broken frames and garbage between them.
//
// Input: byte 0 bit 0 loads a fixed working key (otherwise the key is the all-zero one of a
// device that has not handed one out yet); bits 1-7 seed the sizes of the pieces the line
// delivers. The rest is what the host sent.
//
// The bytes are read twice, all at once and in pieces, moving the key on after every
// well-formed request as the device does. Besides the sanitizers: every request must be what
// the frame says, and the pieces must not change what is read, since the line decides them and
// not the host.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "RequestReader.h"

namespace {

using lg::sim::Bytes;
using lg::sim::KeyState;
using lg::sim::Request;
using lg::sim::RequestReader;

void require(bool condition, const char* what) {
    if (!condition) {
        std::cerr << "property failed: " << what << std::endl;
        std::abort();
    }
}

void check(const Request& r) {
    require(!r.frame.empty() && r.frame.front() == lg::sim::kStx, "a request not at a start byte");
    require(r.frame.size() <= lg::sim::kMaxRequestData + 7, "a request longer than a frame");
    if (!r.malformed.empty()) {
        const std::string& m = r.malformed;
        require(
            m == "length" || m == "etx" || m == "cipher_length" || m == "crc" || m == "incomplete",
            "an unknown refusal");
        return;
    }
    const std::size_t n = r.data.size();
    require(r.frame.size() == n + 7 && r.frame.back() == lg::sim::kEtx, "a frame misread");
    require(r.command == r.frame[1], "the command is not the frame's");
    require(!lg::sim::is_enciphered(r.command) || n % 8 == 0, "enciphered data not in blocks");
    const std::uint16_t crc =
        lg::sim::crc16(r.data.data(), n, lg::sim::crc16(r.frame.data() + 1, 3));
    require(crc == (r.frame[4 + n] << 8 | r.frame[5 + n]), "a request taken with a wrong CRC");
}

struct Reading {
    std::vector<Request> requests;
};

// Reads everything, piece by piece (piece_seed 0: in one piece), then gives up on what is left
// as the device does when the host falls silent.
Reading read(const std::uint8_t* data, std::size_t size, bool keyed, unsigned piece_seed) {
    KeyState keys;
    if (keyed) {
        keys.load(KeyState::Block{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB,
                                  0xCC, 0xDD, 0xEE, 0xFF, 0x00},
                  KeyState::Block{0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0x87, 0x96, 0xA5,
                                  0xB4, 0xC3, 0xD2, 0xE1, 0xF0});
    }
    RequestReader reader(keys);
    Reading out;
    auto drain = [&] {
        Request r;
        while (reader.next(r)) {
            check(r);
            if (r.malformed.empty()) {
                keys.update();
                // The host's ACK or NAK, when it is already there.
                const auto b = reader.peek();
                if (piece_seed != 0 && b && (*b == lg::sim::kAck || *b == lg::sim::kNak)) {
                    reader.drop_one();
                }
            }
            out.requests.push_back(r);
        }
    };
    std::uint32_t state = piece_seed;
    std::size_t at = 0;
    while (at < size) {
        std::size_t piece = size - at;
        if (piece_seed != 0) {
            state = state * 1103515245u + 12345u;
            piece = std::min<std::size_t>(piece, 1 + (state >> 16) % 64);
        }
        reader.feed(data + at, piece);
        at += piece;
        drain();
    }
    Request r;
    while (reader.give_up(r)) {
        check(r);
        require(r.malformed == "incomplete", "giving up is not an incomplete frame");
        out.requests.push_back(r);
        drain();
    }
    require(reader.empty(), "bytes left unread");
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool keyed = (data[0] & 1) != 0;
    const unsigned piece_seed = 1u + (data[0] >> 1);
    const Reading whole = read(data + 1, size - 1, keyed, 0);
    const Reading pieces = read(data + 1, size - 1, keyed, piece_seed);
    require(whole.requests.size() == pieces.requests.size(), "the pieces changed the requests");
    for (std::size_t i = 0; i < whole.requests.size(); ++i) {
        const Request& a = whole.requests[i];
        const Request& b = pieces.requests[i];
        require(a.frame == b.frame && a.data == b.data && a.malformed == b.malformed &&
                    a.command == b.command,
                "the pieces changed a request");
    }
    return 0;
}
