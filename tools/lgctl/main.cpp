// lgctl: the library's device commands from a shell, for technicians, scripts and newcomers.
//
// Standard output carries lgctl's own results only: the library traces every exchange on
// std::cout, so std::cout is pointed at standard error (--trace) or at nothing, and lgctl writes
// to the original standard output buffer through a stream of its own.
#include <cerrno>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <CLI/CLI.hpp>
#include <lgdriver/lgdriver.h>
#include <nlohmann/json.hpp>

#include "atr.h"
#include "lgdriver/net/port_url.h"
#include "check.h"
#include "demo.h"
#include "hex.h"
#include "os.h"
#include "ports.h"
#include "probe.h"
#include "results.h"
#include "runner.h"
#include "script.h"
#include "status_words.h"
#include "trace_prom.h"
#include "trace_reader.h"

namespace {

using namespace lg::ctl;

// A stream buffer that reports every character as written and keeps none, so std::cout stays in a
// good state while the library's trace goes nowhere.
class NullBuffer : public std::streambuf {
  protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Puts std::cout back where it was, so that nothing at exit writes through a dead buffer.
class CoutRoute {
  public:
    // rdbuf(to) returns the buffer it replaces, which is kept for the destructor.
    explicit CoutRoute(std::streambuf* to) : saved_(std::cout.rdbuf(to)) {}
    ~CoutRoute() {
        // Flushed before the swap back, so what is still buffered reaches the buffer it was
        // written for.
        std::cout.flush();
        std::cout.rdbuf(saved_);
    }
    // A copy would restore the same saved buffer a second time.
    CoutRoute(const CoutRoute&) = delete;
    CoutRoute& operator=(const CoutRoute&) = delete;

