// Wiping memory that held a secret (a key, a password, deciphered text).
#pragma once

#include <cstddef>
#include <cstring>

// Zeroes n bytes at p in a way the compiler may not drop, even when the
// memory is freed or goes out of scope right after.
inline void secure_wipe(void *p, size_t n) {
    if (p && n) explicit_bzero(p, n);
}
