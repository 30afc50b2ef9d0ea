/*
 * Sets command 0x83 up with three output fields, split in this order: the 8 identifier bytes, then
 * the two versions.
 */
#include "lgdriver/commands/CMD_LG_OID.h"

CMD_LG_OID::CMD_LG_OID() {
    commandCode = 0x83;
    commandName = "CMD_LG_OID";
    camposOut.push_back(IDDaverAdozizez.Ini("IDDaverAdozizez", 8));
    camposOut.push_back(VFirmwareLG.Ini("VFirmwareLG", -1));
    camposOut.push_back(ViLoaderLG.Ini("ViLoaderLG", -1));
}

CMD_LG_OID::~CMD_LG_OID() = default;
