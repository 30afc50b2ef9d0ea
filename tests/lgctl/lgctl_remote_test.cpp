// lgctl against a reader on another machine: lgsim behind ser2net, named rfc2217://127.0.0.1:PORT
// (or socket://), for info, atr, apdu and probe; and the names it refuses before any I/O.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <lgdriver/lgdriver_c.h>

#include "host.h"
#include "integration/sim_process.h"
#include "ser2net_process.h"

// Declared for posix_spawn, so lgctl runs with the test's own environment.
extern char** environ;

namespace {

// exit stays -1 when the spawn fails or when lgctl does not exit normally, as when a signal ends
// it.
struct ProgramRun {
    int exit = -1;
    std::string out;
    std::string err;
};

// Reads a whole file as bytes. A file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

ProgramRun lgctl(const std::vector<std::string>& args, const std::string& dir) {
    // argv points into text, so text must outlive the spawn, and argv ends with the null entry
    // that posix_spawn needs.
    std::vector<std::string> text{LGCTL_PATH};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = dir + "/out", err = dir + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so lgctl never waits on the terminal. Its outputs go to files
    // in dir that are truncated on each run, so each run reads only its own output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ProgramRun run;
    // Blocks until lgctl exits, so the output files are read only once they are complete.
    if (::posix_spawn(&pid, LGCTL_PATH, &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
}

class LgctlRemote : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = lg::test::host_temp_dir();
        ASSERT_FALSE(dir_.empty());
        // The simulator answers with this ATR, and the atr command is expected to print it back.
        sim_ = std::make_unique<lg::test::SimProcess>(
            std::vector<std::string>{"--atr", "3B084C4753494D303031"});
        std::string err;
        ASSERT_TRUE(sim_->start(err)) << err;
        // Two ser2net connections serve the same simulator port: url(0) speaks RFC 2217, and
        // url(1) is raw.
        lg::test::Ser2net::Connection telnet;
        telnet.device = sim_->port();
        lg::test::Ser2net::Connection raw = telnet;
        raw.rfc2217 = false;
        server_ = std::make_unique<lg::test::Ser2net>(
            std::vector<lg::test::Ser2net::Connection>{telnet, raw});
        bool missing = false;
        // A missing ser2net skips the test, while any other failure to start fails it.
        if (!server_->start(err, missing)) {
            if (missing) GTEST_SKIP() << err;
            FAIL() << err;
        }
    }
    void TearDown() override {
        // The server is stopped before the simulator it serves, and the temporary folder goes
        // last.
        server_.reset();
        sim_.reset();
        if (!dir_.empty()) lg::test::host_shell("rm -rf " + lg::test::sh_quoted(dir_));
    }

    std::string dir_;
    std::unique_ptr<lg::test::SimProcess> sim_;
    std::unique_ptr<lg::test::Ser2net> server_;
};

TEST_F(LgctlRemote, InfoAtrApduAndProbeThroughTheServer) {
    const std::string url = server_->url(0);
    ProgramRun r = lgctl({"-p", url, "info"}, dir_);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("identifier       4C4753494D000001"), std::string::npos) << r.out;

    r = lgctl({"-p", url, "atr"}, dir_);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out.rfind("ATR 3B 08 4C 47 53 49 4D 30 30 31\n", 0), 0u) << r.out;

    r = lgctl({"-p", url, "--keep-open", "apdu", "80EE000004FFFF00FF", "80EE000001FF"}, dir_);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out,
              "> 80 EE 00 00 04 FF FF 00 FF\n< FF FF 00 FF 90 00 : Normal processing\n"
              "> 80 EE 00 00 01 FF\n< FF 90 00 : Normal processing\n");

    r = lgctl({"probe", url}, dir_);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, url + "  found: generation 2, identifier 4C4753494D000001, firmware 1.2R3\n");
    r = lgctl({"-p", url, "probe"}, dir_);
    EXPECT_EQ(r.exit, 0) << r.err;

    // The raw port, once ser2net has let the device go.
    for (int i = 0; i < 50; ++i) {
        r = lgctl({"-p", server_->url(1), "info"}, dir_);
        if (r.exit == 0) break;
        lg::test::sleep_ms(20);
    }
    // The loop above tries up to 50 times, 20 ms apart, about one second in all; only the last
    // result is judged.
    EXPECT_EQ(r.exit, 0) << r.err;
}

TEST_F(LgctlRemote, ABusyPortAndAPortNobodyServesAreSaidWithTheServersReason) {
    const std::string url = server_->url(0);
    // Silences the library's trace. The holder keeps its connection open after identify succeeds,
    // so the port stays taken while lgctl runs.
    lg_set_trace([](void*, const char*) {}, nullptr);
    lg_device* holder = lg_device_new(url.c_str(), 2);
    lg_set_keep_open(holder, 1);
    lg_identity id{};
    ASSERT_EQ(lg_identify(holder, &id), LG_OK);
    // probe reports busy with the server's reason and exits 2. info then fails with exit 2, giving
    // the open error and the same reason.
    ProgramRun r = lgctl({"probe", url}, dir_);
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.out, url + "  busy: another program holds it (" + url +
                         ": the server closed the connection: Port already in use)\n");
    r = lgctl({"-p", url, "info"}, dir_);
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.err, "lgctl: " + url + ": Error open port command CMD_LG_IWK: " + url +
                         ": the server closed the connection: Port already in use [the port "
                         "could not be opened]\n");
    lg_device_free(holder);

    // A free port that nobody listens on, so the connection is refused.
    const std::string nobody = "rfc2217://127.0.0.1:" + std::to_string(lg::test::free_tcp_port());
    r = lgctl({"-p", nobody, "info"}, dir_);
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.err, "lgctl: " + nobody + ": Error open port command CMD_LG_IWK: " + nobody +
                         ": Connection refused [the port could not be opened]\n");
}

TEST_F(LgctlRemote, AMalformedNameIsAUsageErrorBeforeAnyIo) {
    struct Case {
        std::vector<std::string> args;
        const char* err;
    };
    const Case cases[] = {
        {{"-p", "rfc2217://127.0.0.1", "info"},
         "lgctl: port \"rfc2217://127.0.0.1\": no port (rfc2217://HOST:PORT, PORT 1 to 65535)\n"},
        {{"-p", "tcp://127.0.0.1:7000", "atr"},
         "lgctl: port \"tcp://127.0.0.1:7000\": unknown scheme \"tcp\" (rfc2217://HOST:PORT or "
         "socket://HOST:PORT)\n"},
        {{"probe", "socket://127.0.0.1:99999"},
         "lgctl: port \"socket://127.0.0.1:99999\": port 99999 is out of range (1 to 65535)\n"},
    };
    for (const Case& c : cases) {
        const ProgramRun r = lgctl(c.args, dir_);
        // Exit 64 with the message on standard error and nothing on standard output.
        EXPECT_EQ(r.exit, 64);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // The simulator's entries stay empty across all three runs, so nothing reached the device.
    EXPECT_TRUE(sim_->all_entries().empty());
}

}  // namespace
