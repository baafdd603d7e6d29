/*
 * Works out how much data follows the body of an incoming message, and writes the header of
 * outgoing requests. For incoming data the command code selects the offset of the size word and
 * the shortest body that may be read.
 */
#include "core/app_proto.h"

#include "foundation/client_log.h"
#include "foundation/limits.h"

namespace {

constexpr uint32_t CMD_REPLAY_RSP = 41, CMD_VCON_RSP = 51, CMD_SETUP2_RSP = 151;
constexpr uint32_t REPLAY_RSP_OFF_COUNT = 44;  // batch_count
constexpr uint32_t REPLAY_RECORD_SIZE = 20;    // replay_record_t
constexpr uint32_t VCON_OFF_DATA_SIZE = 36;    // data_size, the body's last word
constexpr uint32_t SETUP2_OFF_TEXT_LEN = 32;   // the reply text's length, its last word

}  // namespace

bool app_proto_trailing_size(const uint8_t *msg, uint64_t body_len, uint64_t *size) {
    const uint8_t *body = msg + APP_HEAD_SIZE;
    uint32_t off;
    uint64_t min_body;
    // Stays 1 where the word counts bytes. A replay batch counts records, so 3 entries give 60
    // bytes.
    uint64_t unit = 1;
    *size = 0;
    switch (get_u32le(msg + APP_OFF_CMD)) {
        case CMD_REPLAY_RSP:
            off = REPLAY_RSP_OFF_COUNT;
            min_body = TAVO_REPLAY_RSP_MIN_BODY;
            unit = REPLAY_RECORD_SIZE;
            break;
        case CMD_VCON_RSP:
            off = VCON_OFF_DATA_SIZE;
            min_body = off + 4;
            break;
        case CMD_SETUP2_RSP:
            off = SETUP2_OFF_TEXT_LEN;
            min_body = off + 4;
            break;
        default:
            return true;
    }
    // Must come before the size word is read: for code 51 it ends at byte 40, so a 39-byte body is
    // refused.
    if (body_len < min_body) return false;
    // A failed record batch carries no entries.
    if (unit == REPLAY_RECORD_SIZE && get_i32le(msg + APP_OFF_RESULT) != 0) return true;
    *size = unit * get_u32le(body + off);  // at most 20 * (2^32 - 1): no wrap
    return true;
}

uint32_t app_proto_request_head(uint8_t *p, uint32_t cmd, uint32_t body_len, uint32_t version) {
    // Returned as well as written, so the caller can match the reply.
    uint32_t seq = client_next_seq();
    app_proto_head_put(p, app_proto_head_t{MAGIC_OVAT, version, seq, cmd, 0, body_len});
    return seq;
}
