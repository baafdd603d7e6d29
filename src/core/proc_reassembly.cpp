// Reassembly of fragmented messages and the per-channel frame-order check.
//
// No lock guards this state: the transport calls a link's receive hook one
// delivery at a time. The need-I-frame marks are also set by the send path
// on the callers' threads (relaxed byte stores).
#include "core/proc_reassembly.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "core/app_proto.h"
#include "core/proc_dispatch.h"
#include "foundation/client_log.h"
#include "foundation/limits.h"
#include "foundation/wire.h"

// The 104-byte header of an extended ("NARF") media frame: a 40-byte prefix
// with the frame number, then a whole media_frame_head_t describing the
// payload. Mirrors the wire layout; it is decoded field by field with
// media_frame_ext_head_get, never cast onto a buffer.
struct media_frame_ext_head_t {
    uint32_t magic;
    uint32_t frame_num;
    uint8_t reserved[32];
    // inner media_frame_head_t (only the fields the check reads are named)
    uint32_t inner_magic;
    uint32_t inner_word_4;
    uint32_t source;
    uint32_t size;
    uint64_t time_stamp;
    uint32_t frame_type;
    uint32_t channel;
    uint8_t inner_rest[32];
};
static_assert(sizeof(media_frame_ext_head_t) == MEDIA_EXT_HEAD_SIZE);
static_assert(offsetof(media_frame_ext_head_t, frame_num) == 4);
static_assert(offsetof(media_frame_ext_head_t, inner_magic) == MEDIA_EXT_INNER_OFFSET);
static_assert(offsetof(media_frame_ext_head_t, source) == 48);
static_assert(offsetof(media_frame_ext_head_t, size) == 52);
static_assert(offsetof(media_frame_ext_head_t, frame_type) == 64);
static_assert(offsetof(media_frame_ext_head_t, channel) == 68);

