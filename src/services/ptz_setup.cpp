// PTZ control, remote setup and command 170, with their exports.
#include "services/ptz_setup.h"

#include <climits>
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

// Passed as the priority of each request sent from here, whether or not it waits for an answer.
constexpr uint32_t SETUP_SEND_PRIOR = 1;

// These tie the offsets to the sizes at compile time: the last field of each layout must end
// exactly where the message or body does. For the PTZ request that is 36 + 4 = 40, for the fixed
// setup request 28 + 2048 = 2076. Moving a field without adjusting the size stops the build.
static_assert(PTZ_OFF_PARAM2 + 4 == PTZ_REQ_SIZE);
static_assert(SETUP_OFF_DATA + SETUP_DATA_FIELD == SETUP_REQ_SIZE);
static_assert(SETUP2_OFF_DATA_SIZE + 4 == SETUP2_HEAD_SIZE);
// The header takes 24 bytes and the body 36, so the variable data start at 60, directly behind the
// part that body_len covers.
static_assert(APP_HEAD_SIZE + SETUP2_BODY_LEN == SETUP2_HEAD_SIZE);
static_assert(CMD170_OFF_SECOND + 4 == CMD170_SIZE);
static_assert(SETUP2_RSP_OFF_LEN + 4 == SETUP2_RSP_BODY_MIN);

// Read as signed, since device results can be negative, such as the -70 that asks for the variable
// form.
int32_t result_of(const uint8_t *msg) {
    return get_i32le(msg + APP_OFF_RESULT);
}

// Shared by both setup handlers, which call it before their own checks, so failed and dropped
// answers leave a line too.
void log_setup_answer(proc_context_t *ctx, void *context, const uint8_t *msg) {
    TAVO_LOG_INFO("tavo_remote_setup rsp --> p2p_handle=%p, context=%p, rc=%d",
                  static_cast<void *>(ctx), context, result_of(msg));
}

}  // namespace

// Sends with a timeout of 0, so the return value tells only about the sending. The device's own
// result comes later through proc_ptz_control_rsp and the on_ptz_ctrl callback.
int32_t proc_ptz_control_req(void *p2p_handle, int32_t channel, int32_t action, int32_t param1,
                             int32_t param2) {
    auto *msg = static_cast<uint8_t *>(proc_malloc(PTZ_REQ_SIZE));
    if (!msg) {
        TAVO_LOG_ERROR("%s: proc_malloc for ptz_req_t failed", "proc_ptz_control_req");
        return PROC_FAILED;
    }
    app_proto_request_head(msg, CMD_PTZ_REQ, PTZ_REQ_SIZE - APP_HEAD_SIZE);
    put_i32le(msg + PTZ_OFF_CHANNEL, channel);
    put_i32le(msg + PTZ_OFF_ACTION, action);
    put_i32le(msg + PTZ_OFF_PARAM1, param1);
    put_i32le(msg + PTZ_OFF_PARAM2, param2);
    const int32_t rc = proc_send_req(p2p_handle, msg, PTZ_REQ_SIZE, 0, SETUP_SEND_PRIOR);
    proc_free(msg);
    TAVO_LOG_INFO(
        "tavo_ptz_ctrl(p2p_handle=%p, channel=%d, action=%d, param1=%d, param2=%d) --> rc=%d",
        p2p_handle, channel, action, param1, param2, rc);
    return rc;
}

// Up to 2047 bytes go in the fixed form first, 2048 or more straight in the variable form. If the
// device answers the fixed form with -70, the same data are sent again in the variable form, with
// a new timeout of 10 s, and the second result replaces the first. Null data are accepted only
// with size 0. Every outcome, refused arguments included, reaches the log line at the end.
int32_t proc_remote_setup(void *p2p_handle, const char *data, size_t data_size) {
    int32_t rc;
    if (!data && data_size > 0) {
        TAVO_LOG_ERROR("%s: data is NULL", "proc_remote_setup");
        rc = PROC_FAILED;
    } else if (data_size > UINT32_MAX) {
        // data_size must fit the 32-bit field of the variable request.
        TAVO_LOG_ERROR("%s: data_size %zu too large", "proc_remote_setup", data_size);
        rc = PROC_FAILED;
    } else if (data_size < SETUP_VARIABLE_FROM) {
        rc = proc_setup_req(p2p_handle, data, data_size);
        if (rc == SETUP_RESULT_USE_VARIABLE) rc = proc_setup2_req(p2p_handle, data, data_size);
    } else {
        rc = proc_setup2_req(p2p_handle, data, data_size);
    }
    // The data as text of at most data_size characters: the data need not
    // end in a zero byte, and nothing past data_size is read.
    const int shown = data_size > INT_MAX ? INT_MAX : static_cast<int>(data_size);
    TAVO_LOG_INFO("tavo_remote_setup(p2p_handle=%p, data=%.*s, data_size=%u) --> rc=%d", p2p_handle,
                  shown, data ? data : "", static_cast<uint32_t>(data_size), rc);
    return rc;
}

