/*
 * Turns what a Request left in a command into lgctl's outcome, and an outcome into its exit code
 * and name. It also recovers a result code's bare text in both generations by cutting the
 * library's own formatted reports apart. classify judges the error text before the code, and
 * code_texts falls back to the whole report when a cut fails.
 */
#include "results.h"

#include <lgdriver/lgdriver.h>

#include "hex.h"

namespace lg::ctl {

int exit_code(Outcome outcome) {
    switch (outcome) {
        case Outcome::ok:
            return kExitOk;
        case Outcome::refused:
            return kExitRefused;
        case Outcome::no_answer:
            break;
    }
    return kExitNoAnswer;
}

const char* outcome_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::ok:
            return "ok";
        case Outcome::refused:
            return "refused";
        case Outcome::no_answer:
            break;
    }
    return "no_answer";
}

Outcome classify(bool request_ok, std::uint16_t car, std::string_view error_text) {
    // Order matters: the firmware-update text is the only error text that means a refusal; any
    // other text is a link failure. Only with an empty text does the code decide. For example, a
    // failed Request with empty text and CAR 0x0004 gives no_answer, while one whose code is not
    // listed below gives refused.
    if (request_ok) return Outcome::ok;
    if (error_text == kFirmwareUpdateText) return Outcome::refused;
    if (!error_text.empty()) return Outcome::no_answer;
    switch (car) {
        case 0x0003:  // short answer
        case 0x0004:  // malformed answer
        case 0x0005:  // no acceptance byte
        case 0xFFFF:  // failed before any answer
        case 0xF0F0:  // the key initialisation never finished
        case 0xACAC:  // never ran
        case 0x9000:  // a success that did not count is a broken exchange
            return Outcome::no_answer;
        default:
            return Outcome::refused;
    }
}

std::optional<std::string> text_from_description(std::string_view description, std::uint16_t code) {
    const std::string head = "[" + prefixed_code_hex(code) + "] ";
    // A description shorter than the head yields a shorter substring, so the comparison fails and
    // nullopt lets the caller fall back.
    if (description.substr(0, head.size()) != head) return std::nullopt;
    return std::string(description.substr(head.size()));
}

std::optional<std::string> text_from_s2_report(std::string_view report, std::string_view name,
                                               std::uint16_t code) {
    const std::string head = std::string(name) + "  --> Resultado [CAR S2]: ";
    const std::string tail = " [" + prefixed_code_hex(code) + "]";
    // The size test comes first: without it, report.size() - tail.size() could underflow and
    // substr would throw.
    if (report.size() < head.size() + tail.size() || report.substr(0, head.size()) != head ||
        report.substr(report.size() - tail.size()) != tail)
        return std::nullopt;
    std::string_view text = report.substr(head.size(), report.size() - head.size() - tail.size());
    constexpr std::string_view kErrorMark = "[Error] ";
    // The "[Error] " mark is removed only for codes other than 0x9000, so a success text stays
    // whole.
    if (code != 0x9000 && text.substr(0, kErrorMark.size()) == kErrorMark)
        text.remove_prefix(kErrorMark.size());
    return std::string(text);
}

const char* library_code_meaning(std::uint16_t code) {
    // The same words as the README's paragraph on these codes: keep the two alike.
    switch (code) {
        case 0x0003:
            return "a short exchange: the device accepted the request (ACK), then no whole answer "
                   "came (nothing within 1 s, or fewer bytes than a frame)";
        case 0x0004:
            return "a malformed exchange: the device accepted the request (ACK), then its answer "
                   "had a wrong start, echo, length or end";
        case 0x0005:
            return "an unacknowledged exchange: no acceptance byte (ACK or NAK) within 1 s of the "
                   "request, or a byte that is neither";
        case 0xFFFF:
            return "the transaction ended before any code: the port did not open, the request was "
                   "too long or could not be sent, or the device refused it with NAK";
        case 0xF0F0:
            return "the command's working-key fetch is running; a command left with it had a "
                   "fetch that never finished";
        case 0xACAC:
            return "no Request has run on the command yet";
        default:
            return nullptr;
    }
}

CodeTexts code_texts(std::uint16_t code) {
    // A fresh command carrying only the code lets the library render both tables' texts without
    // touching any command in use.
    Command scratch;
    scratch.CAR = code;
    scratch.reciveAnswer = true;
    const std::string description = scratch.getCANDescription();
    const std::string report = scratch.getCAR_S2("");
    CodeTexts texts;
    // Should the library ever word its reports differently, show them whole rather than nothing.
    texts.gen1 = text_from_description(description, code).value_or(description);
    texts.gen2 = text_from_s2_report(report, scratch.commandName, code).value_or(report);
    return texts;
}

}  // namespace lg::ctl
