// The receive thread, the dispatcher of application messages, the media
// router and the client core's session callbacks.
#include "core/proc_dispatch.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/app_proto.h"
#include "core/media_wire.h"
#include "core/proc_lifecycle.h"
#include "foundation/client_log.h"
#include "foundation/host.h"
#include "foundation/limits.h"
#include "foundation/wire.h"
#include "services/service_table.h"

namespace {

constexpr uint32_t CMD_OTA_PERCENT = 301;
constexpr uint32_t CMD_DEVVERSION_RSP = 304;
constexpr uint32_t CMD_STRING = 306;

// The handle whose receive thread this is (NULL elsewhere), and whether this
// thread runs the library's callbacks.
thread_local const proc_context_t *receive_ctx = nullptr;
thread_local bool library_thread = false;

// A link that went down or came up starts from nothing: no pieces of a frame
// held on the old connection. After a drop, frame numbering starts again
// (a device that reconnects may restart it) and every channel waits for an
// I frame, since no frame of the new connection can rest on one of the old.
// Runs on the link's hook thread, or once no hook of the link runs any more.
void reset_receive_state(proc_context_t *ctx, bool dropped) {
    ctx->cur_len = 0;
    ctx->expected = 0;
    if (!dropped) return;
    for (uint32_t c = 0; c < TAVO_MAX_CHANNELS; ++c) {
        ctx->live_last_seq[c] = 0;
        ctx->replay_last_seq[c] = 0;
        ctx->live_need_iframe[c].store(1, std::memory_order_relaxed);
        ctx->replay_need_iframe[c].store(1, std::memory_order_relaxed);
    }
}

// Reads and drops n bytes in chunks through the buffer's body area, so that
// the next message is read in step. Stops early when the pipe fails.
void discard(session_t *session, uint8_t *buf, uint64_t n) {
    while (n > 0) {
        const uint64_t chunk = std::min<uint64_t>(n, TAVO_MAX_BODY);
        const int32_t got = session_manager_recv(session, buf + TAVO_APP_HEAD_SIZE, chunk);
        if (got <= 0 || static_cast<uint64_t>(got) != chunk) return;
        n -= chunk;
    }
}

// A body too large for the buffer is read and dropped, and with it the data
// its body announces after it (the size word lies near the body's start, so
// it is in the first chunk read).
void discard_message(session_t *session, uint8_t *buf, uint64_t body_len) {
    const uint64_t first = std::min<uint64_t>(body_len, TAVO_MAX_BODY);
    if (session_manager_recv(session, buf + TAVO_APP_HEAD_SIZE, first) !=
        static_cast<int32_t>(first))
        return;
    uint64_t trailing = 0;
    app_proto_trailing_size(buf, first, &trailing);
    discard(session, buf, body_len - first + trailing);
}

// Prints a device's text: control characters other than newline and tab
// become visible escapes (\xNN), so that a device cannot drive the
// application's terminal; every other byte is printed as it came.
void print_device_text(const uint8_t *text, uint32_t len) {
    std::string out;
    out.reserve(len + 1);
    for (uint32_t i = 0; i < len && text[i] != 0; ++i) {
        const uint8_t c = text[i];
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    std::printf("%s\n", out.c_str());
}

}  // namespace

int32_t proc_app_proto_rsp(proc_context_t *ctx, uint8_t *buf) {
    session_t *session = ctx->session;
    // The magic is already read; bytes 0..3 of buf are not written.
    const int32_t got = session_manager_recv(session, buf + APP_OFF_VERSION,
                                             APP_HEAD_SIZE - APP_OFF_VERSION);
    if (got < static_cast<int32_t>(APP_HEAD_SIZE - APP_OFF_VERSION)) {
        TAVO_LOG_ERROR("session:%p recv app proto head failed", static_cast<void *>(session));
        return -1;
    }
    const uint32_t seq = get_u32le(buf + APP_OFF_SEQ);
    const uint32_t cmd = get_u32le(buf + APP_OFF_CMD);
    const int32_t result = get_i32le(buf + APP_OFF_RESULT);
    const uint32_t body_len = get_u32le(buf + APP_OFF_BODY_LEN);

    // A body must fit the buffer. A larger one is read and dropped with the
    // data it announces after it: nothing is dispatched, no wait completes.
    if (body_len > TAVO_MAX_BODY) {
        TAVO_LOG_ERROR("session:%p app proto body too large, cmd:%u body_len:%u limit:%u",
                       static_cast<void *>(session), cmd, body_len, TAVO_MAX_BODY);
        discard_message(session, buf, body_len);
        return -1;
    }
    if (body_len > 0) {
        const int32_t n = session_manager_recv(session, buf + APP_HEAD_SIZE, body_len);
        if (n != static_cast<int32_t>(body_len)) {
            TAVO_LOG_ERROR("session:%p recv app proto data failed, recv_size:%d head_size:%d",
                           static_cast<void *>(session), n, static_cast<int32_t>(body_len));
            return -1;
        }
    }
    // Every body ends with a zero byte (the buffer has room for it), so a
    // handler reading text from a short body never sees an earlier message.
    buf[APP_HEAD_SIZE + body_len] = 0;
    // The data announced after the body (it entered the pipe with the
    // message); what the handler leaves of it is dropped below.
    uint64_t trailing = 0;
    app_proto_trailing_size(buf, body_len, &trailing);
    ctx->rx_trailing = trailing;

    int32_t rc = -1;
    bool completes = true;
    if (cmd == CMD_DEVVERSION_RSP) {
        // The store holds at most TAVO_RSP_BODY_SIZE bytes: a longer body is
        // cut, and the length says what is stored.
        const uint32_t n = std::min(body_len, TAVO_RSP_BODY_SIZE);
        std::lock_guard<std::mutex> store(ctx->rsp_mutex);
        std::memcpy(ctx->rsp_body, buf + APP_HEAD_SIZE, n);
        ctx->rsp_body_len = n;
    } else if (cmd == CMD_STRING) {
        print_device_text(buf + APP_HEAD_SIZE, body_len);
    } else {
        proc_rsp_handler_t handler = service_rsp_handler(cmd);
        if (handler)
            rc = handler(ctx, ctx->user_ctx, buf);
        else
            TAVO_LOG_INFO("%s: head->cmd %d unkown ", "proc_app_proto_rsp",
                          static_cast<int32_t>(cmd));
        if (cmd == CMD_OTA_PERCENT) {
            // Progress: a with-uid wait gets a full new time-out; it ends no wait.
            ctx->wait_start.store(static_cast<uint32_t>(host_wall_seconds()),
                                  std::memory_order_release);
            completes = false;
        }
    }

    if (ctx->rx_trailing > 0) {
        discard(session, buf, ctx->rx_trailing);
        ctx->rx_trailing = 0;
    }
    if (completes &&
        seq == std::atomic_ref<uint32_t>(ctx->wait_seq).load(std::memory_order_relaxed)) {
        std::atomic_ref<int32_t>(ctx->wait_rc).store(result, std::memory_order_relaxed);
        ctx->wait_done.store(1, std::memory_order_release);
    }
    return rc;
}

bool proc_on_receive_thread(const proc_context_t *ctx) {
    return ctx && receive_ctx == ctx;
}

bool proc_on_library_thread(void) {
    return library_thread;
}

void proc_mark_library_thread(void) {
    library_thread = true;
}

void *proc_thread(void *handle) {
    proc_context_t *ctx = static_cast<proc_context_t *>(handle);
    receive_ctx = ctx;
    library_thread = true;
    // One byte more than the largest message: the terminator after a body.
    uint8_t *buf = static_cast<uint8_t *>(std::malloc(TAVO_MSG_BUF_SIZE + 1));
    if (!buf) {
        TAVO_LOG_ERROR("malloc memory for media frame failed");
        return nullptr;
    }
    while (ctx->running.load(std::memory_order_acquire)) {
        uint8_t word[4];
        // A failed read (the pipe is closed) is retried at once: the close
        // that closed the pipe clears running next.
        if (session_manager_recv(ctx->session, word, sizeof word) != sizeof word) continue;
        if (get_u32le(word) == MAGIC_OVAT)
            proc_app_proto_rsp(ctx, buf);
        else
            session_manager_reset_pipe(ctx->session);  // not a message start: step on by 4
    }
    std::free(buf);
    TAVO_LOG_INFO("%s: exit procedure --> p2p_handle=%p session=%p", "proc_thread",
                  static_cast<void *>(ctx), static_cast<void *>(ctx->session));
    return nullptr;
}

int32_t proc_media_data(proc_context_t *ctx, const uint8_t *frame, uint64_t size) {
    // Callers pass a whole frame; the check keeps a handler from reading a
    // payload the block does not hold.
    if (size < MEDIA_HEAD_SIZE) return -1;
    const uint32_t payload = get_u32le(frame + MEDIA_OFF_SIZE);
    if (MEDIA_HEAD_SIZE + static_cast<uint64_t>(payload) > size) return -1;
    proc_frame_handler_t handler;
    switch (get_u32le(frame + MEDIA_OFF_SOURCE)) {
        case MEDIA_SOURCE_LIVE:
            handler = service_live_frame_handler();
            break;
        case MEDIA_SOURCE_REPLAY:
            handler = service_replay_frame_handler();
            break;
        default:
            return -1;
    }
    if (!handler) return -1;
    return handler(ctx, ctx->user_ctx, frame, frame + MEDIA_HEAD_SIZE, payload);
}

void proc_hex_dump(const uint8_t *data, int32_t len) {
    std::printf("\n####### len=%d\n", len);
    for (int32_t i = 0; i < len; ++i) {
        std::printf("%02X ", data[i]);
        if ((i + 1) % 16 == 0 && i + 1 != len) std::printf("\n");
    }
    std::printf("\n#######\n");
}

void on_new_session(session_t *session, void *context, uint64_t value) {
    proc_context_t *ctx = static_cast<proc_context_t *>(context);
    // on_connected may close its own handle (the transport lets a link close
    // from its own hook without waiting): the reference keeps the record
    // readable until this function is done, and a closing handle gets no
    // receive thread, since its session is gone or going.
    ctx->refs.fetch_add(1, std::memory_order_relaxed);
    reset_receive_state(ctx, false);
    if (client_callbacks.on_connected) client_callbacks.on_connected(ctx, ctx->user_ctx, value);
    // A second link-up without a close in between keeps the thread that
    // already reads this session's pipe rather than starting a second reader.
    if (ctx->closing.load(std::memory_order_acquire) ||
        ctx->has_thread.load(std::memory_order_acquire)) {
        proc_release(ctx);
        return;
    }
    ctx->running.store(1, std::memory_order_release);
    const bool started = pthread_create(&ctx->thread, nullptr, proc_thread, ctx) == 0;
    if (started) ctx->has_thread.store(1, std::memory_order_release);
    // The number identifying the new thread: the low bits of its pthread id.
    uint64_t id = 0;
    if (started) std::memcpy(&id, &ctx->thread, std::min(sizeof id, sizeof ctx->thread));
    std::printf("%s context:%p, pid:%d\r\n", "on_new_session", static_cast<void *>(ctx),
                static_cast<int>(static_cast<uint32_t>(id)));
    if (!started) {
        ctx->running.store(0, std::memory_order_release);
        TAVO_LOG_ERROR("on_new_session(session=%p) -> create proc_thread failed",
                       static_cast<void *>(session));
    }
    proc_release(ctx);
}

void on_session_close(session_t *, void *context, int32_t reason) {
    proc_context_t *ctx = static_cast<proc_context_t *>(context);
    if (ctx->has_thread.load(std::memory_order_acquire)) {
        ctx->running.store(0, std::memory_order_release);
        // A thread cannot join itself (only a close that found no thread of
        // its own gets here on the receive thread): it is detached instead.
        if (pthread_equal(pthread_self(), ctx->thread))
            pthread_detach(ctx->thread);
        else
            pthread_join(ctx->thread, nullptr);
        ctx->has_thread.store(0, std::memory_order_release);
    }
    reset_receive_state(ctx, true);
    if (client_callbacks.on_disconnected)
        client_callbacks.on_disconnected(ctx, ctx->user_ctx, reason);
}

void on_session_link_event(session_t *, void *context, const char *text, uint64_t len) {
    proc_context_t *ctx = static_cast<proc_context_t *>(context);
    if (client_callbacks.on_link_event) client_callbacks.on_link_event(ctx, ctx->user_ctx, text, len);
}

void on_session_link_info(session_t *, void *context, const char *text, uint64_t len) {
    proc_context_t *ctx = static_cast<proc_context_t *>(context);
    if (client_callbacks.on_link_info) client_callbacks.on_link_info(ctx, ctx->user_ctx, text, len);
}
