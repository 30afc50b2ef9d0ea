// lgsim: the device side of the link, on a pseudo-terminal or a real serial port, for desks
// without a device and for the library's own integration tests.
#include <cmath>
#include <csignal>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <unistd.h>

#include "Card.h"
#include "ControlChannel.h"
#include "Device.h"
#include "ExchangeLog.h"
#include "Fault.h"
#include "KeyState.h"
#include "Line.h"
#include "Server.h"
#include "lgdriver/version.h"

namespace {

using lg::sim::Bytes;

// Set by the signal handler and handed to the server together with the pipe's read end; a volatile
// sig_atomic_t is the type a handler may write portably.
volatile std::sig_atomic_t g_stop = 0;
// Self-pipe: the server gets the read end and the handler writes to the write end; both stay -1
// until main creates the pipe.
int g_stop_pipe[2] = {-1, -1};

// Besides setting the flag, writes one byte so anything polling the read end wakes at once instead
// of at its next timeout; the write end is non-blocking, so a full pipe makes the write fail
// rather than hang the handler, and the result is ignored because a handler can do nothing about
// it.
extern "C" void on_stop_signal(int) {
    g_stop = 1;
    const char b = 1;
    [[maybe_unused]] const auto n = ::write(g_stop_pipe[1], &b, 1);
}

// "1.2R3" (version times ten, then the number after R) or 4 hex digits as on the wire.
bool parse_firmware(const std::string& text, Bytes& out) {
    const auto r = text.find('R');
    // Without R, the text must be exactly two hex bytes, already in wire order.
    if (r == std::string::npos) return lg::sim::parse_hex(text, out) && out.size() == 2;
    try {
        std::size_t used = 0;
        // used counts the characters stod consumed; it must equal r below, so text such as
        // "1.2xR3" is rejected.
        const double version = std::stod(text.substr(0, r), &used);
        const int after = std::stoi(text.substr(r + 1));
        // Rounds rather than truncates, since 1.2 * 10 may come out just under 12. Example:
        // "1.2R3" gives version 1.2, tenths 12 and after 3, so the bytes are 0x0C 0x03.
        const long tenths = std::lround(version * 10);
        if (used != r || tenths < 0 || tenths > 255 || after < 0 || after > 255) return false;
        out = {static_cast<unsigned char>(tenths), static_cast<unsigned char>(after)};
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A validator for hex options of a fixed byte count (0: any non-empty count up to max).
CLI::Validator hex_bytes(std::size_t count, std::size_t max = 0) {
    // CLI11 takes an empty returned string as success and any other string as the error message.
    return CLI::Validator(
        [count, max](std::string& text) -> std::string {
            Bytes b;
            if (!lg::sim::parse_hex(text, b)) return "not hex: " + text;
            if (count != 0 && b.size() != count) {
                return "needs " + std::to_string(count) + " bytes: " + text;
            }
            // With count 0 the length must be 1 to max; for --atr max is 33, so a 34-byte ATR
            // fails.
            if (count == 0 && (b.empty() || b.size() > max)) {
                return "needs 1 to " + std::to_string(max) + " bytes: " + text;
            }
            return {};
        },
        count != 0 ? std::to_string(count) + " HEX BYTES" : "HEX BYTES");
}

// The parse result is dropped; each text given here has either passed a hex validator or is one of
// the hex defaults below.
Bytes hex(const std::string& text) {
    Bytes b;
    lg::sim::parse_hex(text, b);
    return b;
}

const char* kDescription =
    "lgsim plays the LG device on a serial line: it creates a pseudo-terminal in raw mode and "
    "prints the path of its slave side (one line on standard output), or makes a symlink to it "
    "(--link), or serves a real serial device (--device). Hosts open that path as they would "
    "open the device's port.\n\n"
    "It answers identification (0x83), the time stamp (0x81, generation 2), working-key "
    "requests (0x84: fresh random material) and the card slot (0x8E: power on/off, warm and "
    "cold reset, APDUs to a card that knows SELECT by AID, GET CHALLENGE and ECHO 80 EE). "
    "It keeps the working key in step with the host: one key update after every request it "
    "accepted with ACK. Malformed requests (bad framing, length over 290, enciphered length "
    "not a multiple of 8, check value) get NAK and change no key; garbage between frames is "
    "skipped. It never waits more than 250 ms in the middle of a request.\n\n"
    "SIGINT or SIGTERM end it cleanly; the symlink and a control FIFO it created are removed.";

const char* kFaultsHelp =
    "\nFaults (--fault N:NAME for exchange N, where 1 is the first request received; or one "
    "NAME a line on the control FIFO, for the next well-formed request; the line \"clear\" "
    "drops every pending fault; a fault meant for a malformed request is dropped):\n";

const char* kDisconnectHelp =
    "\ndisconnect: the pseudo-terminal is closed, so a host with it open reads a hang-up. A "
    "fresh pseudo-terminal takes its place at once: its path is printed on standard output and "
    "the --link symlink is repointed to it, so a host that opens the link again finds the "
    "device back. With --device the device is closed and reopened after one second.\n\n"
    "Log (--log): one JSON object per request: n, time, command, request (data in clear), "
    "malformed, fault, accept, result, response (enciphered data shown in clear; working-key "
    "material masked), host (ACK, NAK, none), kcv_before and kcv_after (key check values: "
    "first 3 bytes of 3DES of 8 zero bytes under the key), material_kcv, line.\n";

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{kDescription, "lgsim"};
    app.footer(std::string(kFaultsHelp) + lg::sim::fault_help() + kDisconnectHelp);
    app.set_version_flag("--version", std::string("lgsim ") + LGDRIVER_VERSION);

    std::string link;
    std::string device_path;
    // These defaults are used as they stand when an option is absent; capture_default_str only
    // shows them in the help.
    int generation = 2;
    std::string identifier = "4C4753494D000001";
    std::string firmware = "1.2R3";
    std::string loader = "0201";
    unsigned state = 0;
    std::string sam_identifier = "53414D0000000001";
    std::string time_stamp = "now";
    std::string atr = "3B084C4753494D303031";
    std::string aid = "F04C4753494D01";
    unsigned baud = 0;
    std::string log_path;
    std::vector<std::string> faults;
    std::string control_path;
    std::uint64_t seed = 0;
    bool verbose = false;

    // Kept so that --device can exclude it, because a real device has no pty to link to.
    auto* link_opt =
        app.add_option("--link", link, "Make (or repoint) a symlink at PATH to the pty's slave")
            ->type_name("PATH");
    app.add_option("--device", device_path, "Serve a real serial device (raw, 8N1, 115200)")
        ->type_name("PATH")
        ->excludes(link_opt);
    app.add_option("--generation", generation, "Device generation: 1 or 2")
        ->check(CLI::IsMember({1, 2}))
        ->capture_default_str();
    app.add_option("--id", identifier, "Identifier (IDDaverAdozizez), 8 bytes")
        ->check(hex_bytes(8))
        ->capture_default_str();
    app.add_option("--firmware", firmware,
                   "Firmware version: 1.2R3 form, or 2 bytes of hex as on the wire")
        ->check(CLI::Validator(
            [](std::string& s) -> std::string {
                Bytes b;
                return parse_firmware(s, b) ? "" : "not a firmware version: " + s;
            },
            "VERSION"))
        ->capture_default_str();
    app.add_option("--loader", loader, "Loader version, 2 bytes as on the wire (LSB first)")
        ->check(hex_bytes(2))
        ->capture_default_str();
    app.add_option("--state", state, "Device state (EstadoLG, generation 2), 0 to 255")
        ->check(CLI::Range(0, 255))
        ->capture_default_str();
    app.add_option("--sam-id", sam_identifier, "Security module identifier, 8 bytes (gen. 2)")
        ->check(hex_bytes(8))
        ->capture_default_str();
    app.add_option("--timestamp", time_stamp,
                   "Time stamp for 0x81: 7 bytes of hex, or \"now\" (local time in BCD: "
                   "century, year, month, day, hours, minutes, seconds)")
        ->check(CLI::Validator(
            [](std::string& s) -> std::string {
                Bytes b;
                // "now" stays a word at this point; the identity's time stamp is then left unset.
                return s == "now" || (lg::sim::parse_hex(s, b) && b.size() == 7)
                           ? ""
                           : "needs \"now\" or 7 bytes of hex: " + s;
            },
            "HEX|now"))
        ->capture_default_str();
    app.add_option("--atr", atr, "The card's ATR, 1 to 33 bytes")
        ->check(hex_bytes(0, 33))
        ->capture_default_str();
    app.add_option("--aid", aid, "The card application's AID (for SELECT), 1 to 16 bytes")
        ->check(hex_bytes(0, 16))
        ->capture_default_str();
    app.add_option("--baud", baud,
                   "Pace the line at N bit/s, 10 bits a byte (0: as fast as the pty goes)")
        ->capture_default_str();
    app.add_option("--log", log_path, "Append one JSON line per exchange to FILE")
        ->type_name("FILE");
    app.add_option("--fault", faults, "Inject a fault: N:NAME for exchange N (repeatable)")
        ->check(CLI::Validator(
            [](std::string& s) -> std::string {
                lg::sim::FaultPlan probe;
                std::string why;
                // Only the N:NAME form is allowed on the command line. The probe plan is thrown
                // away and only its verdict and message count; a text with no colon gets the
                // generic message.
                return s.find(':') != std::string::npos && probe.add(s, why)
                           ? ""
                           : (why.empty() ? "needs N:NAME: " + s : why);
            },
            "N:NAME"));
    app.add_option("--control", control_path,
                   "Control FIFO (created if missing) taking one fault a line for the next "
                   "exchanges")
        ->type_name("PATH");
    app.add_option("--seed", seed, "Seed for key material and card challenges (0: random)")
        ->capture_default_str();
    app.add_flag("-v,--verbose", verbose, "One line per exchange on standard error");

    CLI11_PARSE(app, argc, argv);

    lg::sim::FaultPlan plan;
    // The validator already ran add on each of these texts, so the result is ignored here and the
    // faults keep their command-line order.
    for (const auto& f : faults) {
        std::string why;
        plan.add(f, why);
    }

    // A non-zero --seed makes key material and card challenges repeat from run to run; with 0, two
    // random_device draws fill the upper and lower halves of the seed.
    std::mt19937_64 rng(
        seed != 0 ? seed : (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}());
    // Card and device both draw from this one generator through the captured reference, so their
    // draws interleave, and rng must outlive both, which holds because all of them live in main.
    auto random_byte = [&rng]() { return static_cast<unsigned char>(rng() & 0xFF); };

    lg::sim::Identity identity;
    identity.generation = generation;
    identity.identifier = hex(identifier);
    // The validator already accepted this text, so the result is ignored.
    parse_firmware(firmware, identity.firmware);
    identity.loader = hex(loader);
    identity.state = static_cast<unsigned char>(state);
    identity.sam_identifier = hex(sam_identifier);
    // For "now" the identity's time stamp stays as constructed.
    if (time_stamp != "now") identity.time_stamp = hex(time_stamp);

    // The pipe exists before the handlers are installed, so a signal never finds the -1
    // placeholders.
    if (::pipe(g_stop_pipe) != 0) {
        std::cerr << "lgsim: pipe failed" << std::endl;
        return 1;
    }
    ::fcntl(g_stop_pipe[1], F_SETFL, O_NONBLOCK);
    // Zero-initialized, so sa_flags lacks SA_RESTART and a blocking call interrupted by SIGINT or
    // SIGTERM returns with EINTR instead of resuming.
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // A write to a line or FIFO whose reader has gone then fails with EPIPE instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    std::string err;
    lg::sim::ExchangeLog log;
    // The log and the control FIFO are opened before the line, so a failure here exits before any
    // pty or symlink exists.
    if (!log_path.empty() && !log.open(log_path, err)) {
        std::cerr << "lgsim: " << err << std::endl;
        return 1;
    }
    lg::sim::ControlChannel control;
    if (!control_path.empty() && !lg::sim::ControlChannel::open(control_path, control, err)) {
        std::cerr << "lgsim: " << err << std::endl;
        return 1;
    }
    // link is empty unless --link was given, and the options keep it from being combined with
    // --device.
    auto line = device_path.empty() ? lg::sim::Line::open_pty(link, err)
                                    : lg::sim::Line::open_device(device_path, err);
    if (!line) {
        std::cerr << "lgsim: " << err << std::endl;
        return 1;
    }
    // A baud of 0 leaves the line unpaced.
    line->set_baud(baud);
    // This is the single standard-output line that hosts and tests read; endl flushes it at once,
    // even when standard output is a pipe.
    std::cout << line->path() << std::endl;

    // The card is built first because the device is constructed with it.
    lg::sim::Card card(hex(atr), hex(aid), random_byte);
    lg::sim::Device device(identity, card, random_byte);
    lg::sim::KeyState keys;
    lg::sim::ServerOptions options;
    options.verbose = verbose;
    // Without --control the server gets a null channel rather than an unopened one.
    lg::sim::Server server(*line, device, keys, plan, control_path.empty() ? nullptr : &control,
                           log, options, g_stop, g_stop_pipe[0]);
    // The server's verdict becomes the exit status: 0 on success, 1 otherwise.
    const bool ok = server.run();
    return ok ? 0 : 1;
}
