// The trace file: what a line holds, that nothing earlier is lost (append, rotation), who may
// read it, where the lines go when it cannot be opened, and that key material never reaches it.
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lgdriver/command/trace.h"
#include "lgdriver/command/trace_sink.h"
#include "lgdriver/lgdriver_c.h"
#include "unit/link_fixture.h"

using namespace lg::test;
namespace fake = lg::fake;
namespace fs = std::filesystem;

namespace {

void set_env(const char* name, const char* value) {
#if defined(_WIN32)
    _putenv_s(name, value != nullptr ? value : "");
#else
    if (value != nullptr)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
#endif
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// What the system says of a path in a folder that does not exist: on Windows its own words,
// which differ between versions (and under wine), so only that it says something.
void expect_no_such_folder(const std::string& why) {
#if defined(_WIN32)
    EXPECT_FALSE(why.empty());
#else
    EXPECT_EQ(why, std::strerror(ENOENT));
#endif
}

// "2026-12-13T10:11:12.123456+01:00 4242 PORT LINE"
const std::regex kLine(
    R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d) (\d+) (\S+) (.*)$)");

class TraceFileTest : public LinkTest {
  protected:
    void SetUp() override {
        LinkTest::SetUp();
        dir = fs::temp_directory_path() /
              ("lg-trace-" +
               std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = (dir / "lg.trace").string();
        set_env("LGDRIVER_TRACE_MAX_KB", nullptr);
        lg_set_trace(nullptr, nullptr);
    }
    void TearDown() override {
        lg_set_trace_file(nullptr);
        set_env("LGDRIVER_TRACE_MAX_KB", nullptr);
        fs::remove_all(dir);
        LinkTest::TearDown();
    }
    // The part of each file line after the time, thread and port.
    std::vector<std::string> texts() const { return texts_of(path); }
    static std::vector<std::string> texts_of(const std::string& file) {
        std::vector<std::string> out;
        for (const std::string& line : lines_of(read_file(file))) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(line, m, kLine)) << line;
            out.push_back(m.size() == 5 ? m[4].str() : line);
        }
        return out;
    }

    fs::path dir;
    std::string path;
};

}  // namespace

TEST_F(TraceFileTest, EachLineHasTimeThreadPortAndTheLineWithoutColours) {
    lg::detail::workingKeyReady = true;
    ASSERT_EQ(lg_set_trace_file(path.c_str()), LG_OK);
    device->expect(0x9000, Bytes(21, 0x11));
    CMD_LG_S2_OID oid;
    oid.setPortName("/dev/ttyUSB7");
    {
        CaptureStdout out;
        ASSERT_TRUE(oid.Request());
        lg::detail::trace("fuera de un intercambio");
        EXPECT_EQ(out.text(), "");  // the file takes the place of standard output
    }
    const std::string text = read_file(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), 10u);
    std::vector<std::string> ports, rest;
    std::set<std::string> threads;
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
        threads.insert(m[2]);
        ports.push_back(m[3]);
        rest.push_back(m[4]);
    }
    EXPECT_EQ(threads.size(), 1u);
    std::vector<std::string> want_ports(9, "/dev/ttyUSB7");
    want_ports.push_back("-");
    EXPECT_EQ(ports, want_ports);
    const std::string frame = "0283900015" + std::string("00") + std::string(42, '1');
    const std::vector<std::string> want = {
        "Abriendo /dev/ttyUSB7",
        "CMD_LG_S2_OID(Sin encriptar) --> 02830000AE9603",
        "CMD_LG_S2_OID(Encriptado) --> 02830000AE9603",
        "ACK LG Recibido",
        "lenData: 21",
        "Se leen 21",
    };
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(rest[i], want[i]);
    EXPECT_EQ(rest[6].rfind("CMD_LG_S2_OID(Encriptado) <-- " + frame, 0), 0u) << rest[6];
    EXPECT_EQ(rest[7].rfind("CMD_LG_S2_OID(Desencriptado) <-- " + frame, 0), 0u) << rest[7];
    EXPECT_EQ(rest[8], "Respondiendo ACK 1");
    EXPECT_EQ(rest[9], "fuera de un intercambio");
}

