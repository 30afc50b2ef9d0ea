// The trace file: what a line holds, that nothing earlier is lost (append, rotation), who may
// read it, where the lines go when it cannot be opened, and that key material never reaches it.
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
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

#if defined(_WIN32)
// wine keeps the name of a file deleted while another handle holds it and says nothing of the
// pending delete (Windows reports it): there a deleted file cannot be told from a kept one.
bool under_wine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#endif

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

namespace {

// One exchange's worth of trace lines: each exchange is when the file looks at its path again.
void exchange_line(const std::string& port, const std::string& text) {
    lg::detail::TracePortScope scope(port);
    lg::detail::trace(text.c_str());
}

}  // namespace

// The device's NAK leaves no console line; the file alone records it, so that reading the file
// back tells a NAK from a request that got nothing (a host killed with it on the wire).
TEST_F(TraceFileTest, ADeviceNakIsRecordedInTheFileAlone) {
    const std::string request =
        "CMD_LG_OID(Sin encriptar) --> 02830000AE9603\nCMD_LG_OID(Encriptado) --> 02830000AE9603";
    const auto nak_exchange = [&] {
        lg::detail::workingKeyReady = true;
        device->expect_raw(hex("15"));
        CMD_LG_OID oid;
        oid.setPortName("/dev/ttyUSB7");
        EXPECT_FALSE(oid.Request());
        EXPECT_EQ(oid.getErrorString(),
                  "Error - Se recibio el NAK del LG, se esperan 10seg y se re envia el msg");
    };
    ASSERT_EQ(lg_set_trace_file(path.c_str()), LG_OK);
    {
        CaptureStdout out;
        nak_exchange();
        EXPECT_EQ(out.text(), "");
    }
    const std::vector<std::string> lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), 4u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[3], m, kLine)) << lines[3];
    EXPECT_EQ(m[3], "/dev/ttyUSB7");
    EXPECT_EQ(m[4], "NAK LG Recibido");
    EXPECT_EQ(texts()[2], "CMD_LG_OID(Encriptado) --> 02830000AE9603");

    // Standard output, a host's function and a host's sink get what they always got, byte for
    // byte: the request, then nothing.
    const std::string console = std::string("Abriendo /dev/ttyUSB7\n") +
                                "\x1b[1;33mCMD_LG_OID(Sin encriptar) --> 02830000AE9603\x1b[0m\n" +
                                "\x1b[1;33mCMD_LG_OID(Encriptado) --> 02830000AE9603\x1b[0m\n";
    ASSERT_EQ(lg_set_trace_file(nullptr), LG_OK);
    {
        CaptureStdout out;
        nak_exchange();
        EXPECT_EQ(out.text(), console);
    }
    ASSERT_EQ(lg_set_trace_file(path.c_str()), LG_OK);
    std::string got;
    lg_set_trace(
        [](void* user, const char* line) {
            *static_cast<std::string*>(user) += line + std::string("\n");
        },
        &got);
    nak_exchange();
    lg_set_trace(nullptr, nullptr);
    EXPECT_EQ(got, console);
    got.clear();
    lg::setTraceSink([&](std::string_view line) { got += std::string(line) + "\n"; });
    nak_exchange();
    lg::setTraceSink(nullptr);
    EXPECT_EQ(got, console);
    EXPECT_EQ(lines_of(read_file(path)).size(), 4u) << "the file got lines while a host took them";
}

// logrotate without copytruncate, or support moving the file away: the next exchange starts the
// file again at its path.
TEST_F(TraceFileTest, AFileDeletedOrMovedAwayComesBackAtTheNextExchange) {
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "moved away" : "deleted");
        fs::remove(path);
        ASSERT_EQ(lg_set_trace_file(path.c_str()), LG_OK);
        exchange_line("COM5", "antes");
        const std::string away = path + ".moved";
#if defined(_WIN32)
        if (!moved && under_wine()) {
            std::printf("wine: a file deleted while open is not reported; that case is left out\n");
            ASSERT_EQ(lg_set_trace_file(nullptr), LG_OK);
            continue;
        }
#endif
        if (moved)
            fs::rename(path, away);
        else
            fs::remove(path);  // on Windows its name may stay, delete-pending, while it is open
        exchange_line("COM5", "despues");
        exchange_line("COM5", "y mas");
        ASSERT_TRUE(fs::exists(path));
        EXPECT_EQ(texts(), (std::vector<std::string>{"despues", "y mas"}));
        if (moved) {
            EXPECT_EQ(texts_of(away), std::vector<std::string>{"antes"});
        }
