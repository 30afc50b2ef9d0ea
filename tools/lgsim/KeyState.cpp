/*
 * Holds the device's copy of a rolling two-key 3DES working key and its chaining value, and uses
 * the current key to encipher, decipher and fingerprint data. load installs new material and steps
 * it once. update derives the next pair from the current one. encipher, decipher and kcv only read
 * the key, so the caller must step it between exchanges. Both blocks are zeroized when the object
 * is destroyed.
 */
#include "KeyState.h"

#include <mbedtls/des.h>
#include <mbedtls/platform_util.h>

namespace lg::sim {

namespace {

// mbed TLS's two-key 3DES in CBC mode with a zero initial vector; size is a multiple of 8.
void des3_cbc(const KeyState::Block& key, int mode, unsigned char* data, std::size_t size) {
    // An empty data field returns before any context is set up, and the buffer is left untouched.
    if (size == 0) return;
    mbedtls_des3_context ctx;
    mbedtls_des3_init(&ctx);
    if (mode == MBEDTLS_DES_ENCRYPT) {
        mbedtls_des3_set2key_enc(&ctx, key.data());
    } else {
        mbedtls_des3_set2key_dec(&ctx, key.data());
    }
    unsigned char iv[8] = {};
    mbedtls_des3_crypt_cbc(&ctx, mode, size, iv, data, data);
    mbedtls_des3_free(&ctx);
}

}  // namespace

KeyState::KeyState() = default;

KeyState::~KeyState() {
    mbedtls_platform_zeroize(wk_.data(), wk_.size());
    mbedtls_platform_zeroize(xi_.data(), xi_.size());
}

void KeyState::load(const Block& wk0, const Block& xi0) {
    wk_ = wk0;
    xi_ = xi0;
    update();
}

void KeyState::update() {
    Block t;
    // t is wk^xi, computed once: it is both the plaintext for the next key and the new xi.
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<unsigned char>(wk_[i] ^ xi_[i]);
    Block next = t;
    des3_cbc(wk_, MBEDTLS_DES_ENCRYPT, next.data(), next.size());
    for (std::size_t i = 0; i < next.size(); ++i) {
        next[i] = static_cast<unsigned char>(next[i] ^ xi_[i]);
    }
    wk_ = next;
    xi_ = t;
    // The intermediate copies hold key material, so they are wiped before the stack frame is left.
    mbedtls_platform_zeroize(t.data(), t.size());
    mbedtls_platform_zeroize(next.data(), next.size());
}

void KeyState::encipher(unsigned char* data, std::size_t size) const {
    des3_cbc(wk_, MBEDTLS_DES_ENCRYPT, data, size);
}

void KeyState::decipher(unsigned char* data, std::size_t size) const {
    des3_cbc(wk_, MBEDTLS_DES_DECRYPT, data, size);
}

std::string KeyState::kcv() const {
    return kcv_of(wk_);
}

std::string KeyState::kcv_of(const Block& key) {
    unsigned char block[8] = {};
    des3_cbc(key, MBEDTLS_DES_ENCRYPT, block, sizeof(block));
    return to_hex(block, 3);
}

}  // namespace lg::sim
