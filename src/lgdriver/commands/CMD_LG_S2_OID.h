/// \file
/// CMD_LG_S2_OID, the identity of a second-generation device.
#pragma once

#include <string>

#include "lgdriver/campos/CampoByte.h"
#include "lgdriver/campos/CampoU16.h"
#include "lgdriver/campos/CampoU8.h"
#include "lgdriver/command/Command.h"

/// Identity of a second-generation device (command 0x83, in clear, no request data): identifier,
/// firmware and loader versions, state and security-module identifier. getVersionFirmware and
/// getEstadoLG read the last answer; they do not talk to the device.
class LG_API CMD_LG_S2_OID : public Command {
  public:
    /// Command 0x83 with its five output fields, zeroed.
    CMD_LG_S2_OID();
    ~CMD_LG_S2_OID() override;

    /// The firmware version as text: "1.2R3" for the bytes 12, 3 (the first byte is the version
    /// times ten); "0.0R0" before any answer.
    std::string getVersionFirmware();
    /// The device state byte, 0 to 255.
    int getEstadoLG();

    CampoByte IDDaverAdozizez;   ///< the device's identifier, 8 bytes as they travel
    CampoU16 VersionFirmwareLG;  ///< the firmware version's two bytes (see getVersionFirmware)
    CampoU16 VersioniLoaderLG;   ///< the loader version, least significant byte first
    CampoU8 EstadoLG;            ///< the device's state; its meaning is the device's
    CampoByte SamID;             ///< the security module's identifier, 8 bytes as they travel
};