#if !defined(_WIN32)
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
        ASSERT_EQ(lg_set_trace_file(nullptr), LG_OK);
    }
}

// LGDRIVER_TRACE_MAX_KB counts kilobytes of 1,024 bytes; a value that is not a positive number of
// them keeps the default (10,240 kilobytes), so that a typo cannot turn rotation off or make the
// file keep only its last line.
TEST_F(TraceFileTest, TheLimitIsInKilobytesOf1024AndABadOneKeepsTheDefault) {
    const std::string filler(90, 'f');
    set_env("LGDRIVER_TRACE_MAX_KB", "8");
    ASSERT_EQ(lg_set_trace_file(path.c_str()), LG_OK);
    // Lines of about 130 bytes: one of them ends between 8,000 and 8,192 bytes.
    while (fs::file_size(path) < 8000) {
        ASSERT_FALSE(fs::exists(path + ".1")) << "rotated at " << fs::file_size(path) << " bytes";
        exchange_line("p", filler);
    }
    EXPECT_FALSE(fs::exists(path + ".1")) << "rotated at " << fs::file_size(path) << " bytes";
    while (!fs::exists(path + ".1") && fs::file_size(path) < 9000) exchange_line("p", filler);
    ASSERT_TRUE(fs::exists(path + ".1")) << "no rotation at 8 KB";
    EXPECT_GE(fs::file_size(path + ".1"), 8192u);
    EXPECT_LT(fs::file_size(path + ".1"), 8192u + 200);

    // A bad value: the file grows to the default before it rotates. Long lines get there soon.
    const std::string long_line(256 * 1024, 'g');
    const std::uintmax_t limit = 10240u * 1024u;
    for (const char* bad : {"0", "-1", "x", "12k"}) {
        SCOPED_TRACE(bad);
        ASSERT_EQ(lg_set_trace_file(nullptr), LG_OK);
        fs::remove(path);
        fs::remove(path + ".1");
        set_env("LGDRIVER_TRACE_MAX_KB", bad);
        ASSERT_EQ(lg_set_trace_file(path.c_str()), LG_OK);
        while (fs::file_size(path) + long_line.size() + 100 < limit) {
            exchange_line("p", long_line);
            ASSERT_FALSE(fs::exists(path + ".1"))
                << "rotated at " << fs::file_size(path) << " bytes";
        }
        while (!fs::exists(path + ".1") && fs::file_size(path) < limit + 2 * long_line.size())
            exchange_line("p", long_line);
        ASSERT_TRUE(fs::exists(path + ".1")) << "no rotation at the default";
        EXPECT_GE(fs::file_size(path + ".1"), limit);
        EXPECT_LT(fs::file_size(path + ".1"), limit + long_line.size() + 100);
    }
}

#if !defined(_WIN32)

// A link planted at the path would send card data wherever it points, and a dangling one would
// create its target; a device or a FIFO is no log. Each is refused with its reason, and nothing is
// written through it.
TEST_F(TraceFileTest, WhatIsNoRegularFileOfTheUserIsRefused) {
    const std::string target = (dir / "target").string();
    const char* const link_reason =
        "it is a symbolic link, and the trace is written to a regular file only";
    const struct {
        const char* name;
        std::function<void()> plant;
        const char* reason;
    } cases[] = {
        {"a link to a file",
         [&] {
             std::ofstream(target) << "someone's file\n";
             fs::create_symlink(target, path);
         },
         link_reason},
        {"a dangling link", [&] { fs::create_symlink(target, path); }, link_reason},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "it is not a regular file"},
        {"another user's file",
         [&] {
             std::ofstream(path) << "another user's\n";
             ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         },
         "it belongs to another user (uid 65534)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "another user's file" && ::geteuid() != 0) continue;
        fs::remove(path);
        fs::remove(target);
        c.plant();
        const bool had_target = fs::exists(target);
        {
            CaptureStdout out;
            EXPECT_EQ(lg_set_trace_file(path.c_str()), LG_NO_ANSWER);
            EXPECT_EQ(lg_last_trace_error(), std::string(c.reason));
            std::string why;
            EXPECT_FALSE(lg::setTraceFile(path.c_str(), &why));
            EXPECT_EQ(why, c.reason);
            lg::detail::trace("sigue en la salida");
            EXPECT_EQ(out.text(), "sigue en la salida\n");
        }
        EXPECT_EQ(fs::exists(target), had_target) << "the link's target was created";
        if (had_target) {
            EXPECT_EQ(read_file(target), "someone's file\n");
        }
    }

    // A link planted after the file was deleted is not followed at the next exchange either.
    fs::remove(path);
    fs::remove(target);
    ASSERT_EQ(lg_set_trace_file(path.c_str()), LG_OK);
    exchange_line("p", "antes");
    fs::remove(path);
    fs::create_symlink(target, path);
    exchange_line("p", "despues");
    EXPECT_FALSE(fs::exists(target));
}

