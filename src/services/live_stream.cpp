#include "services/live_stream.h"

#include <atomic>
#include <cstring>

#include "core/app_proto.h"
#include "core/proc_context.h"
#include "core/proc_lifecycle.h"
#include "core/proc_send.h"
#include "foundation/client_log.h"
#include "foundation/host.h"
#include "foundation/wire.h"

static_assert(STREAM_REQ_SIZE == APP_HEAD_SIZE + STREAM_RSP_BODY_MIN);
static_assert(LIVE_OFF_CODEC + MEDIA_CODEC_SIZE == LIVE_OFF_SAMPLE_RATE);
static_assert(REPLAY_OFF_CODEC + MEDIA_CODEC_SIZE == REPLAY_OFF_SAMPLE_RATE);
static_assert(REPLAY_OFF_CHANNELS + 4 < MEDIA_HEAD_SIZE);

namespace {

// Only the first five live video frames after an open or a change are logged.
constexpr uint32_t LIVE_LOGGED_FRAMES = 5;
constexpr char EMPTY_CODEC[] = "";

}  // namespace

media_frame_head_t media_frame_head_get(const uint8_t *frame, bool replay) {
    media_frame_head_t h{};
    h.magic = get_u32le(frame + MEDIA_OFF_MAGIC);
    h.word_4 = get_u32le(frame + MEDIA_OFF_WORD_4);
    h.source = get_u32le(frame + MEDIA_OFF_SOURCE);
    h.size = get_u32le(frame + MEDIA_OFF_SIZE);
    h.time_stamp = get_u64le(frame + MEDIA_OFF_TIME_STAMP);
    h.frame_type = get_u32le(frame + MEDIA_OFF_FRAME_TYPE);
    h.channel = get_u32le(frame + MEDIA_OFF_CHANNEL);
    // The codec field need not hold a NUL: the callback gets a terminated
    // copy, so it never reads past the field's 8 bytes.
    std::memcpy(h.codec, frame + (replay ? REPLAY_OFF_CODEC : LIVE_OFF_CODEC), MEDIA_CODEC_SIZE);
    h.codec[MEDIA_CODEC_SIZE] = '\0';
    h.sample_rate = get_u32le(frame + (replay ? REPLAY_OFF_SAMPLE_RATE : LIVE_OFF_SAMPLE_RATE));
    h.sample_width = get_u32le(frame + (replay ? REPLAY_OFF_SAMPLE_WIDTH : LIVE_OFF_SAMPLE_WIDTH));
    h.channels = get_u32le(frame + (replay ? REPLAY_OFF_CHANNELS : LIVE_OFF_CHANNELS));
    return h;
}

int32_t proc_stream_ctrl(proc_context_t *h, uint32_t channel, uint32_t stream, uint32_t open) {
    auto *msg = static_cast<uint8_t *>(proc_malloc(STREAM_REQ_SIZE));
    if (!msg) return PROC_FAILED;
    app_proto_request_head(msg, CMD_STREAM_REQ, STREAM_REQ_SIZE - APP_HEAD_SIZE);
    // Channels are passed as they are; the send path keeps its marks within
    // its 128 entries.
    put_u32le(msg + STREAM_OFF_CHANNEL, channel);
    put_u32le(msg + STREAM_OFF_STREAM, stream);
    put_u32le(msg + STREAM_OFF_OP, open ? STREAM_OP_OPEN : STREAM_OP_CLOSE);
    // An open (or change) restarts the open tick and the frame count whatever
    // the send gives, but only on a registered handle. They are reset before
    // the request goes out: a device that streams at once must not have its
    // first frames counted against the previous open.
    if (open) {
        proc_context_t *ctx = nullptr;
        session_t *session = nullptr;
        if (proc_acquire(h, &ctx, &session) == PROC_FOUND) {
            // Log-only values read on other threads: relaxed atomics suffice.
            ctx->open_tick.store(get_tick_count(), std::memory_order_relaxed);
            ctx->frame_count.store(0, std::memory_order_relaxed);
            proc_release(ctx);
        }
    }
    int32_t rc = proc_send_req_v2(h, msg, STREAM_REQ_SIZE, 0, 0, 1);
    proc_free(msg);

    if (!open) {
        TAVO_LOG_INFO("tavo_close_stream(p2p_handle=%p, channel=%d, stream=%d) --> rc=%d",
                      static_cast<void *>(h), static_cast<int>(channel), static_cast<int>(stream),
                      rc);
        return rc;
    }
    TAVO_LOG_INFO(
        "tavo_open_stream(p2p_handle=%p, channel=%d, stream=%d) --> rc=%d "
        "time_since_open:0",
        static_cast<void *>(h), static_cast<int>(channel), static_cast<int>(stream), rc);
    return rc;
}

