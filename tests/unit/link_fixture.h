// Fixture of the link tests: a fresh scripted line with a device on it, a process without a
// working key, and helpers to look at the key manager.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "fakes/fake_line.h"
#include "lgdriver/capi/port_keys.h"
#include "lgdriver/command/KeyManager.h"
#include "lgdriver/lgdriver.h"
#include "unit/fake_device.h"
#include "unit/test_support.h"

namespace lg::test {

inline const Bytes kWk0 = hex("00112233445566778899AABBCCDDEEFF");
inline const Bytes kXi0 = hex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");

class LinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake::reset();
        device = std::make_unique<FakeDevice>();
        lg::detail::workingKeyReady = false;
        lg::detail::forget_port_keys();  // the C interface's, one per port
    }
    void TearDown() override {
        lg::detail::workingKeyReady = false;
        // A request the device would refuse fails its exchange in any case; this names the cause.
        // A test that sends malformed requests on purpose resets the count.
        EXPECT_EQ(device->refused, 0) << "the device refused a request of the library";
    }

    // The library's key state, as a KeyState to compare or derive from.
    static KeyState library_keys() {
        KeyState k;
        std::memcpy(k.wk, KeyManager::getInstance()->wkLP, 16);
        std::memcpy(k.xi, KeyManager::getInstance()->xi, 16);
        return k;
    }
    static bool same(const KeyState& a, const KeyState& b) {
        return std::memcmp(a.wk, b.wk, 16) == 0 && std::memcmp(a.xi, b.xi, 16) == 0;
    }
    // Brings both ends to the same working key with an explicit working-key command.
    void share_key() {
        device->expect_working_key(kWk0, kXi0);
        CMD_LG_IWK iwk;
        iwk.setPortName("port");
        CaptureStdout quiet;
        ASSERT_TRUE(iwk.Request());
        ASSERT_TRUE(same(library_keys(), device->keys));
        device->requests.clear();
        device->hostBytes.clear();
        fake::line().events.clear();
    }

    std::unique_ptr<FakeDevice> device;
};

}  // namespace lg::test
