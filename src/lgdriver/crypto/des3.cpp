#include "lgdriver/crypto/des3.h"

#include <cstring>

// The schedule is copied in and out of mbed TLS's context, whose fields the 3.x line marks
// private; this lets the same code build against 2.28 (Debian 12) and 3.x (vcpkg).
#define MBEDTLS_ALLOW_PRIVATE_ACCESS
#include <mbedtls/des.h>
#include <mbedtls/platform_util.h>

#include "lgdriver/crypto/cipher.h"

// mbed TLS keeps its schedule in a context of its own; the exported record carries the same 96
// words after a mode word, so the schedule is moved across and the temporary copy wiped.

extern "C" int des3_set2key_enc(des3_context* ctx, const unsigned char key[16]) {
    mbedtls_des3_context tmp;
    mbedtls_des3_init(&tmp);
    mbedtls_des3_set2key_enc(&tmp, key);
    static_assert(sizeof(tmp.sk) == sizeof(ctx->sk), "schedule sizes differ");
    std::memcpy(ctx->sk, tmp.sk, sizeof(ctx->sk));
    mbedtls_des3_free(&tmp);  // zeroizes
    return 0;
}

extern "C" int des3_crypt_cbc(des3_context* ctx, int mode, size_t length, unsigned char iv[8],
                              const unsigned char* input, unsigned char* output) {
    if (length % 8 != 0) return MBEDTLS_ERR_DES_INVALID_INPUT_LENGTH;
    if (length == 0) return 0;
    mbedtls_des3_context tmp;
    mbedtls_des3_init(&tmp);
    std::memcpy(tmp.sk, ctx->sk, sizeof(tmp.sk));
    int rc = mbedtls_des3_crypt_cbc(&tmp, mode == 1 ? MBEDTLS_DES_ENCRYPT : MBEDTLS_DES_DECRYPT,
                                    length, iv, input, output);
    mbedtls_des3_free(&tmp);
    return rc;
}

namespace lg::detail {

void des3_set2key_dec(des3_context* ctx, const unsigned char key[16]) {
    mbedtls_des3_context tmp;
    mbedtls_des3_init(&tmp);
    mbedtls_des3_set2key_dec(&tmp, key);
    std::memcpy(ctx->sk, tmp.sk, sizeof(ctx->sk));
    mbedtls_des3_free(&tmp);
}

void key_check_value(const unsigned char key[16], unsigned char kcv[3]) {
    des3_context ctx;
    des3_set2key_enc(&ctx, key);
    unsigned char block[8] = {0};
    unsigned char iv[8] = {0};
    des3_crypt_cbc(&ctx, 1, sizeof(block), iv, block, block);
    std::memcpy(kcv, block, 3);
    wipe(&ctx, sizeof(ctx));
    wipe(block, sizeof(block));
    wipe(iv, sizeof(iv));
}

void wipe(void* p, std::size_t n) {
    mbedtls_platform_zeroize(p, n);
}

}  // namespace lg::detail
