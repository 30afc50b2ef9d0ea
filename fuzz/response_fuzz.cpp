// The library's whole Request over the in-memory line, with the device's side taken from the
// fuzzer's bytes: the acceptance byte and the response of every frame the library sends,
// including those of the automatic working-key initialisation.
//
// Input:
//   byte 0   bits 0-3: the operation (taken modulo 9): CMD_LG_OID, CMD_LG_S2_OID, CMD_LG_S2_VLG,
//            CMD_LG_IWK, then CMD_LG_ADS Deactivate, Activate, WarmReset, ColdReset, Apdu;
//            bit 4: a working key is ready beforehand (otherwise the library fetches one first);
//            bit 5: the same object runs the operation twice; bit 6: the port is held open.
//   ColdReset: 4 bytes of parameter. Apdu: 2 bytes of length (LSB first, modulo 300), the APDU.
//   Then, for each frame the library sends: the acceptance byte, a mode byte, a body length
//   (2 bytes, LSB first, modulo 512) and the body. Mode bit 0 clear: the body is sent as it is.
//   Bit 0 set: the body is a result code (MSB first) and the answer data, and the response frame
//   is built around it as a device would (command echo, length, the data enciphered under the
//   host's key when the command is, check value); bit 1 then spoils the check value.
//   When the input runs out, the device says nothing more.
//
// Besides the sanitizers: a Request that succeeds has the result 0x9000, and the key material
// of a working-key answer never shows in the trace or the reports (checked when its 16 bytes
// are varied enough and appear nowhere else in the input, so that only a leak can print them).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_line.h"
#include "lgdriver/command/KeyManager.h"
#include "lgdriver/lgdriver.h"

