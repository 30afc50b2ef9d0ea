/*
 * Sets command 0x81 up with one 7-byte output field.
 */
#include "lgdriver/commands/CMD_LG_S2_VLG.h"

CMD_LG_S2_VLG::CMD_LG_S2_VLG() {
    commandCode = 0x81;
    commandName = "CMD_LG_S2_VLG";
    camposOut.push_back(TimeStamp.Ini("TimeStamp", 7));
}

CMD_LG_S2_VLG::~CMD_LG_S2_VLG() = default;
