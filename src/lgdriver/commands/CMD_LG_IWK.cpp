/*
 * Request runs the exchange, then always passes WkLPInicial and XIInicial to the shared handover,
 * and the destructor wipes those fields along with the command's frames.
 */
#include "lgdriver/commands/CMD_LG_IWK.h"

#include "lgdriver/commands/key_handover.h"

CMD_LG_IWK::CMD_LG_IWK() {
    commandCode = 0x84;
    commandName = "CMD_LG_IWK";
    camposOut.push_back(WkLPInicial.Ini("WkLPInicial", 16));
    camposOut.push_back(XIInicial.Ini("XIInicial", 16));
}

CMD_LG_IWK::~CMD_LG_IWK() {
    lg::detail::wipe_key_material(*this, WkLPInicial, XIInicial);
}

bool CMD_LG_IWK::Request() {
    const bool ok = processRequest();
    postRequestOperation();
    return ok;
}

void CMD_LG_IWK::postRequestOperation() {
    lg::detail::hand_over_keys(WkLPInicial, XIInicial);
}