namespace {

// The fuzzer's bytes, taken from the front; past the end every read gives zeros.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return pos_ >= size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t u16() {
        const std::uint8_t lo = byte();
        return static_cast<std::uint16_t>(lo | byte() << 8);
    }
    std::vector<unsigned char> bytes(std::size_t count) {
        std::vector<unsigned char> out;
        while (out.size() < count && !done()) out.push_back(byte());
        return out;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

bool enciphered(unsigned char command) {
    return command == 0x8E || (command & 0x80) == 0;
}

std::uint16_t crc16(const std::vector<unsigned char>& bytes) {
    std::uint16_t crc = 0xFFFF;
    for (unsigned char b : bytes) {
        crc = static_cast<std::uint16_t>(crc ^ (b << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return crc;
}

// Everything the library wrote, trace and reports, for the current input.
std::string g_output;
// The halves (working key, chaining value) of each working-key answer served.
std::vector<std::vector<unsigned char>> g_key_material;

// The device's answer to one request frame, queued on the line when the library sends it.
void answer(Input& in, const std::vector<unsigned char>& request) {
    if (in.done()) return;
    auto& line = lg::fake::line();
    const unsigned char acceptance = in.byte();
    const std::uint8_t mode = in.byte();
    std::vector<unsigned char> body = in.bytes(in.u16() % 512);
    line.queue({acceptance});
    if ((mode & 1) == 0) {
        line.queue(body);
        return;
    }
    body.resize(std::max<std::size_t>(body.size(), 2));
    const unsigned char command = request.size() > 1 ? request[1] : 0;
    std::vector<unsigned char> clear(body.begin() + 2, body.end());
    const std::size_t n = clear.size();
    // Command echo, result code (MSB first), length (LSB first): the start of what the CRC covers.
    std::vector<unsigned char> covered = {command, body[0], body[1],
                                          static_cast<unsigned char>(n & 0xFF),
                                          static_cast<unsigned char>(n >> 8)};
    covered.insert(covered.end(), clear.begin(), clear.end());
    std::uint16_t crc = crc16(covered);
    if ((mode & 2) != 0) crc ^= 0x0101;
    if (command == 0x84) {
        for (std::size_t at = 0; at + 16 <= n && at < 32; at += 16) {
            g_key_material.emplace_back(clear.begin() + static_cast<std::ptrdiff_t>(at),
                                        clear.begin() + static_cast<std::ptrdiff_t>(at + 16));
        }
    }

    std::vector<unsigned char> wire = clear;
    if (enciphered(command) && n >= 8) {
        // Under the host's key in force: it moves on only once the response is handled.
        des3_context ctx;
        des3_set2key_enc(&ctx, KeyManager::getInstance()->wkLP);
        unsigned char iv[8] = {};
        des3_crypt_cbc(&ctx, 1, n / 8 * 8, iv, wire.data(), wire.data());
    }
    std::vector<unsigned char> frame = {0x02};
    frame.insert(frame.end(), covered.begin(), covered.begin() + 5);
    frame.insert(frame.end(), wire.begin(), wire.end());
    frame.insert(frame.end(), {static_cast<unsigned char>(crc >> 8),
                               static_cast<unsigned char>(crc & 0xFF), 0x03});
    line.queue(frame);
}

class CaptureBuffer : public std::streambuf {
  protected:
    int overflow(int c) override {
        if (c != traits_type::eof()) g_output.push_back(static_cast<char>(c));
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        g_output.append(s, static_cast<std::size_t>(n));
        return n;
    }
};

// A failed property is a finding like a sanitizer report.
void require(bool condition, const char* what) {
    if (!condition) {
        std::cerr << "property failed: " << what << std::endl;
        std::abort();
    }
}

std::string hex(const std::vector<unsigned char>& bytes, const char* digits) {
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

void require_key_material_hidden(const std::uint8_t* data, std::size_t size) {
    for (const auto& secret : g_key_material) {
        bool seen[256] = {};
        int kinds = 0;
        for (unsigned char b : secret) {
            if (!seen[b]) ++kinds;
            seen[b] = true;
        }
        if (kinds < 4) continue;
        int found = 0;
        for (auto at = data;
             (at = std::search(at, data + size, secret.begin(), secret.end())) != data + size;
             ++at) {
            ++found;
        }
        if (found != 1) continue;
        for (const char* digits : {"0123456789ABCDEF", "0123456789abcdef"}) {
            require(g_output.find(hex(secret, digits)) == std::string::npos,
                    "key material shown in the trace or a report");
        }
    }
}

// The reports a host asks for after a Request, over whatever the device answered.
void read_back(Command& c, bool ok) {
    require(!ok || c.getCAR() == 0x9000, "Request succeeded with a result other than 0x9000");
    require(!ok || c.getReciveAnswer(), "Request succeeded without an answer");
    c.getCANDescription();
    c.getCAR_S2("\x1b[1;33m");
    c.getCARCode();
    c.getMsgData();
    c.mostrarCampos();
    c.mostrarCAR();
    c.mostrarCAR_S2();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static CaptureBuffer capture;
    std::cout.rdbuf(&capture);
    lg::setTraceSink([](std::string_view line) {
        g_output.append(line);
        g_output.push_back('\n');
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::uint8_t head = in.byte();
    const int operation = (head & 0x0F) % 9;
    const bool key_ready = (head & 0x10) != 0;
    const bool twice = (head & 0x20) != 0;
    const bool held = (head & 0x40) != 0;

    unsigned int parameter = 0;
    unsigned char apdu[300] = {};
    std::size_t apdu_len = 0;
    if (operation == 7) {
        for (int i = 0; i < 4; ++i) parameter |= static_cast<unsigned>(in.byte()) << (8 * i);
    } else if (operation == 8) {
        const std::vector<unsigned char> typed = in.bytes(in.u16() % sizeof(apdu));
        apdu_len = typed.size();
        std::copy(typed.begin(), typed.end(), apdu);
    }

    // Every input starts from the same process state: a fresh line, and a known working key.
    g_output.clear();
    g_key_material.clear();
    lg::fake::reset();
    lg::fake::line().onSend = [&in](const std::vector<unsigned char>& sent) {
        if (sent.size() > 1) answer(in, sent);  // single bytes are our ACK or NAK
    };
    static const unsigned char wk[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                         0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00};
    static const unsigned char xi[16] = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                                         0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
    KeyManager::getInstance()->loadKeys(wk, 16, xi, 16);
    lg::detail::workingKeyReady = key_ready;

    auto run = [&](auto& command, auto&& action) {
        command.setPortName("fuzz");
        command.setAutomaticClose(!held);
        for (int round = 0; round < (twice ? 2 : 1); ++round) read_back(command, action());
    };
    switch (operation) {
        case 0: {
            CMD_LG_OID c;
            run(c, [&] { return c.Request(); });
            break;
        }
        case 1: {
            CMD_LG_S2_OID c;
            run(c, [&] {
                const bool ok = c.Request();
                c.getVersionFirmware();
                c.getEstadoLG();
                return ok;
            });
            break;
        }
        case 2: {
            CMD_LG_S2_VLG c;
            run(c, [&] {
                const bool ok = c.Request();
                c.getStrTime();
                return ok;
            });
            break;
        }
        case 3: {
            CMD_LG_IWK c;
            run(c, [&] { return c.Request(); });
            break;
        }
        default: {
            CMD_LG_ADS c;
            run(c, [&] {
                // The sizes the header asks a caller to provide.
                unsigned char atr[256];
                unsigned char atr_len = 0;
                unsigned char response[300];
                unsigned short response_len = 0;
                unsigned short sw = 0;
                switch (operation) {
                    case 4:
                        return c.Deactivate();
                    case 5:
                        return c.Activate(atr, atr_len);
                    case 6:
                        return c.WarmReset(atr, atr_len);
                    case 7:
                        return c.ColdReset(parameter, atr, atr_len);
                    default:
                        return c.Apdu(apdu, static_cast<unsigned short>(apdu_len), response,
                                      response_len, sw);
                }
            });
            break;
        }
    }
    lg::fake::line().onSend = nullptr;
    require_key_material_hidden(data, size);
    return 0;
}
