/*
 * Implements the working-key operations for two holders: the process-wide KeyManager singleton,
 * which keeps its schedule and chaining block as members, and per-device WorkingKey objects that
 * the C interface names as a thread's key through KeyScope. ExchangeKey::current takes the calling
 * thread's named key, or the singleton with workingKeyReady when none is named, and each of its
 * operations routes to the same four helpers. For a device key the schedule and chaining block
 * live in a Scratch that wipes them when the operation returns. Loading a key always ends with one
 * key update.
 */
#include "lgdriver/command/KeyManager.h"

#include <algorithm>
#include <cstring>

#include "lgdriver/command/exchange_key.h"
#include "lgdriver/command/trace.h"

namespace lg::detail {
// Starts false, so the first exchange in the process fetches a key before anything is enciphered.
bool workingKeyReady = false;
}  // namespace lg::detail

namespace {

// The three operations on a key, shared by the process-wide key manager (which keeps its schedule
// and chaining block as members) and the C interface's per-device keys (which keep them on the
// stack for one operation and wipe them).

void encipher_under(const unsigned char* wk, des3_context* ctx, unsigned char* iv,
                    unsigned char* data, int len) {
    des3_set2key_enc(ctx, wk);
    // The iv is reset before every call, so each message is chained from zero and does not depend
    // on the previous one; the cipher call advances iv in place.
    std::memset(iv, 0, 8);
    des3_crypt_cbc(ctx, 1, static_cast<size_t>(len), iv, data, data);
}

void decipher_under(const unsigned char* wk, des3_context* ctx, unsigned char* iv,
                    unsigned char* data, int len) {
    lg::detail::des3_set2key_dec(ctx, wk);
    unsigned char kcv[3];
    lg::detail::key_check_value(wk, kcv);
    // Only the three-byte check value reaches the trace, never the key itself.
    lg::detail::TraceLine().text("LG_WKLP KCV ").hex_bytes(kcv, sizeof(kcv)).emit();
    std::memset(iv, 0, 8);
    des3_crypt_cbc(ctx, 0, static_cast<size_t>(len), iv, data, data);
}

void update_under(unsigned char* wk, unsigned char* xi, des3_context* ctx, unsigned char* iv) {
    unsigned char t[16];
    for (int i = 0; i < 16; ++i) t[i] = wk[i] ^ xi[i];
    // The schedule must be built from the old key before the cipher call below writes the new key
    // over wk.
    des3_set2key_enc(ctx, wk);
    std::memset(iv, 0, 8);
    des3_crypt_cbc(ctx, 1, sizeof(t), iv, t, wk);
    // Uses the old xi, which is replaced by t only afterwards; so the new wk is E_old(wk^xi)^xi
    // and the new xi is old wk^xi.
    for (int i = 0; i < 16; ++i) wk[i] ^= xi[i];
    std::memcpy(xi, t, 16);
    // t holds key-derived bytes.
    lg::detail::wipe(t, sizeof(t));
}

void load_into(unsigned char* wk, unsigned char* xi, const unsigned char* wkValue, int wkLen,
               const unsigned char* xiValue, int xiLen) {
    // A negative length copies nothing and one above 16 copies 16; bytes beyond a short value keep
    // their previous contents.
    std::memcpy(wk, wkValue, static_cast<size_t>(std::clamp(wkLen, 0, 16)));
    std::memcpy(xi, xiValue, static_cast<size_t>(std::clamp(xiLen, 0, 16)));
}

// The schedule and chaining block of one operation on a device's own key.
struct Scratch {
    Scratch() = default;
    ~Scratch() {
        lg::detail::wipe(&ctx, sizeof(ctx));
        lg::detail::wipe(iv, sizeof(iv));
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    des3_context ctx{};
    unsigned char iv[8] = {};
};

// nullptr means the process-wide key; only KeyScope changes it, and only for the calling thread.
thread_local lg::detail::WorkingKey* t_key = nullptr;

}  // namespace

KeyManager* KeyManager::getInstance() {
    static KeyManager instance;
    return &instance;
}

KeyManager::KeyManager() {
    std::memset(wkLP, 0, sizeof(wkLP));
    std::memset(xi, 0, sizeof(xi));
    std::memset(iv, 0, sizeof(iv));
    std::memset(&cipherCtx, 0, sizeof(cipherCtx));
}

KeyManager::~KeyManager() {
    lg::detail::wipe(wkLP, sizeof(wkLP));
    lg::detail::wipe(xi, sizeof(xi));
    lg::detail::wipe(iv, sizeof(iv));
    lg::detail::wipe(&cipherCtx, sizeof(cipherCtx));
}

void KeyManager::loadKeys(const unsigned char* wk, int wkLen, const unsigned char* xiValue,
                          int xiLen) {
    load_into(wkLP, xi, wk, wkLen, xiValue, xiLen);
    updateKeys();
}

void KeyManager::encipher(unsigned char* data, int len) {
    encipher_under(wkLP, &cipherCtx, iv, data, len);
}

void KeyManager::decipher(des3_context* ctx, unsigned char* data, int len) {
    decipher_under(wkLP, ctx, iv, data, len);
}

void KeyManager::updateKeys() {
    update_under(wkLP, xi, &cipherCtx, iv);
}

namespace lg::detail {

void WorkingKey::drop() {
    wipe(wk, sizeof(wk));
    wipe(xi, sizeof(xi));
    ready = false;
}

ExchangeKey ExchangeKey::current() {
    return ExchangeKey(t_key);
}

bool ExchangeKey::ready() const {
    return own_ != nullptr ? own_->ready : workingKeyReady;
}

void ExchangeKey::set_ready(bool value) {
    if (own_ != nullptr)
        own_->ready = value;
    else
        workingKeyReady = value;
}

void ExchangeKey::encipher(unsigned char* data, int len) {
    if (own_ == nullptr) return KeyManager::getInstance()->encipher(data, len);
    Scratch s;
    encipher_under(own_->wk, &s.ctx, s.iv, data, len);
}

void ExchangeKey::decipher(des3_context* ctx, unsigned char* data, int len) {
    if (own_ == nullptr) return KeyManager::getInstance()->decipher(ctx, data, len);
    Scratch s;
    // The decryption schedule goes into the caller's ctx, which stays after return; only the iv is
    // scratch.
    decipher_under(own_->wk, ctx, s.iv, data, len);
}

void ExchangeKey::update() {
    if (own_ == nullptr) return KeyManager::getInstance()->updateKeys();
    Scratch s;
    update_under(own_->wk, own_->xi, &s.ctx, s.iv);
}

void ExchangeKey::load(const unsigned char* wk, int wkLen, const unsigned char* xi, int xiLen) {
    if (own_ == nullptr) return KeyManager::getInstance()->loadKeys(wk, wkLen, xi, xiLen);
    load_into(own_->wk, own_->xi, wk, wkLen, xi, xiLen);
    update();
}

// The previous key is kept, so that an inner scope restores the outer one on destruction; scopes
// must end in reverse order.
KeyScope::KeyScope(WorkingKey& key) : previous_(t_key) {
    t_key = &key;
}

KeyScope::~KeyScope() {
    t_key = previous_;
}

}  // namespace lg::detail