  private:
    std::streambuf* saved_;
};

#ifdef _WIN32
constexpr const char* kDefaultPort = "COM1";
#else
constexpr const char* kDefaultPort = "/dev/ttyUSB0";
#endif

const char* kDescription =
    "lgctl talks to an LG device through lgdriver: finding its port, identification, working "
    "key, the card in its slot and its ATR, APDU scripts, and the texts of result codes.\n\n"
    "Exit codes: 0 success; 1 the device or the card refused (result code or status word not "
    "9000); 2 no usable answer (link failure, time-out, the port could not be opened); 64 usage "
    "error.";

const char* kProbeHelp =
    "Each port gets a working-key request (7 bytes: 02 84 00 00 2B 06 03) and, when a device "
    "answers it, the identification request (02 83 00 00 AE 96 03), one port after the other; a "
    "port where nothing answers takes about a second. Only the ports named (or -p) are probed; "
    "none named: "
    "those of `lgctl ports`, less the system's console. A port is opened for one identification "
    "and closed; one that another program holds is reported busy and gets nothing. The requests "
    "give the device a new working key: a program that uses the device between its own commands "
    "will see its next command fail once.";

const char* kScriptHelp =
    "Script lines: one APDU in hex, optionally followed by \"= SW\" (the expected status word, X "
    "for any digit; 9000 when not given); \"reset\" for a cold reset; \"exit\" to end; # starts a "
    "comment; a trailing \\ continues the line.";

const char* kCheckHelp =
    "One status line in the monitoring-plugin convention, with the time in seconds as "
    "performance data (value, warning, critical, minimum): \"LG OK - 4C4753494D000001 firmware "
    "1.2R3 on /dev/ttyUSB0, 12 ms | time=0.012s;0.200;1.000;0\". The check fetches a fresh "
    "working key (--json shows its check value, never the key), identifies the device and, on "
    "the second generation, reads its time stamp; the time is that of the three exchanges "
    "together. "
    "Exit codes: 0 OK; 1 WARNING (slower than --warning); 2 CRITICAL (no answer, refused, or "
    "slower than --critical: the line says which step failed and why, with the system's reason "
    "where there is one); 3 UNKNOWN (a usage error, said on the status line). --json prints one "
    "object instead. The fresh working key puts a sales-point program that uses the device "
    "between its own commands out of step once: its next command fails and it fetches a key.";

// Reads all of a script file, or standard input for "-", in binary mode so line endings reach the
// parser as they are; on a failed open, errno gives the system's text.
bool read_all(const std::string& path, std::string& text, std::string& error) {
    std::ostringstream buf;
    if (path == "-") {
        buf << std::cin.rdbuf();
        text = buf.str();
        return true;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::generic_category().message(errno);
        return false;
    }
    buf << in.rdbuf();
    text = buf.str();
    return true;
}

// Returns the exit code for usage errors, after one line on standard error.
int usage_error(const std::string& text) {
    std::cerr << "lgctl: " << text << std::endl;
    return kExitUsage;
}

// With --json, standard output stays JSON lines: a usage error is a command's object there,
// beside its line on standard error, as a device command's failure is reported.
void usage_error_object(const std::string& text, const char* command) {
    nlohmann::json j;
    j["command"] = command;
    j["outcome"] = "usage_error";
    j["error_text"] = text;
    // std::cout is still standard output here, because this is called only from main before
    // std::cout is rerouted. Invalid UTF-8 in the text is replaced rather than thrown on.
    std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

int usage_error(const std::string& text, const char* command, bool json) {
    if (json) usage_error_object(text, command);
    return usage_error(text);
}

// lgctl trace: the file read in chunks, one row a line as each exchange ends, then the summary.
int read_trace(std::ostream& out, const std::string& path, const Options& options,
               long long slow_ms) {
    std::ifstream file;
    // Standard input is read unless a path other than "-" is given; the ifstream lives in this
    // scope, so the pointer to it stays valid.
    std::istream* in = &std::cin;
    if (path != "-") {
        file.open(path, std::ios::binary);
        if (!file)
            return usage_error("cannot read " + path + ": " +
                               std::generic_category().message(errno));
        in = &file;
    }
    // One text a code, looked up once: the library's lookup builds a command each time.
    std::unordered_map<std::uint16_t, std::string> texts;
    // The generation picks which of the two texts a code gets. The cache keys on the code alone,
    // which holds because the generation is fixed for the run.
    const std::function<std::string(std::uint16_t)> text_of = [&](std::uint16_t code) {
        auto it = texts.find(code);
        if (it == texts.end()) {
            const CodeTexts both = code_texts(code);
            it = texts.emplace(code, options.generation == 1 ? both.gen1 : both.gen2).first;
        }
        return it->second;
    };
    const auto dump = [](const nlohmann::json& j) {
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    TraceOptions trace_options;
    trace_options.slow_ms = slow_ms;
    // The first callback receives each finished exchange; the second receives each line that could
    // not be read, with its line number.
    TraceReader reader(
        trace_options,
        [&](const TraceRow& row) {
            // A trace file is outside input: its names and the system's texts it records reach
            // the terminal without control characters (JSON escapes them itself).
            if (options.json)
                out << dump(trace_row_json(row, text_of)) << '\n';
            else
                out << terminal_safe(format_trace_row(row, text_of)) << '\n';
        },
        [&](std::uint64_t line, const std::string& why) {
            // Rows already written are flushed first, so on a shared terminal the warning comes
            // after the rows that precede it.
            out.flush();
            std::cerr << "lgctl: " << path << ":" << line << ": " << why << ", skipped"
                      << std::endl;
        });
    // A chunk ends wherever 64 KiB runs out, often inside a line.
    char chunk[65536];
    while (*in) {
        in->read(chunk, sizeof(chunk));
        // gcount also counts the bytes of a short last read; that read has set eofbit, which ends
        // the loop at the next test.
        const std::streamsize n = in->gcount();
        if (n <= 0) break;
        reader.feed(chunk, static_cast<std::size_t>(n));
    }
    // bad() tells a read error apart from the end of the input, which also leaves the stream
    // failed.
    if (in->bad())
        return usage_error("cannot read " + path + ": " + std::generic_category().message(errno));
    reader.finish();
    // With --json the summary is one more JSON line after the rows.
    if (options.json) {
        out << dump(trace_summary_json(reader.summary(), slow_ms, text_of)) << std::endl;
    } else {
        std::ostringstream summary;
        // The summary is printed to a string first, so each of its lines can pass through
        // terminal_safe.
        print_trace_summary(summary, reader.summary(), slow_ms);
        std::istringstream lines(summary.str());
        for (std::string line; std::getline(lines, line);) out << terminal_safe(line) << '\n';
        out.flush();
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{kDescription, "lgctl"};
    app.set_version_flag("--version", std::string("lgctl ") + LGDRIVER_VERSION);
    // Exactly one command a run; the dispatch at the end of main relies on it.
    app.require_subcommand(1, 1);
    // Fallthrough lets global options such as -p or --json come after the command name.
    app.fallthrough();

    Options options;
    // Set before the option is declared, so capture_default_str shows it in --help.
    options.port = kDefaultPort;
    bool trace = false;
    app.add_option("-p,--port", options.port,
                   "Serial port of the device: /dev/ttyUSB0, /dev/ttyS0 ... on Linux, COM5 on "
                   "Windows; a reader behind a serial-port server on another machine: "
                   "rfc2217://HOST:PORT, or socket://HOST:PORT for a raw TCP port")
        ->capture_default_str();
    app.add_option("--gen", options.generation,
                   "Device generation: picks the identification command and the result texts")
        ->check(CLI::IsMember({1, 2}))
        ->capture_default_str();
    // Kept as a pointer so that --trace-file can name it in excludes.
    auto* trace_flag =
        app.add_flag("--trace", trace, "Show the library's protocol trace on standard error");
    std::string trace_file;
    // excludes makes --trace together with --trace-file a parse error.
    app.add_option("--trace-file", trace_file,
                   "Write the library's protocol trace to PATH (appended, with time, thread and "
                   "port on each line), as LGDRIVER_TRACE_FILE does")
        ->excludes(trace_flag);
    app.add_flag("--json", options.json, "One JSON object a line for each command's result");
    app.add_flag("--keep-open", options.keep_open,
                 "Keep the port open from one card command to the next");

    auto* info = app.add_subcommand("info", "Identify the device");
    auto* timestamp = app.add_subcommand("timestamp", "Read the device's time stamp (gen 2)");
    auto* init_key = app.add_subcommand("init-key", "Fetch a fresh working key from the device");
    auto* atr = app.add_subcommand("atr", "Power the card on and show its ATR, decoded");
    auto* off = app.add_subcommand("off", "Power the card off");
    auto* warm = app.add_subcommand("warm-reset", "Warm reset of the card, with its ATR decoded");
    auto* cold = app.add_subcommand("cold-reset", "Cold reset of the card, with its ATR decoded");
    // Kept as text and parsed with parse_u32 below, so decimal and 0x hex are both accepted.
    std::string cold_param = "0";
    cold->add_option("PARAM", cold_param,
                     "Reset parameter, 32 bits, decimal or 0x hex; the device gives it meaning")
        ->capture_default_str();
    auto* apdu = app.add_subcommand("apdu", "Send APDUs to the card, in turn");
    std::vector<std::string> apdu_texts;
    apdu->add_option("HEX", apdu_texts,
                     "One APDU per argument; quote an APDU typed with spaces (\"00 A4 04 00\"); "
                     "colons are allowed too")
        ->required();
    auto* script = app.add_subcommand("script", "Run an APDU script (FILE, or - for stdin)");
    script->footer(kScriptHelp);
    std::string script_path;
    script->add_option("FILE", script_path, "Script file, or - for standard input")->required();
    script->add_flag("--stop-on-mismatch", options.stop_on_mismatch,
                     "Stop at the first step that does not give the expected status word");
    auto* codes = app.add_subcommand(
        "codes",
        "Texts of device result codes in both tables (with the library's meaning of the codes "
        "it stores itself), or of card status words");
    std::vector<std::string> code_texts_in;
    codes->add_option("CODE", code_texts_in,
                      "Result codes in hex (9FF0, 0x9ff0, FFFF), card status words (6A82) or "
                      "their families (61XX, 6CXX); none: every device code and the library's "
                      "own (3, 4, 5, ACAC, F0F0, FFFF)");
    auto* ports = app.add_subcommand(
        "ports", "List this machine's serial ports, with what identifies each (opens none)");
    auto* probe = app.add_subcommand(
        "probe",
        "Look for the device on each port given (or listed): a working-key request, then the "
        "identification where a device answers");
    probe->footer(kProbeHelp);
    std::vector<std::string> probe_ports;
    probe->add_option("PORT", probe_ports, "Ports to probe (default: those of lgctl ports)");
    auto* decode_atr_cmd =
        app.add_subcommand("decode-atr", "Decode an ATR given in hex (no device needed)");
    std::vector<std::string> atr_texts;
    decode_atr_cmd
        ->add_option("HEX", atr_texts,
                     "The ATR in hex: one argument, or one per byte (3B 02 14 50)")
        ->required();
    auto* trace_cmd = app.add_subcommand(
        "trace", "Read a trace file (or a captured trace): one row per exchange, then a summary");
    std::string trace_path;
    trace_cmd->add_option("FILE", trace_path, "The trace file, or - for standard input")
        ->required();
    // 500 ms unless --slow is given; the range check caps it at one day.
    long long slow_ms = 500;
    trace_cmd->add_option("--slow", slow_ms, "Exchanges slower than MS count as slow")
        ->check(CLI::Range(0LL, 86400000LL))
        ->capture_default_str();
    bool trace_prom = false;
    trace_cmd->add_flag("--prom", trace_prom,
                        "Print the Prometheus metrics a host's LGDRIVER_METRICS_FILE would hold, "
                        "computed from the trace (bytes not counted)");
    auto* check = app.add_subcommand(
        "check",
        "Monitoring-plugin check (Nagios, Icinga): working key, identification, time stamp, "
        "timed; exit 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN");
    check->footer(kCheckHelp);
    CheckOptions check_options;
    check->add_option("-w,--warning", check_options.warning_ms, "WARNING when slower than MS")
        ->type_name("MS")
        ->check(CLI::Range(0LL, 86400000LL))
        ->capture_default_str();
    check->add_option("-c,--critical", check_options.critical_ms, "CRITICAL when slower than MS")
        ->type_name("MS")
        ->check(CLI::Range(0LL, 86400000LL))
        ->capture_default_str();
    auto* demo = app.add_subcommand("demo", "A tour of lgctl against lgsim (POSIX only)");
    DemoOptions demo_options;
    demo->add_option("--lgsim", demo_options.lgsim, "lgsim's path (default: found by itself)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version also arrive as exceptions, with exit code 0; app.exit prints them.
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        // A check keeps the monitoring convention even for a parse error: a status line on
        // standard output and the check's own exit code.
        if (check->parsed())
            return check_usage_error(std::cout, std::string(e.what()) + " (lgctl check --help)",
                                     options.json);
        // Among the other commands, only decode-atr gets a JSON object for a parse error; the rest
        // report it on standard error alone.
        if (options.json && decode_atr_cmd->parsed()) usage_error_object(e.what(), "decode-atr");
        std::cerr << "lgctl: " << e.what() << "\nRun lgctl --help for the commands and options."
                  << std::endl;
        return kExitUsage;
    }

    // options.generation always holds a value, defaulted or typed; the count tells the two apart.
    options.generation_given = app.get_option("--gen")->count() > 0;
    // The check works from its own options struct, so the global options are copied into it before
    // the thresholds are checked.
    if (check->parsed()) {
        check_options.port = options.port;
        check_options.generation = options.generation;
        check_options.keep_open = options.keep_open;
        check_options.json = options.json;
        const std::string why = check_thresholds(check_options);
        if (!why.empty()) return check_usage_error(std::cout, why, options.json);
    }
    if (trace_prom && options.json)
        return usage_error("trace --prom prints the Prometheus text, which --json cannot be");

    // Everything the command line can get wrong is checked before the device is touched.
    std::vector<std::string> port_names = probe_ports;
    port_names.push_back(options.port);
    // The probe arguments and -p are checked together. -p is checked even when the command opens
    // no port, so a bad -p fails every command.
    for (const std::string& name : port_names) {
        std::string why;
        // A check reports a bad port name on its status line, like its other usage errors; every
        // other command prints it on standard error.
        if (!lg::detail::check_port_name(name.c_str(), why))
            return check->parsed() ? check_usage_error(std::cout, why, options.json)
                                   : usage_error(why);
    }
    std::vector<Bytes> apdus;
    for (const std::string& text : apdu_texts) {
        std::string why;
        auto bytes = parse_hex(text, why);
        if (!bytes) return usage_error(why);
        // Each APDU is parsed and its length checked before any is sent, so a bad third APDU stops
        // the run before the first one reaches the card.
        if (!check_apdu_length(*bytes, why)) return usage_error(why);
        apdus.push_back(std::move(*bytes));
    }
    std::vector<CodeQuery> code_values;
    for (const std::string& text : code_texts_in) {
        // The family form is tried first: "61XX" becomes the query 0x6100 marked as a family,
        // while "6A82" fails this test and is read as a code.
        if (const auto sw1 = parse_status_family(text)) {
            if (!status_word_family_meaning(*sw1))
                return usage_error("\"" + text + "\" is no family of status words lgctl knows");
            code_values.push_back({static_cast<std::uint16_t>(*sw1 << 8), true});
            continue;
        }
        const auto code = parse_code(text);
        if (!code)
            return usage_error("\"" + text +
                               "\" is not a result code (1 to 4 hex digits) nor a status word "
                               "family (61XX)");
        code_values.push_back({*code, false});
    }
    // Parsed whatever the command; the default "0" always passes, so only a typed parameter can be
    // refused.
    const auto cold_value = parse_u32(cold_param);
    if (!cold_value) return usage_error("\"" + cold_param + "\" is not a 32-bit number");
    Bytes atr_bytes;
    if (decode_atr_cmd->parsed()) {
        std::string joined;
        // Arguments are joined with spaces, so "3B 02 14 50" as one argument or as four gives the
        // same bytes, and each group may carry 0x.
        for (const std::string& text : atr_texts) joined += (joined.empty() ? "" : " ") + text;
        std::string why;
        auto bytes = parse_hex_or_0x(joined, why);
        if (!bytes) return usage_error(why, "decode-atr", options.json);
        atr_bytes = std::move(*bytes);
    }
    Script parsed_script;
    if (script->parsed()) {
        std::string text;
        std::string why;
        // Reading can fail on the file, parsing on its text; a parse error is prefixed with the
        // file's name.
        if (!read_all(script_path, text, why)) return usage_error(why);
        auto s = parse_script(text, why);
        if (!s) return usage_error(script_path + ": " + why);
        parsed_script = std::move(*s);
    }

    // Before the device is touched: a trace that cannot be written is said at once.
    if (!trace_file.empty() || app.get_option("--trace-file")->count() > 0) {
        std::string why;
        // An --trace-file given as an empty string still counts as given, through the option
        // count. Opening the file now makes a bad path a usage error before the device is spoken
        // to.
        if (!lg::setTraceFile(trace_file.c_str(), &why)) {
            const std::string text = "cannot open the trace file " + trace_file + ": " + why;
            return check->parsed() ? check_usage_error(std::cout, text, options.json)
                                   : usage_error(text);
        }
    }

    // Created before the route below, so it keeps the original standard output buffer; created
    // after it, it would write to standard error or nowhere.
    std::ostream out(std::cout.rdbuf());
    NullBuffer null_buffer;
    // Declared after null_buffer, so it is destroyed first and std::cout is restored before the
    // buffer it points to goes away. With --trace, the library's trace goes to standard error.
    CoutRoute route(trace ? std::cerr.rdbuf() : &null_buffer);
    options.progress = stderr_is_terminal();
    options.trace = trace;
    // The runner writes results to out and messages to standard error.
    Runner runner(out, std::cerr, options);

    // Branches are tried in order, and the first parsed command returns. Because exactly one
    // command is parsed, order matters only for the two trace branches, where --prom must be
    // tested before plain reading.
    if (ports->parsed()) return print_ports(out, std::cerr, list_ports(), options.json);
    if (probe->parsed()) {
        std::vector<std::string> named = probe_ports;
        // -p names a port as much as an argument does.
        if (named.empty() && app.get_option("--port")->count() > 0) named.push_back(options.port);
        // The system's port list is read only when nothing was named; otherwise plan_probe gets an
        // empty list.
        return run_probe(out, std::cerr,
                         plan_probe(named, named.empty() ? list_ports() : std::vector<PortInfo>()),
                         options.json);
    }
    if (decode_atr_cmd->parsed()) return runner.decode_atr(atr_bytes);
    if (trace_cmd->parsed() && trace_prom)
        return write_trace_prometheus(out, std::cerr, trace_path);
    if (trace_cmd->parsed()) return read_trace(out, trace_path, options, slow_ms);
    if (check->parsed()) return run_check(out, check_options);
    if (info->parsed()) return runner.info();
    if (timestamp->parsed()) return runner.timestamp();
    if (init_key->parsed()) return runner.init_key();
    if (atr->parsed()) return runner.atr();
    if (off->parsed()) return runner.off();
    if (warm->parsed()) return runner.warm_reset();
    if (cold->parsed()) return runner.cold_reset(*cold_value);
    if (apdu->parsed()) return runner.apdus(apdus);
    if (script->parsed()) return runner.script(parsed_script);
    // With no CODE argument, every code is listed instead.
    if (codes->parsed())
        return code_values.empty() ? runner.all_codes() : runner.codes(code_values);
    if (demo->parsed()) {
        // The demo has its own options, so --keep-open is passed along here.
        demo_options.keep_open = options.keep_open;
        return run_demo(out, std::cerr, demo_options);
    }
    return kExitUsage;
}
