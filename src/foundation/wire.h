// Little-endian put/get over byte buffers. Wire formats never cast a struct
// onto a buffer.
#pragma once

#include <cstdint>
#include <cstring>

inline uint32_t get_u32le(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline int32_t get_i32le(const uint8_t *p) { return static_cast<int32_t>(get_u32le(p)); }
inline uint64_t get_u64le(const uint8_t *p) {
    return static_cast<uint64_t>(get_u32le(p)) | (static_cast<uint64_t>(get_u32le(p + 4)) << 32);
}
inline void put_u32le(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline void put_i32le(uint8_t *p, int32_t v) { put_u32le(p, static_cast<uint32_t>(v)); }
inline void put_u64le(uint8_t *p, uint64_t v) {
    put_u32le(p, static_cast<uint32_t>(v));
    put_u32le(p + 4, static_cast<uint32_t>(v >> 32));
}
inline void put_f32le(uint8_t *p, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    put_u32le(p, bits);
}

// The four magic words, as little-endian u32 of their ASCII bytes.
constexpr uint32_t MAGIC_OVAT = 0x5441564Fu;  // "OVAT"
constexpr uint32_t MAGIC_MARF = 0x4652414Du;  // "MARF"
constexpr uint32_t MAGIC_NARF = 0x4652414Eu;  // "NARF"
