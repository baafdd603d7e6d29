/*
 * Runs AES-128 on 16-byte blocks, one at a time or chained in CBC. A cipher call takes aes_lock,
 * places the block in the caller's output buffer and points g_aes.state at it; the round steps
 * then change it there in place. set_key_locked must have filled g_aes.round_keys before a cipher
 * runs. The chaining value stays in g_aes.iv between calls, so a CBC call given a null key or iv
 * goes on with what the context holds. The helpers take no lock and rely on their caller holding
 * it.
 */
#include "foundation/aes128.h"

#include <cstring>
#include <mutex>

#include "foundation/wipe.h"

namespace {

constexpr int AES_NB = 4;   // columns of the state
constexpr int AES_NK = 4;   // words of the key
constexpr int AES_NR = 10;  // rounds
constexpr size_t AES_KEY_SIZE = 16;
constexpr size_t AES_SCHEDULE_SIZE = AES_NB * (AES_NR + 1) * 4;  // 176

using state_t = uint8_t[4][4];  // [column][row]: byte i is row i % 4 of column i / 4

// Substitution table for encryption and key expansion. rsbox is its exact inverse: sbox[0x00] is
// 0x63 and rsbox[0x63] is 0x00, so a change to one table needs the matching change in the other.
const uint8_t sbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16};

const uint8_t rsbox[256] = {
    0x52, 0x09, 0x6a, 0xd5, 0x30, 0x36, 0xa5, 0x38, 0xbf, 0x40, 0xa3, 0x9e, 0x81, 0xf3, 0xd7, 0xfb,
    0x7c, 0xe3, 0x39, 0x82, 0x9b, 0x2f, 0xff, 0x87, 0x34, 0x8e, 0x43, 0x44, 0xc4, 0xde, 0xe9, 0xcb,
    0x54, 0x7b, 0x94, 0x32, 0xa6, 0xc2, 0x23, 0x3d, 0xee, 0x4c, 0x95, 0x0b, 0x42, 0xfa, 0xc3, 0x4e,
    0x08, 0x2e, 0xa1, 0x66, 0x28, 0xd9, 0x24, 0xb2, 0x76, 0x5b, 0xa2, 0x49, 0x6d, 0x8b, 0xd1, 0x25,
    0x72, 0xf8, 0xf6, 0x64, 0x86, 0x68, 0x98, 0x16, 0xd4, 0xa4, 0x5c, 0xcc, 0x5d, 0x65, 0xb6, 0x92,
    0x6c, 0x70, 0x48, 0x50, 0xfd, 0xed, 0xb9, 0xda, 0x5e, 0x15, 0x46, 0x57, 0xa7, 0x8d, 0x9d, 0x84,
    0x90, 0xd8, 0xab, 0x00, 0x8c, 0xbc, 0xd3, 0x0a, 0xf7, 0xe4, 0x58, 0x05, 0xb8, 0xb3, 0x45, 0x06,
    0xd0, 0x2c, 0x1e, 0x8f, 0xca, 0x3f, 0x0f, 0x02, 0xc1, 0xaf, 0xbd, 0x03, 0x01, 0x13, 0x8a, 0x6b,
    0x3a, 0x91, 0x11, 0x41, 0x4f, 0x67, 0xdc, 0xea, 0x97, 0xf2, 0xcf, 0xce, 0xf0, 0xb4, 0xe6, 0x73,
    0x96, 0xac, 0x74, 0x22, 0xe7, 0xad, 0x35, 0x85, 0xe2, 0xf9, 0x37, 0xe8, 0x1c, 0x75, 0xdf, 0x6e,
    0x47, 0xf1, 0x1a, 0x71, 0x1d, 0x29, 0xc5, 0x89, 0x6f, 0xb7, 0x62, 0x0e, 0xaa, 0x18, 0xbe, 0x1b,
    0xfc, 0x56, 0x3e, 0x4b, 0xc6, 0xd2, 0x79, 0x20, 0x9a, 0xdb, 0xc0, 0xfe, 0x78, 0xcd, 0x5a, 0xf4,
    0x1f, 0xdd, 0xa8, 0x33, 0x88, 0x07, 0xc7, 0x31, 0xb1, 0x12, 0x10, 0x59, 0x27, 0x80, 0xec, 0x5f,
    0x60, 0x51, 0x7f, 0xa9, 0x19, 0xb5, 0x4a, 0x0d, 0x2d, 0xe5, 0x7a, 0x9f, 0x93, 0xc9, 0x9c, 0xef,
    0xa0, 0xe0, 0x3b, 0x4d, 0xae, 0x2a, 0xf5, 0xb0, 0xc8, 0xeb, 0xbb, 0x3c, 0x83, 0x53, 0x99, 0x61,
    0x17, 0x2b, 0x04, 0x7e, 0xba, 0x77, 0xd6, 0x26, 0xe1, 0x69, 0x14, 0x63, 0x55, 0x21, 0x0c, 0x7d};

