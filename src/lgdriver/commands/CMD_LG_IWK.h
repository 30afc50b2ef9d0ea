// CMD_LG_IWK: fetches fresh working-key material from the device (command 0x84, in clear) and
// loads it into the process's key manager. Every command of the process uses the key it sets up.
// The key material is never traced or dumped in clear, and is wiped when the object goes.
#pragma once

#include "lgdriver/campos/CampoByte.h"
#include "lgdriver/command/Command.h"

class LG_API CMD_LG_IWK : public Command {
  public:
    CMD_LG_IWK();
    ~CMD_LG_IWK() override;

    // Runs the exchange, then hands the fields over to the key manager whatever its result.
    bool Request() override;
    // The handover alone: loads "WkLPInicial" and "XIInicial" and runs one key update.
    void postRequestOperation();

    CampoByte WkLPInicial;  // 16 bytes
    CampoByte XIInicial;    // 16 bytes
};
