// Base64 (RFC 4648 alphabet) over caller buffers.
#pragma once

#include <cstdint>

// 0: stopped at the first '=' or at the end; 1: a character outside the
// alphabet. No terminator is written.
int32_t base64_decode(const char *text, uint32_t len, uint8_t *out);
// Writes 4 * ceil(len / 3) characters, no terminator; always 0.
int32_t base64_encode(const uint8_t *in, uint32_t len, char *out);