// Round constants indexed by round number (index 0 unused).
const uint8_t rcon[11] = {0x8d, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

// The one cipher context of the process, guarded by aes_lock.
struct aes_context_t {
    uint8_t round_keys[AES_SCHEDULE_SIZE];
    // Points into the caller's output buffer and owns nothing. It must be set before any round
    // step and means nothing once the call that set it has returned.
    state_t *state;
    uint8_t key[AES_KEY_SIZE];
    // The last ciphertext block after a CBC call, which the next block is chained to.
    uint8_t iv[AES_BLOCK_SIZE];
};

// Not recursive, so a function that holds it must not call one of the public functions.
std::mutex aes_lock;
aes_context_t g_aes;

uint8_t aes_get_sbox_value(uint8_t b) { return sbox[b]; }
uint8_t aes_get_sbox_invert(uint8_t b) { return rsbox[b]; }

// Builds 44 four-byte words: the first four are the key, and each later one is the word four
// places back XORed with the word just before it. On every fourth word that previous word is first
// rotated, substituted and mixed with a round constant: i = 4 takes rcon[1], i = 40 takes
// rcon[10].
void aes_key_expansion() {
    uint8_t *rk = g_aes.round_keys;
    memcpy(rk, g_aes.key, AES_KEY_SIZE);
    for (int i = AES_NK; i < AES_NB * (AES_NR + 1); ++i) {
        uint8_t t[4] = {rk[(i - 1) * 4], rk[(i - 1) * 4 + 1], rk[(i - 1) * 4 + 2],
                        rk[(i - 1) * 4 + 3]};
        if (i % AES_NK == 0) {
            // Saved because t[0] is overwritten before t[3] needs its old value.
            uint8_t first = t[0];
            t[0] = aes_get_sbox_value(t[1]);
            t[1] = aes_get_sbox_value(t[2]);
            t[2] = aes_get_sbox_value(t[3]);
            t[3] = aes_get_sbox_value(first);
            t[0] ^= rcon[i / AES_NK];
        }
        for (int b = 0; b < 4; ++b) rk[i * 4 + b] = rk[(i - AES_NK) * 4 + b] ^ t[b];
    }
}

// XORs in the 16 bytes that start at round * 16, so round 10 uses bytes 160 to 175. XOR undoes
// itself, which lets both directions share this step.
void aes_add_round_key(int round) {
    state_t &s = *g_aes.state;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) s[c][r] ^= g_aes.round_keys[round * AES_NB * 4 + c * 4 + r];
}

void aes_sub_bytes() {
    state_t &s = *g_aes.state;
    for (auto &col : s)
        for (auto &b : col) b = aes_get_sbox_value(b);
}

void aes_inv_sub_bytes() {
    state_t &s = *g_aes.state;
    for (auto &col : s)
        for (auto &b : col) b = aes_get_sbox_invert(b);
}

// Row r moves r columns to the left.
void aes_shift_rows() {
    state_t &s = *g_aes.state;
    for (int r = 1; r < 4; ++r) {
        // The row is gathered in a copy first; moving bytes in place would overwrite some that are
        // still to be read.
        uint8_t row[4];
        for (int c = 0; c < 4; ++c) row[c] = s[(c + r) % 4][r];
        for (int c = 0; c < 4; ++c) s[c][r] = row[c];
    }
}

// Undoes aes_shift_rows by moving row r by r columns to the right: for r = 3, the byte of column 2
// lands in column (2 + 3) % 4 = 1.
void aes_inv_shift_rows() {
    state_t &s = *g_aes.state;
    for (int r = 1; r < 4; ++r) {
        uint8_t row[4];
        for (int c = 0; c < 4; ++c) row[(c + r) % 4] = s[c][r];
        for (int c = 0; c < 4; ++c) s[c][r] = row[c];
    }
}

// Doubles x in GF(2^8). When the top bit is shifted out, 0x1b folds it back into eight bits: 0x57
// gives 0xae, while 0x80 gives 0x1b.
uint8_t aes_xtime(uint8_t x) {
    return static_cast<uint8_t>((x << 1) ^ (((x >> 7) & 1) * 0x1b));
}

