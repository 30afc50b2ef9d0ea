// The meaning of a card's status word (SW1 SW2) in the words of ISO/IEC 7816-4, for the
// "< ... 90 00 : meaning" lines. Words outside the table get the meaning of their SW1 group.
#pragma once

#include <cstdint>
#include <string>

namespace lg::ctl {

std::string status_word_meaning(std::uint16_t sw);

}  // namespace lg::ctl
