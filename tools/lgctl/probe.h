// `lgctl probe`: which of the given ports has a device on it.
//
// Each port gets at most two requests, one port after the other: the working-key request
// (0x84, the 7 bytes 02 84 00 00 2B 06 03), which the library needs before any other command
// of a process, and, when a device answers it, the identification (0x83, in clear). Each
// opens the port, exchanges and closes it, so a port is held for one identification at most
// (about a second when nothing answers). Only the ports named, or those `lgctl ports` lists,
// are touched; of the listed ones the system's console is left alone.
//
// The library traces on std::cout; the caller points it elsewhere, as for every command.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ports.h"

namespace lg::ctl {

enum class ProbeStatus {
    found,        // a device identified itself
    refused,      // a device answered, with a result code other than 9000
    no_answer,    // nothing usable came back
    busy,         // another program holds the port (the exclusive open was refused)
    cannot_open,  // any other reason the port could not be opened
    skipped,      // listed but not probed (the system's console)
};

const char* probe_status_name(ProbeStatus status);

struct ProbeResult {
    std::string port;
    ProbeStatus status = ProbeStatus::no_answer;
    int generation = 0;  // 1 or 2 when found; 0 when the answer's length tells neither
    std::string identifier;
    std::string firmware;  // "1.2R3" (generation 2), the raw number (generation 1)
    std::string os_error;  // the operating system's reason, where there is one
    std::string error;     // the library's text, or the device's result code and its text;
                           // "not a serial port" when what was opened is none
    // Why the failed request failed, as the library names it ("no_acceptance"), and its English
    // words; "" when nothing failed (found, skipped).
    std::string failure;
    std::string failure_text;
};

ProbeResult probe_port(const std::string& port);

// The ports to probe: those named, in the order given; none named: those listed, in their
// order, where the system's console is kept only to be reported as skipped.
struct ProbeTarget {
    std::string port;
    std::string skip_reason;  // "" to probe it
};
struct ProbePlan {
    std::vector<ProbeTarget> targets;
};
ProbePlan plan_probe(const std::vector<std::string>& named, const std::vector<PortInfo>& listed);

std::string probe_line(const ProbeResult& result, std::size_t width);
nlohmann::json probe_json(const ProbeResult& result);

// Probes the plan's ports in turn, printing each result as it comes; 0 when at least one
// device was found, 2 otherwise.
int run_probe(std::ostream& out, std::ostream& err, const ProbePlan& plan, bool json);

}  // namespace lg::ctl