namespace {

constexpr uint32_t EXT_OFF_FRAME_NUM = offsetof(media_frame_ext_head_t, frame_num);
constexpr uint32_t EXT_OFF_SOURCE = offsetof(media_frame_ext_head_t, source);
constexpr uint32_t EXT_OFF_SIZE = offsetof(media_frame_ext_head_t, size);
constexpr uint32_t EXT_OFF_FRAME_TYPE = offsetof(media_frame_ext_head_t, frame_type);
constexpr uint32_t EXT_OFF_CHANNEL = offsetof(media_frame_ext_head_t, channel);

constexpr uint32_t CMD_VCON_RSP = 51;
constexpr uint32_t VCON_HEAD_SIZE = 64;  // header + 40-byte body
constexpr uint32_t VCON_OFF_DATA_SIZE = 60;

media_frame_ext_head_t media_frame_ext_head_get(const uint8_t *p) {
    media_frame_ext_head_t h{};
    h.magic = get_u32le(p);
    h.frame_num = get_u32le(p + EXT_OFF_FRAME_NUM);
    h.source = get_u32le(p + EXT_OFF_SOURCE);
    h.size = get_u32le(p + EXT_OFF_SIZE);
    h.frame_type = get_u32le(p + EXT_OFF_FRAME_TYPE);
    h.channel = get_u32le(p + EXT_OFF_CHANNEL);
    return h;
}

// Nothing held any more; the buffer and its capacity stay.
int drop(proc_context_t *ctx) {
    ctx->cur_len = 0;
    return -1;
}

// Holds the first piece of a message of `total` bytes (size < total). A
// total above TAVO_REASSEMBLY_MAX is refused like a buffer that cannot grow:
// the delivery is dropped and nothing is held.
int start_assembly(session_t *session, proc_context_t *ctx, const uint8_t *data, uint64_t size,
                   uint32_t total) {
    if (total > TAVO_REASSEMBLY_MAX) {
        TAVO_LOG_ERROR("session:%p fragmented message of %u bytes above the limit %u, dropped",
                       static_cast<void *>(session), total, TAVO_REASSEMBLY_MAX);
        return drop(ctx);
    }
    if (ctx->capacity < total) {
        // The old contents need not survive; allocate first so that a failure
        // leaves the old buffer in place.
        uint8_t *grown = static_cast<uint8_t *>(std::malloc(total));
        if (!grown) return drop(ctx);
        std::free(ctx->cur_data_buf);
        ctx->cur_data_buf = grown;
        ctx->capacity = total;
    }
    std::memcpy(ctx->cur_data_buf, data, size);
    ctx->cur_len = static_cast<uint32_t>(size);
    return -1;
}

// A first delivery whose whole size is `total` (computed in 64 bits).
int pass_whole(session_t *session, proc_context_t *ctx, const uint8_t *data, uint64_t size,
               uint8_t **write_buf, uint64_t *write_buf_size);

int begin_message(session_t *session, proc_context_t *ctx, const uint8_t *data, uint64_t size,
                  uint64_t total, uint8_t **write_buf, uint64_t *write_buf_size) {
    // A size word that pushes the whole past 32 bits cannot be held in
    // `expected`; refused as when the buffer cannot grow.
    if (total > UINT32_MAX) {
        TAVO_LOG_ERROR("session:%p message of %llu bytes too large, dropped",
                       static_cast<void *>(session), static_cast<unsigned long long>(total));
        return drop(ctx);
    }
    ctx->expected = static_cast<uint32_t>(total);
    if (total > size) return start_assembly(session, ctx, data, size, ctx->expected);
    return pass_whole(session, ctx, data, size, write_buf, write_buf_size);
}

// An application message enters the pipe only whole: its header, its body
// and the data its body announces after it. A shorter one is refused (none
// of it enters the pipe, so the receive thread stays in step); bytes beyond
// what it announces are dropped.
int frame_app_message(session_t *session, const uint8_t *data, uint64_t size,
                      uint8_t **write_buf, uint64_t *write_buf_size) {
    if (size < APP_HEAD_SIZE) {
        TAVO_LOG_ERROR("session:%p app message of %llu bytes without a whole header, dropped",
                       static_cast<void *>(session), static_cast<unsigned long long>(size));
        return -1;
    }
    const uint32_t cmd = get_u32le(data + APP_OFF_CMD);
    const uint64_t body_len = get_u32le(data + APP_OFF_BODY_LEN);
    uint64_t trailing = 0;
    if (body_len > size - APP_HEAD_SIZE ||
        !app_proto_trailing_size(data, body_len, &trailing) ||
        APP_HEAD_SIZE + body_len + trailing > size) {
        TAVO_LOG_ERROR("session:%p app message cmd:%u body_len:%llu data:%llu cut short at %llu "
                       "bytes, dropped",
                       static_cast<void *>(session), cmd, static_cast<unsigned long long>(body_len),
                       static_cast<unsigned long long>(trailing),
                       static_cast<unsigned long long>(size));
        return -1;
    }
    const uint64_t whole = APP_HEAD_SIZE + body_len + trailing;
    if (whole < size)
        TAVO_LOG_ERROR("session:%p app message cmd:%u: %llu bytes after it dropped",
                       static_cast<void *>(session), cmd,
                       static_cast<unsigned long long>(size - whole));
    *write_buf = const_cast<uint8_t *>(data);
    *write_buf_size = whole;
    return 0;
}

// The result of a whole message: frames go through the frame check,
// application messages through their framing.
int pass_whole(session_t *session, proc_context_t *ctx, const uint8_t *data, uint64_t size,
               uint8_t **write_buf, uint64_t *write_buf_size) {
    if (get_u32le(data) == MAGIC_OVAT)
        return frame_app_message(session, data, size, write_buf, write_buf_size);
    return proc_frame_check(ctx, data, size, write_buf, write_buf_size);
}

}  // namespace