// The file holds clear APDUs and deciphered answers: an earlier file with a wider mode is
// narrowed to its owner's, its content kept.
TEST_F(TraceFileTest, AnExistingFileWithAWiderModeIsNarrowedTo0600) {
    for (const mode_t wide : {0666, 0644, 0604, 0700}) {
        SCOPED_TRACE(wide);
        fs::remove(path);
        std::ofstream(path) << "earlier day\n";
        ASSERT_EQ(::chmod(path.c_str(), wide), 0);
        ASSERT_EQ(lg_set_trace_file(path.c_str()), LG_OK);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        lg::detail::trace("hoy");
        EXPECT_EQ(lines_of(read_file(path)).front(), "earlier day");
        ASSERT_EQ(lg_set_trace_file(nullptr), LG_OK);
    }
}

// Two processes trace to one file (two hosts of a sales point, or a host and lgctl): one of them
// rotates it once, the other follows to the new file, and no line of either is lost. Their lines
// alternate, passing a token through pipes, so that the one that rotates does it in the middle of
// the other's exchange, whose next lines still go to the file it opened before.
TEST_F(TraceFileTest, TwoProcessesRotateTheirSharedFileOnceAndLoseNoLine) {
    set_env("LGDRIVER_TRACE_MAX_KB", "8");
    // An earlier run left 5,000 bytes: each process alone would count 8 KB after 3 KB of its own.
    {
        std::ofstream earlier(path);
        for (int i = 0; i < 50; ++i)
            earlier << "earlier " << i << ' ' << std::string(86, 'e') << '\n';
    }
    int turn[2][2];  // turn[k]: the token that lets process k write its next line
    ASSERT_EQ(::pipe(turn[0]), 0);
    ASSERT_EQ(::pipe(turn[1]), 0);
    constexpr int kLines = 40;  // about 3,700 bytes each: 12,400 in all, one rotation's worth
    constexpr int kPerExchange = 8;
    std::vector<pid_t> children;
    for (int k = 0; k < 2; ++k) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A process of its own: its own open file, as a second host would have.
            const std::string name = k == 0 ? "A" : "B";
            const std::string port = "COM_" + name;
            // Only its own ends: a peer that dies then ends this one's read instead of hanging.
            ::close(turn[k][1]);
            ::close(turn[1 - k][0]);
            std::string why;
            if (!lg::setTraceFile(path.c_str(), &why)) ::_exit(2);
            char token = 0;
            for (int i = 0; i < kLines; i += kPerExchange) {
                lg::detail::TracePortScope scope(port);
                for (int j = i; j < i + kPerExchange; ++j) {
                    if (::read(turn[k][0], &token, 1) != 1) ::_exit(3);
                    lg::detail::trace(
                        (name + " " + std::to_string(j) + " " + std::string(40, 'x')).c_str());
                    if (::write(turn[1 - k][1], &token, 1) != 1) ::_exit(4);
                }
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ASSERT_EQ(::write(turn[0][1], "t", 1), 1);
    // The write ends go, so that a process whose peer died reads the end instead of waiting; the
    // read ends stay until both have ended, so that the last token, passed to a peer that has
    // ended, finds a reader (no SIGPIPE).
    for (auto& pipe : turn) ::close(pipe[1]);
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (auto& pipe : turn) ::close(pipe[0]);

    ASSERT_TRUE(fs::exists(path + ".1")) << "no rotation";
    std::map<std::string, int> seen;
    for (const std::string& file : {path + ".1", path})
        for (const std::string& line : lines_of(read_file(file))) {
            std::smatch m;
            if (std::regex_match(line, m, kLine)) {
                const std::string text = m[4];
                ++seen[text.substr(0, text.find(' ', 2))];
            } else {
                ++seen[line.substr(0, line.find(' ', 8))];
            }
        }
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seen["earlier " + std::to_string(i)], 1) << i;
    for (const char* name : {"A", "B"})
        for (int i = 0; i < kLines; ++i)
            EXPECT_EQ(seen[std::string(name) + " " + std::to_string(i)], 1) << name << " " << i;
    EXPECT_EQ(seen.size(), 50u + 2 * kLines) << "a line torn or run into another";
    EXPECT_LT(fs::file_size(path), 8192u);
}

