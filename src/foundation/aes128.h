// AES-128 (FIPS-197) over one process-wide context guarded by aes_lock.
#pragma once

#include <cstdint>

constexpr uint32_t AES_BLOCK_SIZE = 16;

void aes128_ecb_encrypt(const uint8_t *input, const uint8_t *key, uint8_t *output);
void aes128_ecb_decrypt(const uint8_t *input, const uint8_t *key, uint8_t *output);
void aes128_cbc_encrypt_buffer(uint8_t *output, uint8_t *input, uint32_t length,
                               const uint8_t *key, const uint8_t *iv);
void aes128_cbc_decrypt_buffer(uint8_t *output, uint8_t *input, uint32_t length,
                               const uint8_t *key, const uint8_t *iv);

// Wipes the key, the round keys and the chaining value that the shared
// context still holds, for a caller whose key is secret. Every operation
// expands its key anew, so a later one is not affected.
void aes128_wipe_context(void);

// Test seam: copies the 176-byte round-key schedule of the last expansion.
void aes128_round_keys_for_test(uint8_t out[176]);
