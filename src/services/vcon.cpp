// Vcon data, with its export.
#include "services/vcon.h"

#include <cstdlib>
#include <cstring>

#include "core/api_guard.h"
#include "core/proc_context.h"
#include "core/proc_lifecycle.h"
#include "core/proc_send.h"
#include "foundation/client_log.h"
#include "foundation/limits.h"
#include "foundation/wire.h"
#include "services/trailing_data.h"
#include "tavolib.h"

namespace {

constexpr uint32_t VCON_SEND_PRIOR = 1;
// The body length covers only the fixed part of the message; the data follows behind it and is not
// counted.
static_assert(APP_HEAD_SIZE + VCON_BODY_LEN == VCON_REQ_HEAD_SIZE);
static_assert(VCON_OFF_DATA_SIZE + 4 == VCON_REQ_HEAD_SIZE);

}  // namespace

// Sends header, fixed body and data as one contiguous message with timeout 0, so the result tells
// about the send and not about a device answer.
int32_t proc_vcon_send(void *p2p_handle, uint32_t channel, const void *data, uint64_t data_size) {
    // data_size must fit its 32-bit field; it is never cut onto the wire.
    if (data_size > UINT32_MAX || (!data && data_size > 0)) {
        TAVO_LOG_ERROR("%s: data is NULL or data_size %llu too large", "proc_vcon_send",
                       static_cast<unsigned long long>(data_size));
        return PROC_FAILED;
    }
    // Starts as failed, so that a failed allocation still reaches the common log line and return
    // below.
    int32_t rc = PROC_FAILED;
    const uint64_t total = VCON_REQ_HEAD_SIZE + data_size;
    auto *msg = static_cast<uint8_t *>(proc_malloc(total));
    if (!msg) {
        TAVO_LOG_ERROR("mallc for vcon_req_t failed");
    } else {
        app_proto_request_head(msg, CMD_VCON_REQ, VCON_BODY_LEN);
        put_u32le(msg + VCON_OFF_CHANNEL, channel);
        // Clears the bytes between the channel and data_size, which no other line here sets.
        std::memset(msg + VCON_OFF_CHANNEL + 4, 0, VCON_OFF_DATA_SIZE - VCON_OFF_CHANNEL - 4);
        // The receiver learns the length of the data from this word alone, as the header's body
        // length stays the same for any data_size.
        put_u32le(msg + VCON_OFF_DATA_SIZE, static_cast<uint32_t>(data_size));
        if (data_size > 0) std::memcpy(msg + VCON_REQ_HEAD_SIZE, data, data_size);
        rc = proc_send_req(p2p_handle, msg, total, 0, VCON_SEND_PRIOR);
        proc_free(msg);
    }
    TAVO_LOG_INFO("tavo_vcon_send(p2p_handle=%p, channel=%u, data_size=%llu) -> rc=%d", p2p_handle,
                  channel, static_cast<unsigned long long>(data_size), rc);
    return rc;
}

// Takes the channel and the data size from the body, then reads that many bytes from the handle's
// pipe and passes them to the callback. The length check has to come first, because both words lie
// inside the body.
int proc_vcon_rsp(proc_context_t *ctx, void *context, const uint8_t *msg) {
    const uint32_t body_len = get_u32le(msg + APP_OFF_BODY_LEN);
    if (body_len < VCON_BODY_LEN) {
        // No data_size inside the body: the block cannot be measured.
        TAVO_LOG_ERROR("tavo_vcon_rsp: body_len %u too short, dropped", body_len);
        return -1;
    }
    const uint32_t channel = get_u32le(msg + VCON_OFF_CHANNEL);
    // The header's result is shown, not acted on.
    TAVO_LOG_INFO("tavo_vcon_rsp --> p2p_handle=%p, context=%p, channel=%u, rc=%d",
                  static_cast<void *>(ctx), context, channel, get_i32le(msg + APP_OFF_RESULT));
    const uint32_t n = get_u32le(msg + VCON_OFF_DATA_SIZE);
    uint8_t *block = nullptr;
    // In the three failing cases block is still NULL, so they return without freeing anything and
    // the callback is not called.
    switch (proc_recv_trailing(ctx, n, TAVO_MAX_VCON_BLOCK, &block)) {
        case TRAILING_OK:
            break;
        case TRAILING_TOO_LARGE:
            TAVO_LOG_ERROR("vcon data of %u bytes above %u, dropped", n, TAVO_MAX_VCON_BLOCK);
            return -1;
        case TRAILING_NO_MEMORY:
            TAVO_LOG_ERROR("malloc for vcon data failed");
            return -1;
        case TRAILING_PIPE_FAILED:
            TAVO_LOG_ERROR("recv vcon data failed");
            return -1;
    }
    // n leaves out the terminator that follows the data. For n = 0 the callback still gets a valid
    // pointer, to that one zero byte.
    client_callbacks.on_vcon_data(ctx, context, channel, block, n);
    // The block lives only as long as the callback runs; a receiver that needs the data later has
    // to copy it.
    std::free(block);
    return 0;
}

extern "C" {

TAVO_API int tavo_vcon_send(void *p2p_handle, uint32_t channel, const void *data,
                            uint64_t data_size) {
    return no_throw([&] { return proc_vcon_send(p2p_handle, channel, data, data_size); });
}

}  // extern "C"
