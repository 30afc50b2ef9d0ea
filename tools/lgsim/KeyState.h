// The device's half of the shared working key: the working key wk and the chaining value xi,
// moved forward once after every request the device accepted, exactly as the host moves its own.
// Until the first working-key request both are zero, as on a host that has not fetched a key.
#pragma once

#include <array>
#include <string>

#include "protocol.h"

namespace lg::sim {

class KeyState {
  public:
    using Block = std::array<unsigned char, 16>;

    KeyState();
    ~KeyState();
    KeyState(const KeyState&) = delete;
    KeyState& operator=(const KeyState&) = delete;

    // Starts over from fresh key material (wk0, xi0) handed to the host; the key in force is
    // then one update of it, as on the host after it loads the same material.
    void load(const Block& wk0, const Block& xi0);

    // new wk = 3DES-CBC(wk, wk ^ xi) ^ xi; new xi = wk ^ xi (all with the values before the call).
    void update();

    // Two-key 3DES CBC under the current key, zero IV, in place; size a multiple of 8.
    void encipher(unsigned char* data, std::size_t size) const;
    void decipher(unsigned char* data, std::size_t size) const;

    // First 3 bytes of 3DES of 8 zero bytes under the current key: what a log may show of it.
    std::string kcv() const;
    static std::string kcv_of(const Block& key);

  private:
    Block wk_{};
    Block xi_{};
};

}  // namespace lg::sim
