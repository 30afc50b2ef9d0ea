#include "runner.h"

#include <array>
#include <iostream>

#include <lgdriver/lgdriver.h>

#include "atr.h"
#include "status_words.h"

namespace lg::ctl {
namespace {

using nlohmann::json;

// Room for any card answer the library can hand over: an ATR of up to 255 bytes, a response of up
// to the data field of one frame.
constexpr std::size_t kAnswerRoom = 300;

unsigned u16_value(Campo& field) {
    const auto* v = static_cast<const unsigned char*>(field.getValue());
    return static_cast<unsigned>(v[0] | (v[1] << 8));
}

// A field's bytes in upper-case hex, as the trace shows them; the library's own rendering is
// lower-case.
std::string field_hex(Campo& field) {
    const auto* v = static_cast<const unsigned char*>(field.getValue());
    return compact_hex(Bytes(v, v + field.getSize()));
}

// The identification's answer length tells the generations apart: the second adds the state
// and the security module's identifier to the first's 12 bytes.
constexpr int kFirstGenerationAnswer = 12;
constexpr int kSecondGenerationAnswer = 21;

// Key check value: the first 3 bytes of the encryption of 8 zero bytes under the key. It tells
// two keys apart without showing either.
std::string key_check_value(const unsigned char* key16) {
    des3_context ctx{};
    des3_set2key_enc(&ctx, key16);
    unsigned char iv[8] = {};
    const unsigned char zeros[8] = {};
    unsigned char block[8] = {};
    des3_crypt_cbc(&ctx, 1, sizeof(block), iv, zeros, block);
    const std::string kcv = compact_hex(Bytes(block, block + 3));
    // The schedule is the key in another form: leave none of it behind on the stack.
    volatile unsigned char* wipe = reinterpret_cast<volatile unsigned char*>(&ctx);
    for (std::size_t i = 0; i < sizeof(ctx); ++i) wipe[i] = 0;
    return kcv;
}

// "name" padded to a column, then the value.
std::string field_line(const std::string& name, const std::string& value) {
    constexpr std::size_t kColumn = 17;
    std::string line = name;
    line.append(name.size() < kColumn ? kColumn - name.size() : 1, ' ');
    return line + value;
}

// Draws animacionProgreso on standard error while a script runs, and takes it away before
// anything else is written, so that it never mixes into a line of output or trace.
class ProgressBar {
  public:
    ProgressBar(bool enabled, std::ostream& out) : enabled_(enabled), out_(out) {}
    ~ProgressBar() { clear(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void draw(Command& command, int current, int total) {
        if (!enabled_) return;
        out_.flush();
        std::streambuf* saved = std::cout.rdbuf(std::cerr.rdbuf());
        command.animacionProgreso(current, total);
        std::cout.rdbuf(saved);
        drawn_ = true;
    }
    void clear() {
        if (!drawn_) return;
        std::cerr << '\r' << std::string(64, ' ') << '\r' << std::flush;
        drawn_ = false;
    }

  private:
    bool enabled_;
    std::ostream& out_;
    bool drawn_ = false;
};

}  // namespace

Runner::Runner(std::ostream& out, std::ostream& err, Options options)
    : out_(out), err_(err), options_(std::move(options)) {}

Runner::~Runner() = default;

void Runner::prepare(Command& command, bool may_keep_open) {
    command.setPortName(options_.port);
    command.setAutomaticClose(!(may_keep_open && options_.keep_open));
    // The library never clears it; cleared here, a text after Request belongs to this Request.
    command.errorString.clear();
}

std::string Runner::code_text(std::uint16_t code) const {
    const CodeTexts texts = code_texts(code);
    return options_.generation == 1 ? texts.gen1 : texts.gen2;
}

Outcome Runner::judge(Command& command, bool request_ok) {
    failure_key_ = lg::lastFailureKey();
    failure_text_ = lg::lastFailureText();
    const Outcome outcome = classify(request_ok, command.CAR, command.errorString);
    // Any failure makes the library fetch a new key before the next command; so do we.
    if (outcome == Outcome::no_answer) key_ready_ = false;
    return outcome;
}

void Runner::error_line(const std::string& text) {
    out_.flush();  // keep the order of the two streams on a terminal
    err_ << "lgctl: " << text << std::endl;
}

void Runner::device_error_line(const std::string& text) {
    // A technician with two devices must see which one failed; the library's text follows whole.
    error_line(options_.port + ": " + text);
}

void Runner::report_failure(Command& command, Outcome outcome, const std::string& where) {
    // The library's words stay as they are, first; the English reason follows in brackets, as
    // the bindings' messages end.
    const std::string in_words = failure_text_.empty() ? "" : " [" + failure_text_ + "]";
    const std::string code = "[" + prefixed_code_hex(command.CAR) + "] ";
    if (outcome == Outcome::refused) {
        device_error_line(
            where + command.commandName + ": " +
            (command.errorString.empty() ? code + code_text(command.CAR) : command.errorString) +
            in_words);
        return;
    }
    std::string text = where + command.errorString;
    if (command.errorString.empty())
        text = where + command.commandName + ": " + code + code_text(command.CAR);
    const std::string reason = command.lastErrorText();
    if (!reason.empty()) text += ": " + reason;
    device_error_line(text + in_words);
}

json Runner::result_object(const char* name, Command& command, Outcome outcome) {
    // The names of the C interface and the bindings, so that one script reads all of them.
    const CodeTexts texts = code_texts(command.CAR);
    json j;
    j["command"] = name;
    j["outcome"] = outcome_name(outcome);
    j["result_code"] = command.CAR;
    j["result_code_hex"] = command.getCARCode();
    j["result_text"] = options_.generation == 1 ? texts.gen1 : texts.gen2;
    j["text_gen1"] = texts.gen1;
    j["text_gen2"] = texts.gen2;
    j["error_text"] = command.getErrorString();
    j["answer_received"] = command.getReciveAnswer();
    if (outcome == Outcome::no_answer) j["os_error_text"] = command.lastErrorText();
    // As lgctl check and the C interface name them: the kind ("none" when the exchange did not
    // fail) and its English words.
    j["failure"] = failure_key_;
    j["failure_text"] = failure_text_;
    j["fields"] = json::object();
    return j;
}

void Runner::emit(const json& object) {
    // Texts are UTF-8 and stay so; a stray byte must not end the run.
    out_ << object.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

bool Runner::ensure_key(int& exit) {
    if (key_ready_) return true;
    // Run explicitly rather than left to the library's automatic initialisation, whose command
    // object (and with it the reason of a failed open) is gone when the failure is reported.
    CMD_LG_IWK iwk;
    prepare(iwk, false);  // a port kept open here would lock out the command that follows
    const Outcome outcome = judge(iwk, iwk.Request());
    if (outcome == Outcome::ok) {
        key_ready_ = true;
        return true;
    }
    if (options_.json) emit(result_object("init-key", iwk, outcome));
    report_failure(iwk, outcome);
    exit = exit_code(outcome);
    return false;
}

int Runner::init_key() {
    CMD_LG_IWK iwk;
    prepare(iwk, false);
    const Outcome outcome = judge(iwk, iwk.Request());
    key_ready_ = outcome == Outcome::ok;
    if (outcome != Outcome::ok) {
        if (options_.json) emit(result_object("init-key", iwk, outcome));
        report_failure(iwk, outcome);
        return exit_code(outcome);
    }
    const std::string kcv =
        key_check_value(static_cast<const unsigned char*>(iwk.WkLPInicial.getValue()));
    if (options_.json) {
        json j = result_object("init-key", iwk, outcome);
        j["fields"]["kcv"] = kcv;
        emit(j);
    } else {
        out_ << "working key initialised (key check value " << kcv << ")" << std::endl;
    }
    return kExitOk;
}

int Runner::info() {
    int exit = kExitOk;
    if (!ensure_key(exit)) return exit;

    if (options_.generation == 1 && options_.generation_given) {
        CMD_LG_OID oid;
        prepare(oid, true);
        const Outcome outcome = judge(oid, oid.Request());
        if (outcome == Outcome::ok)
            print_first_generation(oid, oid.IDDaverAdozizez, oid.VFirmwareLG, oid.ViLoaderLG,
                                   false);
        else
            report_failure_object("info", oid, outcome);
        return exit_code(outcome);
    }

    // The second generation's class reads a first-generation answer too (its 12 bytes fill the
    // identifier and the versions), so one request serves both when the generation is not given.
    CMD_LG_S2_OID oid;
    prepare(oid, true);
    const Outcome outcome = judge(oid, oid.Request());
    if (outcome != Outcome::ok) {
        report_failure_object("info", oid, outcome);
        return exit_code(outcome);
    }
    if (options_.generation_given) {
        print_second_generation(oid, false);
        return kExitOk;
    }
    if (oid.DataRespLen == kSecondGenerationAnswer) {
        print_second_generation(oid, true);
        return kExitOk;
    }
    if (oid.DataRespLen == kFirstGenerationAnswer) {
        print_first_generation(oid, oid.IDDaverAdozizez, oid.VersionFirmwareLG,
                               oid.VersioniLoaderLG, true);
        return kExitOk;
    }
    // Fields the device never sent would read as real values: no guess.
    const std::string why = "the identification has " + std::to_string(oid.DataRespLen) +
                            " bytes: neither generation's answer (" +
                            std::to_string(kFirstGenerationAnswer) + " or " +
                            std::to_string(kSecondGenerationAnswer) + ")";
    if (options_.json) {
        json j = result_object("info", oid, Outcome::no_answer);
        j["error_text"] = why;
        emit(j);
    }
    device_error_line(why);
    return kExitNoAnswer;
}

void Runner::report_failure_object(const char* name, Command& command, Outcome outcome) {
    if (options_.json) emit(result_object(name, command, outcome));
    report_failure(command, outcome);
}

void Runner::print_first_generation(Command& command, Campo& identifier, Campo& firmware,
                                    Campo& loader, bool told) {
    if (options_.json) {
        json j = result_object("info", command, Outcome::ok);
        // As the bindings' identity has them: the firmware as text, here its 16 bits in decimal.
        j["fields"]["generation"] = 1;
        j["fields"]["identifier"] = field_hex(identifier);
        j["fields"]["firmware"] = std::to_string(u16_value(firmware));
        j["fields"]["loader"] = u16_value(loader);
        emit(j);
        return;
    }
    if (told) out_ << field_line("generation", "1") << '\n';
    out_ << field_line("identifier", field_hex(identifier)) << '\n'
         << field_line("firmware", std::to_string(u16_value(firmware))) << '\n'
         << field_line("loader", std::to_string(u16_value(loader))) << std::endl;
}

void Runner::print_second_generation(CMD_LG_S2_OID& oid, bool told) {
    if (options_.json) {
        json j = result_object("info", oid, Outcome::ok);
        j["fields"]["generation"] = 2;
        j["fields"]["identifier"] = field_hex(oid.IDDaverAdozizez);
        j["fields"]["firmware"] = oid.getVersionFirmware();
        j["fields"]["loader"] = u16_value(oid.VersioniLoaderLG);
        j["fields"]["state"] = oid.getEstadoLG();
        j["fields"]["sam_id"] = field_hex(oid.SamID);
        emit(j);
        return;
    }
    if (told) out_ << field_line("generation", "2") << '\n';
    out_ << field_line("identifier", field_hex(oid.IDDaverAdozizez)) << '\n'
         << field_line("firmware", oid.getVersionFirmware()) << '\n'
         << field_line("loader", std::to_string(u16_value(oid.VersioniLoaderLG))) << '\n'
         << field_line("state", std::to_string(oid.getEstadoLG())) << '\n'
         << field_line("security module", field_hex(oid.SamID)) << std::endl;
}

int Runner::timestamp() {
    if (options_.generation != 2) {
        error_line("timestamp needs a second-generation device (--gen 2)");
        return kExitUsage;
    }
    int exit = kExitOk;
    if (!ensure_key(exit)) return exit;
    CMD_LG_S2_VLG vlg;
    prepare(vlg, true);
    const Outcome outcome = judge(vlg, vlg.Request());
    if (options_.json) {
        json j = result_object("timestamp", vlg, outcome);
        if (outcome == Outcome::ok) j["fields"]["timestamp"] = vlg.TimeStamp.getValueStrHexa();
        emit(j);
    } else if (outcome == Outcome::ok) {
        out_ << field_line("time stamp", vlg.TimeStamp.getValueStrHexa()) << std::endl;
    }
    if (outcome != Outcome::ok) report_failure(vlg, outcome);
    return exit_code(outcome);
}

CMD_LG_ADS& Runner::card() {
    if (!card_) card_ = std::make_unique<CMD_LG_ADS>();
    return *card_;
}

void Runner::print_atr(const Bytes& atr, bool decoded) {
    for (const std::string& line : hex_lines(atr, "ATR ")) out_ << line << '\n';
    if (decoded)
        for (const std::string& line : atr_lines(lg::ctl::decode_atr(atr))) out_ << line << '\n';
    out_.flush();
}

int Runner::decode_atr(const Bytes& atr) {
    if (options_.json) {
        emit(atr_json(lg::ctl::decode_atr(atr)));
    } else {
        print_atr(atr, true);
    }
    return kExitOk;
}

int Runner::atr_action(const char* name, int action, std::uint32_t parameter, bool decoded) {
    int exit = kExitOk;
    if (!ensure_key(exit)) return exit;
    CMD_LG_ADS& ads = card();
    prepare(ads, true);
    std::array<unsigned char, kAnswerRoom> atr{};
    unsigned char atr_len = 0;
    bool ok = false;
    switch (action) {
        case 0:
            ok = ads.Deactivate();
            break;
        case 1:
            ok = ads.Activate(atr.data(), atr_len);
            break;
        case 2:
            ok = ads.WarmReset(atr.data(), atr_len);
            break;
        default:
            ok = ads.ColdReset(parameter, atr.data(), atr_len);
            break;
    }
    const Outcome outcome = judge(ads, ok);
    // The length these calls hand back has 8 bits; the command keeps the whole answer.
    Bytes atr_bytes;
    if (outcome == Outcome::ok && action != 0) {
        const auto* data = static_cast<const unsigned char*>(ads.DataOut.getValue());
        atr_bytes.assign(data, data + u16_value(ads.answerLen));
    }
    if (options_.json) {
        json j = result_object(name, ads, outcome);
        if (outcome == Outcome::ok && action != 0) {
            j["fields"]["atr"] = compact_hex(atr_bytes);
            if (decoded) j["fields"]["atr_decoded"] = atr_json(lg::ctl::decode_atr(atr_bytes));
        }
        emit(j);
    } else if (outcome == Outcome::ok) {
        if (action == 0)
            out_ << "card powered off" << std::endl;
        else
            print_atr(atr_bytes, decoded);
    }
    if (outcome != Outcome::ok) report_failure(ads, outcome);
    return exit_code(outcome);
}

int Runner::atr() {
    return atr_action("atr", 1, 0, true);
}
int Runner::off() {
    return atr_action("off", 0, 0, false);
}
int Runner::warm_reset() {
    return atr_action("warm-reset", 2, 0, true);
}
int Runner::cold_reset(std::uint32_t parameter) {
    return atr_action("cold-reset", 3, parameter, true);
}

Runner::ApduResult Runner::exchange(const Bytes& apdu) {
    ApduResult result;
    CMD_LG_ADS& ads = card();
    prepare(ads, true);
    Bytes command = apdu;  // Apdu takes a mutable buffer
    std::array<unsigned char, kAnswerRoom> response{};
    unsigned short response_len = 0;
    unsigned short sw = 0;
    ads.Apdu(command.data(), static_cast<unsigned short>(command.size()), response.data(),
             response_len, sw);
    // Apdu's own result also says no for a card's refusal; the exchange itself succeeded when
    // the device said 9000 and nothing went wrong on the way.
    result.transaction = judge(ads, ads.CAR == 0x9000 && ads.errorString.empty());
    if (result.transaction != Outcome::ok) return result;
    if (u16_value(ads.answerLen) < 2) return result;  // no status word: nothing usable
    result.has_status = true;
    result.sw = sw;
    result.response.assign(response.begin(), response.begin() + response_len);
    return result;
}

void Runner::print_exchange(const Bytes& apdu, const ApduResult& result) {
    for (const std::string& line : hex_lines(apdu, "> ")) out_ << line << '\n';
    Bytes answer = result.response;
    answer.push_back(static_cast<unsigned char>(result.sw >> 8));
    answer.push_back(static_cast<unsigned char>(result.sw & 0xFF));
    const std::vector<std::string> lines = hex_lines(answer, "< ");
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) out_ << lines[i] << '\n';
    out_ << lines.back() << " : " << status_word_meaning(result.sw) << std::endl;
}

json Runner::apdu_object(const Bytes& apdu, const ApduResult& result) {
    // The card's word counts as much as the device's: a refusal by either is "refused".
    Outcome outcome = result.transaction;
    if (outcome == Outcome::ok && !result.has_status) outcome = Outcome::no_answer;
    if (outcome == Outcome::ok && result.sw != 0x9000) outcome = Outcome::refused;
    json j = result_object("apdu", card(), outcome);
    j["fields"]["apdu"] = compact_hex(apdu);
    if (result.has_status) {
        j["fields"]["response"] = compact_hex(result.response);
        j["fields"]["sw"] = word_hex(result.sw);
        j["fields"]["sw_meaning"] = status_word_meaning(result.sw);
    }
    return j;
}

int Runner::apdus(const std::vector<Bytes>& apdus) {
    int exit = kExitOk;
    if (!ensure_key(exit)) return exit;
    for (const Bytes& apdu : apdus) {
        const ApduResult result = exchange(apdu);
        if (options_.json) emit(apdu_object(apdu, result));
        if (result.transaction != Outcome::ok) {
            report_failure(card(), result.transaction);
            return exit_code(result.transaction);
        }
        if (!result.has_status) {
            device_error_line("the card's answer carries no status word");
            return kExitNoAnswer;
        }
        if (!options_.json) print_exchange(apdu, result);
        if (result.sw != 0x9000) {
            device_error_line("the card answered " + word_hex(result.sw) + ": " +
                              status_word_meaning(result.sw));
            return kExitRefused;
        }
    }
    return kExitOk;
}

int Runner::script(const Script& script) {
    int exit = kExitOk;
    if (!ensure_key(exit)) return exit;
    ProgressBar bar(options_.progress, out_);
    const int total = static_cast<int>(script.steps.size());
    int run = 0;
    int mismatches = 0;
    for (const ScriptStep& step : script.steps) {
        // The bar stays up while the device works, and goes before anything is written.
        if (options_.trace) bar.clear();
        bool as_expected = true;
        if (step.kind == ScriptStep::Kind::reset) {
            bar.clear();
            const int code = atr_action("cold-reset", 3, 0, false);
            if (code == kExitNoAnswer) return code;
            as_expected = code == kExitOk;
        } else {
            const ApduResult result = exchange(step.apdu);
            bar.clear();
            if (options_.json) {
                json j = apdu_object(step.apdu, result);
                j["line"] = step.line;
                j["expected"] = step.expected.text();
                j["matched"] = result.has_status && step.expected.matches(result.sw);
                emit(j);
            }
            if (result.transaction != Outcome::ok)
                report_failure(card(), result.transaction,
                               "line " + std::to_string(step.line) + ": ");
            if (result.transaction == Outcome::no_answer) return kExitNoAnswer;
            if (result.transaction == Outcome::ok && !result.has_status) {
                device_error_line("line " + std::to_string(step.line) +
                                  ": the card's answer carries no status word");
                return kExitNoAnswer;
            }
            if (result.transaction == Outcome::refused) {
                as_expected = false;
            } else {
                if (!options_.json) print_exchange(step.apdu, result);
                as_expected = step.expected.matches(result.sw);
                if (!as_expected)
                    device_error_line("line " + std::to_string(step.line) + ": status word " +
                                      word_hex(result.sw) + ", expected " + step.expected.text());
            }
        }
        ++run;
        if (!as_expected) ++mismatches;
        bar.draw(card(), run, total);
        if (!as_expected && options_.stop_on_mismatch) break;
    }
    bar.clear();
    if (!options_.json)
        out_ << run << " of " << total << " steps run, " << mismatches << " not as expected"
             << std::endl;
    return mismatches == 0 ? kExitOk : kExitRefused;
}

int Runner::codes(const std::vector<CodeQuery>& codes) {
    for (const CodeQuery& query : codes) {
        const std::uint16_t code = query.code;
        if (query.family) {
            // Only a card says these: no device table holds a family.
            const auto sw1 = static_cast<std::uint8_t>(code >> 8);
            const std::string meaning =
                status_word_family_meaning(sw1).value_or("Unknown status word");
            const std::string family = word_hex(code).substr(0, 2) + "XX";
            if (options_.json) {
                json j;
                j["command"] = "codes";
                j["family"] = family;
                j["status_word"] = true;
                j["sw_meaning"] = meaning;
                emit(j);
            } else {
                out_ << family << "  card status word: " << meaning << '\n';
            }
            continue;
        }
        const CodeTexts texts = code_texts(code);
        // The device's tables first: a code they hold is the device's, whatever a card means by
        // the same number. The library's own codes are said beside what the tables say.
        const bool device_code = texts.gen1 != kUnknownCodeText || texts.gen2 != kUnknownCodeText;
        const char* library_meaning = library_code_meaning(code);
        const bool card_word =
            !device_code && library_meaning == nullptr && status_word_known(code);
        if (options_.json) {
            json j;
            j["command"] = "codes";
            j["result_code"] = code;
            Command scratch;  // the code in the library's own bare form
            scratch.CAR = code;
            j["result_code_hex"] = scratch.getCARCode();
            j["result_text"] = options_.generation == 1 ? texts.gen1 : texts.gen2;
            j["text_gen1"] = texts.gen1;
            j["text_gen2"] = texts.gen2;
            j["status_word"] = card_word;
            if (card_word) j["sw_meaning"] = status_word_meaning(code);
            j["library_code"] = library_meaning != nullptr;
            if (library_meaning != nullptr) j["library_meaning"] = library_meaning;
            emit(j);
        } else if (card_word) {
            out_ << word_hex(code) << "  card status word: " << status_word_meaning(code) << '\n';
        } else {
            out_ << word_hex(code) << "  gen 1: " << texts.gen1 << '\n'
                 << "      gen 2: " << texts.gen2 << '\n';
            if (library_meaning != nullptr) out_ << "      library: " << library_meaning << '\n';
        }
    }
    out_.flush();
    return kExitOk;
}

int Runner::all_codes() {
    // The tables are the library's own; walking every code finds what they hold without
    // reaching into them. The codes the library stores itself are looked up as often.
    std::vector<CodeQuery> known;
    for (unsigned code = 0; code <= 0xFFFF; ++code) {
        const auto value = static_cast<std::uint16_t>(code);
        const CodeTexts texts = code_texts(value);
        if (texts.gen1 != kUnknownCodeText || texts.gen2 != kUnknownCodeText ||
            library_code_meaning(value) != nullptr)
            known.push_back({value, false});
    }
    return codes(known);
}

}  // namespace lg::ctl
