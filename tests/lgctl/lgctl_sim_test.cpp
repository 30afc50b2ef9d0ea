// lgctl as a person or a script runs it: the real program against lgsim on a pseudo-terminal,
// its standard output, standard error and exit code, with --json read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <lgdriver/lgdriver.h>
#include <lgdriver/lgdriver_c.h>
#include <lgdriver/version.h>
#include <nlohmann/json.hpp>

#include "integration/sim_process.h"

// Runs the built lgctl program as a child process, the way a person or a script would, against
// lgsim devices served on pseudo-terminals, and checks its standard output, standard error and
// exit code. Every run goes through run_program, which spawns the program with files for its three
// standard streams and waits for it; lgctl and LgctlSim::on_sim only put the program path and "-p
// PORT" in front. Tests that need a device use the LgctlSim fixture, whose SetUp starts a default
// lgsim and whose start() replaces it with one given other options; device-free commands use plain
// TEST(Lgctl, ...). Children inherit this process's environment through environ, so a setenv just
// before a spawn reaches the child, and the trace tests rely on this for LGDRIVER_TRACE_FILE.
extern char** environ;

namespace {

using nlohmann::json;

// The result of one finished child. exit keeps -1 only when the spawn itself failed; a child
// killed by a signal gets 128 plus the signal number.
struct ProgramRun {
    int exit = -1;
    std::string out;
    std::string err;

    // Every line of standard output as JSON; a line that is not JSON fails the test.
    std::vector<json> objects() const {
        std::vector<json> list;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            // With exceptions off, nlohmann returns a discarded value instead of throwing, so one
            // bad line becomes a non-fatal test failure and not a crash.
            json j = json::parse(line, nullptr, false);
            EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
            // The discarded value is still pushed, so index i always matches line i of the output;
            // an empty output gives an empty vector.
            list.push_back(j);
        }
        return list;
    }
};

// Reads a whole file as bytes. A file that cannot be opened yields an empty string, because
// inserting an empty rdbuf only sets the failbit of the string stream.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a program with the given arguments and standard input, and waits for it.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& input = "") {
    // mkdtemp fills in the X's in place, so each run gets its own directory and concurrent runs
    // never share the in, out and err files.
    char tmpl[] = "/tmp/lgctl-test-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
    const std::string in_path = dir + "/in", out_path = dir + "/out", err_path = dir + "/err";
    // Standard input comes from a file, so an empty input string reaches the child as an immediate
    // end of file, which is what "script -" without input sees.
    std::ofstream(in_path, std::ios::binary) << input;

    std::vector<std::string> text{program};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings held by text, so text has to outlive the posix_spawn call
    // below; data() gives non-const pointers from C++17 on.
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file actions run in the child before exec: descriptor 0 reads the input file, while 1
    // and 2 create the output files with mode 0600. The directory is new, so no O_TRUNC is needed.
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT, 0600);
    pid_t pid = -1;
    ProgramRun run;
    // posix_spawn returns an error number instead of setting errno, and passing environ gives the
    // child the test's current environment, including any setenv made just before.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A normal exit gives its status; a signal gives the shell's convention of 128 plus the
        // signal, so a child that dies of SIGPIPE (13) reports 141.
        run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
        // The spawn error text goes first, and the empty err file read below is appended to it.
        run.err = std::strerror(rc);
    }
    // Both files are read only after waitpid, so they hold everything the child wrote; the
    // directory is then removed with them.
    run.out = slurp(out_path);
    run.err += slurp(err_path);
    std::filesystem::remove_all(dir);
    return run;
}

// LGCTL_PATH is a build-time macro naming the lgctl program under test.
ProgramRun lgctl(const std::vector<std::string>& args, const std::string& input = "") {
    return run_program(LGCTL_PATH, args, input);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Splits on newlines without keeping them; a final newline adds no empty line, so "a\nb\n" gives
// {"a", "b"}.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// A probe line: the port padded to the longest port of the run, two spaces, the verdict.
std::string probe_line(std::string port, std::size_t width, const std::string& verdict) {
    // Pads but never truncates: a 10-character port with width 12 becomes the port and two spaces,
    // and then the two separator spaces and the verdict follow.
    port.resize(std::max(width, port.size()), ' ');
    return port + "  " + verdict;
}

// One lgsim per test, with its options.
class LgctlSim : public ::testing::Test {
  protected:
    // Assigning to sim_ destroys the previous SimProcess once the new one exists. An ASSERT inside
    // this helper returns from start() only; the test records the failure and goes on.
    void start(std::vector<std::string> args = {}) {
        sim_ = std::make_unique<lg::test::SimProcess>(std::move(args));
        std::string err;
        ASSERT_TRUE(sim_->start(err)) << err;
    }
    // Every fixture test begins with a fresh default lgsim, so lgsim's exchange counting and log
    // start empty; a test that needs options calls start() again.
    void SetUp() override { start(); }

    // lgctl on lgsim's port.
    ProgramRun on_sim(std::vector<std::string> args, const std::string& input = "") {
        // The port goes in front of the caller's arguments as a global option, so {"info"} runs as
        // lgctl -p /dev/pts/N info.
        args.insert(args.begin(), {"-p", sim_->port()});
        return lgctl(args, input);
    }

    // The current lgsim. Tests use its port() as the device path and its dir() as a scratch folder
    // for scripts and trace files.
    std::unique_ptr<lg::test::SimProcess> sim_;
};

// Second generation, stdout clean of the library's trace.
TEST_F(LgctlSim, InfoPlainAndJson) {
    // The exact text, column alignment included. The empty standard error below shows that without
    // --trace the library's trace reaches neither stream.
    const ProgramRun plain = on_sim({"info"});
    EXPECT_EQ(plain.exit, 0) << plain.err;
    EXPECT_EQ(plain.out,
              "generation       2\n"
              "identifier       4C4753494D000001\n"
              "firmware         1.2R3\n"
              "loader           258\n"
              "state            0\n"
              "security module  53414D0000000001\n");
    EXPECT_EQ(plain.err, "");

    // With --json, each command writes one JSON object on one line, and the test reads it back
    // through objects().
    const ProgramRun run = on_sim({"--json", "info"});
    ASSERT_EQ(run.exit, 0) << run.err;
    const auto objects = run.objects();
    ASSERT_EQ(objects.size(), 1u);
    const json& j = objects[0];
    EXPECT_EQ(j["command"], "info");
    EXPECT_EQ(j["outcome"], "ok");
    // 0x9000 is the device's success code; it is given both as a number and as hex text.
    EXPECT_EQ(j["result_code"], 0x9000);
    EXPECT_EQ(j["result_code_hex"], "9000");
    EXPECT_EQ(j["result_text"], "Comando finalizado exitosamente");
    EXPECT_EQ(j["text_gen1"], "Comando finalizado exitosamente");
    EXPECT_EQ(j["text_gen2"], "Comando finalizado exitosamente");
    EXPECT_EQ(j["error_text"], "");
    EXPECT_EQ(j["answer_received"], true);
    // The names of the C interface's lg_identity and the bindings' Identity.
    EXPECT_EQ(j["fields"], json::parse(R"({"generation":2,"identifier":"4C4753494D000001",
        "firmware":"1.2R3","loader":258,"state":0,"sam_id":"53414D0000000001"})"));
}

TEST_F(LgctlSim, InfoOfAFirstGenerationDevice) {
    // Replaces the default device with a first-generation one whose firmware and loader fields are
    // set to the raw values shown.
    start({"--generation", "1", "--firmware", "0C05", "--loader", "FFFF"});
    // --gen 1 picks the first generation's command set; a first-generation answer carries no
    // security-module identifier, so sam_id is absent.
    const ProgramRun run = on_sim({"--gen", "1", "--json", "info"});
    ASSERT_EQ(run.exit, 0) << run.err;
    const json j = run.objects().at(0);
    EXPECT_EQ(j["fields"]["firmware"], "1292");  // 0x050C, as the bindings give it
    EXPECT_EQ(j["fields"]["loader"], 65535);     // unsigned, never -1
    EXPECT_EQ(j["fields"]["generation"], 1);
    EXPECT_FALSE(j["fields"].contains("sam_id"));

    // Without --gen, the answer's length tells: nothing the device did not send is shown.
    const ProgramRun found = on_sim({"info"});
    // Only four lines, with no state and no security module, because the shorter answer holds only
    // these fields.
    EXPECT_EQ(found.exit, 0) << found.err;
    EXPECT_EQ(found.out,
              "generation       1\n"
              "identifier       4C4753494D000001\n"
              "firmware         1292\n"
              "loader           65535\n");
    EXPECT_EQ(found.err, "");
}

TEST_F(LgctlSim, TimeStampAndItsGeneration) {
    // The device's time stamp, 14 digits, passes through as text unchanged in both the JSON field
    // and the plain line.
    start({"--timestamp", "20240131235959"});
    const ProgramRun run = on_sim({"--json", "timestamp"});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.objects().at(0)["fields"]["timestamp"], "20240131235959");
    EXPECT_EQ(on_sim({"timestamp"}).out, "time stamp       20240131235959\n");

    // Asking a first-generation session for the time stamp exits 64, the same code the usage-error
    // tests expect, and names the generation the command needs.
    const ProgramRun gen1 = on_sim({"--gen", "1", "timestamp"});
    EXPECT_EQ(gen1.exit, 64);
    EXPECT_TRUE(contains(gen1.err, "second-generation")) << gen1.err;
}

