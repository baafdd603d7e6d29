#include "core/app_proto.h"

#include "foundation/client_log.h"

uint32_t app_proto_request_head(uint8_t *p, uint32_t cmd, uint32_t body_len, uint32_t version) {
    uint32_t seq = client_next_seq();
    app_proto_head_put(p, app_proto_head_t{MAGIC_OVAT, version, seq, cmd, 0, body_len});
    return seq;
}
