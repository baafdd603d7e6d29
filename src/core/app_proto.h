// The 24-byte application message header and its little-endian codec.
#pragma once

#include <cstdint>

#include "foundation/wire.h"

struct app_proto_head_t {
    uint32_t magic;  // MAGIC_OVAT
    uint32_t version;
    uint32_t seq;
    uint32_t cmd;
    int32_t result;
    uint32_t body_len;
};

constexpr uint32_t APP_HEAD_SIZE = 24;
constexpr uint32_t APP_OFF_MAGIC = 0, APP_OFF_VERSION = 4, APP_OFF_SEQ = 8, APP_OFF_CMD = 12,
                   APP_OFF_RESULT = 16, APP_OFF_BODY_LEN = 20;

inline void app_proto_head_put(uint8_t *p, const app_proto_head_t &h) {
    put_u32le(p + APP_OFF_MAGIC, h.magic);
    put_u32le(p + APP_OFF_VERSION, h.version);
    put_u32le(p + APP_OFF_SEQ, h.seq);
    put_u32le(p + APP_OFF_CMD, h.cmd);
    put_i32le(p + APP_OFF_RESULT, h.result);
    put_u32le(p + APP_OFF_BODY_LEN, h.body_len);
}
inline app_proto_head_t app_proto_head_get(const uint8_t *p) {
    return app_proto_head_t{get_u32le(p + APP_OFF_MAGIC),  get_u32le(p + APP_OFF_VERSION),
                            get_u32le(p + APP_OFF_SEQ),    get_u32le(p + APP_OFF_CMD),
                            get_i32le(p + APP_OFF_RESULT), get_u32le(p + APP_OFF_BODY_LEN)};
}
// Writes a request header: magic, version, a fresh sequence number, cmd,
// result 0, body_len. Returns the sequence number.
uint32_t app_proto_request_head(uint8_t *p, uint32_t cmd, uint32_t body_len,
                                uint32_t version = 1);

// Data that follows the body of an incoming message, outside body_len, sized
// by a word of the body: 41 (batch_count 20-byte record entries; none in a
// failed batch), 51 (the vcon data block) and 151 (the reply text). msg is
// the header followed by body_len bytes of body. Returns false when the body
// is too short to hold the words its handler reads (the message cannot be
// framed); *size is 0 for every other code.
bool app_proto_trailing_size(const uint8_t *msg, uint64_t body_len, uint64_t *size);
