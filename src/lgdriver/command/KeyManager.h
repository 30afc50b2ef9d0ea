// KeyManager: the working key that the library shares with the device, one per process.
//
// The device hands out an initial key and chaining value (the working-key commands load them);
// from then on both ends derive a new key after every exchange the device accepted. Nothing here
// is locked: transactions run one at a time. The key never leaves this object in clear through
// a trace: deciphering prints only its check value. The key material is wiped at unload.
#pragma once

#include "lgdriver/crypto/cipher.h"
#include "lgdriver/crypto/des3.h"

class KeyManager {
  public:
    static KeyManager* getInstance();
    virtual ~KeyManager();
    KeyManager(const KeyManager&) = delete;
    KeyManager& operator=(const KeyManager&) = delete;

    // Loads at most 16 bytes of each value, then runs one key update.
    void loadKeys(const unsigned char* wk, int wkLen, const unsigned char* xiValue, int xiLen);
    // CBC under the working key from a zero iv, in place; len a multiple of 8.
    void encipher(unsigned char* data, int len);
    // Builds the decryption schedule into ctx, traces the key's check value, deciphers in place.
    void decipher(des3_context* ctx, unsigned char* data, int len);
    // new key = E_wk(wk XOR xi) XOR xi, new xi = wk XOR xi.
    void updateKeys();

    unsigned char wkLP[16];
    unsigned char xi[16];
    unsigned char iv[8];
    des3_context cipherCtx;

  private:
    KeyManager();
};

namespace lg::detail {

// Process-wide: true while the working key set up in this process is taken as valid.
extern bool workingKeyReady;

}  // namespace lg::detail
