// CMD_LG_S2_OID: identity of a second-generation device (command 0x83, in clear, no request
// data): identifier, firmware and loader versions, state and security-module identifier.
// getVersionFirmware and getEstadoLG read the last answer; they do not talk to the device.
#pragma once

#include <string>

#include "lgdriver/campos/CampoByte.h"
#include "lgdriver/campos/CampoU16.h"
#include "lgdriver/campos/CampoU8.h"
#include "lgdriver/command/Command.h"

class LG_API CMD_LG_S2_OID : public Command {
  public:
    CMD_LG_S2_OID();
    ~CMD_LG_S2_OID() override;

    // "1.2R3" for the bytes 12, 3: the first byte is the version times ten.
    std::string getVersionFirmware();
    // The device state byte, 0 to 255.
    int getEstadoLG();

    CampoByte IDDaverAdozizez;  // 8 bytes
    CampoU16 VersionFirmwareLG;
    CampoU16 VersioniLoaderLG;
    CampoU8 EstadoLG;
    CampoByte SamID;  // 8 bytes
};
