// What the device answers to each command, in clear: identification (0x83), time stamp (0x81,
// second generation), working-key material (0x84) and the card slot (0x8E). It knows nothing of
// frames, ciphers or faults; Server puts its answers on the line.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "Card.h"
#include "KeyState.h"
#include "protocol.h"

namespace lg::sim {

struct Identity {
    int generation = 2;
    Bytes identifier;  // 8 bytes
    Bytes firmware;    // 2 bytes, as on the wire
    Bytes loader;      // 2 bytes, as on the wire
    unsigned char state = 0;
    Bytes sam_identifier;  // 8 bytes
    Bytes time_stamp;      // 7 bytes; empty: the local time when asked, BCD CC YY MM DD hh mm ss
};

struct Answer {
    std::uint16_t result = kResultOk;
    Bytes data;  // in clear
    // Set by a working-key request: the material just handed out, to be loaded once it is sent.
    std::optional<std::pair<KeyState::Block, KeyState::Block>> key_material;
};

class Device {
  public:
    Device(Identity identity, Card& card, std::function<unsigned char()> random);

    Answer handle(unsigned char command, const Bytes& request_data);

  private:
    Answer card_slot(const Bytes& payload);

    Identity identity_;
    Card& card_;
    std::function<unsigned char()> random_;
};

// The current local time as 7 BCD bytes: century, year, month, day, hours, minutes, seconds.
Bytes bcd_time_stamp();

}  // namespace lg::sim
