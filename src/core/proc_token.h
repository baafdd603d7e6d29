// The credential token of tavo_connect2: base64 text of AES-128 ciphertext
// (16-byte blocks, each deciphered alone under the build's token key) of
// URL-encoded text whose '&'-separated fields 2 and 3 are the user name and
// the password.
#pragma once

#include <cstddef>
#include <cstdint>

// The buffers tavo_connect2 decodes into: each name at most 127 characters.
constexpr int32_t TOKEN_TEXT_BUF_SIZE = 128;

// 0 with user and pwd filled (each with its terminator), -1 otherwise (one
// ERROR line, then the INFO line). verify_len is the token's length; the
// buffer sizes are positive. Nothing of the token, the key or the deciphered
// text is left in memory the function used.
int32_t verify_decode(const char *verify, size_t verify_len, char *user, int32_t user_buf_size,
                      char *pwd, int32_t pwd_buf_size);
// Decodes len bytes in place ('+' is a blank, '%' and two hexadecimal digits
// a byte), writes a zero byte behind the result (buf holds len + 1 bytes) and
// returns the decoded length.
size_t url_decode(char *buf, size_t len);
// The byte of two hexadecimal digits.
uint8_t hex_pair_to_byte(const char *two);
// Does nothing and returns 0.
int32_t verify_reserved(void *arg, int32_t a, int32_t b, int32_t c);
