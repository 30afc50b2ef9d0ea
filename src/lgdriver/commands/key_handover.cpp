/*
 * Passes both key fields, with their sizes, to the current exchange key, and wipes them and the
 * command's buffers.
 */
#include "lgdriver/commands/key_handover.h"

#include "lgdriver/campos/Campo.h"
#include "lgdriver/command/exchange_key.h"
#include "lgdriver/crypto/cipher.h"

namespace lg::detail {

void hand_over_keys(CampoByte& wk, CampoByte& xi) {
    ExchangeKey::current().load(static_cast<const unsigned char*>(wk.getValue()), wk.getSize(),
                                static_cast<const unsigned char*>(xi.getValue()), xi.getSize());
}

void wipe_key_material(Command& command, CampoByte& wk, CampoByte& xi) {
    // The whole capacity is wiped, not just the current size, so no byte of an earlier, longer
    // value stays behind.
    wipe(wk.getValue(), kCampoCapacity);
    wipe(xi.getValue(), kCampoCapacity);
    wipe(command.rxFrame, sizeof(command.rxFrame));
    wipe(command.respData, sizeof(command.respData));
}

}  // namespace lg::detail