// The key check value shown is the one of the material the device handed out, and the key
// itself never shows, with or without the trace.
TEST_F(LgctlSim, InitKeyShowsOnlyTheKeyCheckValue) {
    // --trace sends the library's trace to standard error, which the checks below separate from
    // standard output.
    const ProgramRun run = on_sim({"--json", "--trace", "init-key"});
    ASSERT_EQ(run.exit, 0) << run.err;
    const json j = run.objects().at(0);
    const std::string kcv = j["fields"]["kcv"];
    // lgsim's log holds the material it handed out; entry 0 is the working-key exchange that
    // init-key runs.
    ASSERT_TRUE(sim_->wait_entries(1, 2000));
    const json entry = sim_->all_entries().at(0);
    std::string logged = entry["material_kcv"];
    // lgsim's logged value is upper-cased so that it compares with lgctl's upper-case hex,
    // whatever case lgsim wrote.
    for (char& c : logged) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(kcv, logged);
    // Only the key check value is among the fields; the key material itself never appears in the
    // output.
    EXPECT_EQ(j["fields"].size(), 1u);
    EXPECT_TRUE(contains(run.err, "CMD_LG_IWK")) << "the trace goes to stderr";
    EXPECT_FALSE(contains(run.out, "CMD_LG_IWK"));

    const ProgramRun plain = on_sim({"init-key"});
    EXPECT_EQ(plain.exit, 0);
    // rfind(prefix, 0) == 0 tests that the text starts with the prefix; the key check value after
    // it changes from run to run.
    EXPECT_EQ(plain.out.rfind("working key initialised (key check value ", 0), 0u) << plain.out;
}

TEST_F(LgctlSim, CardPowerAndResets) {
    // T=0 and T=1 offered, TA1, a compact-TLV status indicator and the check byte.
    start({"--atr", "3B96968031FE458031C082900069"});
    const char* decoded =
        "ATR 3B 96 96 80 31 FE 45 80 31 C0 82 90 00 69\n"
        "  TS   3B  direct convention\n"
        "  T0   96  TA1 TD1 follow; 6 historical bytes\n"
        "  TA1  96  Fi 512, f max 5 MHz; Di 32\n"
        "  TD1  80  T=0; TD2 follows\n"
        "  TD2  31  T=1; TA3 TB3 follow\n"
        "  TA3  FE  IFSC 254 bytes (T=1)\n"
        "  TB3  45  BWI 4, CWI 5 (T=1)\n"
        "  protocols  T=0, T=1\n"
        "  historical  80 31 C0 82 90 00  \".1....\"\n"
        "    category 80: compact-TLV objects\n"
        "    31  card service data: C0\n"
        "    82  status indicator: 90 00 (status word 9000)\n"
        "  TCK  69  correct\n";
    // lgsim has one ATR, so reading it, a warm reset and a cold reset with or without an argument
    // all print the same decoding; "0xA1B2" is an accepted argument.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"atr"}, {"warm-reset"}, {"cold-reset"}, {"cold-reset", "0xA1B2"}}) {
        const ProgramRun run = on_sim(args);
        EXPECT_EQ(run.exit, 0) << args[0] << ": " << run.err;
        EXPECT_EQ(run.out, decoded) << args[0];
    }
    const ProgramRun json_run = on_sim({"--json", "warm-reset"});
    const json fields = json_run.objects().at(0)["fields"];
    EXPECT_EQ(fields["atr"], "3B96968031FE458031C082900069");
    // The protocols list comes from TD1 (T=0) and TD2 (T=1), and tck_ok from the check byte, as
    // the plain decoding above shows.
    EXPECT_EQ(fields["atr_decoded"]["protocols"], json::array({0, 1}));
    EXPECT_EQ(fields["atr_decoded"]["tck_ok"], true);
    EXPECT_EQ(json_run.objects().at(0)["command"], "warm-reset");

    const ProgramRun off = on_sim({"off"});
    EXPECT_EQ(off.exit, 0) << off.err;
    EXPECT_EQ(off.out, "card powered off\n");

    // An argument that is not hex, such as "12x", is a usage error.
    EXPECT_EQ(on_sim({"cold-reset", "12x"}).exit, 64);
}

TEST_F(LgctlSim, ApdusInTurnAsTechniciansReadThem) {
    // Powers the card first; without this the device refuses card commands, as the next test
    // shows.
    ASSERT_EQ(on_sim({"atr"}).exit, 0);
    // Each argument is one APDU, written with spaces or with colons. The printout wraps at 16
    // bytes with a two-space indent: the 23-byte second APDU becomes 16 plus 7 bytes, and its
    // 20-byte answer 16 plus 4.
    const ProgramRun run =
        on_sim({"apdu", "00 A4 04 00 07 F0 4C 47 53 49 4D 01",
                "80:EE:00:00:12:00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11"});
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.out,
              "> 00 A4 04 00 07 F0 4C 47 53 49 4D 01\n"
              "< 90 00 : Normal processing\n"
              "> 80 EE 00 00 12 00 01 02 03 04 05 06 07 08 09 0A\n"
              "  0B 0C 0D 0E 0F 10 11\n"
              "< 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n"
              "  10 11 90 00 : Normal processing\n");

    // The compact form without separators also works. Le 08 asks for 8 bytes, which gives 16 hex
    // digits of response before the status word.
    const ProgramRun json_run = on_sim({"--json", "apdu", "0084000008", "80EE000002CAFE"});
    ASSERT_EQ(json_run.exit, 0) << json_run.err;
    const auto objects = json_run.objects();
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0]["fields"]["apdu"], "0084000008");
    EXPECT_EQ(objects[0]["fields"]["response"].get<std::string>().size(), 16u);
    EXPECT_EQ(objects[0]["fields"]["sw"], "9000");
    EXPECT_EQ(objects[1]["fields"]["response"], "CAFE");
}

TEST_F(LgctlSim, RefusalsByTheCardAndByTheDevice) {
    // The card is not powered yet: the device refuses with its own result code.
    const ProgramRun unpowered = on_sim({"--json", "apdu", "0084000008"});
    EXPECT_EQ(unpowered.exit, 1);
    const json j = unpowered.objects().at(0);
    EXPECT_EQ(j["outcome"], "refused");
    // result_code_hex is lower-case hex, as "9ff8" shows, and the outcome is "refused" with the
    // failure kind "device_refused".
    EXPECT_EQ(j["result_code_hex"], "9ff8");
    EXPECT_EQ(j["text_gen1"], "SmartCard no energizada");
    EXPECT_EQ(j["failure"], "device_refused");
    // The error line reads "lgctl: PORT: COMMAND: [0xCODE] device text [English failure text]".
    EXPECT_EQ(unpowered.err, "lgctl: " + sim_->port() +
                                 ": CMD_LG_ADS: [0x9ff8] SmartCard no energizada [the device "
                                 "answered with a result code other than 9000]\n");

    // The card answers, but not 9000: the rest is not sent.
    ASSERT_EQ(on_sim({"atr"}).exit, 0);
    // The select gets 6A82, so the second APDU is never sent and the run exits 1; the status
    // word's meaning goes to standard output and the error to standard error.
    const ProgramRun refused = on_sim({"apdu", "00A4040002AAAA", "0084000008"});
    EXPECT_EQ(refused.exit, 1);
    EXPECT_EQ(refused.out, "> 00 A4 04 00 02 AA AA\n< 6A 82 : File or application not found\n");
    EXPECT_EQ(refused.err, "lgctl: " + sim_->port() +
                               ": the card answered 6A82: File or application not found\n");

    // A card status word other than 9000 also counts as refused; this command's answer from lgsim
    // is 6D00.
    const ProgramRun json_refused = on_sim({"--json", "apdu", "00EE0000"});
    EXPECT_EQ(json_refused.exit, 1);
    EXPECT_EQ(json_refused.objects().at(0)["outcome"], "refused");
    EXPECT_EQ(json_refused.objects().at(0)["fields"]["sw"], "6D00");
}

