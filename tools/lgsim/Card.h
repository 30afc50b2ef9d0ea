// The ISO 7816 card in the device's slot: powered or not, an ATR, one application (its AID), and
// three instructions: SELECT by name, GET CHALLENGE and ECHO (CLA 80, INS EE), which returns its
// command data. Short and extended length APDUs are both understood.
#pragma once

#include <cstdint>
#include <functional>

#include "protocol.h"

namespace lg::sim {

class Card {
  public:
    // random fills GET CHALLENGE answers.
    Card(Bytes atr, Bytes aid, std::function<unsigned char()> random);

    bool powered() const { return powered_; }
    const Bytes& power_on();  // cold or warm: the card answers with its ATR
    void power_off() { powered_ = false; }

    // The response APDU: data then SW1 SW2. The card must be powered.
    Bytes transmit(const Bytes& apdu);

  private:
    Bytes atr_;
    Bytes aid_;
    std::function<unsigned char()> random_;
    bool powered_ = false;
};

}  // namespace lg::sim
