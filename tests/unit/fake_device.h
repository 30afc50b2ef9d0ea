// The device's end of the scripted line, for the link tests: it checks each request frame the
// library sends as the device does, answers a good one with a scripted reply, and keeps its own
// copy of the working key, computed here with mbed TLS directly so that the library's key
// handling is checked against an independent derivation in both directions.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include <mbedtls/des.h>

#include "fakes/fake_line.h"

namespace lg::test {

using Bytes = std::vector<unsigned char>;

inline std::uint16_t ccitt_false(const unsigned char* p, size_t n) {
    // Bit by bit, unlike the library's byte-wise form.
    std::uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<std::uint16_t>(p[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

inline Bytes cbc(const unsigned char key[16], const Bytes& in, bool encrypt) {
    mbedtls_des3_context ctx;
    mbedtls_des3_init(&ctx);
    if (encrypt)
        mbedtls_des3_set2key_enc(&ctx, key);
    else
        mbedtls_des3_set2key_dec(&ctx, key);
    unsigned char iv[8] = {0};
    Bytes out(in.size());
    mbedtls_des3_crypt_cbc(&ctx, encrypt ? MBEDTLS_DES_ENCRYPT : MBEDTLS_DES_DECRYPT, in.size(), iv,
                           in.data(), out.data());
    mbedtls_des3_free(&ctx);
    return out;
}

struct KeyState {
    unsigned char wk[16] = {0};
    unsigned char xi[16] = {0};

    void update() {
        Bytes t(16);
        for (int i = 0; i < 16; ++i) t[i] = wk[i] ^ xi[i];
        Bytes e = cbc(wk, t, true);
        for (int i = 0; i < 16; ++i) wk[i] = e[i] ^ xi[i];
        std::memcpy(xi, t.data(), 16);
    }
    std::string kcv() const {
        Bytes z = cbc(wk, Bytes(8, 0), true);
        static const char* d = "0123456789ABCDEF";
        std::string out;
        for (int i = 0; i < 3; ++i) {
            out += d[z[i] >> 4];
            out += d[z[i] & 15];
        }
        return out;
    }
};

// A response frame: STX, echo, result (MSB first), length (LSB first), data, CRC over the clear
// data (MSB first), ETX. The data is enciphered under `key` when given.
// A request frame as the host must send it, data in clear.
inline Bytes request_frame(unsigned char cmd, const Bytes& data) {
    const size_t n = data.size();
    Bytes f(n + 7);
    f[0] = 0x02;
    f[1] = cmd;
    f[2] = static_cast<unsigned char>(n & 0xFF);
    f[3] = static_cast<unsigned char>(n >> 8);
    std::copy(data.begin(), data.end(), f.begin() + 4);
    const std::uint16_t crc = ccitt_false(f.data() + 1, n + 3);
    f[n + 4] = static_cast<unsigned char>(crc >> 8);
    f[n + 5] = static_cast<unsigned char>(crc & 0xFF);
    f[n + 6] = 0x03;
    return f;
}

// The device's ACK followed by bytes.
inline Bytes ack_then(const Bytes& b) {
    Bytes out(b.size() + 1);
    out[0] = 0x06;
    std::copy(b.begin(), b.end(), out.begin() + 1);
    return out;
}

inline Bytes response_frame(unsigned char cmd, std::uint16_t car, const Bytes& clear,
                            const unsigned char* key = nullptr) {
    const size_t m = clear.size();
    Bytes f(m + 9);
    f[0] = 0x02;
    f[1] = cmd;
    f[2] = static_cast<unsigned char>(car >> 8);
    f[3] = static_cast<unsigned char>(car & 0xFF);
    f[4] = static_cast<unsigned char>(m & 0xFF);
    f[5] = static_cast<unsigned char>(m >> 8);
    std::copy(clear.begin(), clear.end(), f.begin() + 6);
    const std::uint16_t crc = ccitt_false(f.data() + 1, m + 5);
    if (key != nullptr && m != 0) {
        const Bytes enc = cbc(key, clear, true);
        std::copy(enc.begin(), enc.end(), f.begin() + 6);
    }
    f[m + 6] = static_cast<unsigned char>(crc >> 8);
    f[m + 7] = static_cast<unsigned char>(crc & 0xFF);
    f[m + 8] = 0x03;
    return f;
}

// The card's answer inside the pass-through's answer data: its 2-byte length (LSB first), its
// bytes, 0xCA filler to whole cipher blocks.
inline Bytes card_answer(const Bytes& card) {
    Bytes a((card.size() + 2 + 7) / 8 * 8, 0xCA);
    a[0] = static_cast<unsigned char>(card.size() & 0xFF);
    a[1] = static_cast<unsigned char>(card.size() >> 8);
    std::copy(card.begin(), card.end(), a.begin() + 2);
    return a;
}

inline bool enciphered_command(int cmd) {
    return cmd == 0x8E || (cmd & 0x80) == 0;
}

class FakeDevice {
  public:
    using Reply = std::function<Bytes(const Bytes& request)>;

    FakeDevice() {
        fake::line().onSend = [this](const Bytes& sent) {
            if (sent.size() < 7 || sent[0] != 0x02) {
                hostBytes.insert(hostBytes.end(), sent.begin(), sent.end());
                return;
            }
            requests.push_back(sent);
            Reply r;
            if (!replies.empty()) {
                r = std::move(replies.front());
                replies.pop_front();
            }
            // A request the device cannot take gets NAK instead of the scripted reply, and
            // changes no key.
            if (!well_formed(sent, keys, lastClearRequest)) {
                ++refused;
                fake::line().queue({0x15});
                return;
            }
            if (r) fake::line().queue(r(sent));  // no reply scripted: silent
        };
    }

    // What the device checks before it ACKs: STX, the length field against the bytes that came,
    // at most 290 data bytes, ETX, whole cipher blocks for an enciphered command, and the CRC over
    // command, length and the data in clear (deciphered under `k`). `clear` gets the clear data.
    static bool well_formed(const Bytes& f, const KeyState& k, Bytes& clear) {
        if (f.size() < 7 || f[0] != 0x02 || f.back() != 0x03) return false;
        const size_t n = f[2] | (f[3] << 8);
        if (n > 290 || f.size() != n + 7) return false;
        if (enciphered_command(f[1]) && n % 8 != 0) return false;
        Bytes checked(f.begin() + 1, f.end() - 3);
        Bytes data(f.begin() + 4, f.end() - 3);
        if (enciphered_command(f[1]) && n != 0) data = cbc(k.wk, data, false);
        std::copy(data.begin(), data.end(), checked.begin() + 3);
        if (ccitt_false(checked.data(), checked.size()) != (f[n + 4] << 8 | f[n + 5])) return false;
        clear = std::move(data);
        return true;
    }

    // Answers a working-key request with fresh material; the key then becomes update(wk0, xi0).
    void expect_working_key(const Bytes& wk0, const Bytes& xi0) {
        replies.push_back([this, wk0, xi0](const Bytes&) {
            Bytes data = wk0;
            data.insert(data.end(), xi0.begin(), xi0.end());
            Bytes out = ack_then(response_frame(0x84, 0x9000, data));
            std::memcpy(keys.wk, wk0.data(), 16);
            std::memcpy(keys.xi, xi0.data(), 16);
            keys.update();
            return out;
        });
    }

    // ACK and a valid answer; enciphered under the current key for an enciphered command. The
    // device moves its key on once the answer is out.
    void expect(std::uint16_t car, const Bytes& data) {
        replies.push_back([this, car, data](const Bytes& req) {
            const bool enc = enciphered_command(req[1]);
            Bytes out = ack_then(response_frame(req[1], car, data, enc ? keys.wk : nullptr));
            keys.update();
            return out;
        });
    }

    // Any bytes at all, for the failure paths.
    void expect_raw(const Bytes& bytes) {
        replies.push_back([bytes](const Bytes&) { return bytes; });
    }
    void expect_custom(Reply r) { replies.push_back(std::move(r)); }

    KeyState keys;
    std::deque<Reply> replies;
    std::vector<Bytes> requests;  // every frame the host sent
    Bytes hostBytes;              // ACK/NAK bytes the host sent
    Bytes lastClearRequest;       // the data of the last request taken, in clear
    int refused = 0;              // requests answered with NAK as malformed
};

}  // namespace lg::test
