// What a command's result means for lgctl: the texts of a result code in both device
// generations, taken from the library's own reports, and the exit code of an outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lg::ctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;   // the device's result code or the card's status word
inline constexpr int kExitNoAnswer = 2;  // link failure, time-out, open failure
inline constexpr int kExitUsage = 64;

enum class Outcome { ok, refused, no_answer };

int exit_code(Outcome outcome);
const char* outcome_name(Outcome outcome);

// The library's text for a device that asks for a firmware update (result code 0x9009).
inline constexpr std::string_view kFirmwareUpdateText =
    "[[[[[[[[  NECESARIO ACTUALIZAR EL FIRMWARE DEL LG  ]]]]]]]]";

// The outcome of one Request, judged from what it left in the command. `error_text` is the
// command's error text, which the caller cleared before the Request (the library never clears
// it): a failure that sets it is a link failure, except the firmware-update refusal; a failure
// that leaves it empty carries a device result code, unless the code is one the library stores
// itself for a broken exchange.
Outcome classify(bool request_ok, std::uint16_t car, std::string_view error_text);

// Cuts the text out of getCANDescription(): "[" + code + "] " + text.
std::optional<std::string> text_from_description(std::string_view description, std::uint16_t code);
// Cuts the text out of getCAR_S2(""): name + "  --> Resultado [CAR S2]: " + ["[Error] "] + text
// + " [" + code + "]".
std::optional<std::string> text_from_s2_report(std::string_view report, std::string_view name,
                                               std::uint16_t code);

struct CodeTexts {
    std::string gen1;
    std::string gen2;
};

// Both tables' texts of a code, through a scratch command of the library.
CodeTexts code_texts(std::uint16_t code);

// The library's text for a code that a table lacks.
inline constexpr std::string_view kUnknownCodeText = "Código desconocido";

// What a result code means when the library stored it itself, for an exchange that broke or
// never ran (3, 4, 5, 0xFFFF, 0xF0F0, 0xACAC), in the README's words; nullptr for the codes
// only the device gives. The device tables' texts of 3, 4 and 5 stay what they are.
const char* library_code_meaning(std::uint16_t code);
// The library's codes, in ascending order.
inline constexpr std::uint16_t kLibraryCodes[] = {0x0003, 0x0004, 0x0005, 0xACAC, 0xF0F0, 0xFFFF};

}  // namespace lg::ctl
