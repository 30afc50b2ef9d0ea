/// \file
/// CMD_LG_IWK, the explicit fetch of a working key.
#pragma once

#include "lgdriver/campos/CampoByte.h"
#include "lgdriver/command/Command.h"

/// Fetches fresh working-key material from the device (command 0x84, in clear) and loads it into
/// the process's key manager. Every command of the process uses the key it sets up. The key
/// material is never traced or dumped in clear, and is wiped when the object goes. A host needs
/// it only to start afresh: any other command fetches a key by itself when none is ready.
class LG_API CMD_LG_IWK : public Command {
  public:
    /// Command 0x84 with its two 16-byte output fields, zeroed.
    CMD_LG_IWK();
    /// Wipes the key material: the fields and the frames that carried it.
    ~CMD_LG_IWK() override;

    /// Runs the exchange, then hands the fields over to the key manager whatever its result.
    /// Only a successful exchange makes the key ready; after a failed one the next command
    /// fetches a key again.
    bool Request() override;
    /// The handover alone: loads "WkLPInicial" and "XIInicial" and runs one key update. Does not
    /// talk to the device.
    void postRequestOperation();

    CampoByte WkLPInicial;  ///< the initial working key the device handed out, 16 bytes
    CampoByte XIInicial;    ///< the initial chaining value of the key update, 16 bytes
};
