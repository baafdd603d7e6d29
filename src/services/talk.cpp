// Voice talk, with its exports. The library keeps no talk state: the order
// of call, frames and hangup is the caller's.
#include "services/talk.h"

#include <cstring>

#include "core/api_guard.h"
#include "core/media_wire.h"
#include "core/proc_context.h"
#include "core/proc_lifecycle.h"
#include "core/proc_send.h"
#include "foundation/client_log.h"
#include "foundation/wire.h"
#include "services/live_stream.h"
#include "tavolib.h"

namespace {

constexpr uint32_t TALK_SEND_PRIOR = 1;
// The channel is the last word of the request: 28 + 4 = 32 bytes.
static_assert(VOP2P_OFF_CHANNEL + 4 == VOP2P_REQ_SIZE);
// The ratio takes 4 bytes and is followed by the last 8 bytes of the header. With the 64-byte
// header it sits at offset 52.
static_assert(LIVE_OFF_COMPRESS_RATIO + 4 + 8 == MEDIA_HEAD_SIZE);

// Sends a call or hangup request; the call waits for its answer.
int32_t send_vop2p_req(void *p2p_handle, uint32_t op, uint32_t channel, int32_t timeout_s) {
    auto *msg = static_cast<uint8_t *>(proc_malloc(VOP2P_REQ_SIZE));
    if (!msg) return PROC_FAILED;
    // The body length leaves out the header: 32 - 24 = 8 bytes, which are the op and channel words
    // written next.
    app_proto_request_head(msg, CMD_VOP2P_REQ, VOP2P_REQ_SIZE - APP_HEAD_SIZE);
    put_u32le(msg + VOP2P_OFF_OP, op);
    put_u32le(msg + VOP2P_OFF_CHANNEL, channel);
    const int32_t rc = proc_send_req(p2p_handle, msg, VOP2P_REQ_SIZE, timeout_s, TALK_SEND_PRIOR);
    // The message stays owned here and is freed whatever the send returned.
    proc_free(msg);
    return rc;
}

}  // namespace

int32_t proc_vop2p_call(void *p2p_handle, uint32_t channel) {
    const int32_t rc = send_vop2p_req(p2p_handle, VOP2P_OP_CALL, channel, VOP2P_CALL_TIMEOUT_S);
    TAVO_LOG_INFO("tavo_vop2p_call(p2p_handle=%p, channel=%d) --> rc=%d", p2p_handle,
                  static_cast<int32_t>(channel), rc);
    return rc;
}

int32_t proc_vop2p_hangup(void *p2p_handle) {
    // A hangup names no channel: the word goes out as 0 whichever channel was called. Its timeout
    // is 0, where the call passes 10 seconds.
    const int32_t rc = send_vop2p_req(p2p_handle, VOP2P_OP_HANGUP, 0, 0);
    TAVO_LOG_INFO("tavo_vop2p_hangup(p2p_handle=%p) --> rc=%d", p2p_handle, rc);
    return rc;
}

