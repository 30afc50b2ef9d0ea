/*
 * Runs a scripted tour of the device commands against an lgsim process, printing each command line
 * before its output. find_lgsim picks the simulator binary. run_demo starts the simulator, builds
 * one Runner that the steps share, and runs the Step list in order. It stops at the first step
 * whose exit code is neither the expected one nor also_fine, and in every case it then stops the
 * simulator and folds the simulator's exit status into the result.
 */
#include "demo.h"

#include <functional>
#include <vector>

#include "check.h"
#include "os.h"
#include "probe.h"
#include "runner.h"

namespace lg::ctl {
namespace {

// The card application the tour selects; lgsim is started with it, so the tour does not rely
// on lgsim's default.
constexpr const char* kAid = "F04C4753494D01";

// Takes only well-formed hex literals, because the parsed result is dereferenced without a check.
Bytes hex(const char* text) {
    std::string unused;
    return *parse_hex(text, unused);
}

struct Step {
    std::string title;
    std::string command_line;  // after "lgctl -p PORT "
    int expected_exit;
    std::function<int(Runner&)> run;
    // The default -1 stands for none.
    int also_fine = -1;  // another exit code the step may end with
};

}  // namespace

std::string find_lgsim() {
#ifdef _WIN32
    const char* name = "lgsim.exe";
#else
    const char* name = "lgsim";
#endif
    // Candidates are tried in order and the first executable one wins: beside lgctl, then the
    // build tree, then a path fixed at build time. PATH is searched only when all of these fail.
    std::vector<std::string> candidates;
    const std::string here = own_directory();
    if (!here.empty()) {
        candidates.push_back(here + "/" + name);           // installed side by side
        candidates.push_back(here + "/../lgsim/" + name);  // the build tree's layout
    }
#ifdef LGCTL_LGSIM_BUILD_PATH
    candidates.push_back(LGCTL_LGSIM_BUILD_PATH);
#endif
    for (const std::string& c : candidates)
        if (is_executable_file(c)) return c;
    return find_on_path(name);
}

int run_demo(std::ostream& out, std::ostream& err, const DemoOptions& options) {
    // A path given with --lgsim replaces the search and is not checked here; sim.start reports a
    // bad path.
    const std::string lgsim = options.lgsim.empty() ? find_lgsim() : options.lgsim;
#ifndef _WIN32
    // Only outside Windows is an empty result stopped here; on Windows it goes on to sim.start,
    // whose failure text is printed.
    if (lgsim.empty()) {
        err << "lgctl: the demo needs lgsim: not found beside lgctl, in the build tree or on PATH"
               " (give it with --lgsim PATH)"
            << std::endl;
        return kExitNoAnswer;
    }
#endif
    survive_closed_output();
    SimulatorProcess sim;
    std::string port;
    std::string why;
    // start fills in the port the simulator serves, or the reason it could not start. The fixed
    // generation and kAid let the steps below rely on their expected exit codes.
    if (!sim.start(lgsim, {"--generation", "2", "--aid", kAid}, port, why)) {
        err << "lgctl: " << why << std::endl;
        return kExitNoAnswer;
    }

    out << "lgsim plays an LG device (second generation, a card in its slot) on " << port << "\n"
        << "Each step shows the lgctl command and what it prints. Add --trace to any command to\n"
        << "see the library's exchanges on standard error." << std::endl;

    Options run_options;
    run_options.port = port;
    run_options.generation = 2;
    run_options.keep_open = options.keep_open;
    // One Runner, and with it one device state such as the working key, serves every step that
    // uses it.
    Runner runner(out, err, run_options);

    const std::string two_lines = std::string("00 A4 04 00 07 ") +
                                  "F0 4C 47 53 49 4D 01 = 90 00\n" +
                                  "80 EE 00 00 04 CA FE F0 0D = 90 00\n";
    CheckOptions check_options;
    check_options.port = port;
    check_options.keep_open = options.keep_open;
    // Every command that talks to the device, in the order a technician meets them. probe and
    // check come first: check goes through the C interface, whose fresh working key the
    // commands after it replace with their own (init-key).
    const std::vector<Step> steps{
        {"Find the device: a working-key request, then the identification, on the port", "probe",
         kExitOk,
         [&port, &out, &err](Runner&) {
             // probe and check ignore the Runner and open the port themselves. check also accepts
             // kCheckWarning, because its result depends on timing.
             return run_probe(out, err, plan_probe({port}, {}), false);
         }},
        {"Its health as a monitoring engine (Nagios, Icinga) reads it: WARNING only when slow",
         "check", kCheckOk,
         [&check_options, &out](Runner&) { return run_check(out, check_options); }, kCheckWarning},
        {"Working key: fetched from the device, then kept in step with it", "init-key", kExitOk,
         [](Runner& r) { return r.init_key(); }},
        {"Identification", "info", kExitOk, [](Runner& r) { return r.info(); }},
        {"The device's time stamp", "timestamp", kExitOk, [](Runner& r) { return r.timestamp(); }},
        {"Power the card on: its answer to reset", "atr", kExitOk,
         [](Runner& r) { return r.atr(); }},
        {"SELECT the card's application",
         std::string("apdu \"00 A4 04 00 07 ") + "F0 4C 47 53 49 4D 01\"", kExitOk,
         [](Runner& r) { return r.apdus({hex("00A4040007F04C4753494D01")}); }},
        {"GET CHALLENGE: 8 random bytes", "apdu 0084000008", kExitOk,
         [](Runner& r) { return r.apdus({hex("0084000008")}); }},
        {"A two-line script, each line with the status word it expects:\n" + two_lines,
         "script FILE", kExitOk,
         [&two_lines](Runner& r) {
             std::string unused;
             // The script text is fixed above, so its parse result is dereferenced without a
             // check.
             return r.script(*parse_script(two_lines, unused));
         }},
        {"A refused APDU: SELECT of an application the card does not have (exit code 1)",
         "apdu 00A4040007A0000000041010", kExitRefused,
         [](Runner& r) { return r.apdus({hex("00A4040007A0000000041010")}); }},
        {"A warm reset of the card: its answer to reset again", "warm-reset", kExitOk,
         [](Runner& r) { return r.warm_reset(); }},
        {"A cold reset, with its 32-bit parameter (the device gives it meaning; 0 here)",
         "cold-reset 0", kExitOk, [](Runner& r) { return r.cold_reset(0); }},
        {"Power the card off", "off", kExitOk, [](Runner& r) { return r.off(); }},
        {"A device result code looked up in both tables, and a code the library stores itself",
         "codes 9FF8 FFFF", kExitOk,
         [](Runner& r) {
             return r.codes({{0x9FF8, false}, {0xFFFF, false}});
         }},
    };

    int result = kExitOk;
    int number = 0;
    for (const Step& step : steps) {
        ++number;
        // A code is looked up without a device.
        const bool needs_port = step.command_line.rfind("codes", 0) != 0;
        out << "\n"
            << number << ". " << step.title << "\n$ lgctl "
            << (needs_port ? "-p " + port + " " : std::string()) << step.command_line << std::endl;
        const int code = step.run(runner);
        // Once writing to out fails, the tour ends without treating the step as failed.
        if (!out) break;  // nobody reads the tour any more
        if (code != step.expected_exit && code != step.also_fine) {
            err << "lgctl: demo step " << number << " ended with exit code " << code
                << " instead of " << step.expected_exit << std::endl;
            // A step that returned 0 where a refusal was expected still fails the demo, as
            // kExitRefused, because returning 0 would hide the mismatch.
            result = code != kExitOk ? code : kExitRefused;
            break;
        }
    }
    // Reached on every path out of the loop, including a break.
    const int sim_status = sim.stop();
    // The simulator's status counts only when all steps passed, so it never masks a step's exit
    // code.
    if (result == kExitOk && sim_status != 0) {
        err << "lgctl: lgsim ended with status " << sim_status << std::endl;
        result = kExitNoAnswer;
    }
    if (result == kExitOk)
        out << "\nThe tour is over: every step gave the result it should." << std::endl;
    return result;
}

}  // namespace lg::ctl