// A full disk cuts a line short; the next line must not continue on it. A file-size limit plays
// the full disk.
TEST_F(TraceFileTest, ALineCutByAFullDiskIsEndedBeforeTheNextOne) {
    ASSERT_EQ(lg_set_trace_file(path.c_str()), LG_OK);
    lg::detail::trace("entera");
    const auto size = static_cast<rlim_t>(fs::file_size(path));
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old_limit;
    limit.rlim_cur = size + 40;  // the next line stops after 40 bytes
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    lg::detail::trace("cortada por el disco lleno, a la mitad de la linea");
    lg::detail::trace("perdida: el disco sigue lleno");
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    std::signal(SIGXFSZ, old_handler);
    lg::detail::trace("siguiente");

    const std::string text = read_file(path);
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_EQ(lines[1].size(), 40u) << "the torn line";
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[2], m, kLine)) << lines[2];
    EXPECT_EQ(m[4], "siguiente");
}

#endif

#if defined(_WIN32)

// A symbolic link or junction at the path is opened itself, never followed, and refused: nothing
// is written through it.
TEST_F(TraceFileTest, AReparsePointAtThePathIsRefused) {
    const std::string target = (dir / "target").string();
    // Unprivileged where Windows' developer mode allows it; wine pretends and makes nothing.
    CreateSymbolicLinkA(path.c_str(), target.c_str(), 0x2 /* ALLOW_UNPRIVILEGED_CREATE */);
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        GTEST_SKIP() << "this system makes no symbolic link here (wine, or no privilege)";
    EXPECT_EQ(lg_set_trace_file(path.c_str()), LG_NO_ANSWER);
    EXPECT_STREQ(lg_last_trace_error(),
                 "it is a symbolic link or another reparse point, and the trace is written to a "
                 "regular file only");
    EXPECT_FALSE(fs::exists(target)) << "the link's target was created";
}

// A file the library creates lets its user alone in, whatever its folder lets others do.
TEST_F(TraceFileTest, ANewFileHasAnAclForItsUserAlone) {
    if (under_wine()) GTEST_SKIP() << "wine keeps no ACL of its own for a file";
    ASSERT_EQ(lg_set_trace_file(path.c_str()), LG_OK);
    DWORD need = 0;
    GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &need);
    std::vector<unsigned char> descriptor(need);
    ASSERT_TRUE(
        GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), need, &need));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor.data(), &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "the folder's entries are inherited";
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor.data(), &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl != nullptr);
    ASSERT_EQ(dacl->AceCount, 1);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
    CloseHandle(token);
    EXPECT_TRUE(EqualSid(&allowed->SidStart, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid));
}

#endif

// What the console trace never showed, the file records: which command a key fetch was for, and
// why an exchange failed, with the system's reason where there is one (a pulled cable is a lost
// line, not a silent device).
TEST_F(TraceFileTest, AFailureIsRecordedWithItsKindAndAKeyFetchNamesItsCommand) {
    ASSERT_EQ(lg_set_trace_file(path.c_str()), LG_OK);
    lg::detail::workingKeyReady = false;  // the identification fetches a key first: silence
    CMD_LG_OID oid;
    oid.setPortName("/dev/ttyUSB7");
    EXPECT_FALSE(oid.Request());
    EXPECT_STREQ(lg::lastFailureKey(), "no_acceptance");
    EXPECT_STREQ(lg::lastFailureText(), "no acceptance byte (ACK or NAK) within 1 s");

    lg::detail::workingKeyReady = true;
    fake::line().recvError = 32;  // the line hangs up after the request
    EXPECT_FALSE(oid.Request());
    EXPECT_STREQ(lg::lastFailureKey(), "connection_lost");
    ASSERT_EQ(lg_set_trace_file(nullptr), LG_OK);

    const std::vector<std::string> t = texts();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.front(), "Clave de trabajo para CMD_LG_OID");
    std::vector<std::string> records;
    for (const std::string& line : t)
        if (line.rfind("Falla ", 0) == 0) records.push_back(line);
    EXPECT_EQ(records, (std::vector<std::string>{
                           "Falla no_acceptance",
                           "Falla connection_lost (error 32: fake error 32)",
                       }));
    // Standard output never had them.
    fake::line().recvError = 0;
    lg::detail::workingKeyReady = false;
    CaptureStdout out;
    EXPECT_FALSE(oid.Request());
    EXPECT_EQ(out.text().find("Falla"), std::string::npos);
    EXPECT_EQ(out.text().find("Clave de trabajo"), std::string::npos);
    EXPECT_STREQ(lg::lastFailureKey(), "no_acceptance");
}
