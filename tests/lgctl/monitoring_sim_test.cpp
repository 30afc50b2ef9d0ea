// What a fleet's monitoring reads from lgctl, against lgsim under faults: `lgctl check`'s status
// line and exit code in the monitoring-plugin convention, and `lgctl trace --prom`'s counts,
// which must be those the library itself writes to LGDRIVER_METRICS_FILE for the same exchanges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "integration/sim_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct ProgramRun {
    int exit = -1;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// lgctl with these arguments, and these variables added to the environment.
ProgramRun lgctl(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    char tmpl[] = "/tmp/lgctl-mon-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
    const std::string out_path = (dir / "out").string(), err_path = (dir / "err").string();
    std::vector<std::string> text{LGCTL_PATH};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars = env;
    for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT, 0600);
    pid_t pid = -1;
    ProgramRun run;
    const int rc = ::posix_spawn(&pid, LGCTL_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
        run.err = std::strerror(rc);
    }
    run.out = slurp(out_path);
    run.err += slurp(err_path);
    fs::remove_all(dir);
    return run;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The samples of a Prometheus text: "name{labels}" -> value, with the port label left out, so
// that texts about one device under two of its names compare.
std::map<std::string, std::string> samples(const std::string& text) {
    static const std::regex port(R"(port="(\\.|[^"\\])*",?)");
    std::map<std::string, std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t space = line.rfind(' ');
        found[std::regex_replace(line.substr(0, space), port, "")] = line.substr(space + 1);
    }
    return found;
}

// Samples of these families only.
std::map<std::string, std::string> only(const std::map<std::string, std::string>& all,
                                        const std::vector<std::string>& families) {
    std::map<std::string, std::string> kept;
    for (const auto& [series, value] : all)
        for (const std::string& f : families)
            if (starts_with(series, f + "{")) kept[series] = value;
    return kept;
}

class Monitoring : public ::testing::Test {
  protected:
    void start(std::vector<std::string> args = {}) {
        sim_ = std::make_unique<lg::test::SimProcess>(std::move(args));
        std::string err;
        ASSERT_TRUE(sim_->start(err)) << err;
    }
    void TearDown() override { sim_.reset(); }
    std::unique_ptr<lg::test::SimProcess> sim_;
};

// One line on standard output, "LG STATUS - text | time=S.SSSs;W;C;0", and the plugin's exit code.
TEST_F(Monitoring, CheckSaysOkWarningOrCriticalAsTheDeviceAnswers) {
    const struct {
        const char* name;
        std::vector<std::string> faults;  // lgsim's, by exchange: 1 key, 2 identity, 3 time stamp
        std::vector<std::string> options;
        int exit;
        std::string text;  // after "LG ", up to the performance data; PORT is lgsim's port
        std::string thresholds;
    } cases[] = {
        {"ok", {}, {}, 0, "OK - 4C4753494D000001 firmware 1.2R3 on PORT, ", "0.200;1.000;0"},
        {"slow",
         {"1:delay_ms=60"},
         {"-w", "25"},
         1,
         "WARNING - 4C4753494D000001 firmware 1.2R3 on PORT, ",
         "0.025;1.000;0"},
        {"too slow",
         {"1:delay_ms=60"},
         {"--warning", "10", "--critical", "30"},
         2,
         "CRITICAL - 4C4753494D000001 firmware 1.2R3 on PORT, ",
         "0.010;0.030;0"},
        {"silent",
         {"1:silent"},
         {},
         2,
         "CRITICAL - working key failed on PORT: no acceptance byte (ACK or NAK) within 1 s",
         "0.200;1.000;0"},
        {"refused",
         {"2:result=0x9004"},
         {},
         2,
         "CRITICAL - identification failed on PORT: the device answered with a result code "
         "other than 9000: 9004 Inicialización requerida",
         "0.200;1.000;0"},
        {"nak",
         {"3:nak"},
         {},
         2,
         "CRITICAL - time stamp failed on PORT: the device refused the request (NAK): it did not "
         "act on it",
         "0.200;1.000;0"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> sim_args;
        for (const std::string& f : c.faults) sim_args.insert(sim_args.end(), {"--fault", f});
        start(sim_args);
        std::vector<std::string> args{"-p", sim_->port(), "check"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProgramRun run = lgctl(args);
        EXPECT_EQ(run.exit, c.exit) << c.name << ": " << run.out << run.err;
        EXPECT_EQ(run.err, "") << c.name;
        std::string text = c.text;
        text.replace(text.find("PORT"), 4, sim_->port());
        EXPECT_TRUE(starts_with(run.out, "LG " + text)) << c.name << ": " << run.out;
        std::smatch m;
        ASSERT_TRUE(
            std::regex_search(run.out, m, std::regex(R"( \| time=(\d+)\.(\d{3})s;(.*)\n$)")))
            << c.name << ": " << run.out;
        EXPECT_EQ(m[3].str(), c.thresholds) << c.name;
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << c.name;
        if (c.exit != 2 || c.name == std::string("too slow")) {
            // The time in the text is the time of the performance data, in milliseconds.
            const long ms = std::stol(m[1]) * 1000 + std::stol(m[2]);
            EXPECT_NE(run.out.find(", " + std::to_string(ms) + " ms"), std::string::npos)
                << c.name << ": " << run.out;
        }
    }

    // A missing port, in the words of the failure kind and the system's.
    start();
    const std::string missing = sim_->dir() + "/no-such-port";
    const ProgramRun run = lgctl({"-p", missing, "check"});
    EXPECT_EQ(run.exit, 2);
    EXPECT_TRUE(starts_with(
        run.out, "LG CRITICAL - working key failed on " + missing +
                     ": the port could not be opened: " + std::strerror(ENOENT) + " | time="))
        << run.out;
}

// Its own usage errors are UNKNOWN (3) on the status line, not lgctl's 64 on standard error, and
// touch no device.
TEST_F(Monitoring, CheckUsageErrorsAreUnknown) {
    start();
    const std::vector<std::vector<std::string>> cases = {
        {"check", "-w", "abc"},
        {"check", "--warning", "300", "--critical", "200"},
        {"check", "--bogus"},
        {"--gen", "3", "check"},
        {"--trace-file", sim_->dir() + "/no-such-folder/t.log", "check"},
        {"check", "-c", "-1"},
        {"check", "-p", "rfc2217://reader"},  // a network port without its port number
    };
    for (const auto& args : cases) {
        std::vector<std::string> all{"-p", sim_->port()};
        all.insert(all.end(), args.begin(), args.end());
        const ProgramRun run = lgctl(all);
        EXPECT_EQ(run.exit, 3) << args.back() << ": " << run.out << run.err;
        EXPECT_TRUE(starts_with(run.out, "LG UNKNOWN - ")) << run.out;
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    }
    const ProgramRun json_run =
        lgctl({"-p", sim_->port(), "--json", "check", "-w", "300", "-c", "200"});
    EXPECT_EQ(json_run.exit, 3);
    const json j = json::parse(json_run.out);
    EXPECT_EQ(j["status"], "UNKNOWN");
    EXPECT_EQ(j["exit_code"], 3);
    EXPECT_EQ(j["outcome"], "usage_error");
    EXPECT_EQ(j["error_text"], "--warning (300 ms) is above --critical (200 ms)");
    EXPECT_TRUE(sim_->all_entries().empty()) << "nothing reached the device";
    // Elsewhere lgctl's usage errors stay 64.
    EXPECT_EQ(lgctl({"-p", sim_->port(), "info", "--bogus"}).exit, 64);
}

TEST_F(Monitoring, CheckJsonIsOneObjectWithTheFieldsOrTheFailure) {
    start({"--timestamp", "20240131235959"});
    ProgramRun run = lgctl({"-p", sim_->port(), "--json", "check"});
    ASSERT_EQ(run.exit, 0) << run.out << run.err;
    json j = json::parse(run.out);
    EXPECT_EQ(j["command"], "check");
    EXPECT_EQ(j["status"], "OK");
    EXPECT_EQ(j["exit_code"], 0);
    EXPECT_EQ(j["outcome"], "ok");
    EXPECT_EQ(j["port"], sim_->port());
    EXPECT_EQ(j["warning_ms"], 200);
    EXPECT_EQ(j["critical_ms"], 1000);
    EXPECT_TRUE(j["duration_ms"].is_number());
    EXPECT_TRUE(starts_with(j["plugin_output"], "LG OK - 4C4753494D000001 firmware 1.2R3 on "));
    const json& f = j["fields"];
    EXPECT_EQ(f["identifier"], "4C4753494D000001");
    EXPECT_EQ(f["firmware"], "1.2R3");
    EXPECT_EQ(f["generation"], 2);
    EXPECT_EQ(f["sam_id"], "53414D0000000001");
    EXPECT_EQ(f["timestamp"], "20240131235959");
    // The key check value of the material the device handed out; never the key.
    ASSERT_TRUE(sim_->wait_entries(3, 2000));
    std::string material = sim_->all_entries().at(0)["material_kcv"];
    for (char& c : material) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(f["kcv"], material);

    start({"--fault", "1:silent"});
    run = lgctl({"-p", sim_->port(), "--json", "check"});
    EXPECT_EQ(run.exit, 2);
    j = json::parse(run.out);
    EXPECT_EQ(j["status"], "CRITICAL");
    EXPECT_EQ(j["outcome"], "no_answer");
    EXPECT_EQ(j["step"], "working key");
    EXPECT_EQ(j["failure"], "no_acceptance");
    EXPECT_EQ(j["failure_text"], "no acceptance byte (ACK or NAK) within 1 s");
    EXPECT_EQ(j["delivery"], "unconfirmed");
    EXPECT_EQ(j["fields"], json::object());
}

struct FaultCase {
    const char* fault;
    const char* delivery;  // of the card command
    const char* result;    // "9000", "other" or "" (no valid answer)
    const char* reason;    // the last failure's, "" for none
};

// A fault for the card command (exchange 2; the working key is 1) of one `lgctl atr` each.
const FaultCase kFaultCases[] = {
    {"", "answered", "9000", ""},
    {"nak", "rejected", "", "nak"},
    {"silent", "unconfirmed", "", "no_acceptance"},
    {"short_header", "accepted", "", "short_answer"},
    // The trace file's record tells these apart from silence and from a short answer.
    {"garbage_ack", "unconfirmed", "", "bad_acceptance"},
    {"disconnect", "unconfirmed", "", "connection_lost"},
    {"delay_ms=1500", "accepted", "", "answer_timeout"},
    {"bad_stx", "accepted", "", "malformed_answer"},
    {"bad_crc", "accepted", "", "check_value"},
    {"result=0x9004", "answered", "other", ""},
};

// The trace file of lgctl atr against lgsim under each fault, read back into the library's series
// with exact counts per port and delivery.
TEST_F(Monitoring, TracePromCountsEachDeliveryExactly) {
    char tmpl[] = "/tmp/lgctl-prom-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    const std::string trace = (dir / "trace.log").string();
    std::vector<std::string> ports;
    for (const FaultCase& c : kFaultCases) {
        std::vector<std::string> args;
        if (*c.fault != '\0') args = {"--fault", std::string("2:") + c.fault};
        start(args);
        ports.push_back(sim_->port());
        lgctl({"-p", sim_->port(), "--trace-file", trace, "atr"});
    }
    sim_.reset();

    const ProgramRun run = lgctl({"trace", trace, "--prom"});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::map<std::string, std::string> all;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#')
            all[line.substr(0, line.rfind(' '))] = line.substr(line.rfind(' ') + 1);
    for (std::size_t i = 0; i < std::size(kFaultCases); ++i) {
        const FaultCase& c = kFaultCases[i];
        const std::string port = "port=\"" + ports[i] + "\"";
        const char* fault = *c.fault != '\0' ? c.fault : "(none)";
        for (const char* d : {"not_sent", "rejected", "unconfirmed", "accepted", "answered"}) {
            // The key fetch was answered; the card command got as far as its fault let it.
            const int expected =
                (std::strcmp(d, "answered") == 0) + (std::strcmp(d, c.delivery) == 0);
            EXPECT_EQ(all["lgdriver_exchanges_total{" + port + ",delivery=\"" + d + "\"}"],
                      std::to_string(expected))
                << fault << " " << d;
        }
        EXPECT_EQ(all["lgdriver_key_fetches_total{" + port + "}"], "1") << fault;
        EXPECT_EQ(all["lgdriver_answers_total{" + port + ",result=\"9000\"}"],
                  std::strcmp(c.result, "9000") == 0 ? "2" : "1")
            << fault;
        EXPECT_EQ(all["lgdriver_answers_total{" + port + ",result=\"other\"}"],
                  std::strcmp(c.result, "other") == 0 ? "1" : "0")
            << fault;
        EXPECT_EQ(all["lgdriver_exchange_duration_seconds_count{" + port + "}"], "2") << fault;
        EXPECT_EQ(all["lgdriver_sent_bytes_total{" + port + "}"], "0") << "not in a trace";
        EXPECT_NE(all["lgdriver_last_answer_timestamp_seconds{" + port + "}"], "0.000") << fault;
        const std::string failure_prefix = "lgdriver_last_failure_timestamp_seconds{" + port;
        const auto failure = all.lower_bound(failure_prefix);
        const bool has_failure =
            failure != all.end() && starts_with(failure->first, failure_prefix);
        EXPECT_EQ(has_failure, *c.reason != '\0') << fault;
        if (has_failure && *c.reason != '\0') {
            EXPECT_EQ(failure->first, failure_prefix + ",reason=\"" + c.reason + "\"}") << fault;
        }
    }
    fs::remove_all(dir);
}

// The library's own metrics file and `lgctl trace --prom` of the same process's trace agree on
// every count a trace can tell: `lgctl check` runs through the C interface, which counts.
TEST_F(Monitoring, TracePromCountsWhatTheLibrarysMetricsFileCounts) {
    char tmpl[] = "/tmp/lgctl-prom-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    const char* const faults[] = {"",          "1:nak",           "2:silent",
                                  "2:bad_crc", "3:result=0x9004", "1:delay_ms=30"};
    for (const char* fault : faults) {
        std::vector<std::string> args;
        if (*fault != '\0') args = {"--fault", fault};
        start(args);
        fs::remove_all(dir / "m");
        fs::create_directories(dir / "m");
        const std::string trace = (dir / "trace.log").string();
        fs::remove(trace);
        const ProgramRun check =
            lgctl({"-p", sim_->port(), "--trace-file", trace, "check"},
                  {"LGDRIVER_METRICS_FILE=" + (dir / "m" / "lgdriver-%p.prom").string()});
        EXPECT_NE(check.exit, 3) << fault << ": " << check.out;
        std::string library;
        for (const auto& entry : fs::directory_iterator(dir / "m")) library += slurp(entry.path());
        ASSERT_FALSE(library.empty()) << fault << ": no metrics file";
        const ProgramRun read = lgctl({"trace", trace, "--prom"});
        ASSERT_EQ(read.exit, 0) << read.err;
        const std::vector<std::string> counted = {
            "lgdriver_exchanges_total", "lgdriver_answers_total", "lgdriver_key_fetches_total",
            "lgdriver_exchange_duration_seconds_count"};
        EXPECT_EQ(only(samples(read.out), counted), only(samples(library), counted)) << fault;
        // The failure's reason too, where both name the same kind.
        const auto reason = [](const std::string& text) {
            std::smatch m;
            return std::regex_search(text, m, std::regex("reason=\"([a-z_]+)\"")) ? m[1].str()
                                                                                  : std::string();
        };
        EXPECT_EQ(reason(read.out), reason(library)) << fault;
    }
    fs::remove_all(dir);
}

}  // namespace
