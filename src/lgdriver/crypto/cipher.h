// The library's own uses of the cipher beyond the two exported functions.
#pragma once

#include <cstddef>

#include "lgdriver/crypto/des3.h"

namespace lg::detail {

// The decryption schedule for a two-key 3DES key (the exported functions only offer encryption).
void des3_set2key_dec(des3_context* ctx, const unsigned char key[16]);
// Key check value: the first 3 bytes of the encryption of 8 zero bytes under the key.
void key_check_value(const unsigned char key[16], unsigned char kcv[3]);
// Wipes memory in a way the compiler cannot drop.
void wipe(void* p, std::size_t n);

}  // namespace lg::detail