TEST_F(LgctlSim, DeviceResultCodeInTheChosenGenerationsWords) {
    // Each info run takes two exchanges, the working-key fetch and the identification. The fault
    // on exchange 2 therefore hits the first run and the fault on exchange 4 the second, with the
    // same code in both.
    start({"--fault", "2:result=0x9316", "--fault", "4:result=0x9316"});
    const ProgramRun gen2 = on_sim({"info"});
    EXPECT_EQ(gen2.exit, 1);
    EXPECT_EQ(gen2.out, "");
    const std::string refused = " [the device answered with a result code other than 9000]\n";
    // The same code 0x9316 reads differently in the two generations' tables, and the command names
    // differ too (CMD_LG_S2_OID against CMD_LG_OID).
    EXPECT_EQ(gen2.err,
              "lgctl: " + sim_->port() + ": CMD_LG_S2_OID: [0x9316] Código desconocido" + refused);
    const ProgramRun gen1 = on_sim({"--gen", "1", "info"});
    EXPECT_EQ(gen1.exit, 1);
    EXPECT_EQ(gen1.err, "lgctl: " + sim_->port() +
                            ": CMD_LG_OID: [0x9316] Saldo insuficiente en el LG" + refused);
}

TEST_F(LgctlSim, NoUsableAnswerIsExitTwoWithTheReason) {
    // lgsim stays silent at exchange 2, the identification, so no usable answer arrives: the exit
    // is 2, not the 1 of a refusal.
    start({"--fault", "2:silent"});
    const ProgramRun silent = on_sim({"--json", "info"});
    EXPECT_EQ(silent.exit, 2);
    const json j = silent.objects().at(0);
    EXPECT_EQ(j["outcome"], "no_answer");
    // 5 is one of the library's own codes (0005 in CodesTheLibraryStoresItself), not a device
    // code.
    EXPECT_EQ(j["result_code"], 5);
    EXPECT_EQ(j["error_text"], "Error - No se recibio la aceptacion del LG");
    EXPECT_TRUE(j["os_error_text"].is_string());
    // Only the start of the line is fixed; the rest carries the system's reason, which is checked
    // as a string in os_error_text.
    EXPECT_EQ(silent.err.rfind(
                  "lgctl: " + sim_->port() + ": Error - No se recibio la aceptacion del LG", 0),
              0u)
        << silent.err;

    // The next run finds the device again.
    EXPECT_EQ(on_sim({"info"}).exit, 0);

    // A path that does not exist fails at open with ENOENT and exit 2. The line names CMD_LG_IWK
    // because the working-key command is the first to need the port.
    const std::string no_port = sim_->dir() + "/no-such-port";
    const ProgramRun missing = lgctl({"-p", no_port, "atr"});
    EXPECT_EQ(missing.exit, 2);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "lgctl: " + no_port + ": Error open port command CMD_LG_IWK: " +
                               std::string(std::strerror(ENOENT)) +
                               " [the port could not be opened]\n");
}

// Each of lgsim's faults on a card command (exchange 2; the working key is 1), plain and --json:
// the library's text as it stands, the system's reason where there is one, and the failure's
// kind in English after them.
TEST_F(LgctlSim, AFailedCommandGivesTheFailuresReasonInEnglish) {
    // The suffix that a timed-out read adds to some of the library's texts.
    const std::string timed_out = std::string(": ") + std::strerror(ETIMEDOUT);
    // exit is 2 when no usable answer came and 1 when the device answered with a refusal; failure
    // is the JSON kind, and failure_text is the bracketed English text.
    const struct {
        const char* fault;
        int exit;
        std::string library_text;  // with the system's reason, as the line has it
        const char* failure;
        const char* failure_text;
    } cases[] = {
        {"nak", 2, "Error - Se recibio el NAK del LG, se esperan 10seg y se re envia el msg", "nak",
         "the device refused the request (NAK): it did not act on it"},
        {"silent", 2, "Error - No se recibio la aceptacion del LG" + timed_out, "no_acceptance",
         "no acceptance byte (ACK or NAK) within 1 s"},
        {"garbage_ack", 2, "Error - No se recibio la aceptacion del LG", "bad_acceptance",
         "a byte other than ACK or NAK where the acceptance was due"},
        {"short_header", 2, "Error - Respuesta del LG es menor a la minima. iRspLen: 0" + timed_out,
         "short_answer", "the device accepted the request (ACK), then its answer was cut short"},
        {"delay_ms=1500", 2,
         "Error - Respuesta del LG es menor a la minima. iRspLen: 0" + timed_out, "answer_timeout",
         "the device accepted the request (ACK), then no answer within 1 s"},
        {"bad_crc", 2, "No se que paso", "check_value",
         "the device accepted the request (ACK), then its answer failed its check value"},
        {"bad_stx", 2, "Error - Respuesta del LG es menor a la minima. iRspLen: 0",
         "malformed_answer",
         "the device accepted the request (ACK), then its answer was malformed"},
        {"disconnect", 2, "Error - No se recibio la aceptacion del LG: ", "connection_lost",
         "the connection to the device was lost"},
        {"result=0x9004", 1, "CMD_LG_ADS: [0x9004] Inicialización requerida", "device_refused",
         "the device answered with a result code other than 9000"},
        {"firmware", 1, "CMD_LG_ADS: [[[[[[[[  NECESARIO ACTUALIZAR EL FIRMWARE DEL LG  ]]]]]]]]",
         "firmware", "the device's firmware must be updated (result code 9009)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // A fresh device for each run: a late answer would come in the next run's exchange.
        const std::vector<std::string> fault = {"--fault", std::string("2:") + c.fault};
        // Fault 2 hits the card-power exchange, because the working-key fetch is exchange 1.
        start(fault);
        // The error line, the same with --json.
        const auto expect_line = [&](const std::string& err) {
            const std::string head = "lgctl: " + sim_->port() + ": " + c.library_text;
            const std::string tail = std::string(" [") + c.failure_text + "]\n";
            // Only the hang-up's text depends on the system, so it accepts either of two reasons,
            // while every other case compares the whole line.
            if (std::string(c.fault) == "disconnect") {
                // The hang-up's own words: a pseudo-terminal's end of file, or EIO.
                EXPECT_TRUE(err == head + std::strerror(EPIPE) + tail ||
                            err == head + std::strerror(EIO) + tail)
                    << err;
            } else {
                EXPECT_EQ(err, head + tail);
            }
        };
        // A failed command prints nothing on standard output; all of it goes to the error line.
        const ProgramRun plain = on_sim({"atr"});
        EXPECT_EQ(plain.exit, c.exit);
        EXPECT_EQ(plain.out, "");
        expect_line(plain.err);

        // A new lgsim again for the --json run, so that its exchange 2 is the faulty one once
        // more.
        start(fault);
        const ProgramRun json_run = on_sim({"--json", "atr"});
        EXPECT_EQ(json_run.exit, c.exit);
        const auto objects = json_run.objects();
        ASSERT_EQ(objects.size(), 1u) << json_run.out;
        EXPECT_EQ(objects[0]["command"], "atr");
        EXPECT_EQ(objects[0]["failure"], c.failure);
        EXPECT_EQ(objects[0]["failure_text"], c.failure_text);
        expect_line(json_run.err);
    }

    // A command that did not fail says so in the same fields.
    start();
    // Without a fault, the same fields are present, with "none" and an empty text.
    const auto ok = on_sim({"--json", "atr"}).objects();
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0]["failure"], "none");
    EXPECT_EQ(ok[0]["failure_text"], "");
}

// Each device answers for itself; only the working-key request and the identification reach it.
TEST_F(LgctlSim, ProbeFindsBothGenerationsAndNamesWhatIsWrongWithAPort) {
    // A second, first-generation lgsim runs beside the fixture's, so one probe sees both
    // generations.
    lg::test::SimProcess gen1({"--generation", "1", "--firmware", "0C05"});
    std::string why;
    ASSERT_TRUE(gen1.start(why)) << why;
    const std::string missing = sim_->dir() + "/no-such-port";
    // The widest of the three port names; "/dev/null" is left out, and since probe_line only pads,
    // a longer name would just stand without padding.
    const std::size_t width = std::max({sim_->port().size(), gen1.port().size(), missing.size()});

    // probe takes the ports as arguments rather than -p. The exit is 0 here even though two ports
    // fail, while probing only the missing port exits 2 further down.
    const ProgramRun run = lgctl({"probe", sim_->port(), gen1.port(), missing, "/dev/null"});
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(lines_of(run.out),
              (std::vector<std::string>{
                  probe_line(sim_->port(), width,
                             "found: generation 2, identifier 4C4753494D000001, firmware 1.2R3"),
                  probe_line(gen1.port(), width,
                             "found: generation 1, identifier 4C4753494D000001, firmware 1292"),
                  probe_line(missing, width, "cannot open: " + std::string(std::strerror(ENOENT))),
                  probe_line("/dev/null", width, "cannot open: not a serial port"),
              }));
    // The same two requests on every port, whatever the ports before it left behind.
    for (lg::test::SimProcess* sim : {sim_.get(), &gen1}) {
        // Each device logs exactly two requests, 84 and then 83, whatever the port probed before
        // it left on the line.
        ASSERT_TRUE(sim->wait_entries(2, 2000));
        const auto entries = sim->all_entries();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0]["command"], "84");
        EXPECT_EQ(entries[1]["command"], "83");
    }

    // One JSON object per port, in the order given; a port that opened and answered shows its
    // generation, identifier and firmware.
    const ProgramRun json_run = lgctl({"--json", "probe", sim_->port(), missing});
    EXPECT_EQ(json_run.exit, 0) << json_run.err;
    const auto objects = json_run.objects();
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0], json::parse(R"({"port":")" + sim_->port() + R"(","status":"found",
        "generation":2,"identifier":"4C4753494D000001","firmware":"1.2R3"})"));
    EXPECT_EQ(objects[1]["status"], "cannot_open");
    EXPECT_EQ(objects[1]["os_error_text"], std::strerror(ENOENT));

    EXPECT_EQ(lgctl({"probe", missing}).exit, 2);
}