int session_data_check(session_t *session, void *context, const uint8_t *data, uint64_t size,
                       uint8_t **write_buf, uint64_t *write_buf_size) {
    proc_context_t *ctx = static_cast<proc_context_t *>(context);
    if (size < 4) {
        TAVO_LOG_ERROR("ERROR invalid data_size");
        return -1;
    }
    const uint32_t magic = get_u32le(data);
    if (magic == MAGIC_MARF || magic == MAGIC_NARF) {
        const uint64_t head = magic == MAGIC_MARF ? MEDIA_HEAD_SIZE : MEDIA_EXT_HEAD_SIZE;
        const uint32_t size_off = magic == MAGIC_MARF ? MEDIA_OFF_SIZE : EXT_OFF_SIZE;
        // A first piece too short to carry its size word cannot be measured:
        // it is dropped, and pieces held of an earlier message with it.
        if (size < size_off + 4ull) {
            TAVO_LOG_ERROR("ERROR invalid data_size");
            return drop(ctx);
        }
        return begin_message(session, ctx, data, size, head + get_u32le(data + size_off),
                             write_buf, write_buf_size);
    }
    if (magic == MAGIC_OVAT) {
        if (size >= APP_OFF_CMD + 4ull && get_u32le(data + APP_OFF_CMD) == CMD_VCON_RSP) {
            if (size < VCON_OFF_DATA_SIZE + 4ull) {  // as above: no data size to measure by
                TAVO_LOG_ERROR("ERROR invalid data_size");
                return drop(ctx);
            }
            return begin_message(session, ctx, data, size,
                                 VCON_HEAD_SIZE + static_cast<uint64_t>(
                                                      get_u32le(data + VCON_OFF_DATA_SIZE)),
                                 write_buf, write_buf_size);
        }
        // Any other application message is one delivery.
        return frame_app_message(session, data, size, write_buf, write_buf_size);
    }

    // A continuation of the message being assembled.
    if (ctx->cur_len == 0) return -1;
    const uint64_t total = static_cast<uint64_t>(ctx->cur_len) + size;
    // A piece that would pass the buffer's capacity is overlong too (a whole
    // frame that arrived meanwhile may have raised `expected`).
    if (total > ctx->expected || total > ctx->capacity) {
        TAVO_LOG_ERROR("session_data_check failed session:%p  expect:%d cur_data:%d",
                       static_cast<void *>(session), static_cast<int32_t>(ctx->expected),
                       static_cast<int32_t>(total));
        return drop(ctx);
    }
    std::memcpy(ctx->cur_data_buf + ctx->cur_len, data, size);
    ctx->cur_len = static_cast<uint32_t>(total);
    if (ctx->cur_len != ctx->expected) return -1;
    ctx->cur_len = 0;
    return pass_whole(session, ctx, ctx->cur_data_buf, ctx->expected, write_buf, write_buf_size);
}

int proc_frame_check(proc_context_t *ctx, const uint8_t *data, uint64_t size,
                     uint8_t **write_buf, uint64_t *write_buf_size) {
    if (size <= MEDIA_HEAD_SIZE) {
        TAVO_LOG_ERROR("data size error");
        return -1;
    }
    const uint32_t magic = get_u32le(data);
    if (magic == MAGIC_MARF || magic == MAGIC_OVAT) {
        *write_buf = const_cast<uint8_t *>(data);
        *write_buf_size = size;
        return 0;
    }
    // An extended frame: its header and the inner frame must lie in the block.
    if (size < MEDIA_EXT_HEAD_SIZE) {
        TAVO_LOG_ERROR("data size error");
        return -1;
    }
    const media_frame_ext_head_t h = media_frame_ext_head_get(data);
    const uint64_t inner_size = MEDIA_HEAD_SIZE + static_cast<uint64_t>(h.size);
    if (MEDIA_EXT_INNER_OFFSET + inner_size > size) {
        TAVO_LOG_ERROR("data size error");
        return -1;
    }
    // Channels 128 and up have no frame-order state: passed on unchecked.
    if (h.channel < TAVO_MAX_CHANNELS) {
        const bool live = h.source == MEDIA_SOURCE_LIVE;
        uint32_t &last = live ? ctx->live_last_seq[h.channel] : ctx->replay_last_seq[h.channel];
        std::atomic<uint8_t> &need =
            live ? ctx->live_need_iframe[h.channel] : ctx->replay_need_iframe[h.channel];
        if (h.frame_type == MEDIA_TYPE_VIDEO_I) {
            last = h.frame_num;
            need.store(0, std::memory_order_relaxed);
        } else if (h.frame_type == MEDIA_TYPE_VIDEO_P) {
            if (need.load(std::memory_order_relaxed)) return -1;
            if (h.frame_num == last + 1u || h.frame_num < last) {
                last = h.frame_num;
                need.store(0, std::memory_order_relaxed);
            } else {
                TAVO_LOG_DEBUG("force I frame(channel=%d)", static_cast<int32_t>(h.channel));
                need.store(1, std::memory_order_relaxed);
                return -1;
            }
        }
    }
    *write_buf = const_cast<uint8_t *>(data) + MEDIA_EXT_INNER_OFFSET;
    *write_buf_size = inner_size;
    return 0;
}

void on_session_data(session_t *, void *context, const uint8_t *data, uint32_t len) {
    if (len >= 4 && get_u32le(data) == MAGIC_MARF)
        proc_media_data(static_cast<proc_context_t *>(context), data, len);
}