int proc_stream_rsp(proc_context_t *h, void *context, const uint8_t *msg) {
    // An answer too short to hold channel, stream and op would make the
    // handler read bytes of an earlier message: it is dropped.
    uint32_t body_len = get_u32le(msg + APP_OFF_BODY_LEN);
    if (body_len < STREAM_RSP_BODY_MIN) {
        TAVO_LOG_ERROR("%s: body_len %u too short", "proc_stream_rsp", body_len);
        return 0;
    }
    const uint8_t *body = msg + APP_HEAD_SIZE;
    uint32_t channel = get_u32le(body + 0);
    uint32_t stream = get_u32le(body + 4);
    uint32_t op = get_u32le(body + 8);
    int32_t result = get_i32le(msg + APP_OFF_RESULT);

    if (op == STREAM_OP_CLOSE) {
        TAVO_LOG_INFO("tavo_close_stream(p2p_handle=%p, channel=%u, stream=%u) rsp --> rc=%d",
                      static_cast<void *>(h), channel, stream, result);
        client_callbacks.on_close_stream(h, context, channel, stream, result);
    } else if (op == STREAM_OP_OPEN) {
        uint64_t elapsed = get_tick_count() - h->open_tick.load(std::memory_order_relaxed);
        TAVO_LOG_INFO(
            "tavo_open_stream(p2p_handle=%p, channel=%u, stream=%u) rsp --> rc=%d "
            "time_since_open:%llu ms",
            static_cast<void *>(h), channel, stream, result,
            static_cast<unsigned long long>(elapsed));
        client_callbacks.on_open_stream(h, context, channel, stream, result,
                                        body + STREAM_RSP_BODY_MIN);
    }
    return 0;
}

int proc_live_data(proc_context_t *h, void *context, const uint8_t *frame, const uint8_t *data,
                   uint64_t size) {
    // The header is the authority for the payload's place and size.
    (void)data;
    (void)size;
    const media_frame_head_t f = media_frame_head_get(frame, false);
    const uint8_t *payload = frame + MEDIA_HEAD_SIZE;
    const uint64_t payload_size = f.size;

    switch (f.frame_type) {
        case MEDIA_TYPE_VIDEO_I:
        case MEDIA_TYPE_VIDEO_P: {
            uint32_t n = h->frame_count.fetch_add(1, std::memory_order_relaxed) + 1;
            if (n <= LIVE_LOGGED_FRAMES) {
                uint64_t elapsed = get_tick_count() - h->open_tick.load(std::memory_order_relaxed);
                TAVO_LOG_INFO(
                    "proc_live_data(p2p_handle=%p session:%p ctx:%p frame:%d len:%d, "
                    "time_since_open:%llu ms",
                    static_cast<void *>(h), static_cast<void *>(h->session), context,
                    static_cast<int>(f.frame_type), static_cast<int>(f.size),
                    static_cast<unsigned long long>(elapsed));
            }
            client_callbacks.on_live_frame(h, context, f.frame_type, payload, payload_size,
                                           f.channel, f.time_stamp, f.sample_width, f.channels, 0,
                                           0, 0, f.codec);
            break;
        }
        case MEDIA_TYPE_AUDIO:
            client_callbacks.on_live_frame(h, context, f.frame_type, payload, payload_size,
                                           f.channel, f.time_stamp, 0, 0, f.sample_rate,
                                           f.sample_width, f.channels, f.codec);
            break;
        case MEDIA_TYPE_NO_MEDIA:
            client_callbacks.on_live_frame(h, context, f.frame_type, payload, payload_size,
                                           f.channel, f.time_stamp, 0, 0, 0, 0, 0, EMPTY_CODEC);
            break;
        default:  // any other type is not passed on
            break;
    }
    return 0;
}

int proc_replay_data(proc_context_t *h, void *context, const uint8_t *frame, const uint8_t *data,
                     uint64_t size) {
    (void)data;
    (void)size;
    const media_frame_head_t f = media_frame_head_get(frame, true);
    const uint8_t *payload = frame + MEDIA_HEAD_SIZE;
    const uint64_t payload_size = f.size;
    // Only types 1 and 2 are video; every other type is passed as audio.
    if (f.frame_type == MEDIA_TYPE_VIDEO_I || f.frame_type == MEDIA_TYPE_VIDEO_P)
        client_callbacks.on_replay_frame(h, context, f.frame_type, payload, payload_size, f.channel,
                                         f.time_stamp, f.sample_width, f.channels, 0, 0, 0, 0,
                                         f.codec);
    else
        client_callbacks.on_replay_frame(h, context, f.frame_type, payload, payload_size, f.channel,
                                         f.time_stamp, 0, 0, f.sample_rate, f.sample_width,
                                         f.channels, 0, f.codec);
    return 0;
}