TEST_F(LgctlSim, ProbeLeavesAHeldPortAloneAndReportsSilence) {
    {
        // An lgdriver port object keeps the pty open, so lgctl's own open fails with EBUSY. The
        // block ends the holder's lifetime before lgsim's log is checked.
        serialPort_c holder;  // another program's hold on the line
        ASSERT_TRUE(holder.open(sim_->port().c_str(), 115200));
        const ProgramRun busy = lgctl({"--json", "-p", sim_->port(), "probe"});
        EXPECT_EQ(busy.exit, 2);
        const json j = busy.objects().at(0);
        EXPECT_EQ(j["port"], sim_->port());
        EXPECT_EQ(j["status"], "busy");
        EXPECT_EQ(j["os_error_text"], std::strerror(EBUSY));
        EXPECT_EQ(j["failure"], "port_not_opened");
        EXPECT_EQ(j["failure_text"], "the port could not be opened");
        EXPECT_FALSE(j.contains("identifier"));
    }
    // The busy port was reported without any byte reaching lgsim.
    EXPECT_TRUE(sim_->all_entries().empty()) << "a held port gets nothing";

    // A line with nothing at the other end.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // ptsname gives the slave's path, which lgctl opens; the master stays open until lgctl ends,
    // so the line exists but stays silent.
    const std::string silent_port = ::ptsname(master);
    const ProgramRun silent = lgctl({"probe", silent_port});
    ::close(master);
    EXPECT_EQ(silent.exit, 2);
    // A probe verdict goes to standard output even when it is a failure, with the library's text
    // in parentheses and the English kind in brackets.
    EXPECT_EQ(silent.out,
              silent_port + "  no answer (Error - No se recibio la aceptacion del LG: " +
                  std::strerror(ETIMEDOUT) + ") [no acceptance byte (ACK or NAK) within 1 s]\n");
}

TEST_F(LgctlSim, ScriptsFromAFileAndFromStandardInput) {
    // Script syntax: "#" starts a comment, a trailing backslash continues the step onto the next
    // line, and "= SW" states the expected status word, where XX stands for any byte.
    const std::string script =
        "# power, select, then three checks\n"
        "reset\n"
        "00 A4 04 00 07 F0 4C 47 53 49 4D 01\n"
        "00 A4 04 00 02 12 34 = 6A82\n"
        "80 EE 00 00 \\\n"
        "   02 AB CD = 61XX   # the card says 9000: not as expected\n"
        "00 84 00 00 04 = 90XX\n";
    // The script is written into lgsim's scratch folder.
    const std::string path = sim_->dir() + "/script.txt";
    std::ofstream(path) << script;

    const ProgramRun run = on_sim({"script", path});
    // Five steps (reset, two selects, the continued 80 EE, and 00 84); the 80 EE step gets 9000
    // against 61XX, so the run exits 1 with one mismatch.
    EXPECT_EQ(run.exit, 1);
    EXPECT_TRUE(contains(run.out, "ATR 3B")) << run.out;
    EXPECT_TRUE(contains(run.out, "< 6A 82 : File or application not found\n"));
    EXPECT_TRUE(contains(run.out, "< AB CD 90 00 : Normal processing\n"));
    EXPECT_TRUE(contains(run.out, "> 00 84 00 00 04\n"));
    EXPECT_TRUE(contains(run.out, "5 of 5 steps run, 1 not as expected\n")) << run.out;
    EXPECT_EQ(run.err, "lgctl: " + sim_->port() + ": line 5: status word 9000, expected 61XX\n");

    // "-" reads the script from standard input; --stop-on-mismatch ends the script after the
    // mismatching fourth step, so 00 84 never runs.
    const ProgramRun stopped = on_sim({"--keep-open", "script", "--stop-on-mismatch", "-"}, script);
    EXPECT_EQ(stopped.exit, 1);
    EXPECT_FALSE(contains(stopped.out, "> 00 84")) << stopped.out;
    EXPECT_TRUE(contains(stopped.out, "4 of 5 steps run, 1 not as expected\n"));

    const ProgramRun json_run = on_sim({"--json", "script", "-"}, script);
    const auto objects = json_run.objects();
    ASSERT_EQ(objects.size(), 5u);
    EXPECT_EQ(objects[0]["command"], "cold-reset");
    EXPECT_EQ(objects[2]["line"], 4);
    EXPECT_EQ(objects[2]["expected"], "6A82");
    EXPECT_EQ(objects[2]["matched"], true);
    EXPECT_EQ(objects[3]["matched"], false);
    EXPECT_EQ(objects[4]["matched"], true);

    // "exit" ends the script, and the run ends 0 even though a one-byte "00" line follows it.
    const ProgramRun all_good =
        on_sim({"script", "-"}, "reset\n00A4040007F04C4753494D01\nexit\n00\n");
    EXPECT_EQ(all_good.exit, 0) << all_good.err;
}

TEST_F(LgctlSim, ScriptErrorsStopBeforeTheDevice) {
    const ProgramRun bad = on_sim({"script", "-"}, "reset\n00 A4 04 0\n");
    EXPECT_EQ(bad.exit, 64);
    EXPECT_EQ(bad.err, "lgctl: -: line 2: odd number of hex digits in \"00 A4 04 0\"\n");
    EXPECT_TRUE(sim_->all_entries().empty()) << "nothing reached the device";

    // A script file that cannot be read is also exit 64.
    const ProgramRun missing = on_sim({"script", sim_->dir() + "/none.txt"});
    EXPECT_EQ(missing.exit, 64);
    EXPECT_TRUE(contains(missing.err, "cannot read")) << missing.err;
}

// The codes the library stores itself: what the device tables say of them (their own texts, or
// "Código desconocido"), and the library's meaning in the README's words, plain and --json.
TEST(Lgctl, CodesTheLibraryStoresItself) {
    // The library's own codes. The argument is hex, with or without 0x and in either case: "3"
    // gives 0003, "0x5" gives 0005 and "f0f0" gives F0F0.
    const struct {
        const char* arg;
        const char* hex;
        const char* gen1;
        const char* gen2;
        const char* meaning;
    } cases[] = {
        {"3", "0003", "Longitud de mensaje recivido mayor a la esperada",
         "Respuesta del LG es menor a la minima longitud de un mensaje",
         "a short exchange: the device accepted the request (ACK), then no whole answer came "
         "(nothing within 1 s, or fewer bytes than a frame)"},
        {"4", "0004", "Formato respuesta LG invalida", "Formato respuesta LG invalida",
         "a malformed exchange: the device accepted the request (ACK), then its answer had a "
         "wrong start, echo, length or end"},
        {"0x5", "0005", "No se recibio el ACK del LG", "No se recibio el ACK del LG",
         "an unacknowledged exchange: no acceptance byte (ACK or NAK) within 1 s of the request, "
         "or a byte that is neither"},
        {"FFFF", "FFFF", "Código desconocido", "Código desconocido",
         "the transaction ended before any code: the port did not open, the request was too long "
         "or could not be sent, or the device refused it with NAK"},
        {"f0f0", "F0F0", "Código desconocido", "Código desconocido",
         "the command's working-key fetch is running; a command left with it had a fetch that "
         "never finished"},
        {"ACAC", "ACAC", "Código desconocido", "Código desconocido",
         "no Request has run on the command yet"},
    };
    // The README says the same of each, in the same words (its lines joined).
    std::string readme = slurp(LG_SOURCE_DIR "/README.md");
    // Newlines become spaces, so a README table cell that wraps still matches "| meaning |" as one
    // string.
    std::replace(readme.begin(), readme.end(), '\n', ' ');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        const ProgramRun plain = lgctl({"codes", c.arg});
        EXPECT_EQ(plain.exit, 0) << plain.err;
        // The plain layout: the code, two spaces, the gen 1 text, then gen 2 and library lines
        // indented six spaces under it.
        EXPECT_EQ(plain.out, std::string(c.hex) + "  gen 1: " + c.gen1 + "\n      gen 2: " +
                                 c.gen2 + "\n      library: " + c.meaning + "\n");
        // With --gen 1, result_text takes the first table's text, while text_gen2 still carries
        // the second.
        const ProgramRun json_run = lgctl({"--json", "--gen", "1", "codes", c.arg});
        EXPECT_EQ(json_run.exit, 0) << json_run.err;
        const auto objects = json_run.objects();
        ASSERT_EQ(objects.size(), 1u);
        EXPECT_EQ(objects[0]["result_text"], c.gen1);
        EXPECT_EQ(objects[0]["text_gen2"], c.gen2);
        EXPECT_EQ(objects[0]["library_code"], true);
        EXPECT_EQ(objects[0]["library_meaning"], c.meaning);
        // A code the library stores itself is not treated as a card status word.
        EXPECT_EQ(objects[0]["status_word"], false);
        EXPECT_TRUE(contains(readme, std::string("| ") + c.meaning + " |")) << "README";
    }
    // A code the device gives has no such line.
    const auto device = lgctl({"--json", "codes", "9000"}).objects();
    ASSERT_EQ(device.size(), 1u);
    EXPECT_EQ(device[0]["library_code"], false);
    EXPECT_FALSE(device[0].contains("library_meaning"));
}

