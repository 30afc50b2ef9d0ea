#include "lgdriver/command/KeyManager.h"

#include <algorithm>
#include <cstring>

#include "lgdriver/command/trace.h"

namespace lg::detail {
bool workingKeyReady = false;
}  // namespace lg::detail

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
    std::memcpy(wkLP, wk, static_cast<size_t>(std::clamp(wkLen, 0, 16)));
    std::memcpy(xi, xiValue, static_cast<size_t>(std::clamp(xiLen, 0, 16)));
    updateKeys();
}

void KeyManager::encipher(unsigned char* data, int len) {
    des3_set2key_enc(&cipherCtx, wkLP);
    std::memset(iv, 0, sizeof(iv));
    des3_crypt_cbc(&cipherCtx, 1, static_cast<size_t>(len), iv, data, data);
}

void KeyManager::decipher(des3_context* ctx, unsigned char* data, int len) {
    lg::detail::des3_set2key_dec(ctx, wkLP);
    unsigned char kcv[3];
    lg::detail::key_check_value(wkLP, kcv);
    lg::detail::TraceLine().text("LG_WKLP KCV ").hex_bytes(kcv, sizeof(kcv)).emit();
    std::memset(iv, 0, sizeof(iv));
    des3_crypt_cbc(ctx, 0, static_cast<size_t>(len), iv, data, data);
}

void KeyManager::updateKeys() {
    unsigned char t[16];
    for (int i = 0; i < 16; ++i) t[i] = wkLP[i] ^ xi[i];
    des3_set2key_enc(&cipherCtx, wkLP);
    std::memset(iv, 0, sizeof(iv));
    des3_crypt_cbc(&cipherCtx, 1, sizeof(t), iv, t, wkLP);
    for (int i = 0; i < 16; ++i) wkLP[i] ^= xi[i];
    std::memcpy(xi, t, sizeof(xi));
    lg::detail::wipe(t, sizeof(t));
}
