// The device commands of lgctl over the library's public API. Each operation returns lgctl's
// exit code and writes its result on `out` (plain lines, or one JSON object per device command
// or per code looked up) and its errors, one line each, on `err`; the line of a failed device
// or card operation names the port after "lgctl: ", before the library's text, and ends with
// the failure's reason in English in brackets ("[no acceptance byte (ACK or NAK) within 1 s]").
//
// The library traces every exchange on std::cout; the caller decides where std::cout goes, so
// that `out` (which must not be std::cout's current buffer) carries lgctl's own output only.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hex.h"
#include "results.h"
#include "script.h"

class Campo;
class Command;
class CMD_LG_ADS;
class CMD_LG_S2_OID;

namespace lg::ctl {

// One argument of codes: a code, or a family of card status words ("61XX": the code's SW1).
struct CodeQuery {
    std::uint16_t code = 0;
    bool family = false;
};

struct Options {
    std::string port;
    int generation = 2;  // the device generation: which classes and which result texts
    // Given on the command line; without it, info tells the generation by the answer's length.
    bool generation_given = false;
    bool json = false;
    bool keep_open = false;  // one open port for all of a process's card commands
    bool stop_on_mismatch = false;
    bool progress = false;  // a progress bar on standard error while a script runs
    bool trace = false;     // the library's trace shares standard error with the bar
};

class Runner {
  public:
    Runner(std::ostream& out, std::ostream& err, Options options);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    int init_key();
    int info();
    int timestamp();
    int atr();
    int off();
    int warm_reset();
    int cold_reset(std::uint32_t parameter);
    // Sends each APDU in turn; stops at the first one not answered 9000.
    int apdus(const std::vector<Bytes>& apdus);
    // Runs every step; stops at a link failure, and at a step not as expected when asked to.
    int script(const Script& script);
    // No device: the ATR taken apart, as atr shows it below its ATR line.
    int decode_atr(const Bytes& atr);
    // No device: the texts of both tables, and the library's meaning of a code it stores itself;
    // a code none of them explains is looked up among the card's status words.
    int codes(const std::vector<CodeQuery>& codes);
    // Every code that either table knows, and the library's own.
    int all_codes();

  private:
    struct ApduResult {
        Outcome transaction = Outcome::no_answer;  // of the device's exchange
        bool has_status = false;
        std::uint16_t sw = 0;
        Bytes response;  // without the status word
    };

    void prepare(Command& command, bool may_keep_open);
    bool ensure_key(int& exit);
    Outcome judge(Command& command, bool request_ok);
    nlohmann::json result_object(const char* name, Command& command, Outcome outcome);
    // `where` goes before the text, e.g. "line 3: ".
    void report_failure(Command& command, Outcome outcome, const std::string& where = "");
    // The JSON object of a failed command (with --json), then its error line.
    void report_failure_object(const char* name, Command& command, Outcome outcome);
    void emit(const nlohmann::json& object);
    void error_line(const std::string& text);
    // The line of a failed device or card operation: "lgctl: PORT: text".
    void device_error_line(const std::string& text);
    std::string code_text(std::uint16_t code) const;

    // info's output; `told`: the generation was told by the answer's length, and is shown.
    void print_first_generation(Command& command, Campo& identifier, Campo& firmware, Campo& loader,
                                bool told);
    void print_second_generation(CMD_LG_S2_OID& oid, bool told);

    CMD_LG_ADS& card();
    // `decoded`: the ATR taken apart below its line (the commands); a script's reset shows the
    // ATR alone.
    int atr_action(const char* name, int action, std::uint32_t parameter, bool decoded);
    void print_atr(const Bytes& atr, bool decoded);
    ApduResult exchange(const Bytes& apdu);
    void print_exchange(const Bytes& apdu, const ApduResult& result);
    nlohmann::json apdu_object(const Bytes& apdu, const ApduResult& result);

    std::ostream& out_;
    std::ostream& err_;
    Options options_;
    bool key_ready_ = false;
    // Why the last Request failed, as the library says it for this thread: taken when it is
    // judged, before any other exchange can change it.
    std::string failure_key_ = "none";
    std::string failure_text_;
    std::unique_ptr<CMD_LG_ADS> card_;
};

}  // namespace lg::ctl
