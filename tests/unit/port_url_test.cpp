// Network port names: what is taken for one, how each well-formed one is filed, and the sentence
// each malformed one is refused with; and the C interface refusing those before the line is
// touched.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fakes/fake_line.h"
#include "lgdriver/lgdriver_c.h"
#include "lgdriver/net/port_url.h"
#include "lgdriver/platform/port_identity.h"

namespace {

using lg::detail::check_port_name;
using lg::detail::is_network_name;
using lg::detail::parse_port_url;
using lg::detail::PortUrl;
using lg::detail::url_identity;

std::string identity_of(const char* name) {
    PortUrl url;
    std::string why;
    if (!parse_port_url(name, url, &why)) return "refused: " + why;
    char out[lg::detail::kUrlIdentityCapacity];
    if (!url_identity(url, out, sizeof(out))) return "does not fit";
    return out;
}

// Each name here is a local device path or a bare device name, including ones that contain
// "rfc2217:" only after a path prefix. None is taken for a network name, and check_port_name
// accepts each one while leaving the reason text empty. The empty string is one of these names.
TEST(PortUrl, LocalNamesAreNoNetworkNames) {
    for (const char* name : {"/dev/ttyUSB0", "COM5", "\\\\.\\COM12", "C://dir/port", "ttyS0",
                             "./rfc2217://x:1", "/dev/serial/by-id/usb-rfc2217:7000", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(is_network_name(name));
        std::string why;
        EXPECT_TRUE(check_port_name(name, why));
        EXPECT_EQ(why, "");
    }
    // A null pointer is not a network name either; the call returns false instead of reading
    // through it.
    EXPECT_FALSE(is_network_name(nullptr));
}

// Each well-formed name must give one identity text, and all three routes below must agree on it:
// parse_port_url with url_identity, device_identity, and port_identity.
TEST(PortUrl, WellFormedNamesAreFiledUnderOneSpelling) {
    struct Case {
        const char* name;
        const char* identity;
    };
    const Case cases[] = {
        {"rfc2217://127.0.0.1:7000", "rfc2217://127.0.0.1:7000"},
        {"socket://127.0.0.1:7000", "socket://127.0.0.1:7000"},
        // The scheme and a name without regard to case.
        {"RFC2217://Reader-Box.Shop.LAN:7000", "rfc2217://reader-box.shop.lan:7000"},
        {"Socket://HOST_1:1", "socket://host_1:1"},
        {"rfc2217://host.:65535", "rfc2217://host.:65535"},
        {"rfc2217://localhost:00080", "rfc2217://localhost:80"},
        // IPv6 in its shortest form (RFC 5952), whatever the spelling.
        {"rfc2217://[::1]:7000", "rfc2217://[::1]:7000"},
        {"rfc2217://[0:0:0:0:0:0:0:1]:7000", "rfc2217://[::1]:7000"},
        {"rfc2217://[FE80:0:0:0:0:0:0:ABCD]:7000", "rfc2217://[fe80::abcd]:7000"},
        {"socket://[2001:db8:0:0:1:0:0:1]:9", "socket://[2001:db8::1:0:0:1]:9"},
        {"socket://[2001:0db8::0001]:9", "socket://[2001:db8::1]:9"},
        {"socket://[1:2:3:4:5:6:7:8]:9", "socket://[1:2:3:4:5:6:7:8]:9"},
        {"socket://[1:0:3:4:5:6:7:8]:9", "socket://[1:0:3:4:5:6:7:8]:9"},
        {"socket://[::]:9", "socket://[::]:9"},
        {"socket://[::ffff:192.168.1.2]:9", "socket://[::ffff:c0a8:102]:9"},
        {"socket://[1::]:9", "socket://[1::]:9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(is_network_name(c.name));
        // identity_of returns the refusal reason or "does not fit" instead of the identity, so a
        // failure shows its cause in the mismatch.
        EXPECT_EQ(identity_of(c.name), c.identity);
        // The C interface files the working key under the same text, before and after the open.
        char id[lg::detail::kPortIdentityCapacity];
        // ASSERT stops the case if the identity is not produced, so the comparison below never
        // reads an unfilled buffer.
        ASSERT_TRUE(lg::detail::device_identity(c.name, id, sizeof(id)));
        EXPECT_STREQ(id, c.identity);
        ASSERT_TRUE(lg::detail::port_identity(c.name, id, sizeof(id)));
        EXPECT_STREQ(id, c.identity);
    }
}

TEST(PortUrl, MalformedNamesAreRefusedWithTheReason) {
    struct Case {
        const char* name;
        const char* why;
    };
    // Each message quotes the whole name, then gives the first fault found. A port too large for
    // any integer, such as 99999999999999999999, is reported as out of range, while "-1" is
    // reported as not a number. A control byte is shown escaped as \x01. An IPv4 octet with a
    // leading zero is refused, and so is an all-digit host. Two or more colons without brackets
    // are taken as an unbracketed IPv6 address. A zone suffix such as %eth0 is refused.
    const Case cases[] = {
        {"rfc2217://127.0.0.1",
         "port \"rfc2217://127.0.0.1\": no port (rfc2217://HOST:PORT, "
         "PORT 1 to 65535)"},
        {"rfc2217://127.0.0.1:",
         "port \"rfc2217://127.0.0.1:\": no port (rfc2217://HOST:PORT, "
         "PORT 1 to 65535)"},
        {"socket://h:0", "port \"socket://h:0\": port 0 is out of range (1 to 65535)"},
        {"socket://h:65536", "port \"socket://h:65536\": port 65536 is out of range (1 to 65535)"},
        {"socket://h:99999999999999999999",
         "port \"socket://h:99999999999999999999\": port 99999999999999999999 is out of range "
         "(1 to 65535)"},
        {"socket://h:-1", "port \"socket://h:-1\": \"-1\" is not a port number (1 to 65535)"},
        {"socket://h:7000/", "port \"socket://h:7000/\": unexpected \"/\" after the port"},
        {"socket://h:7000 ", "port \"socket://h:7000 \": unexpected \" \" after the port"},
        {"socket://h:7000?x=1", "port \"socket://h:7000?x=1\": unexpected \"?x=1\" after the port"},
        {"socket://h/7000", "port \"socket://h/7000\": unexpected \"/7000\" after the host"},
        {"tcp://127.0.0.1:7000",
         "port \"tcp://127.0.0.1:7000\": unknown scheme \"tcp\" (rfc2217://HOST:PORT or "
         "socket://HOST:PORT)"},
        {"telnet://h:23",
         "port \"telnet://h:23\": unknown scheme \"telnet\" (rfc2217://HOST:PORT "
         "or socket://HOST:PORT)"},
        {"rfc2217:127.0.0.1:7000",
         "port \"rfc2217:127.0.0.1:7000\": \"//\" must follow "
         "\"rfc2217:\" (rfc2217://HOST:PORT)"},
        {"rfc2217:/h:1",
         "port \"rfc2217:/h:1\": \"//\" must follow \"rfc2217:\" "
         "(rfc2217://HOST:PORT)"},
        {"rfc2217://:7000", "port \"rfc2217://:7000\": no host (rfc2217://HOST:PORT)"},
        {"rfc2217://", "port \"rfc2217://\": no host (rfc2217://HOST:PORT)"},
        {"rfc2217://user@h:1",
         "port \"rfc2217://user@h:1\": \"user@h\" is not a host name or "
         "address"},
        {"rfc2217://a..b:1", "port \"rfc2217://a..b:1\": \"a..b\" is not a host name or address"},
        {"rfc2217://.a:1", "port \"rfc2217://.a:1\": \".a\" is not a host name or address"},
        {"rfc2217://h\x01:1",
         "port \"rfc2217://h\\x01:1\": \"h\\x01\" is not a host name or "
         "address"},
        {"rfc2217://300.1.1.1:1",
         "port \"rfc2217://300.1.1.1:1\": \"300.1.1.1\" is not an IPv4 "
         "address"},
        {"rfc2217://1.2.3:1", "port \"rfc2217://1.2.3:1\": \"1.2.3\" is not an IPv4 address"},
        {"rfc2217://010.0.0.1:1",
         "port \"rfc2217://010.0.0.1:1\": \"010.0.0.1\" is not an IPv4 "
         "address"},
        {"rfc2217://7000:1", "port \"rfc2217://7000:1\": \"7000\" is not an IPv4 address"},
        {"rfc2217://::1:7000",
         "port \"rfc2217://::1:7000\": an IPv6 address goes in brackets "
         "(rfc2217://[ADDRESS]:PORT)"},
        {"rfc2217://fe80::1:7000",
         "port \"rfc2217://fe80::1:7000\": an IPv6 address goes in "
         "brackets (rfc2217://[ADDRESS]:PORT)"},
        {"rfc2217://[::1:7000",
         "port \"rfc2217://[::1:7000\": \"[\" without \"]\" around the "
         "IPv6 address"},
        {"rfc2217://[1:::2]:1",
         "port \"rfc2217://[1:::2]:1\": \"[1:::2]\" is not an IPv6 "
         "address"},
        {"rfc2217://[1::2::3]:1",
         "port \"rfc2217://[1::2::3]:1\": \"[1::2::3]\" is not an IPv6 "
         "address"},
        {"rfc2217://[1:2:3:4:5:6:7:8:9]:1",
         "port \"rfc2217://[1:2:3:4:5:6:7:8:9]:1\": "
         "\"[1:2:3:4:5:6:7:8:9]\" is not an IPv6 address"},
        {"rfc2217://[1:2:3:4:5:6:7]:1",
         "port \"rfc2217://[1:2:3:4:5:6:7]:1\": "
         "\"[1:2:3:4:5:6:7]\" is not an IPv6 address"},
        {"rfc2217://[12345::1]:1",
         "port \"rfc2217://[12345::1]:1\": \"[12345::1]\" is not an "
         "IPv6 address"},
        {"rfc2217://[::g]:1", "port \"rfc2217://[::g]:1\": \"[::g]\" is not an IPv6 address"},
        {"rfc2217://[:1::2]:1",
         "port \"rfc2217://[:1::2]:1\": \"[:1::2]\" is not an IPv6 "
         "address"},
        {"rfc2217://[1::2:]:1",
         "port \"rfc2217://[1::2:]:1\": \"[1::2:]\" is not an IPv6 "
         "address"},
        {"rfc2217://[fe80::1%eth0]:1",
         "port \"rfc2217://[fe80::1%eth0]:1\": "
         "\"[fe80::1%eth0]\" is not an IPv6 address"},
        {"rfc2217://[::1.2.3.4.5]:1",
         "port \"rfc2217://[::1.2.3.4.5]:1\": \"[::1.2.3.4.5]\" is "
         "not an IPv6 address"},
        {"rfc2217://[]:1", "port \"rfc2217://[]:1\": \"[]\" is not an IPv6 address"},
        {"rfc2217://[::1]",
         "port \"rfc2217://[::1]\": no port (rfc2217://HOST:PORT, PORT 1 to "
         "65535)"},
        {"rfc2217://[::1]x:1", "port \"rfc2217://[::1]x:1\": unexpected \"x:1\" after the host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // is_network_name holds even for unknown schemes and for a missing "//", so these names
        // are refused with a reason instead of being opened as local paths.
        EXPECT_TRUE(is_network_name(c.name));
        std::string why;
        EXPECT_FALSE(check_port_name(c.name, why));
        EXPECT_EQ(why, c.why);
    }
}

// A host of 253 characters is accepted, and its identity equals the input because it is already
// lowercase. At 254 characters the name is refused.
TEST(PortUrl, AHostNameIsAtMostWhatDnsAllows) {
    const std::string longest = "rfc2217://" + std::string(253, 'a') + ":1";
    EXPECT_EQ(identity_of(longest.c_str()), longest);
    const std::string longer = "rfc2217://" + std::string(254, 'a') + ":1";
    std::string why;
    EXPECT_FALSE(check_port_name(longer.c_str(), why));
    EXPECT_NE(why.find("the host name is longer than 253 characters"), std::string::npos);
    // A name shown in a message is cut short.
    EXPECT_LT(why.size(), 200u);
}

// SetUp resets the shared fake line and installs a trace sink that drops every line, so tests
// produce no trace output. TearDown removes the sink so later tests do not inherit it.
class PortUrlCApi : public ::testing::Test {
  protected:
    void SetUp() override {
        lg::fake::reset();
        lg_set_trace([](void*, const char*) {}, nullptr);
    }
    void TearDown() override { lg_set_trace(nullptr, nullptr); }
};

TEST_F(PortUrlCApi, AMalformedNetworkNameIsABadArgumentBeforeTheLineIsTouched) {
    // lg_device_new still returns a handle for port 70000. The name is only judged when a call
    // first uses the device.
    lg_device* dev = lg_device_new("rfc2217://reader-box:70000", 2);
    ASSERT_NE(dev, nullptr);
    lg_identity id;
    // The refusal is recorded as the last outcome with the full reason and LG_NOT_SENT, so a
    // caller can tell that nothing reached the device.
    EXPECT_EQ(lg_identify(dev, &id), LG_BAD_ARGUMENT);
    lg_outcome out;
    ASSERT_EQ(lg_last_outcome(dev, &out), LG_OK);
    EXPECT_EQ(out.status, LG_BAD_ARGUMENT);
    EXPECT_STREQ(out.error_text,
                 "port \"rfc2217://reader-box:70000\": port 70000 is out of range (1 to 65535)");
    EXPECT_EQ(out.delivery, LG_NOT_SENT);
    std::uint8_t atr[64];
    std::size_t len = 0;
    // Power-on and key initialisation are refused in the same way. The fake line then shows no
    // open and no bytes sent, which proves the check runs before the line is touched.
    EXPECT_EQ(lg_card_power_on(dev, atr, sizeof(atr), &len), LG_BAD_ARGUMENT);
    EXPECT_EQ(lg_init_working_key(dev, nullptr), LG_BAD_ARGUMENT);
    EXPECT_EQ(lg::fake::line().openCount, 0);
    EXPECT_TRUE(lg::fake::line().sent.empty());
    lg_device_free(dev);
}

TEST_F(PortUrlCApi, AWellFormedNetworkNameReachesTheLine) {
    // The scripted line stands in for the server's port: the name goes to the open as given.
    lg::fake::line().failOpen = true;
    lg_device* dev = lg_device_new("RFC2217://Reader-Box:7000", 2);
    lg_identity id;
    EXPECT_EQ(lg_identify(dev, &id), LG_NO_ANSWER);
    ASSERT_FALSE(lg::fake::line().openedNames.empty());
    // The open receives the name with its original case, even though its identity is lowercased.
    EXPECT_EQ(lg::fake::line().openedNames.front(), "RFC2217://Reader-Box:7000");
    lg_device_free(dev);
}

}  // namespace