// Multiplies by y in GF(2^8) through repeated xtime.
uint8_t aes_multiply(uint8_t x, uint8_t y) {
    uint8_t result = 0;
    // Adds x times each power of two set in y. For y = 0x0e (binary 1110) the result is 2x ^ 4x ^
    // 8x, with XOR as the addition.
    while (y) {
        if (y & 1) result ^= x;
        x = aes_xtime(x);
        y >>= 1;
    }
    return result;
}

// Each new byte is 2 * own ^ 3 * next ^ the other two, reached with one doubling because a0 ^ all
// leaves a1 ^ a2 ^ a3. For the column db 13 53 45, all is de, and the first byte becomes db ^ de ^
// xtime(c8) = 05 ^ 8b = 8e.
void aes_mix_columns() {
    state_t &s = *g_aes.state;
    for (auto &col : s) {
        // Copies, since col refers to the state and all four results need the old bytes.
        uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        uint8_t all = a0 ^ a1 ^ a2 ^ a3;
        col[0] = a0 ^ all ^ aes_xtime(a0 ^ a1);
        col[1] = a1 ^ all ^ aes_xtime(a1 ^ a2);
        col[2] = a2 ^ all ^ aes_xtime(a2 ^ a3);
        col[3] = a3 ^ all ^ aes_xtime(a3 ^ a0);
    }
}

// Multiplies each column by the inverse matrix of aes_mix_columns; the factors 0e, 0b, 0d, 09
// shift one place to the right from row to row.
void aes_inv_mix_columns() {
    state_t &s = *g_aes.state;
    for (auto &col : s) {
        uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        col[0] = aes_multiply(a0, 0x0e) ^ aes_multiply(a1, 0x0b) ^ aes_multiply(a2, 0x0d) ^
                 aes_multiply(a3, 0x09);
        col[1] = aes_multiply(a0, 0x09) ^ aes_multiply(a1, 0x0e) ^ aes_multiply(a2, 0x0b) ^
                 aes_multiply(a3, 0x0d);
        col[2] = aes_multiply(a0, 0x0d) ^ aes_multiply(a1, 0x09) ^ aes_multiply(a2, 0x0e) ^
                 aes_multiply(a3, 0x0b);
        col[3] = aes_multiply(a0, 0x0b) ^ aes_multiply(a1, 0x0d) ^ aes_multiply(a2, 0x09) ^
                 aes_multiply(a3, 0x0e);
    }
}

void aes_cipher() {
    aes_add_round_key(0);
    for (int round = 1; round < AES_NR; ++round) {
        aes_sub_bytes();
        aes_shift_rows();
        aes_mix_columns();
        aes_add_round_key(round);
    }
    // The last round has no column mixing, and aes_inv_cipher counts on that.
    aes_sub_bytes();
    aes_shift_rows();
    aes_add_round_key(AES_NR);
}

// Takes the steps of aes_cipher back in reverse, with the round keys from 10 down to 0. The round
// key goes in before the columns are unmixed, because the schedule holds the encryption keys
// unchanged; swapping the two would need transformed keys.
void aes_inv_cipher() {
    aes_add_round_key(AES_NR);
    for (int round = AES_NR - 1; round > 0; --round) {
        aes_inv_shift_rows();
        aes_inv_sub_bytes();
        aes_add_round_key(round);
        aes_inv_mix_columns();
    }
    aes_inv_shift_rows();
    aes_inv_sub_bytes();
    aes_add_round_key(0);
}

void aes_block_copy(uint8_t *out, const uint8_t *in) {
    memmove(out, in, AES_BLOCK_SIZE);  // in and out may be the same block
}

void aes_xor_with_iv(uint8_t *block) {
    for (size_t i = 0; i < AES_BLOCK_SIZE; ++i) block[i] ^= g_aes.iv[i];
}

// Replaces the schedule for every later user of the context, so a CBC chain continued with a null
// key sees the key set last by any call.
void set_key_locked(const uint8_t *key) {
    memcpy(g_aes.key, key, AES_KEY_SIZE);
    aes_key_expansion();
}

}  // namespace

// Takes exactly one block and does no padding. The block is written to output before key is read,
// so those two must not overlap, whereas input and output may be the same.
void aes128_ecb_encrypt(const uint8_t *input, const uint8_t *key, uint8_t *output) {
    std::lock_guard<std::mutex> lk(aes_lock);
    aes_block_copy(output, input);
    g_aes.state = reinterpret_cast<state_t *>(output);
    set_key_locked(key);
    aes_cipher();
}