TEST(Lgctl, CodesOfBothTables) {
    // Several codes in one call, one block each; "0x9ff8" is printed as 9FF8.
    const ProgramRun run = lgctl({"codes", "9316", "0x9ff8"});
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(run.out,
              "9316  gen 1: Saldo insuficiente en el LG\n"
              "      gen 2: Código desconocido\n"
              "9FF8  gen 1: SmartCard no energizada\n"
              "      gen 2: SmartCard no energizada\n");

    // A code neither device table holds, as a card status word; and the families.
    const ProgramRun card = lgctl({"codes", "6A82", "6110", "61XX", "6cxx", "9000"});
    EXPECT_EQ(card.exit, 0) << card.err;
    EXPECT_EQ(card.out,
              "6A82  card status word: File or application not found\n"
              "6110  card status word: 16 response bytes still available\n"
              "61XX  card status word: XX response bytes still available\n"
              "6CXX  card status word: Wrong Le: XX bytes available\n"
              "9000  gen 1: Comando finalizado exitosamente\n"
              "      gen 2: Comando finalizado exitosamente\n");
    const ProgramRun card_json = lgctl({"--json", "codes", "6A82", "61XX"});
    const auto card_objects = card_json.objects();
    ASSERT_EQ(card_objects.size(), 2u) << card_json.out;
    EXPECT_EQ(card_objects[0]["status_word"], true);
    EXPECT_EQ(card_objects[0]["sw_meaning"], "File or application not found");
    // A family gives "family" in place of a result code, with nothing else beyond the status word
    // fields.
    EXPECT_EQ(card_objects[1], json::parse(R"({"command":"codes","family":"61XX",
        "status_word":true,"sw_meaning":"XX response bytes still available"})"));
    // 90XX is refused as a usage error.
    EXPECT_EQ(lgctl({"codes", "90XX"}).exit, 64);

    // 9009 is only in the second table; without --gen, result_text follows that table, while
    // text_gen1 has the unknown-code text.
    const ProgramRun json_run = lgctl({"--json", "codes", "9009"});
    const json j = json_run.objects().at(0);
    EXPECT_EQ(j["result_code"], 0x9009);
    EXPECT_EQ(j["result_code_hex"], "9009");
    EXPECT_EQ(j["result_text"], "LG Actualizando Firmware");
    EXPECT_EQ(j["text_gen1"], "Código desconocido");
    EXPECT_EQ(j["status_word"], false) << "the second table holds it";

    // The whole table: every code that one of the tables knows, the library's own, and no other.
    const ProgramRun all = lgctl({"--json", "codes"});
    EXPECT_EQ(all.exit, 0);
    const auto objects = all.objects();
    EXPECT_GT(objects.size(), 50u);
    bool has_success = false;
    std::size_t library_codes = 0;
    for (const json& o : objects) {
        EXPECT_FALSE(o["text_gen1"] == "Código desconocido" &&
                     o["text_gen2"] == "Código desconocido" && o["library_code"] == false)
            << o.dump();
        has_success = has_success || o["result_code"] == 0x9000;
        // The bool adds 0 or 1, so library_codes ends as the count of the library's codes, the six
        // listed in the previous test.
        library_codes += o["library_code"] == true;
    }
    EXPECT_TRUE(has_success);
    EXPECT_EQ(library_codes, 6u);
}

TEST(Lgctl, DecodeAtrWithoutADevice) {
    // Separate arguments are joined into one ATR. TCK makes the XOR from T0 through TCK zero: 80
    // XOR 01 = 81, so "correct".
    const ProgramRun run = lgctl({"decode-atr", "3B", "80", "01", "81"});
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.out,
              "ATR 3B 80 01 81\n"
              "  TS   3B  direct convention\n"
              "  T0   80  TD1 follows; 0 historical bytes\n"
              "  TD1  01  T=1; no interface bytes follow\n"
              "  protocols  T=1\n"
              "  historical  none\n"
              "  TCK  81  correct\n");

    // Cut short: decoded as far as it goes, the problem named, still no failure.
    const ProgramRun json_run = lgctl({"--json", "decode-atr", "3B:96:96"});
    EXPECT_EQ(json_run.exit, 0) << json_run.err;
    const json j = json_run.objects().at(0);
    EXPECT_EQ(j["ts"], "direct");
    EXPECT_EQ(j["fi"], 512);
    EXPECT_EQ(j["di"], 32);
    EXPECT_EQ(j["protocols"], json::array());
    EXPECT_EQ(j["historical"], "");
    EXPECT_TRUE(j["tck_ok"].is_null());
    EXPECT_EQ(j["problems"].at(0), "the ATR ends before TD1, which T0 announces");

    // An odd count of hex digits and a missing argument are both exit 64.
    EXPECT_EQ(lgctl({"decode-atr", "3B 0"}).exit, 64);
    EXPECT_EQ(lgctl({"decode-atr"}).exit, 64);

    // The forms codes takes.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"decode-atr", "0x3B00"}, {"decode-atr", "0x3B", "0x00"}}) {
        const ProgramRun prefixed = lgctl(args);
        EXPECT_EQ(prefixed.exit, 0) << prefixed.err;
        EXPECT_EQ(prefixed.out.rfind("ATR 3B 00\n", 0), 0u) << prefixed.out;
    }
}

// With --json, standard output holds JSON lines even for a usage error.
TEST(Lgctl, DecodeAtrUsageErrorsAsJson) {
    // Each usage error gives exactly one usage_error object on standard output, with the same text
    // that starts the standard-error line; the error quotes the arguments joined by spaces.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--json", "decode-atr", "3BG0"}, "'G' is not a hex digit in \"3BG0\""},
        {{"--json", "decode-atr", "3B", "0"}, "odd number of hex digits in \"3B 0\""},
        {{"--json", "decode-atr"}, "HEX is required"},
    };
    for (const auto& c : cases) {
        const ProgramRun run = lgctl(c.args);
        EXPECT_EQ(run.exit, 64) << c.error;
        const auto objects = run.objects();
        ASSERT_EQ(objects.size(), 1u) << run.out;
        EXPECT_EQ(
            objects[0],
            json({{"command", "decode-atr"}, {"outcome", "usage_error"}, {"error_text", c.error}}));
        EXPECT_EQ(run.err.rfind("lgctl: " + c.error + "\n", 0), 0u) << run.err;
    }
}

// Whatever this machine has: one line a port (or the line saying there is none), nothing
// opened.
TEST(Lgctl, PortsOfThisMachine) {
    // The ports differ between machines, so only the shape of each line is checked.
    const ProgramRun run = lgctl({"ports"});
    EXPECT_EQ(run.exit, 0) << run.err;
    const auto lines = lines_of(run.out);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines)
        EXPECT_TRUE(line.rfind("/dev/", 0) == 0 || line == "no serial ports found") << line;

    const ProgramRun json_run = lgctl({"--json", "ports"});
    EXPECT_EQ(json_run.exit, 0);
    // Each object needs a string port; a machine with no ports gives no objects, and this check
    // then passes without any.
    for (const json& j : json_run.objects()) EXPECT_TRUE(j["port"].is_string()) << j.dump();
}

