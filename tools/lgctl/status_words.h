// The meaning of a card's status word (SW1 SW2) in the words of ISO/IEC 7816-4, for the
// "< ... 90 00 : meaning" lines. Words outside the table get the meaning of their SW1 group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lg::ctl {

std::string status_word_meaning(std::uint16_t sw);
// Whether the word has a meaning of its own, its count family's or its SW1 group's.
bool status_word_known(std::uint16_t sw);
// The meaning of the family "SW1 XX": the count families ("61XX": "XX response bytes still
// available", 6CXX) and the SW1 groups; none for an SW1 whose words mean different things.
std::optional<std::string> status_word_family_meaning(std::uint8_t sw1);

}  // namespace lg::ctl
