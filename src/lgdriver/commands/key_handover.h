// What the two working-key commands share: loading their answer into the key manager, and
// wiping the key material they hold when they go.
#pragma once

#include "lgdriver/campos/CampoByte.h"
#include "lgdriver/command/Command.h"

namespace lg::detail {

// Loads "WkLPInicial" and "XIInicial" into the calling thread's key (the key manager, unless
// the C interface named a device's own) and runs one key update.
void hand_over_keys(CampoByte& wk, CampoByte& xi);
// Wipes the fields and every buffer of the command that held the working-key answer.
void wipe_key_material(Command& command, CampoByte& wk, CampoByte& xi);

}  // namespace lg::detail
