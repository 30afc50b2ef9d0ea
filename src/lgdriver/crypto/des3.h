/**
 * \file
 * Two-key triple DES (EDE: encrypt with K1, decrypt with K2, encrypt with K1) in CBC mode, for
 * hosts that encipher their own data with the cipher of the device link.
 *
 * Both functions are reentrant: all state lives in the caller's context and iv, so calls on
 * distinct contexts and ivs may run at once on any threads. Neither checks its pointers.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lgdriver/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Key schedule record, owned by the caller. */
typedef struct des3_context {
    int32_t mode;    /**< there for the layout only: neither function reads or writes it */
    uint32_t sk[96]; /**< the schedule of the three DES stages; opaque to the caller */
} des3_context;

/** Fills ctx->sk with the encryption schedule for key[0..7] = K1, key[8..15] = K2 (parity bits
 * ignored). Always returns 0. */
LG_API int des3_set2key_enc(des3_context* ctx, const unsigned char key[16]);

/** CBC over `length` bytes from `input` into `output`; mode 1 chains for encryption, any other
 * value for decryption (the block function is always the one in ctx, so with a schedule from
 * des3_set2key_enc only mode 1 gives standard CBC encryption). Afterwards iv holds the last
 * cipher block, so calls chain. input and output may be the same buffer. Returns 0 (also for
 * length 0), or -50 without touching output or iv when length is not a multiple of 8. */
LG_API int des3_crypt_cbc(des3_context* ctx, int mode, size_t length, unsigned char iv[8],
                          const unsigned char* input, unsigned char* output);

#ifdef __cplusplus
}
#endif