// Returns the result of proc_send_req unchanged, which proc_remote_setup needs in order to see the
// -70 and switch forms.
int32_t proc_setup_req(void *p2p_handle, const char *data, size_t data_size) {
    // At most 2047 bytes pass, which leaves at least one zero byte behind the data in the
    // 2048-byte field.
    if (data_size >= SETUP_VARIABLE_FROM || (!data && data_size > 0)) return PROC_FAILED;
    auto *msg = static_cast<uint8_t *>(proc_malloc(SETUP_REQ_SIZE));
    if (!msg) {
        TAVO_LOG_ERROR("proc_malloc for setup_req_t failed");
        return PROC_FAILED;
    }
    app_proto_request_head(msg, CMD_SETUP_REQ, SETUP_REQ_SIZE - APP_HEAD_SIZE);
    put_u32le(msg + SETUP_OFF_DATA_SIZE, static_cast<uint32_t>(data_size));
    // The data, their terminator and zeros to the end of the field.
    std::memset(msg + SETUP_OFF_DATA, 0, SETUP_DATA_FIELD);
    // Skipped for empty data, where the pointer may be null and must not be given to memcpy.
    if (data_size > 0) std::memcpy(msg + SETUP_OFF_DATA, data, data_size);
    const int32_t rc =
        proc_send_req(p2p_handle, msg, SETUP_REQ_SIZE, SETUP_TIMEOUT_S, SETUP_SEND_PRIOR);
    proc_free(msg);
    return rc;
}

// The data lie behind the body and are not counted in body_len, which stays 36: 3000 bytes of data
// make a message of 3060 bytes with 3000 in the size word. The receiver therefore has to take the
// length of the data from that word.
int32_t proc_setup2_req(void *p2p_handle, const char *data, size_t data_size) {
    if (data_size > UINT32_MAX || (!data && data_size > 0)) return PROC_FAILED;
    // Added in 64 bits, because a data_size near UINT32_MAX plus the 60 header bytes would wrap in
    // 32 bits.
    const uint64_t total = SETUP2_HEAD_SIZE + static_cast<uint64_t>(data_size);
    auto *msg = static_cast<uint8_t *>(proc_malloc(total));
    if (!msg) {
        TAVO_LOG_ERROR("proc_malloc for setup2_req_t failed");
        return PROC_FAILED;
    }
    app_proto_request_head(msg, CMD_SETUP2_REQ, SETUP2_BODY_LEN);
    // Zeros the 32 body bytes from offset 24 up to the size word at 56. It starts behind the
    // header so that the fields just written there survive.
    std::memset(msg + APP_HEAD_SIZE, 0, SETUP2_OFF_DATA_SIZE - APP_HEAD_SIZE);
    put_u32le(msg + SETUP2_OFF_DATA_SIZE, static_cast<uint32_t>(data_size));
    if (data_size > 0) std::memcpy(msg + SETUP2_HEAD_SIZE, data, data_size);
    const int32_t rc = proc_send_req(p2p_handle, msg, total, SETUP_TIMEOUT_S, SETUP_SEND_PRIOR);
    proc_free(msg);
    return rc;
}

int32_t proc_cmd170_req(void *p2p_handle, uint32_t first, uint32_t second) {
    auto *msg = static_cast<uint8_t *>(proc_malloc(CMD170_SIZE));
    if (!msg) return PROC_FAILED;
    // The body length given here is the full 32 bytes, header included, whereas the other requests
    // in this file give only what follows the header.
    app_proto_request_head(msg, CMD_170, CMD170_SIZE);
    put_u32le(msg + CMD170_OFF_FIRST, first);
    put_u32le(msg + CMD170_OFF_SECOND, second);
    const int32_t rc = proc_send_req(p2p_handle, msg, CMD170_SIZE, 0, SETUP_SEND_PRIOR);
    proc_free(msg);
    return rc;
}

