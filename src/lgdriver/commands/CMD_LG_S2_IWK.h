// CMD_LG_S2_IWK: the working-key command the transaction runs by itself when no working key is
// ready. Internal to the library; hosts use CMD_LG_IWK.
#pragma once

#include "lgdriver/campos/CampoByte.h"
#include "lgdriver/command/Command.h"

class CMD_LG_S2_IWK : public Command {
  public:
    CMD_LG_S2_IWK();
    ~CMD_LG_S2_IWK() override;

    // Runs the exchange, then loads the fields into the key manager whatever its result.
    bool Request() override;

    CampoByte WkLPInicial;  // 16 bytes
    CampoByte XIInicial;    // 16 bytes
};
