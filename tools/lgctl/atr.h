// The card's answer to reset, taken apart after ISO/IEC 7816-3: the initial character, the
// format byte, the interface bytes with what each says, the protocols offered, the historical
// bytes (with their compact-TLV objects where the category says so) and the check byte.
//
// decode_atr never fails and never reads past its input: a short or malformed ATR is decoded
// as far as it goes, and each thing wrong with it is named in `problems`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hex.h"

namespace lg::ctl {

// One byte of the ATR's structure: TS, T0, TA1, TB1, ..., TDi.
struct AtrByte {
    std::string name;
    unsigned char value = 0;
    std::string meaning;
};

// A named piece of an item's value.
struct ItemPart {
    std::string name;
    Bytes value;
};

// One item of the historical bytes: a compact-TLV object, the status indicator that ends
// category 00, or the initial access data of a contactless storage card (4F, a length byte, then
// the application provider, the standard and the card's name).
struct HistoricalItem {
    std::string header;  // the object's tag-and-length byte(s) in hex; "" for a bare indicator
    std::string name;
    Bytes value;
    std::string meaning;  // for a status indicator: its life cycle byte and status word
    std::vector<ItemPart> parts;
};

struct AtrDecoding {
    Bytes atr;
    std::optional<std::string> convention;  // "direct" or "inverse"; none for a bad TS
    std::vector<AtrByte> bytes;             // TS, T0 and the interface bytes, in order
    std::vector<int> protocols;             // offered, in order; T=15 is no protocol
    bool protocol_by_default = false;       // no TD1: T=0 is implied
    bool protocols_known = false;           // false when the ATR ends before a TDi

    // The rates in effect: TA1's, or the defaults (372, 1, 5 MHz) when there is no TA1.
    std::optional<int> fi;
    std::optional<int> di;
    std::optional<double> f_max_mhz;
    std::optional<int> extra_guard_time;  // TC1

    // The first interface bytes for T=1.
    std::optional<int> ifsc;
    std::optional<int> bwi;
    std::optional<int> cwi;
    std::optional<std::string> redundancy_code;  // "LRC" or "CRC"

    std::size_t historical_announced = 0;  // K of T0
    Bytes historical;                      // those present
    std::optional<unsigned char> category;
    std::string category_meaning;
    std::vector<HistoricalItem> historical_items;

    bool tck_required = false;  // a protocol other than T=0 (or T=15) is indicated
    std::optional<unsigned char> tck;
    std::optional<bool> tck_ok;

    bool truncated = false;  // the ATR ends before a byte its structure announces
    std::vector<std::string> problems;
};

AtrDecoding decode_atr(const Bytes& atr);

// The decoding as lines to print below the "ATR ..." line, each indented by two spaces.
std::vector<std::string> atr_lines(const AtrDecoding& decoding);

nlohmann::json atr_json(const AtrDecoding& decoding);

}  // namespace lg::ctl
