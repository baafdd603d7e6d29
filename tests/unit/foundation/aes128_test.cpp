/*
 * Checks the AES-128 functions with known vectors, first on single ECB blocks and then on CBC
 * buffers. The functions keep state between calls: the round keys of the last key used can be read
 * back through aes128_round_keys_for_test, and a CBC call with null key and vector goes on where
 * the previous one ended. The order of calls within a test therefore matters. Vectors are written
 * as hex text and turned into bytes by small helpers, and bytes preset to 0xEE show where a
 * function has stopped writing.
 */
#include "foundation/aes128.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using block_t = std::array<uint8_t, 16>;

// Takes two digits at a time, so "0f10" gives 0x0F and 0x10. A single digit left at the end is
// dropped, and text that is not hex makes std::stoul throw.
std::vector<uint8_t> hex(const std::string &text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// The text must have at least 32 hex digits, because 16 bytes are copied whatever its length.
block_t block(const std::string &text) {
    block_t b{};
    std::vector<uint8_t> v = hex(text);
    memcpy(b.data(), v.data(), 16);
    return b;
}

block_t encrypt(const block_t &in, const block_t &key) {
    block_t out{};
    aes128_ecb_encrypt(in.data(), key.data(), out.data());
    return out;
}

// Cipher example and key schedules of the AES standard (AES-128).
TEST(Aes128Test, StandardExampleVectorsAndSchedule) {
    const block_t key = block("000102030405060708090a0b0c0d0e0f");
    const block_t plain = block("00112233445566778899aabbccddeeff");
    const block_t cipher = block("69c4e0d86a7b0430d8cdb78070b4c55a");

    // Has to come before the schedule is read, since this call is what expands the key.
    EXPECT_EQ(encrypt(plain, key), cipher);
    // The schedule is 11 round keys of 16 bytes, so the last one starts at byte 160.
    uint8_t schedule[176];
    aes128_round_keys_for_test(schedule);
    EXPECT_EQ(std::vector<uint8_t>(schedule + 160, schedule + 176),
              hex("13111d7fe3944a17f307a78b4d2b30c5"));

    block_t back{};
    aes128_ecb_decrypt(cipher.data(), key.data(), back.data());
    EXPECT_EQ(back, plain);

    // The key expansion example: the last four words of the schedule.
    block_t other{};
    aes128_ecb_encrypt(plain.data(), block("2b7e151628aed2a6abf7158809cf4f3c").data(), other.data());
    // A second key must replace the whole schedule. Round keys left from the first key would show
    // here.
    aes128_round_keys_for_test(schedule);
    EXPECT_EQ(std::vector<uint8_t>(schedule + 160, schedule + 176),
              hex("d014f9a8c9ee2589e13f0cc8b6630ca6"));
}

TEST(Aes128Test, SameBufferAndNoChainingBetweenCalls) {
    const block_t key = block("2b7e151628aed2a6abf7158809cf4f3c");
    const block_t zero{};
    // The same block is enciphered again after a call with other data and a call with another key.
    // If either left something behind that enters the next result, the last comparison would fail.
    const block_t first = encrypt(zero, key);
    encrypt(block("6bc1bee22e409f96e93d7e117393172a"), key);
    encrypt(zero, block("000102030405060708090a0b0c0d0e0f"));
    EXPECT_EQ(encrypt(zero, key), first);

    block_t inplace = block("6bc1bee22e409f96e93d7e117393172a");
    // Input and output are the same buffer, so the block must be read before it is overwritten.
    aes128_ecb_encrypt(inplace.data(), key.data(), inplace.data());
    EXPECT_EQ(inplace, block("3ad77bb40d7a3660a89ecaf32466ef97"));
    aes128_ecb_decrypt(inplace.data(), key.data(), inplace.data());
    EXPECT_EQ(inplace, block("6bc1bee22e409f96e93d7e117393172a"));
}

TEST(Aes128Test, ThreadsWithDifferentKeysGetTheirOwnResults) {
    const block_t key_a = block("000102030405060708090a0b0c0d0e0f");
    const block_t key_b = block("2b7e151628aed2a6abf7158809cf4f3c");
    const block_t plain = block("00112233445566778899aabbccddeeff");
    // The expected results are computed before the threads start, while nothing else uses the
    // cipher.
    const block_t want_a = encrypt(plain, key_a);
    const block_t want_b = encrypt(plain, key_b);
    // Counts wrong results instead of using EXPECT in each of the 2000 rounds. A round adds up to
    // 2, one for each direction. Each thread has its own counter, which is read only after the
    // join.
    auto run = [&](const block_t &key, const block_t &want, int *bad) {
        for (int i = 0; i < 2000; ++i) {
            block_t out{};
            aes128_ecb_encrypt(plain.data(), key.data(), out.data());
            block_t back{};
            aes128_ecb_decrypt(out.data(), key.data(), back.data());
            *bad += (out != want) + (back != plain);
        }
    };
    int bad_a = 0, bad_b = 0;
    std::thread a(run, std::cref(key_a), std::cref(want_a), &bad_a);
    std::thread b(run, std::cref(key_b), std::cref(want_b), &bad_b);
    a.join();
    b.join();
    EXPECT_EQ(bad_a, 0);
    EXPECT_EQ(bad_b, 0);
}

// CBC example of the block-cipher modes recommendation (CBC-AES128).
class Aes128CbcTest : public testing::Test {
protected:
    const block_t key = block("2b7e151628aed2a6abf7158809cf4f3c");
    const block_t iv = block("000102030405060708090a0b0c0d0e0f");
    // Two blocks. The second ciphertext block depends on the first, so a broken chain shows in the
    // second half.
    const std::vector<uint8_t> plain =
        hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    const std::vector<uint8_t> cipher =
        hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
};

TEST_F(Aes128CbcTest, WholeBlocksMatchVectorsAndWriteExactly32Bytes) {
    // Encryption changes its input buffer, so it works on a copy and the shared plaintext stays
    // intact.
    std::vector<uint8_t> input = plain;
    // 16 bytes more than the 32 expected. They must still be 0xEE afterwards.
    std::vector<uint8_t> out(48, 0xEE);
    aes128_cbc_encrypt_buffer(out.data(), input.data(), 32, key.data(), iv.data());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 32), cipher);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 32, out.end()), std::vector<uint8_t>(16, 0xEE));
    // The caller's input carries the chained blocks: plain XOR previous block.
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(input[i], plain[i] ^ iv[i]);
        EXPECT_EQ(input[16 + i], plain[16 + i] ^ cipher[i]);
    }

    std::vector<uint8_t> ct = cipher;
    std::vector<uint8_t> back(32);
    aes128_cbc_decrypt_buffer(back.data(), ct.data(), 32, key.data(), iv.data());
    EXPECT_EQ(back, plain);
    EXPECT_EQ(ct, cipher);  // decryption leaves its input alone
}

