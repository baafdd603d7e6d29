// Playback control and the exports tavo_rec_play_*.
#include "services/playback.h"

#include <cstdlib>

#include "core/api_guard.h"
#include "core/proc_send.h"
#include "foundation/client_log.h"
#include "services/record_search.h"
#include "tavolib.h"

namespace {

// Passed as the priority of each playback send below; the record search passes 1 instead.
constexpr uint32_t PLAY_SEND_PRIOR = 0;

}  // namespace

// Forwards to proc_replay_start_by_quality with quality 1, so the checks, the null results and the
// ownership of the context are the same for both starts.
replay_context_t *proc_replay_start(void *p2p_handle, uint32_t chn_cnt, const uint8_t *chn,
                                    uint64_t start_time, uint64_t end_time, uint32_t type,
                                    uint32_t open_type) {
    return proc_replay_start_by_quality(p2p_handle, chn_cnt, chn, start_time, end_time, type,
                                        open_type, PLAY_DEFAULT_QUALITY);
}

// Gives back a heap context that is entered in no list, so the caller's pointer is the one way to
// reach it and a stop must end its life. nullptr means refused channel arguments or no memory. A
// non-null result does not show that the device got the request, since the result of the send is
// dropped.
replay_context_t *proc_replay_start_by_quality(void *p2p_handle, uint32_t chn_cnt,
                                               const uint8_t *chn, uint64_t start_time,
                                               uint64_t end_time, uint32_t type, uint32_t open_type,
                                               uint8_t quality) {
    // Accepts 1 to REPLAY_MAX_CHANNELS - 1 entries. Refusing 0 also keeps the read of chn[0] in
    // the log line at the end valid.
    if (chn_cnt == 0 || chn_cnt >= REPLAY_MAX_CHANNELS) {
        TAVO_LOG_ERROR("invalid channel count %d", static_cast<int>(chn_cnt));
        return nullptr;
    }
    if (!chn) {
        TAVO_LOG_ERROR("%s: channel list is NULL", "proc_replay_start_by_quality");
        return nullptr;
    }
    // Has to start as zeros because replay_chn_mask only ORs bits in: channels 0 and 3 give 1 | 8
    // = 9 in word 0, and a channel listed twice sets the same bit again. start_index and
    // max_count, which the record search fills, stay 0 here.
    replay_req_t req = {};
    uint32_t bad = 0;
    // Done before the allocations, so a refused channel leaves nothing to free. On failure bad
    // holds the first number that was out of range.
    if (replay_chn_mask(chn_cnt, chn, req.chn_mask, &bad) != 0) {
        TAVO_LOG_ERROR("channel number error %d", static_cast<int>(bad));
        return nullptr;
    }
    auto *play = static_cast<replay_context_t *>(malloc(sizeof(replay_context_t)));
    // Before start-up proc_malloc gives no buffer: nothing is sent then.
    auto *msg = static_cast<uint8_t *>(proc_malloc(REPLAY_REQ_SIZE));
    // One allocation can fail while the other succeeded, so both are released before giving up.
    if (!play || !msg) {
        free(play);
        proc_free(msg);
        TAVO_LOG_ERROR("%s: no memory for the playback context or its request",
                       "proc_replay_start_by_quality");
        return nullptr;
    }
    // Kept for the later control requests, which get nothing but the context to find the device
    // and the quality.
    play->p2p_handle = p2p_handle;
    play->quality = quality;
    req.version = 1;
    req.op = REPLAY_OP_PLAY;
    req.open_type = open_type;
    req.type = type;
    // The time fields of the request are 32 bits wide, so only the low 32 bits of each time are
    // sent.
    req.start_time = static_cast<uint32_t>(start_time);
    req.end_time = static_cast<uint32_t>(end_time);
    req.quality = quality;
    // Clears the whole message before filling it, so the buffer from proc_malloc needs no
    // preparation.
    replay_req_put(msg, req);
    // Sent without waiting; a failed send still gives the context.
    (void)proc_send_req(p2p_handle, msg, REPLAY_REQ_SIZE, 0, PLAY_SEND_PRIOR);
    proc_free(msg);
    TAVO_LOG_INFO(
        "tavo_rec_play_start(2)(p2p_handle=%p, chn_cnt=%u, chn[0]=%d, start_time=%u, "
        "end_time=%u, type=%d, open_type=%d) --> context=%p",
        p2p_handle, chn_cnt, static_cast<int>(chn[0]), static_cast<uint32_t>(start_time),
        static_cast<uint32_t>(end_time), static_cast<int>(type), static_cast<int>(open_type),
        static_cast<void *>(play));
    return play;
}