// Builds one frame, header and audio in a single block, and sends it with timeout 0. The audio is
// copied as it is: enc, the sample values and the ratio only describe it in the header, and
// nothing here converts or compares them with the data.
int32_t proc_vop2p_send(void *p2p_handle, const void *voice_data, uint64_t voice_data_size,
                        uint64_t time_stamp, const char *enc, uint32_t sample_rate,
                        uint32_t sample_width, uint32_t channels, float compress_ratio) {
    // enc must fit the codec field with its terminator and the size its
    // 32-bit field: refused, never cut onto the wire.
    if (!enc || strnlen(enc, MEDIA_CODEC_SIZE) >= MEDIA_CODEC_SIZE) {
        TAVO_LOG_ERROR("%s: enc is NULL or not shorter than %u characters", "proc_vop2p_send",
                       MEDIA_CODEC_SIZE);
        return PROC_FAILED;
    }
    // The largest size accepted is 4294967295; one byte more would turn into 0 in the 32-bit
    // field. NULL data with size 0 passes and gives a frame that is only a header.
    if (voice_data_size > UINT32_MAX || (!voice_data && voice_data_size > 0)) {
        TAVO_LOG_ERROR("%s: voice_data is NULL or voice_data_size %llu too large",
                       "proc_vop2p_send", static_cast<unsigned long long>(voice_data_size));
        return PROC_FAILED;
    }
    // The sum is made in 64 bits and has to stay so: the header plus the largest accepted size no
    // longer fits 32 bits.
    const uint64_t total = MEDIA_HEAD_SIZE + voice_data_size;
    auto *frame = static_cast<uint8_t *>(proc_malloc(total));
    if (!frame) return PROC_FAILED;
    // Only the header is cleared, since the copy below fills the whole payload. The zeros supply
    // the codec name's terminator and the header bytes that no later line writes.
    std::memset(frame, 0, MEDIA_HEAD_SIZE);
    put_u32le(frame + MEDIA_OFF_MAGIC, MAGIC_MARF);
    put_u32le(frame + MEDIA_OFF_WORD_4, TALK_WORD_4);
    put_u32le(frame + MEDIA_OFF_SOURCE, MEDIA_SOURCE_TALK);
    put_u32le(frame + MEDIA_OFF_SIZE, static_cast<uint32_t>(voice_data_size));
    put_u64le(frame + MEDIA_OFF_TIME_STAMP, time_stamp);
    put_u32le(frame + MEDIA_OFF_FRAME_TYPE, MEDIA_TYPE_AUDIO);
    // The frame's channel is fixed at 0; the channels argument goes into a separate field below.
    put_u32le(frame + MEDIA_OFF_CHANNEL, 0);
    // Copied without its terminator. The length check above leaves at least one zero byte of the
    // field behind the name.
    std::memcpy(frame + LIVE_OFF_CODEC, enc, std::strlen(enc));
    put_u32le(frame + LIVE_OFF_SAMPLE_RATE, sample_rate);
    put_u32le(frame + LIVE_OFF_SAMPLE_WIDTH, sample_width);
    put_u32le(frame + LIVE_OFF_CHANNELS, channels);
    put_f32le(frame + LIVE_OFF_COMPRESS_RATIO, compress_ratio);
    // The size test keeps an accepted NULL voice_data away from memcpy, which must not get a null
    // pointer even for 0 bytes.
    if (voice_data_size > 0) std::memcpy(frame + MEDIA_HEAD_SIZE, voice_data, voice_data_size);
    const int32_t rc = proc_send_req(p2p_handle, frame, total, 0, TALK_SEND_PRIOR);
    proc_free(frame);
    // The log shows only the low 32 bits of time_stamp, so 4294967297 appears as 1, while the
    // frame carries all 64. Calls refused above return before this line.
    TAVO_LOG_INFO(
        "tavo_vop2p_send(p2p_handle=%p, voice_data=%p, voice_data_size=%u, "
        "time_stamp=%u, enc=%s, sample_rate=%u, sample_width=%u, channels=%u, "
        "compress_ratio=%f) --> rc=%d",
        p2p_handle, voice_data, static_cast<uint32_t>(voice_data_size),
        static_cast<uint32_t>(time_stamp), enc, sample_rate, sample_width, channels,
        static_cast<double>(compress_ratio), rc);
    return rc;
}

int proc_vop2p_rsp(proc_context_t *ctx, void *context, const uint8_t *msg) {
    if (!client_callbacks.on_vop2p_call) return -1;
    // The device's result is handed on unchanged, failures included, so judging it is up to the
    // callback.
    client_callbacks.on_vop2p_call(ctx, context, get_i32le(msg + APP_OFF_RESULT));
    return 0;
}

extern "C" {

TAVO_API int tavo_vop2p_call(void *p2p_handle, uint32_t channel) {
    // An exception must not reach a C caller, so the work goes through no_throw instead of being
    // called directly.
    return no_throw([&] { return proc_vop2p_call(p2p_handle, channel); });
}

TAVO_API int tavo_vop2p_send(void *p2p_handle, const void *voice_data, uint64_t voice_data_size,
                             uint64_t time_stamp, const char *enc, uint32_t sample_rate,
                             uint32_t sample_width, uint32_t channels, float compress_ratio) {
    return no_throw([&] {
        return proc_vop2p_send(p2p_handle, voice_data, voice_data_size, time_stamp, enc,
                               sample_rate, sample_width, channels, compress_ratio);
    });
}

TAVO_API int tavo_vop2p_hangup(void *p2p_handle) {
    return no_throw([&] { return proc_vop2p_hangup(p2p_handle); });
}

}  // extern "C"