TEST_F(TraceFileTest, AnEarlierTraceIsKeptAndANewFileIsForItsOwnerOnly) {
    {
        std::ofstream earlier(path, std::ios::binary);
        earlier << "earlier day\n";
    }
    ASSERT_EQ(lg_set_trace_file(path.c_str()), LG_OK);
    lg::detail::trace("hoy");
    const std::vector<std::string> lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier day");

#if !defined(_WIN32)
    const std::string fresh = (dir / "fresh.trace").string();
    const mode_t old_mask = ::umask(0);  // the mode must not depend on the host's umask
    ASSERT_EQ(lg_set_trace_file(fresh.c_str()), LG_OK);
    ::umask(old_mask);
    lg::detail::trace("hoy");
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST_F(TraceFileTest, AtItsLimitTheFileMovesToDotOneAndANewOneStarts) {
    set_env("LGDRIVER_TRACE_MAX_KB", "1");
    ASSERT_EQ(lg_set_trace_file(path.c_str()), LG_OK);
    const std::string first(100, 'a');
    for (int i = 0; i < 9; ++i) lg::detail::trace(first.c_str());  // ~1,300 bytes with heads
    ASSERT_TRUE(fs::exists(path + ".1"));
    EXPECT_GE(fs::file_size(path + ".1"), 1024u);
    EXPECT_LT(fs::file_size(path), 1024u);
    std::size_t in_both =
        lines_of(read_file(path + ".1")).size() + lines_of(read_file(path)).size();
    EXPECT_EQ(in_both, 9u);  // nothing lost on the way

    // The next rotation replaces the older file.
    const std::string second(100, 'b');
    for (int i = 0; i < 9; ++i) lg::detail::trace(second.c_str());
    const std::vector<std::string> older = texts_of(path + ".1");
    ASSERT_FALSE(older.empty());
    EXPECT_EQ(older.back(), second);
}

TEST_F(TraceFileTest, AFileThatCannotBeOpenedLeavesTheTraceWhereItWas) {
    EXPECT_EQ(lg_set_trace_file(""), LG_BAD_ARGUMENT);
    const std::string nowhere = (dir / "no-such-folder" / "lg.trace").string();
    {
        CaptureStdout out;
        EXPECT_EQ(lg_set_trace_file(nowhere.c_str()), LG_NO_ANSWER);
        expect_no_such_folder(lg_last_trace_error());
        lg::detail::trace("sigue en la salida");
        EXPECT_EQ(out.text(), "sigue en la salida\n");
    }
    ASSERT_EQ(lg_set_trace_file(path.c_str()), LG_OK);
    EXPECT_STREQ(lg_last_trace_error(), "");
    EXPECT_EQ(lg_set_trace_file(nowhere.c_str()), LG_NO_ANSWER);
    lg::detail::trace("sigue en el archivo");
    EXPECT_EQ(texts(), std::vector<std::string>{"sigue en el archivo"});

    // NULL gives standard output back.
    ASSERT_EQ(lg_set_trace_file(nullptr), LG_OK);
    CaptureStdout out;
    lg::detail::trace("de vuelta");
    EXPECT_EQ(out.text(), "de vuelta\n");
}

TEST_F(TraceFileTest, AHostsFunctionTakesTheLinesWhileItIsSet) {
    ASSERT_EQ(lg_set_trace_file(path.c_str()), LG_OK);
    std::vector<std::string> got;
    lg_set_trace(
        [](void* user, const char* line) {
            static_cast<std::vector<std::string>*>(user)->push_back(line);
        },
        &got);
    lg::detail::trace("\x1b[1;33mpara el host\x1b[0m");
    EXPECT_EQ(got, std::vector<std::string>{"\x1b[1;33mpara el host\x1b[0m"});
    EXPECT_TRUE(texts().empty());
    lg_set_trace(nullptr, nullptr);
    lg::detail::trace("\x1b[1;33mpara el archivo\x1b[0m");
    EXPECT_EQ(texts(), std::vector<std::string>{"para el archivo"});
    // The C++ sink too.
    lg::setTraceSink([](std::string_view) {});
    lg::detail::trace("al sumidero");
    lg::setTraceSink(nullptr);
    EXPECT_EQ(texts().size(), 1u);
}

TEST_F(TraceFileTest, LinesOfTwoThreadsStayWholeAndSayWhoseTheyAre) {
    ASSERT_EQ(lg_set_trace_file(path.c_str()), LG_OK);
    auto run = [](const std::string& port) {
        lg::detail::TracePortScope scope(port);
        for (int i = 0; i < 500; ++i)
            lg::detail::TraceLine().text("linea ").dec(i).text(" de ").text(port).emit();
    };
    std::thread a(run, std::string("COM5"));
    std::thread b(run, std::string("COM6"));
    a.join();
    b.join();
    std::map<std::string, std::set<std::string>> threads_of_port;
    std::map<std::string, int> count;
    for (const std::string& line : lines_of(read_file(path))) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
        const std::string port = m[3];
        threads_of_port[port].insert(m[2]);
        const std::string text = m[4];
        ASSERT_EQ(text.substr(text.size() - 4), port) << line;
        EXPECT_EQ(text.rfind("linea " + std::to_string(count[port]) + " de ", 0), 0u) << line;
        ++count[port];
    }
    EXPECT_EQ(count["COM5"], 500);
    EXPECT_EQ(count["COM6"], 500);
    EXPECT_EQ(threads_of_port["COM5"].size(), 1u);
    EXPECT_EQ(threads_of_port["COM6"].size(), 1u);
    EXPECT_NE(*threads_of_port["COM5"].begin(), *threads_of_port["COM6"].begin());
}