TEST(Lgctl, UsageErrorsAreExit64BeforeAnyDevice) {
    // No device runs in these tests, so each case has to fail on its arguments alone: an empty
    // command line, an unknown command, generation 3, a missing or too-short APDU, bytes given as
    // separate APDUs, a non-hex digit, a code of five hex digits, and a script without a file.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"--gen", "3", "info"},
        {"apdu"},
        {"apdu", "00 A4 04"},
        {"apdu", "00", "A4", "04", "00"},  // unquoted bytes are separate APDUs
        {"apdu", "00A4040G"},
        {"codes", "12345"},
        {"script"},
    };
    for (const auto& args : cases) {
        const ProgramRun run = lgctl(args);
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(run.exit, 64) << joined;
        EXPECT_EQ(run.out, "") << joined;
        // A usage error leaves standard output empty and starts its standard-error line with
        // "lgctl: ".
        EXPECT_EQ(run.err.rfind("lgctl: ", 0), 0u) << joined << run.err;
    }
    const ProgramRun help = lgctl({"--help"});
    EXPECT_EQ(help.exit, 0);
    EXPECT_TRUE(contains(help.out, "Exit codes")) << help.out;
    // LGDRIVER_VERSION is a string literal, so it joins "lgctl " at compile time.
    EXPECT_EQ(lgctl({"--version"}).out, "lgctl " LGDRIVER_VERSION "\n");
}

// The tour runs every command that talks to the device (the README says so), with and without
// the port kept open.
TEST(Lgctl, DemoRunsTheTourAndEndsWithZero) {
    // demo starts its own lgsim, so this runs without the fixture, once with --keep-open and once
    // without.
    for (const bool keep_open : {false, true}) {
        const ProgramRun run = keep_open ? lgctl({"--keep-open", "demo"}) : lgctl({"demo"});
        EXPECT_EQ(run.exit, 0) << run.err;
        for (const char* step :
             {" probe\n", "  found: generation 2", " check\nLG ", " init-key\n", " info\n",
              " timestamp\n", " atr\n", " apdu \"00 A4 04 00", " apdu 0084000008\n",
              " script FILE\n", "< 6A 82", " warm-reset\nATR ", " cold-reset 0\nATR ",
              " off\ncard powered off\n", "$ lgctl codes 9FF8 FFFF\n",
              "      library: the transaction ended before any code", "The tour is over"})
            EXPECT_TRUE(contains(run.out, step)) << step << "\n" << run.out;
        // The tour's scripted 6A82 shows up on standard error, while the demo still exits 0.
        EXPECT_TRUE(contains(run.err, "the card answered 6A82")) << run.err;
    }

    // --lgsim names the simulator program; a path that does not exist ends the demo with exit 2
    // before any device work.
    const ProgramRun wrong = lgctl({"demo", "--lgsim", "/nonexistent/lgsim"});
    EXPECT_EQ(wrong.exit, 2);
    EXPECT_TRUE(contains(wrong.err, "cannot start")) << wrong.err;
}

// `lgctl demo | head`: the reader goes after the first line, and the demo still stops its lgsim
// (it was left running when lgctl died of the broken pipe).
TEST(Lgctl, ADemoWhoseReaderGoesStopsItsLgsim) {
    // A pipe stands in for the "| head" of the shell: the child writes to out[1], and the test
    // reads out[0].
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, the write end becomes standard output and both original descriptors are
    // closed, so the test's read end is the only reader left; standard error is discarded.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A shell's pipeline gives the program SIGPIPE's default action, whatever the test's is.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::string program = LGCTL_PATH;
    std::string demo = "demo";
    // argv needs mutable char pointers, which data() of the non-const strings gives.
    char* argv[] = {program.data(), demo.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    std::string first;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') first += c;
    ::close(out[0]);  // the reader goes
    // The exit status is not checked: lgctl may die of SIGPIPE, and the test only cares that lgsim
    // is gone.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // "lgsim plays an LG device (...) on /dev/pts/N": the line lgsim served goes with lgsim.
    const std::size_t at = first.rfind(" on ");
    ASSERT_NE(at, std::string::npos) << first;
    const std::string pty = first.substr(at + 4);
    bool gone = false;
    // Polls up to 500 times 10 ms, five seconds in all, for the pty node to vanish.
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = !std::filesystem::exists(pty);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << pty << " is still served: lgsim was left running";
}

// Every fault lgsim injects, traced to one file by lgctl runs and read back by lgctl trace: each
// exchange with the outcome, delivery and failure kind its fault gives, the file's records telling
// a hang-up from silence and a late answer from a short one.
TEST_F(LgctlSim, TraceFileReadBackGivesEveryFaultItsOutcome) {
    // Eighteen faults at exchange 2, each with the outcome, delivery and failure kind lgctl trace
    // has to give for it; the empty fault is a clean run.
    const struct {
        const char* fault;
        const char* outcome;
        const char* delivery;
        const char* failure;
    } cases[] = {
        {"", "ok", "answered", "none"},
        {"nak", "nak", "rejected", "nak"},
        {"silent", "no_acceptance", "unconfirmed", "no_acceptance"},
        {"garbage_ack", "no_acceptance", "unconfirmed", "bad_acceptance"},
        {"disconnect", "connection_lost", "unconfirmed", "connection_lost"},
        {"short_header", "short", "accepted", "short_answer"},
        {"delay_ms=1500", "answer_timeout", "accepted", "answer_timeout"},
        {"bad_stx", "malformed", "accepted", "malformed_answer"},
        {"wrong_echo", "malformed", "accepted", "malformed_answer"},
        {"bad_length", "malformed", "accepted", "malformed_answer"},
        {"bad_etx", "malformed", "accepted", "malformed_answer"},
        {"bad_crc", "check_value", "accepted", "check_value"},
        {"odd_cipher_len", "malformed", "accepted", "malformed_answer"},
        {"huge_length", "malformed", "accepted", "malformed_answer"},
        {"desync", "check_value", "accepted", "check_value"},
        {"result=0x9004", "refused", "answered", "device_refused"},
        {"firmware", "refused", "answered", "firmware"},
        {"delay_ms=20", "ok", "answered", "none"},
    };
    // One trace file shared by all the runs, in a directory of the test's own.
    char tmpl[] = "/tmp/lgctl-trace-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string path = dir + "/trace.log";
    std::vector<std::string> ports;
    for (const auto& c : cases) {
        std::vector<std::string> args;
        // The empty fault starts lgsim with no options.
        if (*c.fault != '\0') args = {"--fault", std::string("2:") + c.fault};
        start(args);  // the working key is exchange 1, the card's power 2
        ports.push_back(sim_->port());
        // Every run appends to the same trace file, and each runs on a new lgsim and so a port of
        // its own.
        const ProgramRun run = on_sim({"--trace-file", path, "atr"});
        // A fault gives exit 1 or 2; only a usage error, 64, would mean the run never reached the
        // device.
        EXPECT_NE(run.exit, 64) << c.fault << ": " << run.err;
        // "Abriendo" is a line of the library's trace; its absence from standard output shows that
        // --trace-file took the trace.
        EXPECT_EQ(run.out.find("Abriendo"), std::string::npos) << "the trace went to the file";
    }
    // The last lgsim is dropped before the file is read back; reading needs no device.
    sim_.reset();

    const ProgramRun read = lgctl({"--json", "trace", path});
    EXPECT_EQ(read.exit, 0) << read.err;
    EXPECT_EQ(read.err, "");
    const auto objects = read.objects();
    // Two rows per run, the key fetch and the card command, plus one final summary object: 2 times
    // 18 plus 1 = 37.
    ASSERT_EQ(objects.size(), 2 * std::size(cases) + 1) << read.out;
    // Rows come as exchanges end; the NAK's own record in the file ends its exchange. Each run
    // had a port of its own.
    std::map<std::string, std::vector<json>> by_port;
    // The last object is the summary, so the loop stops one short of it.
    for (std::size_t i = 0; i + 1 < objects.size(); ++i)
        by_port[objects[i]["port"]].push_back(objects[i]);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& rows = by_port[ports[i]];
        ASSERT_EQ(rows.size(), 2u) << cases[i].fault;
        // Within a port, the key fetch's row comes first and the card-power row second, because
        // rows come out as exchanges end.
        const json& key = rows[0];
        const json& row = rows[1];
        EXPECT_EQ(key["command"], "CMD_LG_IWK") << cases[i].fault;
        EXPECT_EQ(key["key_fetch"], true) << cases[i].fault;
        EXPECT_EQ(key["outcome"], "ok") << cases[i].fault;
        EXPECT_EQ(row["command"], "CMD_LG_ADS") << cases[i].fault;
        EXPECT_EQ(row["code"], 0x8E) << cases[i].fault;
        EXPECT_EQ(row["outcome"], cases[i].outcome) << cases[i].fault;
        EXPECT_EQ(row["delivery"], cases[i].delivery) << cases[i].fault;
        EXPECT_EQ(row["failure"], cases[i].failure) << cases[i].fault;
        EXPECT_TRUE(row["time"].is_string() && row["thread"].is_string()) << row.dump();
        EXPECT_TRUE(row["duration_ms"].is_number()) << row.dump();
        // Only the hang-up has the system's error: the pseudo-terminal's end of file (EPIPE), or
        // EIO where the system reports it so.
        if (std::string(cases[i].fault) == "disconnect") {
            EXPECT_TRUE(row["os_error"] == EPIPE || row["os_error"] == EIO) << row.dump();
            EXPECT_EQ(row["os_error_text"], std::strerror(row["os_error"].get<int>()));
        } else {
            EXPECT_TRUE(row["os_error"].is_null()) << row.dump();
        }
    }
    // Index 15 of cases is "result=0x9004", the only run whose device gave a result code other
    // than 9000.
    EXPECT_EQ(by_port[ports[15]][1]["result_code"], 0x9004);
    EXPECT_EQ(by_port[ports[15]][1]["result_text"], "Inicialización requerida");
    const json& summary = objects.back()["summary"];
    EXPECT_EQ(summary["exchanges"], 2 * std::size(cases));
    EXPECT_EQ(summary["key_fetches"], std::size(cases));
    // Six faults are malformed answers: bad_stx, wrong_echo, bad_length, bad_etx, odd_cipher_len
    // and huge_length. Every key fetch was ok, so all six come from CMD_LG_ADS.
    EXPECT_EQ(summary["by_outcome"]["malformed"], 6);
    EXPECT_EQ(summary["by_outcome"]["connection_lost"], 1);
    EXPECT_EQ(summary["by_outcome"]["answer_timeout"], 1);
    EXPECT_GE(summary["slow"], 3) << "silence, the short header and the late answer wait it out";

    const ProgramRun plain = lgctl({"trace", path});
    EXPECT_EQ(plain.exit, 0);
    // Each plain row shows the command and code, the request and answer sizes, the result, and the
    // outcome with its delivery; "-" marks what is missing, such as the answer of a NAK.
    EXPECT_TRUE(contains(plain.out, "  CMD_LG_ADS 8E  req 8  ans -  -  NAK, rejected  "))
        << plain.out;
    EXPECT_TRUE(contains(plain.out,
                         "  CMD_LG_ADS 8E  req 8  ans 16  9000 Comando finalizado "
                         "exitosamente  ok  "))
        << plain.out;
    const std::string hang_up = "  CMD_LG_ADS 8E  req 8  ans -  -  connection lost (error ";
    EXPECT_TRUE(contains(plain.out, hang_up + std::to_string(EPIPE) + ": " + std::strerror(EPIPE) +
                                        "), unconfirmed  ") ||
                contains(plain.out, hang_up + std::to_string(EIO) + ": " + std::strerror(EIO) +
                                        "), unconfirmed  "))
        << plain.out;
    EXPECT_TRUE(
        contains(plain.out, "  CMD_LG_ADS 8E  req 8  ans -  -  no answer in time, accepted  "))
        << plain.out;
    EXPECT_TRUE(contains(plain.out, "  CMD_LG_ADS 8E  req 8  ans -  -  short answer, accepted  "))
        << plain.out;
    // 36 exchanges from 18 runs of two, of which 18 were key fetches.
    EXPECT_TRUE(contains(plain.out, "exchanges: 36\nworking-key fetches: 18\n")) << plain.out;
    std::filesystem::remove_all(dir);
}

