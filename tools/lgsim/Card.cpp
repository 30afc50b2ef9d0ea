/*
 * Simulates a smart card's answers. transmit splits each command APDU into data and Le with
 * parse_body, then dispatches on CLA and INS to SELECT, GET CHALLENGE or ECHO, ending every answer
 * with a two-byte status word. power_on sets the powered flag and returns the ATR; transmit does
 * not read that flag, so Device::card_slot checks it before calling.
 */
#include "Card.h"

#include <utility>

namespace lg::sim {

namespace {

// Splits a status word into SW1 (high byte) then SW2: 0x6A82 gives 6A 82.
Bytes status(std::uint16_t sw) {
    return Bytes{static_cast<unsigned char>(sw >> 8), static_cast<unsigned char>(sw & 0xFF)};
}

// The parts of a command APDU after its 4-byte header.
struct ApduBody {
    bool valid = false;
    Bytes data;
    bool has_le = false;
    std::size_t le = 0;  // 0 in a short Le means 256, in an extended one 65536
};

// Picks the APDU case from the total length n and byte 4. A length of 4 means no body, and 5 means
// a short Le alone. A non-zero byte 4 is a short Lc, and a zero byte 4 starts the extended form. A
// length that fits no case leaves valid false. Callers must pass at least 4 bytes.
ApduBody parse_body(const Bytes& apdu) {
    ApduBody body;
    const std::size_t n = apdu.size();
    if (n == 4) {
        body.valid = true;
    } else if (n == 5) {
        body.valid = body.has_le = true;
        body.le = apdu[4] == 0 ? 256 : apdu[4];
    } else if (apdu[4] != 0) {
        const std::size_t lc = apdu[4];
        // With Lc 3, a length of 8 is data only and 9 adds a one-byte Le; any other length is
        // invalid.
        if (n == 5 + lc || n == 6 + lc) {
            body.valid = true;
            body.data.assign(apdu.begin() + 5, apdu.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
            if (n == 6 + lc) {
                body.has_le = true;
                body.le = apdu[n - 1] == 0 ? 256 : apdu[n - 1];
            }
        }
    } else if (n == 7) {
        body.valid = body.has_le = true;
        const std::size_t le = static_cast<std::size_t>(apdu[5] << 8 | apdu[6]);
        body.le = le == 0 ? 65536 : le;
    } else if (n > 7) {
        const std::size_t lc = static_cast<std::size_t>(apdu[5] << 8 | apdu[6]);
        // An extended Lc must be non-zero. 7 + Lc bytes means no Le, and 9 + Lc means a two-byte
        // Le follows; Lc 2 allows lengths 9 or 11.
        if (lc != 0 && (n == 7 + lc || n == 9 + lc)) {
            body.valid = true;
            body.data.assign(apdu.begin() + 7, apdu.begin() + 7 + static_cast<std::ptrdiff_t>(lc));
            if (n == 9 + lc) {
                body.has_le = true;
                const std::size_t le = static_cast<std::size_t>(apdu[n - 2] << 8 | apdu[n - 1]);
                body.le = le == 0 ? 65536 : le;
            }
        }
    }
    return body;
}

}  // namespace

Card::Card(Bytes atr, Bytes aid, std::function<unsigned char()> random)
    : atr_(std::move(atr)), aid_(std::move(aid)), random_(std::move(random)) {}

const Bytes& Card::power_on() {
    powered_ = true;
    return atr_;
}

Bytes Card::transmit(const Bytes& apdu) {
    // Refused before parse_body, which needs the four header bytes.
    if (apdu.size() < 4) return status(0x6700);
    const unsigned char cla = apdu[0];
    const unsigned char ins = apdu[1];
    const ApduBody body = parse_body(apdu);

    if (cla == 0x00) {
        if (ins == 0xA4) {  // SELECT
            if (!body.valid || body.data.empty()) return status(0x6700);
            // Only selection by name (P1 04, P2 00) is served; other P1/P2 give 6A86, and an AID
            // mismatch gives 6A82.
            if (apdu[2] != 0x04 || apdu[3] != 0x00) return status(0x6A86);
            return status(body.data == aid_ ? 0x9000 : 0x6A82);
        }
        if (ins == 0x84) {  // GET CHALLENGE
            // Needs an Le and no data. An Le above 256 can only come from the extended form and is
            // refused, so at most 256 random bytes come back.
            if (!body.valid || !body.data.empty() || !body.has_le || body.le > 256) {
                return status(0x6700);
            }
            Bytes out;
            for (std::size_t i = 0; i < body.le; ++i) out.push_back(random_());
            out.push_back(0x90);
            out.push_back(0x00);
            return out;
        }
        return status(0x6D00);
    }
    if (cla == 0x80) {
        // The command data comes back unchanged and Le is ignored; an APDU with no body gets only
        // 9000.
        if (ins == 0xEE) {  // ECHO
            if (!body.valid) return status(0x6700);
            Bytes out = body.data;
            out.push_back(0x90);
            out.push_back(0x00);
            return out;
        }
        return status(0x6D00);
    }
    return status(0x6E00);
}

}  // namespace lg::sim