TEST_F(TraceFileTest, NoKeyMaterialReachesTheFile) {
    ASSERT_EQ(lg_set_trace_file(path.c_str()), LG_OK);
    lg_device* dev = lg_device_new("port", 2);
    // Every key the two ends hold along the way: the handed-out material and each update.
    std::vector<Bytes> secrets = {kWk0, kXi0};
    device->expect_working_key(kWk0, kXi0);
    ASSERT_EQ(lg_init_working_key(dev, nullptr), LG_OK);
    const std::uint8_t apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    std::uint8_t buf[16];
    std::size_t len = 0;
    std::uint16_t sw = 0;
    for (int i = 0; i < 5; ++i) {
        const KeyState k = library_keys();
        secrets.emplace_back(k.wk, k.wk + 16);
        secrets.emplace_back(k.xi, k.xi + 16);
        Bytes card(8, static_cast<unsigned char>(0x30 + i));
        card.push_back(0x90);
        card.push_back(0x00);
        device->expect(0x9000, card_answer(card));
        ASSERT_EQ(lg_card_apdu(dev, apdu, sizeof(apdu), buf, sizeof(buf), &len, &sw), LG_OK);
    }
    lg_device_free(dev);
    const std::string text = read_file(path);
    ASSERT_GT(text.size(), 1000u);
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const Bytes& secret : secrets) {
        for (std::size_t at = 0; at + 8 <= secret.size(); ++at) {
            std::string window = to_hex(Bytes(secret.begin() + at, secret.begin() + at + 8));
            window.erase(std::remove(window.begin(), window.end(), ' '), window.end());
            std::string window_lower = window;
            for (char& c : window_lower) c = static_cast<char>(std::tolower(c));
            EXPECT_EQ(lower.find(window_lower), std::string::npos) << window;
        }
    }
}

TEST_F(TraceFileTest, TheCppSideSaysWhyAFileWasNotTaken) {
    std::string why = "stale";
    EXPECT_FALSE(lg::setTraceFile("", &why));
    EXPECT_EQ(why, "the path is empty");
    EXPECT_FALSE(lg::setTraceFile((dir / "no-such-folder" / "x").string().c_str(), &why));
    expect_no_such_folder(why);
    EXPECT_TRUE(lg::setTraceFile(path.c_str(), &why));
    EXPECT_EQ(why, "");
    lg::detail::trace("\x1b[0;33mlinea\x1b[0m");
    EXPECT_TRUE(lg::setTraceFile(nullptr));
    EXPECT_EQ(texts(), std::vector<std::string>{"linea"});
}
