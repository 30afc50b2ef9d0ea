// A complete host: identifies a second-generation LG, powers the card in its slot, selects the
// card's application, asks the card for a challenge and powers it off.
//
//   lg_host_example PORT [AID]      PORT: /dev/ttyUSB0 on Linux, COM3 on Windows
//
// The library traces every exchange on standard output; this host prints its own results there
// too, each line starting with "host: ". Exit code: 0 success, 1 refused by the device or the
// card, 2 no usable answer, 64 usage.
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include <lgdriver/lgdriver.h>

namespace {

std::string hex(const unsigned char* data, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i != 0) out += ' ';
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
    }
    return out;
}

bool parse_hex(const std::string& text, std::vector<unsigned char>& out) {
    if (text.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const std::string pair = text.substr(i, 2);
        if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
        out.push_back(static_cast<unsigned char>(std::stoul(pair, nullptr, 16)));
    }
    return !out.empty();
}

// A failed command leaves its reason in the object: a device result code when an answer came,
// otherwise the library's error text and the operating system's reason.
int report_failure(Command& command) {
    if (command.getReciveAnswer() && command.getErrorString().empty()) {
        std::cerr << "host: refused: " << command.getCAR_S2("") << std::endl;
        return 1;
    }
    std::cerr << "host: no usable answer: " << command.getErrorString() << ": "
              << command.lastErrorText() << std::endl;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: lg_host_example PORT [AID]" << std::endl;
        return 64;
    }
    const std::string port = argv[1];
    std::vector<unsigned char> aid;
    if (!parse_hex(argc == 3 ? argv[2] : "F04C4753494D01", aid) || aid.size() > 16) {
        std::cerr << "host: the AID is 1 to 16 bytes of hex" << std::endl;
        return 64;
    }

    // The working key. The first command of a process would fetch it by itself, but a failure
    // there is reported only as a result code; asked for explicitly, a failure keeps its reason
    // (the port's name, the operating system's words).
    CMD_LG_IWK key;
    key.setPortName(port);
    if (!key.Request()) return report_failure(key);

    // Who is there.
    CMD_LG_S2_OID oid;
    oid.setPortName(port);
    if (!oid.Request()) return report_failure(oid);
    std::cout << "host: device " << oid.IDDaverAdozizez.getValueStrHexa() << ", firmware "
              << oid.getVersionFirmware() << ", state " << oid.getEstadoLG() << std::endl;

    // The card: one command object for the whole conversation, with the port kept open.
    CMD_LG_ADS card;
    card.setPortName(port);
    card.setAutomaticClose(false);

    unsigned char atr[255];
    unsigned char atrLen = 0;
    if (!card.Activate(atr, atrLen)) return report_failure(card);
    std::cout << "host: ATR " << hex(atr, atrLen) << std::endl;

    std::vector<std::vector<unsigned char>> apdus;
    std::vector<unsigned char> select = {0x00, 0xA4, 0x04, 0x00,
                                         static_cast<unsigned char>(aid.size())};
    select.insert(select.end(), aid.begin(), aid.end());
    apdus.push_back(select);
    apdus.push_back({0x00, 0x84, 0x00, 0x00, 0x08});  // GET CHALLENGE, 8 bytes

    for (auto& apdu : apdus) {
        unsigned char response[300];  // room for the longest answer a frame carries
        unsigned short responseLen = 0;
        unsigned short statusWord = 0;
        const bool ok = card.Apdu(apdu.data(), static_cast<unsigned short>(apdu.size()), response,
                                  responseLen, statusWord);
        // false with the device's 9000 and no error text: the card answered, but not 9000.
        if (!ok && (card.getCAR() != 0x9000 || !card.getErrorString().empty()))
            return report_failure(card);
        std::cout << "host: > " << hex(apdu.data(), apdu.size()) << std::endl;
        std::cout << "host: < " << hex(response, responseLen) << (responseLen ? " " : "") << "SW "
                  << std::hex << std::uppercase << statusWord << std::dec << std::endl;
        if (!ok) return 1;
    }

    // The last command closes the port behind it.
    card.setAutomaticClose(true);
    if (!card.Deactivate()) return report_failure(card);
    std::cout << "host: card powered off" << std::endl;
    return 0;
}
