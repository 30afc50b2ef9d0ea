// The working key an exchange works with. The C++ classes share one key for the whole process
// (KeyManager with workingKeyReady), so their exchanges run one at a time. The C interface keeps
// one key per device instead, so that exchanges on different ports run at the same time: for the
// length of an exchange it names that device's key as the calling thread's, and the transaction,
// the automatic key fetch nested in it and the working-key commands all take the key from here.
#pragma once

#include "lgdriver/crypto/des3.h"

namespace lg::detail {

// A device's working key, its chaining value and whether both ends hold it. Wiped when dropped
// or destroyed.
struct WorkingKey {
    WorkingKey() = default;
    ~WorkingKey() { drop(); }
    WorkingKey(const WorkingKey&) = delete;
    WorkingKey& operator=(const WorkingKey&) = delete;
    void drop();

    unsigned char wk[16] = {};
    unsigned char xi[16] = {};
    bool ready = false;
};

// The calling thread's key: the one a KeyScope names, or else the process-wide KeyManager's with
// workingKeyReady. Cheap to make; made where it is used.
class ExchangeKey {
  public:
    static ExchangeKey current();

    bool ready() const;
    void set_ready(bool value);
    // CBC under the working key from a zero iv, in place; len a non-zero multiple of 8.
    void encipher(unsigned char* data, int len);
    // Builds the decryption schedule into ctx, traces the key's check value, deciphers in place.
    void decipher(des3_context* ctx, unsigned char* data, int len);
    // new key = E_wk(wk XOR xi) XOR xi, new xi = wk XOR xi.
    void update();
    // Loads at most 16 bytes of each value, then runs one key update.
    void load(const unsigned char* wk, int wkLen, const unsigned char* xi, int xiLen);

  private:
    explicit ExchangeKey(WorkingKey* own) : own_(own) {}
    WorkingKey* own_;  // nullptr: the process-wide key
};

// Names `key` as the calling thread's key until the scope ends (scopes nest).
class KeyScope {
  public:
    explicit KeyScope(WorkingKey& key);
    ~KeyScope();
    KeyScope(const KeyScope&) = delete;
    KeyScope& operator=(const KeyScope&) = delete;

  private:
    WorkingKey* previous_;
};

}  // namespace lg::detail