// Hands failed results to the callback as well and returns 0 for them, so the client learns of a
// refusal through result alone. The callback is optional.
int proc_ptz_control_rsp(proc_context_t *ctx, void *context, const uint8_t *msg) {
    const int32_t result = result_of(msg);
    TAVO_LOG_INFO("tavo_ptz_ctrl rsp --> p2p_handle=%p, context=%p, rc=%d",
                  static_cast<void *>(ctx), context, result);
    if (client_callbacks.on_ptz_ctrl) client_callbacks.on_ptz_ctrl(ctx, context, result);
    return 0;
}

// Takes the text from inside the body, where a 4-byte length word precedes it. The callback gets a
// temporary copy that is freed as soon as it returns, so a client that needs the text longer must
// copy it.
int proc_setup_rsp(proc_context_t *ctx, void *context, const uint8_t *msg) {
    log_setup_answer(ctx, context, msg);
    if (result_of(msg) != 0) return -1;
    const uint32_t body_len = get_u32le(msg + APP_OFF_BODY_LEN);
    // A body too short for the length word is dropped; a length past the
    // body is cut to what the body holds.
    if (body_len < SETUP_RSP_OFF_TEXT) {
        TAVO_LOG_ERROR("tavo_remote_setup rsp: body_len %u too short, dropped", body_len);
        return -1;
    }
    const uint8_t *body = msg + APP_HEAD_SIZE;
    uint32_t len = get_u32le(body + SETUP_RSP_OFF_LEN);
    // Cannot underflow, since body_len is at least 4 here. With a body of 20 bytes and a stated
    // length of 100, len becomes 16.
    if (len > body_len - SETUP_RSP_OFF_TEXT) len = body_len - SETUP_RSP_OFF_TEXT;
    // The text is handed over with a terminator behind its len bytes, so a
    // callback that reads it as a C string stays inside the copy.
    auto *text = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
    if (!text) {
        TAVO_LOG_ERROR("malloc for setup rsp buf failed");
        return -1;
    }
    std::memcpy(text, body + SETUP_RSP_OFF_TEXT, len);
    text[len] = 0;
    client_callbacks.on_remote_setup(ctx, context, text, len);
    std::free(text);
    return 0;
}

// Unlike the fixed form, the text is not in msg: the body holds only its length, at offset 32, and
// the text itself is still to be read from the connection by proc_recv_trailing. The callback is
// reached only when the result is 0 and the text was read.
int proc_setup2_rsp(proc_context_t *ctx, void *context, const uint8_t *msg) {
    log_setup_answer(ctx, context, msg);
    const uint32_t body_len = get_u32le(msg + APP_OFF_BODY_LEN);
    if (body_len < SETUP2_RSP_BODY_MIN) {
        // No length word (the framing refuses such a message before it gets
        // here; kept so the handler never reads outside the message).
        TAVO_LOG_ERROR("tavo_remote_setup rsp: body_len %u too short, dropped", body_len);
        return -1;
    }
    const uint32_t len = get_u32le(msg + APP_HEAD_SIZE + SETUP2_RSP_OFF_LEN);
    // The text of a failed answer is left unread: the dispatcher drops it,
    // so the next message is read in step.
    if (result_of(msg) != 0) return -1;
    uint8_t *text = nullptr;
    // Gets the limit TAVO_MAX_SETUP_TEXT along with the device's length, so the device cannot make
    // the client allocate an arbitrary amount.
    const trailing_result_t got = proc_recv_trailing(ctx, len, TAVO_MAX_SETUP_TEXT, &text);
    if (got == TRAILING_TOO_LARGE)
        TAVO_LOG_ERROR("tavo_remote_setup rsp: text of %u bytes above %u, dropped", len,
                       TAVO_MAX_SETUP_TEXT);
    else if (got == TRAILING_NO_MEMORY)
        TAVO_LOG_ERROR("malloc for setup rsp buf failed");
    // Also covers the outcomes that got no log line above.
    if (got != TRAILING_OK) return -1;
    // The buffer belongs to this handler once the read succeeded and is freed right after the
    // callback, so the pointer is valid only during the call.
    client_callbacks.on_remote_setup(ctx, context, reinterpret_cast<const char *>(text), len);
    std::free(text);
    return 0;
}

extern "C" {

TAVO_API int tavo_ptz_ctrl(void *p2p_handle, int32_t channel, int32_t action, int32_t param1,
                           int32_t param2) {
    return no_throw(
        [&] { return proc_ptz_control_req(p2p_handle, channel, action, param1, param2); });
}

// May block the calling thread while an answer is awaited, unlike tavo_ptz_ctrl, which sends with
// timeout 0.
TAVO_API int tavo_remote_setup(void *p2p_handle, const char *data, size_t data_size) {
    return no_throw([&] { return proc_remote_setup(p2p_handle, data, data_size); });
}

}  // extern "C"
