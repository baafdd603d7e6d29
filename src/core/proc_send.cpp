// Send and wait: every message that leaves a handle passes through here.
#include "core/proc_send.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/app_proto.h"
#include "core/media_wire.h"
#include "core/proc_dispatch.h"
#include "foundation/client_log.h"
#include "foundation/host.h"
#include "foundation/limits.h"
#include "foundation/wire.h"

namespace {

constexpr uint32_t WAIT_POLL_MS = 50;

// Marks the channels whose video must restart at an I frame. Runs before the
// send and the marks stay if the send fails. Only whole fields are read: a
// message too short to hold them is sent without a mark.
void mark_need_iframe(proc_context_t *ctx, const uint8_t *msg, uint64_t len) {
    if (len < APP_HEAD_SIZE || get_u32le(msg) != MAGIC_OVAT) return;
    const uint32_t cmd = get_u32le(msg + APP_OFF_CMD);
    const uint8_t *body = msg + APP_HEAD_SIZE;
    const uint64_t body_avail = len - APP_HEAD_SIZE;
    if (cmd == CMD_STREAM_REQ && body_avail >= STREAM_BODY_SIZE &&
        get_u32le(body + STREAM_BODY_OP) == STREAM_OP_OPEN) {
        const uint32_t channel = get_u32le(body + STREAM_BODY_CHANNEL);
        // Channels 128 and up have no frame-order state: such an open is sent unmarked.
        if (channel < TAVO_MAX_CHANNELS)
            ctx->live_need_iframe[channel].store(1, std::memory_order_relaxed);
    } else if (cmd == CMD_REPLAY_REQ &&
               body_avail >= REPLAY_BODY_MASK + 4ull * REPLAY_MASK_WORDS &&
               get_u32le(body + REPLAY_BODY_OP) == REPLAY_OP_PLAY) {
        // Four mask words cover exactly channels 0..127.
        for (uint32_t w = 0; w < REPLAY_MASK_WORDS; ++w) {
            const uint32_t word = get_u32le(body + REPLAY_BODY_MASK + 4 * w);
            for (uint32_t b = 0; b < 32; ++b)
                if (word & (1u << b))
                    ctx->replay_need_iframe[32 * w + b].store(1, std::memory_order_relaxed);
        }
    }
}

// wait_seq and wait_rc are plain fields of the record, written and read on
// two threads; wait_done publishes them.
void wait_arm(proc_context_t *ctx, uint32_t seq) {
    ctx->wait_done.store(0, std::memory_order_release);
    std::atomic_ref<int32_t>(ctx->wait_rc).store(PROC_FAILED, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(ctx->wait_seq).store(seq, std::memory_order_relaxed);
}

// Result of a wait whose poll loop has ended: the answer's result when one
// completed it, else -1 (woken by the close).
int32_t wait_result(proc_context_t *ctx) {
    if (ctx->wait_done.load(std::memory_order_acquire) == 0) return PROC_FAILED;
    return std::atomic_ref<int32_t>(ctx->wait_rc).load(std::memory_order_relaxed);
}

bool wait_over(proc_context_t *ctx) {
    // closing covers a close that set wait_done before this wait re-armed it.
    return ctx->wait_done.load(std::memory_order_acquire) != 0 ||
           ctx->closing.load(std::memory_order_acquire) != 0;
}

uint32_t header_seq(const uint8_t *msg, uint64_t len) {
    return len >= APP_HEAD_SIZE ? get_u32le(msg + APP_OFF_SEQ) : 0;
}

// Lookup shared by the three sends: -1 without a line when not started, -1
// with the operation's line for an unknown handle; else 0 and a reference.
int32_t lookup(void *handle, const char *op, proc_context_t **ctx, session_t **session) {
    switch (proc_acquire(handle, ctx, session)) {
        case PROC_FOUND:
            return PROC_OK;
        case PROC_NOT_STARTED:
            return PROC_FAILED;
        default:
            TAVO_LOG_ERROR("%s: session not found", op);
            return PROC_FAILED;
    }
}

// The send-and-wait of both sends, on a looked-up handle: send() offers the
// message to the transport (negative when refused); with a time-out, wait()
// polls for the answer once the send is out and gives the call's result.
// The wait is armed before the send, so an answer that comes back at once is
// not missed; req_mutex lets one wait run per handle at a time.
template <typename Send, typename Wait>
int32_t send_and_wait(const char *op, proc_context_t *ctx, session_t *session, const uint8_t *msg,
                      uint64_t len, int32_t timeout_s, Send send, Wait wait) {
    if (timeout_s <= 0) return send() < 0 ? PROC_SEND_REFUSED : PROC_OK;

    // The answer would be delivered by this very thread: the handle's
    // receive thread runs the answer handlers, and the hook thread of its
    // link feeds them. Waiting here would only run into the time-out.
    if (proc_on_receive_thread(ctx) || session_manager_in_hook_of(session)) {
        TAVO_LOG_ERROR("%s: a waiting request on the handle's own %s cannot be answered", op,
                       proc_on_receive_thread(ctx) ? "receive thread" : "transport hook");
        return PROC_FAILED;
    }

    std::lock_guard<std::mutex> req(ctx->req_mutex);
    // A close that ran while this call queued for the mutex has already
    // woken waiters; do not start a wait it would never end.
    if (ctx->closing.load(std::memory_order_acquire)) return PROC_FAILED;
    wait_arm(ctx, header_seq(msg, len));
    if (send() < 0) return PROC_SEND_REFUSED;
    return wait();
}

}  // namespace

int32_t proc_send_req(void *handle, const uint8_t *msg, uint64_t len, int32_t timeout_s,
                      uint32_t send_prior) {
    proc_context_t *ctx = nullptr;
    session_t *session = nullptr;
    if (lookup(handle, "proc_send_req", &ctx, &session) != PROC_OK) return PROC_FAILED;

    mark_need_iframe(ctx, msg, len);

    const int32_t rc = send_and_wait(
        "proc_send_req", ctx, session, msg, len, timeout_s,
        [&] { return session_manager_send(session, ctx, send_prior, msg, len); },
        [&] {
            const int64_t t0 = host_wall_seconds();
            while (!wait_over(ctx) && host_wall_seconds() - t0 < timeout_s)
                host_sleep_ms(WAIT_POLL_MS);
            // One more reading decides: an answer seen only once the time is up is a time-out.
            return host_wall_seconds() - t0 >= timeout_s ? PROC_TIMEOUT : wait_result(ctx);
        });
    proc_release(ctx);
    return rc;
}

int32_t proc_send_req_v2(void *handle, const uint8_t *msg, uint64_t len, int32_t timeout_s,
                         uint32_t send_prior, uint32_t reset_pipe) {
    const int32_t rc = proc_send_req(handle, msg, len, timeout_s, send_prior);
    if (reset_pipe == 0) return rc;
    proc_context_t *ctx = nullptr;
    session_t *session = nullptr;
    if (lookup(handle, "proc_send_req_v2", &ctx, &session) != PROC_OK) return PROC_FAILED;
    session_manager_reset_pipe(session);
    proc_release(ctx);
    return rc;
}

int32_t proc_send_req_with_uid(void *handle, const char *uid, const uint8_t *msg, uint64_t len,
                               uint8_t *rsp, int32_t *rsp_len, int32_t timeout_s) {
    proc_context_t *ctx = nullptr;
    session_t *session = nullptr;
    if (lookup(handle, "proc_send_req_with_uid", &ctx, &session) != PROC_OK) return PROC_FAILED;

    const int32_t rc = send_and_wait(
        "proc_send_req_with_uid", ctx, session, msg, len, timeout_s,
        [&] { return session_manager_send_with_uid(session, ctx, uid, msg, len); },
        [&] {
            // The clock is the low 32 bits of the wall-clock second; every
            // 301 the dispatcher receives moves wait_start to its own second.
            // wait_start is read before the clock: a 301 that moves it to a
            // new second between the two readings would otherwise give a
            // start later than "now", and the unsigned difference would
            // end a wait that had just been restarted.
            auto elapsed = [ctx] {
                const uint32_t start = ctx->wait_start.load(std::memory_order_acquire);
                const uint32_t now = static_cast<uint32_t>(host_wall_seconds());
                return static_cast<int64_t>(now - start);
            };
            ctx->wait_start.store(static_cast<uint32_t>(host_wall_seconds()),
                                  std::memory_order_release);
            while (!wait_over(ctx) && elapsed() < timeout_s) host_sleep_ms(WAIT_POLL_MS);
            if (elapsed() >= timeout_s) return PROC_TIMEOUT;
            const int32_t result = wait_result(ctx);
            // rsp_mutex keeps a 304 arriving now from changing the store
            // between the length and the bytes.
            std::lock_guard<std::mutex> store(ctx->rsp_mutex);
            const uint32_t n = ctx->rsp_body_len;  // never above TAVO_RSP_BODY_SIZE
            if (rsp_len) *rsp_len = static_cast<int32_t>(n);
            if (rsp && static_cast<int32_t>(n) > 0) std::memcpy(rsp, ctx->rsp_body, n);
            return result;
        });
    proc_release(ctx);
    return rc;
}

int32_t proc_recv(proc_context_t *ctx, uint8_t *buf, uint64_t n) {
    // A handler reads no further than the data its message announced: the
    // next message's header is not its to take.
    if (n > ctx->rx_trailing) n = ctx->rx_trailing;
    const int32_t got = session_manager_recv(ctx->session, buf, n);
    if (got > 0) ctx->rx_trailing -= static_cast<uint64_t>(got);
    return got;
}
