#include <gtest/gtest.h>

#include <cstring>

#include "lgdriver/crypto/des3.h"
#include "unit/test_support.h"

using lg::test::hex;

namespace {

const auto kPlain = hex("00112233445566778899AABBCCDDEEFF0123456789ABCDEF");
const auto kKey = hex("0123456789ABCDEFFEDCBA9876543210");

std::vector<unsigned char> encrypt(const std::vector<unsigned char>& key,
                                   std::vector<unsigned char> iv,
                                   const std::vector<unsigned char>& in) {
    des3_context ctx;
    EXPECT_EQ(des3_set2key_enc(&ctx, key.data()), 0);
    std::vector<unsigned char> out(in.size());
    EXPECT_EQ(des3_crypt_cbc(&ctx, 1, in.size(), iv.data(), in.data(), out.data()), 0);
    return out;
}

}  // namespace

// Cipher texts made with `openssl enc -des-ede-cbc -nopad` (and -des-cbc for single DES).
TEST(Des3Exports, MatchesReferenceCipherTexts) {
    struct Case {
        const char* key;
        const char* iv;
        const char* cipher;
    };
    const Case cases[] = {
        {"0123456789ABCDEFFEDCBA9876543210", "0000000000000000",
         "31a7364cac91ca39b72a829449ffee5a121fb2e49f3d4fce"},
        {"0123456789ABCDEFFEDCBA9876543210", "1122334455667788",
         "9e5907599a42c0b12f4fbe764ef9bc223e7635e35ed0b40c"},
        // K1 = K2 is single DES under K1.
        {"0123456789ABCDEF0123456789ABCDEF", "0000000000000000",
         "cadb6782ee2b4823fc5b6b357742e3a1b5a21d5fc329ef0b"},
        // Parity bits (the low bit of each byte) play no part.
        {"0022446688AACCEEFEDCBA9876543210", "0000000000000000",
         "31a7364cac91ca39b72a829449ffee5a121fb2e49f3d4fce"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(encrypt(hex(c.key), hex(c.iv), kPlain), hex(c.cipher));
    }
}

TEST(Des3Exports, IvCarriesTheLastCipherBlockSoCallsChain) {
    des3_context ctx;
    des3_set2key_enc(&ctx, kKey.data());
    unsigned char iv[8] = {0};
    std::vector<unsigned char> out(kPlain.size());
    for (size_t off = 0; off < kPlain.size(); off += 8)
        ASSERT_EQ(des3_crypt_cbc(&ctx, 1, 8, iv, kPlain.data() + off, out.data() + off), 0);
    EXPECT_EQ(out, encrypt(kKey, std::vector<unsigned char>(8, 0), kPlain));
    EXPECT_EQ(std::vector<unsigned char>(iv, iv + 8),
              std::vector<unsigned char>(out.end() - 8, out.end()));
}

TEST(Des3Exports, InPlaceEqualsSeparateBuffers) {
    des3_context ctx;
    des3_set2key_enc(&ctx, kKey.data());
    unsigned char iv[8] = {0};
    auto buf = kPlain;
    ASSERT_EQ(des3_crypt_cbc(&ctx, 1, buf.size(), iv, buf.data(), buf.data()), 0);
    EXPECT_EQ(buf, encrypt(kKey, std::vector<unsigned char>(8, 0), kPlain));
}

TEST(Des3Exports, LengthNotAMultipleOfEightIsRefusedUntouched) {
    des3_context ctx;
    des3_set2key_enc(&ctx, kKey.data());
    unsigned char iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char out[16];
    std::memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(des3_crypt_cbc(&ctx, 1, 12, iv, kPlain.data(), out), -50);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 16), std::vector<unsigned char>(16, 0xEE));
    EXPECT_EQ(std::vector<unsigned char>(iv, iv + 8), hex("0102030405060708"));
    EXPECT_EQ(des3_crypt_cbc(&ctx, 1, 0, iv, kPlain.data(), out), 0);
    EXPECT_EQ(std::vector<unsigned char>(iv, iv + 8), hex("0102030405060708"));
}

TEST(Des3Exports, EveryModeButOneChainsForDecryption) {
    // With the encryption schedule, decryption chaining gives E(c) XOR iv per block: modes 0
    // and 7 must agree with each other and differ from mode 1.
    des3_context ctx;
    des3_set2key_enc(&ctx, kKey.data());
    std::vector<unsigned char> out0(16), out7(16), out1(16);
    unsigned char iv0[8] = {0}, iv7[8] = {0}, iv1[8] = {0};
    des3_crypt_cbc(&ctx, 0, 16, iv0, kPlain.data(), out0.data());
    des3_crypt_cbc(&ctx, 7, 16, iv7, kPlain.data(), out7.data());
    des3_crypt_cbc(&ctx, 1, 16, iv1, kPlain.data(), out1.data());
    EXPECT_EQ(out0, out7);
    EXPECT_NE(out0, out1);
    // First block: E(p0) XOR 0 equals the first block of plain ECB (= CBC with zero iv).
    EXPECT_TRUE(std::equal(out0.begin(), out0.begin() + 8, out1.begin()));
    // After decryption chaining the iv holds the last input block.
    EXPECT_TRUE(std::equal(iv0, iv0 + 8, kPlain.begin() + 8));
}