// Builds a fresh request from the context: only the version, op and quality are set, while
// channels, times and type go out as zeros. After a stop the context is gone whatever the return
// value, so a caller must neither use it again nor repeat a stop that gave -1.
int32_t proc_replay_ctrl(replay_context_t *play_context, uint32_t op) {
    if (!play_context) {
        TAVO_LOG_ERROR("null context");
        return -1;
    }
    int32_t rc = 0;
    auto *msg = static_cast<uint8_t *>(proc_malloc(REPLAY_REQ_SIZE));
    if (msg) {
        replay_req_t req = {};
        req.version = 1;
        req.op = op;
        req.quality = play_context->quality;
        replay_req_put(msg, req);
        // Sent without waiting; the result is not looked at.
        if (op == REPLAY_OP_STOP)
            (void)proc_send_req_v2(play_context->p2p_handle, msg, REPLAY_REQ_SIZE, 0,
                                   PLAY_SEND_PRIOR, 1);
        else
            (void)proc_send_req(play_context->p2p_handle, msg, REPLAY_REQ_SIZE, 0, PLAY_SEND_PRIOR);
        proc_free(msg);
    } else {
        // Reported, since the device was not told; a stop still frees.
        TAVO_LOG_ERROR("%s: proc_malloc(sizeof(replay_req_t)) failed", "proc_replay_ctrl");
        rc = -1;
    }
    // Stands outside the branches above so that a stop frees the context even when no message
    // could be allocated, and after the send, which still reads p2p_handle from it.
    if (op == REPLAY_OP_STOP) free(play_context);
    return rc;
}

extern "C" {

// Sends open_type 0; tavo_rec_play_start2 is the variant that lets the caller choose it. The
// lambda names void * as its return type so that the context pointer converts to the type of the
// null argument.
TAVO_API void *tavo_rec_play_start(void *p2p_handle, uint32_t chn_cnt, const uint8_t *chn,
                                   uint64_t start_time, uint64_t end_time, uint32_t type) {
    return no_throw(static_cast<void *>(nullptr), [&]() -> void * {
        return proc_replay_start(p2p_handle, chn_cnt, chn, start_time, end_time, type, 0);
    });
}

TAVO_API void *tavo_rec_play_start_by_quality(void *p2p_handle, uint32_t chn_cnt,
                                              const uint8_t *chn, uint64_t start_time,
                                              uint64_t end_time, uint32_t type, uint8_t quality) {
    return no_throw(static_cast<void *>(nullptr), [&]() -> void * {
        return proc_replay_start_by_quality(p2p_handle, chn_cnt, chn, start_time, end_time, type, 0,
                                            quality);
    });
}

TAVO_API void *tavo_rec_play_start2(void *p2p_handle, uint32_t chn_cnt, const uint8_t *chn,
                                    uint64_t start_time, uint64_t end_time, uint32_t type,
                                    uint32_t open_type) {
    return no_throw(static_cast<void *>(nullptr), [&]() -> void * {
        return proc_replay_start(p2p_handle, chn_cnt, chn, start_time, end_time, type, open_type);
    });
}

TAVO_API void *tavo_rec_play_start2_by_quality(void *p2p_handle, uint32_t chn_cnt,
                                               const uint8_t *chn, uint64_t start_time,
                                               uint64_t end_time, uint32_t type, uint32_t open_type,
                                               uint8_t quality) {
    return no_throw(static_cast<void *>(nullptr), [&]() -> void * {
        return proc_replay_start_by_quality(p2p_handle, chn_cnt, chn, start_time, end_time, type,
                                            open_type, quality);
    });
}

TAVO_API int tavo_rec_play_pause(void *play_context) {
    return no_throw([&] {
        return proc_replay_ctrl(static_cast<replay_context_t *>(play_context), REPLAY_OP_PAUSE);
    });
}

TAVO_API int tavo_rec_play_continue(void *play_context) {
    return no_throw([&] {
        return proc_replay_ctrl(static_cast<replay_context_t *>(play_context), REPLAY_OP_CONTINUE);
    });
}

// The one export that releases the handle given out by the four start exports.
TAVO_API int tavo_rec_play_stop(void *play_context) {
    return no_throw([&] {
        return proc_replay_ctrl(static_cast<replay_context_t *>(play_context), REPLAY_OP_STOP);
    });
}

}  // extern "C"
