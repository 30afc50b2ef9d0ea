#include "probe.h"

#include <algorithm>

#include <lgdriver/lgdriver.h>

#include "hex.h"
#include "os.h"
#include "results.h"

namespace lg::ctl {
namespace {

using nlohmann::json;

// The identification's answer length tells the generations apart: the second adds the state
// and the security module's identifier to the first's 12 bytes.
constexpr int kFirstGenerationAnswer = 12;
constexpr int kSecondGenerationAnswer = 21;

std::string result_code_text(std::uint16_t code) {
    const CodeTexts texts = code_texts(code);
    const std::string head = "[" + prefixed_code_hex(code) + "] ";
    if (texts.gen1 == texts.gen2) return head + texts.gen1;
    return head + "gen 1: " + texts.gen1 + "; gen 2: " + texts.gen2;
}

// What a failed Request says about the port. The library words a failed open the same way
// for every command, so the open is told from the other failures by that text.
void judge_failure(Command& command, ProbeResult& r) {
    r.failure = lg::lastFailureKey();
    r.failure_text = lg::lastFailureText();
    const Outcome outcome = classify(false, command.CAR, command.errorString);
    if (command.errorString == "Error open port command " + command.commandName) {
        r.status =
            is_busy_error(command.lastError()) ? ProbeStatus::busy : ProbeStatus::cannot_open;
        r.os_error = command.lastErrorText();
        // The system's words for it ("Inappropriate ioctl for device") mean nothing to a
        // technician who named a file or the wrong device.
        if (is_not_a_serial_port_error(command.lastError())) r.error = "not a serial port";
        return;
    }
    if (outcome == Outcome::refused) {
        r.status = ProbeStatus::refused;
        r.error = command.errorString.empty() ? result_code_text(command.CAR) : command.errorString;
        return;
    }
    r.status = ProbeStatus::no_answer;
    r.error = command.errorString;
    r.os_error = command.lastErrorText();
}

unsigned u16_value(Campo& field) {
    const auto* v = static_cast<const unsigned char*>(field.getValue());
    return static_cast<unsigned>(v[0] | (v[1] << 8));
}

// Upper-case, as the trace shows the identifier; the library's rendering is lower-case.
std::string field_hex(Campo& field) {
    const auto* v = static_cast<const unsigned char*>(field.getValue());
    return compact_hex(Bytes(v, v + field.getSize()));
}

}  // namespace

const char* probe_status_name(ProbeStatus status) {
    switch (status) {
        case ProbeStatus::found:
            return "found";
        case ProbeStatus::refused:
            return "refused";
        case ProbeStatus::no_answer:
            return "no_answer";
        case ProbeStatus::busy:
            return "busy";
        case ProbeStatus::cannot_open:
            return "cannot_open";
        case ProbeStatus::skipped:
            break;
    }
    return "skipped";
}

ProbeResult probe_port(const std::string& port) {
    ProbeResult r;
    r.port = port;

    // The working-key request first, explicitly: the library would send it by itself before the
    // identification of the first port, but not before the next ones once a key is ready, and
    // every port should see the same requests.
    CMD_LG_IWK iwk;
    iwk.setPortName(port);
    iwk.setAutomaticClose(true);
    iwk.errorString.clear();
    if (!iwk.Request()) {
        judge_failure(iwk, r);
        return r;
    }

    // The second generation's class reads a first-generation answer too: its 12 bytes fill the
    // identifier and the versions, and the length says which device answered.
    CMD_LG_S2_OID oid;
    oid.setPortName(port);
    oid.setAutomaticClose(true);
    oid.errorString.clear();
    if (!oid.Request()) {
        judge_failure(oid, r);
        return r;
    }
    r.status = ProbeStatus::found;
    r.identifier = field_hex(oid.IDDaverAdozizez);
    if (oid.DataRespLen >= kSecondGenerationAnswer) {
        r.generation = 2;
        r.firmware = oid.getVersionFirmware();
    } else if (oid.DataRespLen >= kFirstGenerationAnswer) {
        r.generation = 1;
        r.firmware = std::to_string(u16_value(oid.VersionFirmwareLG));
    } else {
        r.error = "the identification has " + std::to_string(oid.DataRespLen) +
                  " bytes: neither generation's answer";
    }
    return r;
}

ProbePlan plan_probe(const std::vector<std::string>& named, const std::vector<PortInfo>& listed) {
    ProbePlan plan;
    if (!named.empty()) {
        for (const std::string& port : named) plan.targets.push_back({port, {}});
        return plan;
    }
    for (const PortInfo& p : listed) {
        // Probing reconfigures the line and writes to it: on the console that garbles it.
        plan.targets.push_back(
            {p.port, p.console ? "the system's console (name it to probe it)" : std::string()});
    }
    return plan;
}

std::string probe_line(const ProbeResult& r, std::size_t width) {
    std::string line = r.port;
    if (line.size() < width) line.append(width - line.size(), ' ');
    line += "  ";
    auto with_reason = [](std::string text, const std::string& a, const std::string& b) {
        std::string reason = a;
        if (!b.empty()) reason += (reason.empty() ? "" : ": ") + b;
        return reason.empty() ? text : text + " (" + reason + ")";
    };
    switch (r.status) {
        case ProbeStatus::found:
            if (r.generation == 0) {
                line += "found: identifier " + r.identifier + "; " + r.error;
            } else {
                line += "found: generation " + std::to_string(r.generation) + ", identifier " +
                        r.identifier + ", firmware " + r.firmware;
            }
            break;
        case ProbeStatus::refused:
            line += "a device refused: " + r.error;
            break;
        case ProbeStatus::no_answer:
            line += with_reason("no answer", r.error, r.os_error);
            break;
        case ProbeStatus::busy:
            line += with_reason("busy: another program holds it", r.os_error, "");
            break;
        case ProbeStatus::cannot_open:
            line += "cannot open: " + (r.error.empty() ? r.os_error : r.error);
            break;
        case ProbeStatus::skipped:
            line += "skipped: " + r.error;
            break;
    }
    // The library's words first, then the reason in English, as the other commands end; a port
    // that did not open is said in English already.
    const bool exchanged = r.status == ProbeStatus::no_answer || r.status == ProbeStatus::refused;
    if (exchanged && !r.failure_text.empty()) line += " [" + r.failure_text + "]";
    return terminal_safe(line);
}

json probe_json(const ProbeResult& r) {
    json j;
    j["port"] = r.port;
    j["status"] = probe_status_name(r.status);
    if (r.status == ProbeStatus::found) {
        j["generation"] = r.generation == 0 ? json(nullptr) : json(r.generation);
        j["identifier"] = r.identifier;
        j["firmware"] = r.generation == 0 ? json(nullptr) : json(r.firmware);
        if (!r.error.empty()) j["error_text"] = r.error;
        return j;
    }
    j["os_error_text"] = r.os_error.empty() ? json(nullptr) : json(r.os_error);
    j["error_text"] = r.error.empty() ? json(nullptr) : json(r.error);
    j["failure"] = r.failure.empty() ? json(nullptr) : json(r.failure);
    j["failure_text"] = r.failure_text.empty() ? json(nullptr) : json(r.failure_text);
    return j;
}

int run_probe(std::ostream& out, std::ostream& err, const ProbePlan& plan, bool as_json) {
    if (plan.targets.empty()) {
        (as_json ? err : out) << (as_json ? "lgctl: " : "") << "no serial ports found" << std::endl;
        return kExitNoAnswer;
    }
    std::size_t width = 0;
    for (const ProbeTarget& t : plan.targets) width = std::max(width, t.port.size());
    bool found = false;
    for (const ProbeTarget& t : plan.targets) {
        ProbeResult r;
        if (t.skip_reason.empty()) {
            r = probe_port(t.port);
        } else {
            r.port = t.port;
            r.status = ProbeStatus::skipped;
            r.error = t.skip_reason;
        }
        found = found || r.status == ProbeStatus::found;
        // Each port as soon as it is done: a silent one takes a second.
        if (as_json)
            out << probe_json(r).dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
        else
            out << probe_line(r, width) << std::endl;
    }
    return found ? kExitOk : kExitNoAnswer;
}

}  // namespace lg::ctl
