// The transport hooks: a link came up, went down, reported an event or an
// information text, delivered bytes, or measured its bandwidth.
//
// The transport calls a link's hooks one at a time and none after
// ORV_LINK_Close has returned, so OnConnect, OnRecv and OnDisconnect never
// race each other over the session's pipe, and a session is never freed
// while one of its hooks runs (sessions are freed only after Close).
#include <cstring>

#include "foundation/client_log.h"
#include "foundation/pipe.h"
#include "foundation/wire.h"
#include "tavolib.h"
#include "transport/session_manager_state.h"

namespace {

constexpr size_t BANDWIDTH_SAMPLES = 10;  // samples[10] is the transport's own average
constexpr size_t APP_MAGIC_SIZE = 4;

// The session whose hook the calling thread runs (innermost), and whether it
// runs any hook at all: a waiting call made here could never be answered,
// since this thread would deliver the answer.
thread_local const session_t *hook_session = nullptr;
thread_local uint32_t hook_depth = 0;

class hook_scope {
public:
    explicit hook_scope(const session_t *session) : saved_(hook_session) {
        hook_session = session;
        ++hook_depth;
    }
    ~hook_scope() {
        hook_session = saved_;
        --hook_depth;
    }
    hook_scope(const hook_scope &) = delete;
    hook_scope &operator=(const hook_scope &) = delete;

private:
    const session_t *saved_;
};

}  // namespace

bool session_manager_in_hook_of(const session_t *session) {
    if (!session) return hook_depth > 0;
    return hook_depth > 0 && hook_session == session;
}

void OnConnect(void *ctx, void *unused, void *link, uint32_t mode, uint64_t value) {
    (void)unused;
    (void)link;
    (void)mode;
    auto *session = static_cast<session_t *>(ctx);
    if (!session) return;
    hook_scope scope(session);
    pipe_t *pipe;
    {
        // Under the lock: a close begun meanwhile reads the pipe there.
        std::lock_guard<std::mutex> guard(session_manager_lock);
        // A session being closed gets no pipe: its closer took what there was.
        if (!session_registered(session)) return;
        if (session->pipe) {
            // Up again without a disconnect between: the pipe and the receive
            // thread reading it stay as they are, and the client core is not
            // told of a new session a second time.
            TAVO_LOG_INFO("OnConnect: session %p already connected, pipe %p kept",
                          static_cast<void *>(session), static_cast<void *>(session->pipe));
            return;
        }
        pipe = pipe_create();
        session->pipe = pipe;
    }
    TAVO_LOG_INFO("%s pipe %p", "OnConnect", static_cast<void *>(pipe));
    if (!pipe) {
        TAVO_LOG_ERROR("pipe_create failed");
        return;
    }
    if (pipe_open(pipe) != 0) {
        TAVO_LOG_ERROR("pipe_open failed");
        return;
    }
    if (session_callbacks.on_new_session)
        session_callbacks.on_new_session(session, session->context, value);
}

void OnDisconnect(void *ctx, void *unused, uint32_t reason, void *link) {
    (void)unused;
    (void)reason;
    (void)link;
    auto *session = static_cast<session_t *>(ctx);
    if (!session) return;
    hook_scope scope(session);
    pipe_t *pipe;
    {
        // Only the pipe is taken over under the lock. Joining the receive
        // thread and on_disconnected run without it: an answer callback on
        // that thread may be sending, and sends take the lock.
        std::lock_guard<std::mutex> guard(session_manager_lock);
        // A session being closed is unregistered first: its closer owns the pipe.
        if (!session_registered(session) || !session->pipe || session->pipe_busy) return;
        pipe = session->pipe;
        session->pipe_busy = 1;
    }
    session_close_pipe(pipe, nullptr);
    // The session stays registered (a later connect may bring it up again);
    // a close begun meanwhile waits in ORV_LINK_Close for this hook.
    session_end_pipe(session, pipe, TAVO_REASON_DROPPED, nullptr);
}

void OnLinkEvent(void *ctx, void *unused, uint32_t event, const char *text) {
    (void)unused;
    (void)event;
    auto *session = static_cast<session_t *>(ctx);
    if (!session || !session_callbacks.on_session_link_event) return;
    hook_scope scope(session);
    session_callbacks.on_session_link_event(session, session->context, text,
                                            text ? strlen(text) : 0);
}

void OnLinkInfo(void *ctx, void *unused, const char *text) {
    (void)unused;
    auto *session = static_cast<session_t *>(ctx);
    if (!session || !session_callbacks.on_session_link_info) return;
    hook_scope scope(session);
    session_callbacks.on_session_link_info(session, session->context, text,
                                           text ? strlen(text) : 0);
}

void OnRecv(void *ctx, void *unused, const void *data, int32_t len) {
    (void)unused;
    auto *session = static_cast<session_t *>(ctx);
    if (!session) return;
    hook_scope scope(session);

    // A negative length describes no bytes. Widened with its sign it would
    // pass every size test as a count near 2^64, and the copy into the pipe
    // would run far past the chunk, so such a delivery is dropped here.
    if (len < 0) return;
    auto *write_buf = static_cast<uint8_t *>(const_cast<void *>(data));
    uint64_t write_buf_size = static_cast<uint64_t>(static_cast<int64_t>(len));
    // Without a check the chunk itself is taken as the whole message (the
    // transport delivers one message per peer send).
    if (session_callbacks.session_data_check &&
        session_callbacks.session_data_check(session, session->context, write_buf,
                                             write_buf_size, &write_buf, &write_buf_size) != 0)
        return;
    if (!write_buf) return;

    if (write_buf_size >= APP_MAGIC_SIZE && get_u32le(write_buf) == MAGIC_OVAT) {
        if (pipe_write(session->pipe, write_buf, static_cast<size_t>(write_buf_size)) == -1)
            TAVO_LOG_ERROR("session:%p context:%p pipe write failed", static_cast<void *>(session),
                           session->context);
        return;
    }
    if (session_callbacks.on_session_data)
        session_callbacks.on_session_data(session, session->context, write_buf,
                                          static_cast<uint32_t>(write_buf_size));
}

void OnBandwidth(void *ctx, void *unused, const int32_t samples[11], uint32_t count) {
    (void)unused;
    (void)count;
    auto *session = static_cast<session_t *>(ctx);
    if (!session || !samples) return;
    hook_scope scope(session);
    uint32_t rate = static_cast<uint32_t>(samples[BANDWIDTH_SAMPLES]);
    uint32_t sum = 0;  // wraps modulo 2^32 by design
    uint32_t counted = 0;
    for (size_t i = 0; i < BANDWIDTH_SAMPLES; ++i) {
        if (samples[i] < 0) continue;  // -1: slot not measured
        sum += static_cast<uint32_t>(samples[i]);
        ++counted;
    }
    if (counted > 0) rate = sum / counted;
    if (session_callbacks.on_bandwidth)
        session_callbacks.on_bandwidth(session, session->context, rate);
}