// A host whose first command fetches the working key by itself, against a device silent at
// that fetch: the trace file names the command the fetch was for, and lgctl trace shows the
// fetch's row for it and the command that never went out.
TEST_F(LgctlSim, ATraceNamesTheCommandAFailedKeyFetchWasFor) {
    // lgsim stays silent at exchange 1, the working-key fetch that the first command runs for
    // itself.
    start({"--fault", "1:silent"});
    const std::string path = sim_->dir() + "/host.log";
    // The C interface is driven directly here, without lgctl, as a host program would; the trace
    // file is set before the device exists.
    ASSERT_EQ(lg_set_trace_file(path.c_str()), LG_OK);
    lg_device* dev = lg_device_new(sim_->port().c_str(), 2);
    ASSERT_NE(dev, nullptr);
    std::uint8_t atr[64] = {};
    std::size_t atr_len = 0;
    // Powering the card needs the key first; the fetch finds no acceptance byte, so power-on fails
    // with LG_NO_ANSWER.
    EXPECT_EQ(lg_card_power_on(dev, atr, sizeof(atr), &atr_len), LG_NO_ANSWER);
    EXPECT_EQ(lg_last_failure(dev), LG_FAILURE_NO_ACCEPTANCE);
    // The device is freed and the trace file set back to nullptr before lgctl reads the file.
    lg_device_free(dev);
    ASSERT_EQ(lg_set_trace_file(nullptr), LG_OK);

    const ProgramRun plain = lgctl({"trace", path});
    EXPECT_EQ(plain.exit, 0) << plain.err;
    const auto rows = lines_of(plain.out);
    ASSERT_GE(rows.size(), 2u) << plain.out;
    const std::string port = "  " + sim_->port() + "  ";
    // Row 0 is the fetch, marked with the command it was for; row 1 is that command, never sent.
    // Both count as exchanges, giving "exchanges: 2".
    EXPECT_TRUE(contains(rows[0], port + "CMD_LG_S2_IWK 84 for CMD_LG_ADS  req 0  ans -  -  no "
                                         "acceptance byte, unconfirmed  "))
        << rows[0];
    EXPECT_TRUE(contains(rows[1], port + "CMD_LG_ADS ??  req -  ans -  -  not sent: its "
                                         "working-key fetch failed  -"))
        << rows[1];
    EXPECT_TRUE(contains(plain.out, "exchanges: 2\nworking-key fetches: 1\n")) << plain.out;

    const ProgramRun read = lgctl({"--json", "trace", path});
    const auto objects = read.objects();
    // Two rows and the summary object.
    ASSERT_EQ(objects.size(), 3u) << read.out;
    EXPECT_EQ(objects[0]["key_fetch_for"], "CMD_LG_ADS");
    EXPECT_EQ(objects[0]["failure"], "no_acceptance");
    EXPECT_EQ(objects[1]["command"], "CMD_LG_ADS");
    EXPECT_EQ(objects[1]["delivery"], "not_sent");
    EXPECT_EQ(objects[1]["key_fetch_failed"], true);
    EXPECT_EQ(objects[1]["failure"], "no_acceptance");
}

// A trace file comes from elsewhere: the names and the system's texts it holds reach the
// terminal without control characters, whichever line carries them.
TEST(Lgctl, ATraceFileCannotDriveTheTerminal) {
    // A hand-written trace file whose names and system texts hold terminal escape sequences, BEL,
    // and a C1 control written in UTF-8.
    char tmpl[] = "/tmp/lgctl-trace-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/evil.log";
    // Every record gets the same time, thread and port prefix that the trace reader expects before
    // the text.
    const std::string at = "2026-12-13T10:11:12.000000+01:00 7 - ";
    std::ofstream(path, std::ios::binary) << at << "Clave de trabajo para CMD\x1b]0;owned\x07\n"
                                          << at << "Abriendo /dev/tty\x1b[2J\n"
                                          << at << "CMD\x1b[31m(Sin encriptar) --> 028400002B0603\n"
                                          << at << "Error recibiendo la respuesta del LG 0\n"
                                          << at
                                          << "Falla connection_lost (error 5: I/O\x1b[8m\xc2\x9b"
                                             "1m)\n";
    // In the plain rows each control character becomes "?", and the two-byte C1 control becomes a
    // single "?", as the expected row shows.
    const ProgramRun plain = lgctl({"trace", path});
    EXPECT_EQ(plain.exit, 0) << plain.err;
    for (const char c : {'\x1b', '\x07'})
        EXPECT_EQ(plain.out.find(c), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find("\xc2\x9b"), std::string::npos) << "a C1 control";
    EXPECT_TRUE(contains(plain.out,
                         "  /dev/tty?[2J  CMD?[31m 84 for CMD?]0;owned?  req 0  ans -  "
                         "-  connection lost (error 5: I/O?[8m?1m), unconfirmed  0.000 "
                         "ms\n"))
        << plain.out;
    // The JSON output holds no raw ESC, yet parsing it gives back the system text exactly as the
    // file had it.
    const ProgramRun json_run = lgctl({"--json", "trace", path});
    EXPECT_EQ(json_run.out.find('\x1b'), std::string::npos) << json_run.out;
    EXPECT_EQ(json_run.objects().at(0)["os_error_text"],
              "I/O\x1b[8m\xc2\x9b"
              "1m");
    std::filesystem::remove_all(tmpl);
}

