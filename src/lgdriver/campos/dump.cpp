// The console dump of a command's fields and the one-line view of its last request.
#include <algorithm>
#include <iostream>

#include "lgdriver/command/Command.h"

namespace {

void dump_field(Campo& field, const char* tag, const char* dataLabel, bool last, bool secret) {
    // The last field of the whole dump closes the tree's outer branch.
    const char* spacer = last ? "\t\t|" : "\t|\t|";
    const char* item = last ? "\t\t|-->  " : "\t|\t|-->  ";
    std::ostream& out = std::cout;
    out << "\t|" << std::endl;
    out << "\t|-->  " << field.getName() << tag << std::endl;
    out << spacer << std::endl;
    out << item << "Type: " << field.getTypeStr() << std::endl;
    out << spacer << std::endl;
    out << item << "Size: " << std::to_string(field.getSize()) << " bytes" << std::endl;
    out << spacer << std::endl;
    // Key material is shown as "**" per byte: the field getters still give it to a host.
    const std::string masked(secret ? static_cast<size_t>(field.getSize()) * 2 : 0, '*');
    out << item << dataLabel << (secret ? masked : field.getValueStr()) << std::endl;
    out << spacer << std::endl;
    out << item << "Data Hexa: " << (secret ? masked : field.getValueStrHexa()) << std::endl;
}

}  // namespace

void Command::mostrarCampos() {
    std::cout << std::endl << commandName << std::endl;
    const size_t total = camposIn.size() + camposOut.size();
    size_t index = 0;
    // The answer of the working-key command (0x84) is the key material.
    const bool secretOut = commandCode == 0x84;
    for (Campo* field : camposIn) dump_field(*field, "[in]", "Data: ", ++index == total, false);
    for (Campo* field : camposOut)
        dump_field(*field, "[out]", "Data Bin: ", ++index == total, secretOut);
    std::cout << std::endl;
}

std::string Command::getMsgData() {
    // Lists iMsgLen bytes from the start of the request frame (its STX), and the data length.
    static const char digits[] = "0123456789abcdef";
    const int n = std::clamp(iMsgLen, 0, LG_BUFFER_SIZE);
    std::string out;
    out.reserve(static_cast<size_t>(n) * 5 + 24);
    for (int i = 0; i < n; ++i) {
        const unsigned char b = txFrame[i];
        if (b == 0) {
            out += '0';
        } else {
            out += "0x";
            if (b >= 0x10) out += digits[b >> 4];
            out += digits[b & 0x0F];
        }
        out += ' ';
    }
    out += " <-- size : ";
    out += std::to_string(iMsgLen);
    return out;
}
