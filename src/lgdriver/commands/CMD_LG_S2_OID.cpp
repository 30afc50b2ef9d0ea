/*
 * Sets command 0x83 up with five output fields, split in order, and reads two of them back from
 * the last answer.
 */
#include "lgdriver/commands/CMD_LG_S2_OID.h"

CMD_LG_S2_OID::CMD_LG_S2_OID() {
    commandCode = 0x83;
    commandName = "CMD_LG_S2_OID";
    camposOut.push_back(IDDaverAdozizez.Ini("IDDaverAdozizez", 8));
    camposOut.push_back(VersionFirmwareLG.Ini("VersionFirmwareLG", -1));
    camposOut.push_back(VersioniLoaderLG.Ini("VersioniLoaderLG", -1));
    camposOut.push_back(EstadoLG.Ini("EstadoLG", -1));
    camposOut.push_back(SamID.Ini("SamID", 8));
}

CMD_LG_S2_OID::~CMD_LG_S2_OID() = default;

std::string CMD_LG_S2_OID::getVersionFirmware() {
    const auto* v = static_cast<const unsigned char*>(VersionFirmwareLG.getValue());
    // Bytes 105 and 7 give "10.5R7": the first byte is split into tens and units, then come "R"
    // and the second byte.
    return std::to_string(v[0] / 10) + "." + std::to_string(v[0] % 10) + "R" + std::to_string(v[1]);
}

int CMD_LG_S2_OID::getEstadoLG() {
    return *static_cast<const unsigned char*>(EstadoLG.getValue());
}
