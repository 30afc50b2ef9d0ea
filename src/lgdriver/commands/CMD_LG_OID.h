/// \file
/// CMD_LG_OID, the identity of a first-generation device.
#pragma once

#include "lgdriver/campos/CampoByte.h"
#include "lgdriver/campos/CampoU16.h"
#include "lgdriver/command/Command.h"

/// Identity of a first-generation device (command 0x83, in clear, no request data). After a
/// successful Request the output fields hold the identifier and the firmware and loader
/// versions, as raw values. The answer is split by the first generation's layout whatever the
/// device: a second-generation device is read with CMD_LG_S2_OID.
class LG_API CMD_LG_OID : public Command {
  public:
    /// Command 0x83 with its three output fields, zeroed.
    CMD_LG_OID();
    ~CMD_LG_OID() override;

    CampoByte IDDaverAdozizez;  ///< the device's identifier, 8 bytes as they travel
    CampoU16 VFirmwareLG;       ///< the firmware version, least significant byte first
    CampoU16 ViLoaderLG;        ///< the loader version, least significant byte first
};
