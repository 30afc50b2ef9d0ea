// The Win32 serial port against a real COM port. The port, named by LG_TEST_ECHO_PORT (for
// example COM7), must echo every byte it gets; scripts/test-windows.sh maps one to a
// pseudo-terminal with an echoing peer. Without it only the tests that need no line run.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "lgdriver/platform/serialPort_c.h"

namespace {

std::string echo_port() {
    const char* name = std::getenv("LG_TEST_ECHO_PORT");
    return name == nullptr ? std::string() : std::string(name);
}

bool running_under_wine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class EchoPort : public ::testing::Test {
  protected:
    void SetUp() override {
        name_ = echo_port();
        if (name_.empty()) GTEST_SKIP() << "LG_TEST_ECHO_PORT names no echoing port";
        ASSERT_TRUE(port_.open(name_.c_str(), 115200)) << name_ << ": " << port_.lastErrorText();
        ASSERT_EQ(port_.flush(), 1u);
    }

    std::string name_;
    serialPort_c port_;
};

TEST(SerialWin32, RefusedOpensLeaveNothingOpenAndSayWhy) {
    struct Case {
        const char* name;
        int speed;
    };
    const std::string echo = echo_port();
    std::vector<Case> cases = {{"COM231", 115200}, {"", 115200}, {"\\\\.\\NoSuchPort", 115200}};
    if (!echo.empty()) cases.push_back({echo.c_str(), 12345});  // a speed the line refuses
    for (const auto& c : cases) {
        serialPort_c port;
        EXPECT_FALSE(port.open(c.name, c.speed)) << c.name << " at " << c.speed;
        EXPECT_FALSE(port.isOpened()) << c.name;
        EXPECT_NE(port.lastError(), 0) << c.name;
        EXPECT_FALSE(port.lastErrorText().empty()) << c.name;
    }
}

TEST(SerialWin32, ClosedPortRefusesEverythingAndClosesAgain) {
    serialPort_c port;
    unsigned char byte = 0x06;
    EXPECT_FALSE(port.isOpened());
    EXPECT_EQ(port.flush(), 0u);
    EXPECT_EQ(port.send(&byte, 1), 0u);
    EXPECT_EQ(port.recv(&byte, 1, 10), 0u);
    port.closePort();
    port.closePort();
    EXPECT_FALSE(port.isOpened());
}

TEST_F(EchoPort, FrameComesBackWhole) {
    // Longer than a frame, so the reads gather the bytes in several pieces.
    std::vector<unsigned char> out(600);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i * 7 + 1);
    ASSERT_EQ(port_.send(out.data(), static_cast<std::uint32_t>(out.size())), out.size());
    std::vector<unsigned char> in(out.size());
    ASSERT_EQ(port_.recv(in.data(), static_cast<std::uint32_t>(in.size()), 2000), in.size());
    EXPECT_EQ(in, out);
}

TEST_F(EchoPort, ShortAnswerGivesTheBytesThatCameInTime) {
    const unsigned char out[] = {0x02, 0x83, 0x90, 0x00};
    ASSERT_EQ(port_.send(out, sizeof(out)), sizeof(out));
    unsigned char in[16] = {};
    EXPECT_EQ(port_.recv(in, sizeof(in), 300), sizeof(out));
    EXPECT_EQ(std::vector<unsigned char>(in, in + 4), std::vector<unsigned char>(out, out + 4));
    // Nothing more is on its way: an empty wait and an immediate poll both give 0.
    EXPECT_EQ(port_.recv(in, 1, 100), 0u);
    EXPECT_EQ(port_.recv(in, 1, 0), 0u);
}

TEST_F(EchoPort, FlushDiscardsWhatWasNotRead) {
    const unsigned char out[] = {0x15, 0x15, 0x15};
    ASSERT_EQ(port_.send(out, sizeof(out)), sizeof(out));
    unsigned char in[3] = {};
    ASSERT_EQ(port_.recv(in, 1, 1000), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the rest of the echo lands
    EXPECT_EQ(port_.flush(), 1u);
    EXPECT_EQ(port_.recv(in, 1, 100), 0u);
}

TEST_F(EchoPort, PortIsTakenExclusively) {
    // Windows' serial driver refuses a second open of a COM port; wine's emulation of the port
    // does not enforce the share mode, so there the check would test wine, not us.
    if (running_under_wine()) GTEST_SKIP() << "wine does not make COM ports exclusive";
    serialPort_c second;
    EXPECT_FALSE(second.open(name_.c_str(), 115200));
    EXPECT_FALSE(second.isOpened());
    port_.closePort();
    EXPECT_TRUE(second.open(name_.c_str(), 115200)) << second.lastErrorText();
}

}  // namespace