TEST_F(Aes128CbcTest, NullKeyAndIvContinueTheChain) {
    std::vector<uint8_t> input = plain;
    std::vector<uint8_t> out(32);
    aes128_cbc_encrypt_buffer(out.data(), input.data(), 16, key.data(), iv.data());
    // Null key and vector reuse the key of the call before and take its last ciphertext block as
    // the vector, so two calls of 16 bytes give the same output as one of 32.
    aes128_cbc_encrypt_buffer(out.data() + 16, input.data() + 16, 16, nullptr, nullptr);
    EXPECT_EQ(out, cipher);

    std::vector<uint8_t> ct = cipher;
    std::vector<uint8_t> back(32);
    aes128_cbc_decrypt_buffer(back.data(), ct.data(), 16, key.data(), iv.data());
    // For decryption the value carried over is the previous ciphertext block, here the first 16
    // bytes of ct.
    aes128_cbc_decrypt_buffer(back.data() + 16, ct.data() + 16, 16, nullptr, nullptr);
    EXPECT_EQ(back, plain);
}

TEST_F(Aes128CbcTest, PartialBlockIsZeroPaddedAndChained) {
    // One whole block and 4 bytes. The vector ends there, so it has no room for the padding.
    std::vector<uint8_t> input(plain.begin(), plain.begin() + 20);
    std::vector<uint8_t> out(48, 0xEE);
    aes128_cbc_encrypt_buffer(out.data(), input.data(), 20, key.data(), iv.data());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16),
              std::vector<uint8_t>(cipher.begin(), cipher.begin() + 16));
    block_t last{};  // 4 remaining bytes, 12 zeros, XOR the first ciphertext block
    for (size_t i = 0; i < 16; ++i) last[i] = static_cast<uint8_t>((i < 4 ? plain[16 + i] : 0) ^ cipher[i]);
    // Builds the expected second block by hand: CBC is ECB applied to the block after the XOR.
    block_t want = encrypt(last, key);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 16, out.begin() + 32),
              std::vector<uint8_t>(want.begin(), want.end()));
    // 20 bytes are rounded up to 32, so byte 32 is the first that must stay untouched.
    EXPECT_EQ(out[32], 0xEE);

    std::vector<uint8_t> back(32);
    // Decryption returns both whole blocks with the 12 padding zeros. The length of 20 cannot be
    // told from the output, so a caller has to keep it.
    aes128_cbc_decrypt_buffer(back.data(), out.data(), 32, key.data(), iv.data());
    std::vector<uint8_t> padded(32, 0);
    memcpy(padded.data(), plain.data(), 20);
    EXPECT_EQ(back, padded);
}

}  // namespace