void aes128_ecb_decrypt(const uint8_t *input, const uint8_t *key, uint8_t *output) {
    std::lock_guard<std::mutex> lk(aes_lock);
    aes_block_copy(output, input);
    g_aes.state = reinterpret_cast<state_t *>(output);
    set_key_locked(key);
    aes_inv_cipher();
}

// A null key keeps the present schedule and a null iv the present chaining value, which lets a
// message be passed in several calls. That holds only if no other call changes the context in
// between, and if each piece but the last is a multiple of 16 bytes, as a shorter one is padded.
void aes128_cbc_encrypt_buffer(uint8_t *output, uint8_t *input, uint32_t length,
                               const uint8_t *key, const uint8_t *iv) {
    std::lock_guard<std::mutex> lk(aes_lock);
    if (key) set_key_locked(key);
    if (iv) memcpy(g_aes.iv, iv, AES_BLOCK_SIZE);
    uint32_t whole = length - length % AES_BLOCK_SIZE;
    for (uint32_t i = 0; i < whole; i += AES_BLOCK_SIZE) {
        aes_xor_with_iv(input + i);  // the caller's buffer carries the chained block
        aes_block_copy(output + i, input + i);
        g_aes.state = reinterpret_cast<state_t *>(output + i);
        aes_cipher();
        memcpy(g_aes.iv, output + i, AES_BLOCK_SIZE);
    }
    // The rest is filled up with zeros and written as a full block, so output needs length rounded
    // up to 16: a length of 20 gives whole = 16, rest = 4 and 32 bytes written. The padding is not
    // marked, so the true length must be kept elsewhere.
    if (uint32_t rest = length - whole) {
        uint8_t *block = output + whole;
        uint8_t padded[AES_BLOCK_SIZE] = {};
        memcpy(padded, input + whole, rest);
        memcpy(block, padded, AES_BLOCK_SIZE);
        aes_xor_with_iv(block);
        g_aes.state = reinterpret_cast<state_t *>(block);
        aes_cipher();
        memcpy(g_aes.iv, block, AES_BLOCK_SIZE);
    }
}

// Null key and iv continue the context as in encryption. Whole blocks are written here too: a
// length of 20 makes 2 blocks and 32 bytes of output, the second block reading n = 4 bytes.
void aes128_cbc_decrypt_buffer(uint8_t *output, uint8_t *input, uint32_t length,
                               const uint8_t *key, const uint8_t *iv) {
    std::lock_guard<std::mutex> lk(aes_lock);
    if (key) set_key_locked(key);
    if (iv) memcpy(g_aes.iv, iv, AES_BLOCK_SIZE);
    // Counted in blocks so that the position never wraps past 2^32 (a
    // length within 16 of it would turn i += 16 into a restart at 0).
    uint32_t blocks = length / AES_BLOCK_SIZE + (length % AES_BLOCK_SIZE != 0);
    for (uint32_t b = 0; b < blocks; ++b) {
        uint32_t i = b * AES_BLOCK_SIZE;
        uint32_t n = length - i < AES_BLOCK_SIZE ? length - i : AES_BLOCK_SIZE;
        // Kept apart from output because decryption overwrites the block there, possibly the input
        // itself, and the ciphertext is still needed as the next chaining value.
        uint8_t cipher_block[AES_BLOCK_SIZE] = {};  // a partial block is zero-padded
        memcpy(cipher_block, input + i, n);
        memcpy(output + i, cipher_block, AES_BLOCK_SIZE);
        g_aes.state = reinterpret_cast<state_t *>(output + i);
        aes_inv_cipher();
        aes_xor_with_iv(output + i);
        memcpy(g_aes.iv, cipher_block, AES_BLOCK_SIZE);
    }
}

// Clears only the context, not the caller's buffers. A chain meant to go on with a null key or iv
// is broken by it.
void aes128_wipe_context(void) {
    std::lock_guard<std::mutex> lk(aes_lock);
    secure_wipe(g_aes.round_keys, sizeof g_aes.round_keys);
    secure_wipe(g_aes.key, sizeof g_aes.key);
    secure_wipe(g_aes.iv, sizeof g_aes.iv);
    g_aes.state = nullptr;
}

// The schedule may come from another thread's call if one ran since the caller's own.
void aes128_round_keys_for_test(uint8_t out[176]) {
    std::lock_guard<std::mutex> lk(aes_lock);
    memcpy(out, g_aes.round_keys, AES_SCHEDULE_SIZE);
}
