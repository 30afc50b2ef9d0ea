/*
 * Gives a status word its English text, in three tiers. The first tier is an exact table. The
 * second covers words whose SW2 carries a number. The third is the meaning shared by the SW1
 * group, with a fixed unknown text when none applies. `status_word_known` is true when a word's
 * text differs from that unknown text. `status_word_family_meaning` answers for a whole SW1 family
 * and writes "XX" in place of the count.
 */
#include "status_words.h"

#include <array>

namespace lg::ctl {
namespace {

struct Exact {
    std::uint16_t sw;
    const char* meaning;
};

// Searched in order before anything else, so an exact entry takes precedence over its group:
// 0x6A82 reads "File or application not found", not the 6A group text.
constexpr std::array<Exact, 33> kExact{{
    {0x9000, "Normal processing"},
    {0x6200, "Warning: no information given, memory unchanged"},
    {0x6281, "Warning: part of returned data may be corrupted"},
    {0x6282, "Warning: end of file or record reached before reading Ne bytes"},
    {0x6283, "Warning: selected file deactivated"},
    {0x6284, "Warning: file control information not correctly formatted"},
    {0x6300, "Warning: no information given, memory changed"},
    {0x6381, "Warning: file filled up by the last write"},
    {0x6400, "Execution error: memory unchanged"},
    {0x6581, "Execution error: memory failure"},
    {0x6700, "Wrong length"},
    {0x6881, "Logical channel not supported"},
    {0x6882, "Secure messaging not supported"},
    {0x6981, "Command incompatible with file structure"},
    {0x6982, "Security status not satisfied"},
    {0x6983, "Authentication method blocked"},
    {0x6984, "Reference data not usable"},
    {0x6985, "Conditions of use not satisfied"},
    {0x6986, "Command not allowed (no current EF)"},
    {0x6987, "Expected secure messaging data objects missing"},
    {0x6988, "Incorrect secure messaging data objects"},
    {0x6A80, "Incorrect parameters in the command data field"},
    {0x6A81, "Function not supported"},
    {0x6A82, "File or application not found"},
    {0x6A83, "Record not found"},
    {0x6A84, "Not enough memory space in the file"},
    {0x6A86, "Incorrect parameters P1-P2"},
    {0x6A87, "Nc inconsistent with parameters P1-P2"},
    {0x6A88, "Referenced data not found"},
    {0x6B00, "Wrong parameters P1-P2"},
    {0x6D00, "Instruction code not supported or invalid"},
    {0x6E00, "Class not supported"},
    {0x6F00, "No precise diagnosis"},
}};

constexpr const char* kUnknown = "Unknown status word";

// The meaning every word of an SW1 group shares.
const char* group_meaning(unsigned sw1) {
    // 0x61 and 0x6C are not here because their SW2 is a count that the callers handle; 6B, 6D, 6E
    // and 6F have texts only through the exact table.
    switch (sw1) {
        case 0x62:
            return "Warning: memory unchanged";
        case 0x63:
            return "Warning: memory changed";
        case 0x64:
            return "Execution error: memory unchanged";
        case 0x65:
            return "Execution error: memory changed";
        case 0x66:
            return "Security-related issue";
        case 0x67:
            return "Wrong length";
        case 0x68:
            return "Functions in CLA not supported";
        case 0x69:
            return "Command not allowed";
        case 0x6A:
            return "Wrong parameters P1-P2";
        default:
            return nullptr;
    }
}

}  // namespace

bool status_word_known(std::uint16_t sw) {
    // The `std::string` is compared with the `const char*` by content. Example: 0x6B05 is not in
    // the table, and 6B has no group, so it is unknown.
    return status_word_meaning(sw) != kUnknown;
}

std::optional<std::string> status_word_family_meaning(std::uint8_t sw1) {
    // The words whose SW2 is a count, the count left as it is written.
    if (sw1 == 0x61) return std::string("XX response bytes still available");
    if (sw1 == 0x6C) return std::string("Wrong Le: XX bytes available");
    if (const char* group = group_meaning(sw1)) return std::string(group);
    return std::nullopt;
}

std::string status_word_meaning(std::uint16_t sw) {
    for (const Exact& e : kExact)
        if (e.sw == sw) return e.meaning;

    // The high byte is SW1 and the low byte is SW2.
    const unsigned sw1 = sw >> 8;
    const unsigned sw2 = sw & 0xFF;
    // Words whose SW2 is a count.
    if (sw1 == 0x61) return std::to_string(sw2) + " response bytes still available";
    if (sw1 == 0x6C) return "Wrong Le: " + std::to_string(sw2) + " bytes available";
    // 0x63C2 gives "Verification failed, 2 tries left". Other 63xx words outside the table fall to
    // the group text "Warning: memory changed".
    if (sw1 == 0x63 && (sw2 & 0xF0) == 0xC0)
        return "Verification failed, " + std::to_string(sw2 & 0x0F) + " tries left";

    const char* group = group_meaning(sw1);
    return group != nullptr ? group : kUnknown;
}

}  // namespace lg::ctl
