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

}  // namespace

void OnConnect(void *ctx, void *unused, void *link, uint32_t mode, uint64_t value) {
    (void)unused;
    (void)link;
    (void)mode;
    auto *session = static_cast<session_t *>(ctx);
    if (!session) return;
    if (session->pipe) {
        // Up again without a disconnect between: the pipe and the receive
        // thread reading it stay as they are, and the client core is not
        // told of a new session a second time.
        TAVO_LOG_INFO("OnConnect: session %p already connected, pipe %p kept",
                      static_cast<void *>(session), static_cast<void *>(session->pipe));
        return;
    }
    session->pipe = pipe_create();
    TAVO_LOG_INFO("%s pipe %p", "OnConnect", static_cast<void *>(session->pipe));
    if (!session->pipe) {
        TAVO_LOG_ERROR("pipe_create failed");
        return;
    }
    if (pipe_open(session->pipe) != 0) {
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
    std::lock_guard<std::mutex> guard(session_manager_lock);
    // A session being closed is unregistered first: its closer owns the pipe.
    if (!session_registered(session)) return;
    session_close_pipe(session, TAVO_REASON_DROPPED, nullptr);
}

void OnLinkEvent(void *ctx, void *unused, uint32_t event, const char *text) {
    (void)unused;
    (void)event;
    auto *session = static_cast<session_t *>(ctx);
    if (!session || !session_callbacks.on_session_link_event) return;
    session_callbacks.on_session_link_event(session, session->context, text,
                                            text ? strlen(text) : 0);
}

void OnLinkInfo(void *ctx, void *unused, const char *text) {
    (void)unused;
    auto *session = static_cast<session_t *>(ctx);
    if (!session || !session_callbacks.on_session_link_info) return;
    session_callbacks.on_session_link_info(session, session->context, text,
                                           text ? strlen(text) : 0);
}

void OnRecv(void *ctx, void *unused, const void *data, int32_t len) {
    (void)unused;
    auto *session = static_cast<session_t *>(ctx);
    if (!session) return;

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