// lgctl apdu killed with its request on the wire (the file cut right after the request line),
// then another run appends to the same file: the exchange reads as unfinished, its delivery
// unconfirmed, never as a NAK (the card may have run it).
TEST_F(LgctlSim, ATraceCutAfterTheRequestReadsUnfinishedNotNak) {
    // The card is powered first in a run without a trace file, so the traced file holds the APDU's
    // exchange.
    const std::string path = sim_->dir() + "/one.log";
    ASSERT_EQ(on_sim({"atr"}).exit, 0);
    ASSERT_EQ(on_sim({"--trace-file", path, "apdu", "0084000008"}).exit, 0);
    std::string text = slurp(path);
    const std::size_t request = text.rfind("CMD_LG_ADS(Encriptado) --> ");
    ASSERT_NE(request, std::string::npos) << text;
    // Cuts the file right after the newline that ends the encrypted request line, as a kill at
    // that point would leave it.
    text.resize(text.find('\n', request) + 1);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // The cut file is read alone first, then again after a second traced run has appended a
    // complete exchange after the cut one.
    for (const bool later_run : {false, true}) {
        if (later_run) {
            ASSERT_EQ(on_sim({"--trace-file", path, "apdu", "0084000008"}).exit, 0);
        }
        const ProgramRun read = lgctl({"--json", "trace", path});
        EXPECT_EQ(read.exit, 0) << read.err;
        std::vector<json> ads;
        for (const json& row : read.objects())
            if (row.contains("command") && row["command"] == "CMD_LG_ADS") ads.push_back(row);
        ASSERT_GE(ads.size(), 1u) << read.out;
        // The later run's exchange is ok, so the first non-ok CMD_LG_ADS row is the cut one.
        const auto cut = std::find_if(ads.begin(), ads.end(),
                                      [](const json& row) { return row["outcome"] != "ok"; });
        ASSERT_NE(cut, ads.end()) << read.out;
        EXPECT_EQ((*cut)["outcome"], "unfinished") << later_run;
        EXPECT_EQ((*cut)["delivery"], "unconfirmed") << later_run;
        EXPECT_FALSE(contains(read.out, "\"nak\"")) << read.out;
        EXPECT_TRUE(contains(lgctl({"trace", path}).out, "  unfinished, unconfirmed  "));
    }
}

TEST_F(LgctlSim, TraceFileThatCannotBeOpenedStopsBeforeTheDevice) {
    // The folder does not exist, so opening fails with ENOENT; the run exits 64 before the port is
    // touched.
    const std::string path = sim_->dir() + "/no-such-folder/trace.log";
    const ProgramRun run = on_sim({"--trace-file", path, "info"});
    EXPECT_EQ(run.exit, 64);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "lgctl: cannot open the trace file " + path + ": " + std::strerror(ENOENT) + "\n");
    EXPECT_TRUE(sim_->all_entries().empty()) << "nothing reached the device";

    // --trace and --trace-file together are a usage error.
    EXPECT_EQ(on_sim({"--trace", "--trace-file", sim_->dir() + "/t.log", "info"}).exit, 64);
    // Reading back a trace file that does not exist is exit 64, with the system's reason.
    const ProgramRun missing = lgctl({"trace", path});
    EXPECT_EQ(missing.exit, 64);
    EXPECT_EQ(missing.err, "lgctl: cannot read " + path + ": " + std::strerror(ENOENT) + "\n");

    // A symbolic link planted at the path (here a dangling one) is refused, and its target is
    // not created: card data goes to a regular file of the user only.
    const std::string link = sim_->dir() + "/planted.log";
    const std::string target = sim_->dir() + "/elsewhere.log";
    // A dangling link: following it would create the target, so the check below that the target is
    // still missing shows the link was not followed.
    std::filesystem::create_symlink(target, link);
    const std::string reason =
        "it is a symbolic link, and the trace is written to a regular file only";
    const ProgramRun planted = on_sim({"--trace-file", link, "info"});
    EXPECT_EQ(planted.exit, 64);
    EXPECT_EQ(planted.err, "lgctl: cannot open the trace file " + link + ": " + reason + "\n");
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(sim_->all_entries().empty()) << "nothing reached the device";
#ifdef LG_HOST_EXAMPLE_C_PATH
    // A host that nobody changed, sent there by the environment: one line on standard error with
    // the reason, and the trace stays on standard output.
    ::setenv("LGDRIVER_TRACE_FILE", link.c_str(), 1);
    // The C host example gets the same link through LGDRIVER_TRACE_FILE; the variable is unset at
    // once so that later spawns do not inherit it.
    const ProgramRun host = run_program(LG_HOST_EXAMPLE_C_PATH, {sim_->port()});
    ::unsetenv("LGDRIVER_TRACE_FILE");
    EXPECT_EQ(host.exit, 0) << host.err;
    EXPECT_EQ(host.err, "lgdriver: the trace file " + link +
                            " (LGDRIVER_TRACE_FILE) cannot be opened: " + reason +
                            "; the trace stays on standard output\n");
    // The refused file leaves the trace on standard output, where "Abriendo" shows it.
    EXPECT_TRUE(contains(host.out, "Abriendo")) << host.out;
    EXPECT_FALSE(std::filesystem::exists(target));
#endif
}

// Unmodified hosts, the C example and the Python one: the trace file comes from the environment
// alone, and every exchange reads back with its time, thread and port.
TEST_F(LgctlSim, UnmodifiedHostsTracedByTheEnvironment) {
    // One host program and its arguments; both are run through run_program like lgctl.
    struct Host {
        std::string name;
        std::string program;
        std::vector<std::string> args;
    };
    std::vector<Host> hosts;
#ifdef LG_HOST_EXAMPLE_C_PATH
    hosts.push_back({"C example", LG_HOST_EXAMPLE_C_PATH, {sim_->port()}});
#endif
    // The Python binding over this build's library, where the machine has a Python; not in a
    // sanitizer build, whose library does not load into a plain python3.
#if !defined(__SANITIZE_ADDRESS__)
    if (::access("/usr/bin/python3", X_OK) == 0)
        hosts.push_back({"Python example",
                         "/usr/bin/python3",
                         {"-m", "lgdriver.examples.lg_check", sim_->port()}});
#endif
    ::setenv("PYTHONPATH", LG_SOURCE_DIR "/bindings/python", 1);
    ::setenv("LGDRIVER_LIBRARY", LG_LIBRARY_PATH, 1);
    // PYTHONPATH and LGDRIVER_LIBRARY, set above, point the Python binding at this build's library
    // for every host in the loop; they are unset after it.
    for (const Host& host : hosts) {
        // The host's index in the vector names its file, 0.log or 1.log, so the hosts never share
        // a file.
        const std::string path = sim_->dir() + "/" + std::to_string(&host - hosts.data()) + ".log";
        // lgsim's log only grows, so this host's exchanges are those past this count.
        const std::size_t before = sim_->all_entries().size();
        ::setenv("LGDRIVER_TRACE_FILE", path.c_str(), 1);
        const ProgramRun run = run_program(host.program, host.args);
        ::unsetenv("LGDRIVER_TRACE_FILE");
        ASSERT_EQ(run.exit, 0) << host.name << ": " << run.out << run.err;
        EXPECT_FALSE(contains(run.out, "Abriendo")) << host.name << ": the trace went to the file";

        const ProgramRun read = lgctl({"--json", "trace", path});
        EXPECT_EQ(read.exit, 0) << read.err;
        auto objects = read.objects();
        ASSERT_GE(objects.size(), 3u) << host.name << ": " << read.out;
        // The last object is the summary; removing it leaves one row per exchange.
        const json summary = objects.back()["summary"];
        objects.pop_back();
        // lgsim may log after the host has exited, so the test waits for lgsim's log to hold as
        // many new entries as the file has rows.
        ASSERT_TRUE(sim_->wait_entries(before + objects.size(), 2000));
        EXPECT_EQ(objects.size(), sim_->all_entries().size() - before)
            << host.name << ": one row per exchange lgsim saw";
        for (const json& row : objects) {
            EXPECT_EQ(row["port"], sim_->port()) << host.name << ": " << row.dump();
            EXPECT_EQ(row["outcome"], "ok") << host.name << ": " << row.dump();
            EXPECT_TRUE(row["time"].is_string() && row["thread"].is_string()) << row.dump();
        }
        // lines_skipped 0 means every line the host's library wrote was understood by the reader.
        EXPECT_EQ(summary["lines_skipped"], 0) << host.name;
    }
    ::unsetenv("PYTHONPATH");
    ::unsetenv("LGDRIVER_LIBRARY");
}

#ifdef LG_HOST_EXAMPLE_PATH
TEST_F(LgctlSim, HostExampleAgainstTheSimulator) {
    // The host example's output shows lgsim's default firmware, the same 1.2R3 that lgctl info
    // prints.
    const ProgramRun run = run_program(LG_HOST_EXAMPLE_PATH, {sim_->port()});
    EXPECT_EQ(run.exit, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "firmware 1.2R3")) << run.out;
}
#endif

}  // namespace
