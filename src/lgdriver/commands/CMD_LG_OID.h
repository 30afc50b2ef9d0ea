// CMD_LG_OID: identity of a first-generation device (command 0x83, in clear, no request data).
// After a successful Request the output fields hold the identifier and the firmware and loader
// versions, as raw values.
#pragma once

#include "lgdriver/campos/CampoByte.h"
#include "lgdriver/campos/CampoU16.h"
#include "lgdriver/command/Command.h"

class LG_API CMD_LG_OID : public Command {
  public:
    CMD_LG_OID();
    ~CMD_LG_OID() override;

    CampoByte IDDaverAdozizez;  // 8 bytes
    CampoU16 VFirmwareLG;
    CampoU16 ViLoaderLG;
};
