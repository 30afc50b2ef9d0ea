/*
 * Builds the clear answers for the device's commands. handle dispatches on the command byte and
 * fills Answer::data from the identity, fresh random bytes or the card slot; a failure sets only
 * Answer::result and leaves the data empty. The card slot path decodes an action and
 * length-prefixed data, drives the shared Card, and wraps the card's bytes in a length-prefixed,
 * filler-padded block. A working-key request also returns its material in Answer::key_material for
 * the caller to load.
 */
#include "Device.h"

#include <ctime>
#include <utility>

namespace lg::sim {

namespace {

// Card slot actions, the first byte of the pass-through's payload.
enum CardAction : unsigned char {
    kPowerOff = 0,
    kPowerOn = 1,
    kWarmReset = 2,
    kColdReset = 3,
    kApdu = 4,
};

// An answer carrying only a result code, with no data.
Answer fail(std::uint16_t result) {
    Answer a;
    a.result = result;
    return a;
}

// Card answer data: its length L (LSB first), L bytes, 0xCA filler to a multiple of 8.
Answer card_answer(const Bytes& card_bytes) {
    Answer a;
    // The two length bytes plus the card bytes must fit kMaxResponseData, checked before padding.
    // Example: 9 card bytes give 2 + 9 = 11 bytes, padded with 5 filler bytes to 16.
    if (2 + card_bytes.size() > kMaxResponseData) return fail(kResultBadLength);
    a.data.push_back(static_cast<unsigned char>(card_bytes.size() & 0xFF));
    a.data.push_back(static_cast<unsigned char>(card_bytes.size() >> 8));
    a.data.insert(a.data.end(), card_bytes.begin(), card_bytes.end());
    while (a.data.size() % 8 != 0) a.data.push_back(kFiller);
    return a;
}

unsigned char bcd(int v) {
    // Packs a value from 0 to 99 as two decimal digits in one byte: 27 gives 0x27.
    return static_cast<unsigned char>((v / 10) << 4 | (v % 10));
}

}  // namespace

Bytes bcd_time_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm_year counts from 1900 and tm_mon from 0, hence the +1900 here and the +1 below; the year
    // is then split into century and two-digit year.
    const int year = local.tm_year + 1900;
    // tm_sec may be 60 during a leap second; the modulo keeps the field within 00..59.
    return Bytes{bcd(year / 100),    bcd(year % 100),   bcd(local.tm_mon + 1), bcd(local.tm_mday),
                 bcd(local.tm_hour), bcd(local.tm_min), bcd(local.tm_sec % 60)};
}

Device::Device(Identity identity, Card& card, std::function<unsigned char()> random)
    : identity_(std::move(identity)), card_(card), random_(std::move(random)) {}

Answer Device::handle(unsigned char command, const Bytes& request_data) {
    Answer a;
    switch (command) {
        case 0x83:  // identification: identifier, firmware, loader [, state, SAM identifier]
            a.data = identity_.identifier;
            a.data.insert(a.data.end(), identity_.firmware.begin(), identity_.firmware.end());
            a.data.insert(a.data.end(), identity_.loader.begin(), identity_.loader.end());
            // Only the second generation appends the state byte and SAM identifier; other
            // generations stop after the loader.
            if (identity_.generation == 2) {
                a.data.push_back(identity_.state);
                a.data.insert(a.data.end(), identity_.sam_identifier.begin(),
                              identity_.sam_identifier.end());
            }
            return a;
        case 0x81:  // time stamp, second generation only
            if (identity_.generation != 2) return fail(kResultUnknownCommand);
            // A configured time stamp is sent as given; an empty one means the current local time.
            a.data = identity_.time_stamp.empty() ? bcd_time_stamp() : identity_.time_stamp;
            return a;
        case 0x84: {  // fresh working-key material, handed over in clear: wk0 then xi0
            KeyState::Block wk0;
            KeyState::Block xi0;
            for (auto& b : wk0) b = random_();
            for (auto& b : xi0) b = random_();
            a.data.assign(wk0.begin(), wk0.end());
            a.data.insert(a.data.end(), xi0.begin(), xi0.end());
            // The same blocks go into data in clear and into key_material, so the caller loads
            // exactly what the host received.
            a.key_material.emplace(wk0, xi0);
            return a;
        }
        case 0x8E:
            return card_slot(request_data);
        default:
            return fail(kResultUnknownCommand);
    }
}

// Payload: action, data length n (LSB first), n bytes, filler.
Answer Device::card_slot(const Bytes& payload) {
    if (payload.size() < 3) return fail(kResultBadLength);
    // The length is little-endian: bytes 01 02 give n = 0x0201 = 513. Any filler after the n data
    // bytes is ignored.
    const std::size_t n = static_cast<std::size_t>(payload[1] | payload[2] << 8);
    if (3 + n > payload.size()) return fail(kResultBadLength);
    const Bytes data(payload.begin() + 3, payload.begin() + 3 + static_cast<std::ptrdiff_t>(n));
    switch (payload[0]) {
        case kPowerOff:
            card_.power_off();
            return card_answer({});
        case kPowerOn:
            return card_answer(card_.power_on());
        case kWarmReset:
            // A warm reset needs a powered card, but a cold reset powers the card off and on
            // whatever its state.
            if (!card_.powered()) return fail(kResultCardUnpowered);
            return card_answer(card_.power_on());
        case kColdReset:
            // The 4-byte parameter selects nothing on this card; its size is still checked.
            if (n != 4) return fail(kResultBadLength);
            card_.power_off();
            return card_answer(card_.power_on());
        case kApdu:
            if (!card_.powered()) return fail(kResultCardUnpowered);
            // Fewer than four bytes cannot hold an APDU header, so the slot refuses them itself
            // rather than passing them to the card.
            if (n < 4) return fail(kResultBadApdu);
            return card_answer(card_.transmit(data));
        default:
            return fail(kResultBadParameter);
    }
}

}  // namespace lg::sim
