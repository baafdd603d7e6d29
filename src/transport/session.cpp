// Sessions: create, connect, close, send and receive over a transport link.
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/client_log.h"
#include "foundation/host.h"
#include "foundation/pipe.h"
#include "tavolib.h"
#include "transport/session_manager_state.h"

namespace {

constexpr size_t DEVICE_ADDR_SIZE = 64;
constexpr size_t MAX_IP_TEXT_LEN = 47;  // the address "%s:%d" then fits in 64 bytes
constexpr uint32_t RECV_POLL_MS = 1;

// Transport connect codes that mean the device could not be reached.
int map_connect_code(int rc) {
    switch (rc) {
        case 0:
            return 0;
        case ORV_ERR_UID_UNKNOWN:   // -334
        case ORV_ERR_UID_MISMATCH:  // -321
        case ORV_ERR_REFUSED:       // -311
        case ORV_ERR_TIMEOUT:       // -310
            return TAVO_ERR_CONNECT;
        default:
            return TAVO_ERR_CONNECT_FAILED;
    }
}

const char *text_or_null(const char *text) {
    return text ? text : "(null)";
}

enum class lookup_t { ok, not_started, not_registered };

// Under the lock: the transport is up, the session is registered and owned
// by context. A session freed by a concurrent close may have its address
// reused by another handle's new session, hence the owner check.
// need_orv: the connects test the transport handle, the sends the list.
// A send (count_send) is counted in flight until send_done, so that a close
// keeps the link handle valid until the send has returned.
lookup_t lookup_link(session_t *session, void *context, bool need_orv, orv_link_t **link,
                     bool count_send = false) {
    std::lock_guard<std::mutex> guard(session_manager_lock);
    if (need_orv ? !orv : !session_list) return lookup_t::not_started;
    if (!session_registered(session) || session->context != context)
        return lookup_t::not_registered;
    *link = session->link;
    if (count_send) ++session->sends;
    return lookup_t::ok;
}

void send_done(session_t *session) {
    std::lock_guard<std::mutex> guard(session_manager_lock);
    --session->sends;
}

// The lookup of the connect paths, as their result: 0 with *link set, -1
// when the transport is not up, TAVO_ERR_CONNECT_FAILED for a session that is
// not registered or not context's.
int lookup_connect_link(session_t *session, void *context, orv_link_t **link) {
    switch (lookup_link(session, context, true, link)) {
        case lookup_t::not_started:
            return -1;
        case lookup_t::not_registered:
            return TAVO_ERR_CONNECT_FAILED;
        case lookup_t::ok:
            break;
    }
    return 0;
}

int connect_common(const char *name, session_t *session, void *context, const char *uid,
                   const char *ip, uint32_t port, uint32_t timeout, bool map) {
    if (!uid && !ip) {
        TAVO_LOG_ERROR("%s: invalid device id and ip address", name);
        return -1;
    }
    // An empty IP text with a NULL uid passes this check and reaches the
    // transport with neither target; it answers ORV_ERR_NO_TARGET (-13 here).
    char device_addr[DEVICE_ADDR_SIZE];
    const char *addr = nullptr;
    if (ip && ip[0] != '\0') {
        if (strnlen(ip, MAX_IP_TEXT_LEN + 1) > MAX_IP_TEXT_LEN) {
            TAVO_LOG_ERROR("%s: invalid ip address", name);
            return -1;
        }
        snprintf(device_addr, sizeof(device_addr), "%s:%d", ip, static_cast<int>(port));
        addr = device_addr;
        TAVO_LOG_INFO("%s: device_addr=%s", name, device_addr);
    }

    orv_link_t *link = nullptr;
    if (const int err = lookup_connect_link(session, context, &link)) return err;

    int rc = ORV_LINK_Connect(link, uid, addr, timeout);
    TAVO_LOG_INFO("ORV_LINK_Connect(link=%p, uid=%s, device_addr=%s, timeout=%d) --> rc=%d",
                  static_cast<void *>(link), text_or_null(uid), addr ? addr : "null",
                  static_cast<int>(timeout), rc);
    return map ? map_connect_code(rc) : rc;
}

// Offers the message to the transport until all of it is taken:
// send_piece(bytes, n) sends one piece and returns the count taken or a
// negative code; log_failure(rc) logs a refused send (rc -1 for a message too
// large to report). Returns the size, or -1.
template <typename SendPiece, typename LogFailure>
int32_t send_all(session_t *session, const void *data, uint64_t size, SendPiece send_piece,
                 LogFailure log_failure) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    // Byte counts are 32-bit signed: a larger message cannot be reported.
    if (size > static_cast<uint64_t>(INT32_MAX)) {
        log_failure(-1);
        return -1;
    }
    int32_t sent = 0;
    while (static_cast<uint64_t>(sent) < size) {
        uint32_t remaining = static_cast<uint32_t>(size - static_cast<uint64_t>(sent));
        // A close has begun: it waits for this send, so offer no more.
        if (sent > 0 && std::atomic_ref<uint8_t>(session->detached).load(std::memory_order_acquire)) {
            log_failure(ORV_ERR_CLOSED);
            return -1;
        }
        int rc = send_piece(bytes + sent, remaining);
        if (rc < 0) {
            log_failure(rc);
            return -1;
        }
        // A transport that reports more than it was offered took everything.
        sent += static_cast<uint32_t>(rc) > remaining ? static_cast<int32_t>(remaining) : rc;
    }
    return sent;
}

}  // namespace

session_t *session_manager_create(void *context) {
    static const char *const name = "session_manager_create";
    std::lock_guard<std::mutex> guard(session_manager_lock);
    // No new session while a shut-down is closing the registered ones.
    if (!orv || !session_list || session_manager_exiting) return nullptr;

    auto *session = static_cast<session_t *>(calloc(1, sizeof(session_t)));
    if (!session) {
        TAVO_LOG_ERROR("%s: malloc(sizeof(session_t) --> session=%p", name,
                       static_cast<void *>(session));
        return nullptr;
    }
    session->link = ORV_LINK_Create(orv, session);
    if (!session->link) {
        TAVO_LOG_ERROR("%s: ORV_LINK_Create(orv=%p, ctx=%p) --> link=%p", name,
                       static_cast<void *>(orv), static_cast<void *>(session),
                       static_cast<void *>(session->link));
        free(session);
        return nullptr;
    }
    TAVO_LOG_INFO("ORV_LINK_Create(orv=%p, ctx=%p) --> link=%p", static_cast<void *>(orv),
                  static_cast<void *>(session), static_cast<void *>(session->link));
    session->context = context;
    session->node = list_node_new(session);
    if (!session->node) {
        TAVO_LOG_ERROR("%s: list_node_new failed", name);
        // Never connected, so no hook of the link can be waiting for the lock.
        ORV_LINK_Close(&session->link);
        free(session);
        return nullptr;
    }
    list_push_back(session_list, session->node);
    TAVO_LOG_INFO("%s(context=%p) --> session=%p", name, context, static_cast<void *>(session));
    return session;
}

int session_manager_connect(session_t *session, void *context, const char *uid, const char *ip,
                            uint32_t port, uint32_t timeout) {
    return connect_common("session_manager_connect", session, context, uid, ip, port, timeout,
                          true);
}

int session_manager_connect_v2(session_t *session, void *context, const char *uid, const char *ip,
                               uint32_t port, uint32_t timeout) {
    return connect_common("session_manager_connect_v2", session, context, uid, ip, port, timeout,
                          false);
}

int session_manager_connect_p2p(session_t *session, void *context, const char *uid,
                                uint32_t timeout) {
    static const char *const name = "session_manager_connect_p2p";
    if (!uid) {
        TAVO_LOG_ERROR("%s: invalid device id ", name);
        return -1;
    }
    orv_link_t *link = nullptr;
    if (const int err = lookup_connect_link(session, context, &link)) return err;
    int rc = ORV_LINK_Connect_p2p(link, uid, timeout);
    TAVO_LOG_INFO("ORV_LINK_Connect_p2p(link=%p, uid=%s, timeout=%d) --> rc=%d",
                  static_cast<void *>(link), uid, static_cast<int>(timeout), rc);
    return map_connect_code(rc);
}

int session_manager_connect_p2p_get_turn_info(session_t *session, void *context, const char *uid,
                                              uint32_t timeout, void *info1, void *info2,
                                              void *info3) {
    static const char *const name = "session_manager_connect_p2p_get_turn_info";
    if (!uid) {
        TAVO_LOG_ERROR("%s: invalid device id and ip address", name);
        return -1;
    }
    orv_link_t *link = nullptr;
    if (const int err = lookup_connect_link(session, context, &link)) return err;
    int rc = ORV_LINK_Connect_p2p_get_turn_info(link, uid, timeout, info1, info2, info3);
    TAVO_LOG_INFO("ORV_LINK_Connect(link=%p, uid=%s,  timeout=%d) --> rc=%d",
                  static_cast<void *>(link), uid, static_cast<int>(timeout), rc);
    return rc;
}

int session_manager_close_begin(session_t *session) {
    std::lock_guard<std::mutex> guard(session_manager_lock);
    if (!orv || !session_list) return -1;
    if (!session_registered(session)) return 0;
    list_remove(session_list, session->node);
    session->node = nullptr;
    session_detach_locked(session);
    return 1;
}

void session_manager_close_end(session_t *session) {
    static const char *const name = "session_manager_close";
    session_finish_close(session, name);
    TAVO_LOG_INFO("%s(session=%p)", name, static_cast<void *>(session));
}

int session_manager_close(session_t *session) {
    const int begun = session_manager_close_begin(session);
    if (begun < 0) return -1;
    if (begun > 0)
        session_manager_close_end(session);
    else
        TAVO_LOG_INFO("%s(session=%p)", "session_manager_close", static_cast<void *>(session));
    return 0;
}

int32_t session_manager_send(session_t *session, void *context, uint32_t send_prior,
                             const void *data, uint64_t size) {
    static const char *const name = "session_manager_send";
    orv_link_t *link = nullptr;
    if (lookup_link(session, context, false, &link, true) != lookup_t::ok) return -1;
    const int32_t rc = send_all(
        session, data, size,
        [&](const uint8_t *piece, uint32_t n) { return ORV_LINK_Send(link, piece, n, send_prior); },
        [&](int rc) {
            TAVO_LOG_ERROR(
                "%s(session=%p, send_prior=%d, data=%p, data_size=%u) --> link=%p, rc=%d ", name,
                static_cast<void *>(session), static_cast<int>(send_prior), data,
                static_cast<uint32_t>(size), static_cast<void *>(link), rc);
        });
    send_done(session);
    return rc;
}

int32_t session_manager_send_with_uid(session_t *session, void *context, const char *uid,
                                      const void *data, uint64_t size) {
    static const char *const name = "session_manager_send_with_uid";
    orv_link_t *link = nullptr;
    if (lookup_link(session, context, false, &link, true) != lookup_t::ok) return -1;
    const int32_t rc = send_all(
        session, data, size,
        [&](const uint8_t *piece, uint32_t n) {
            return ORV_LINK_Send_with_uid(link, uid, piece, n);
        },
        [&](int rc) {
            TAVO_LOG_ERROR("%s(session=%p, data=%p, data_size=%u) --> link=%p, rc=%d ", name,
                           static_cast<void *>(session), data, static_cast<uint32_t>(size),
                           static_cast<void *>(link), rc);
        });
    send_done(session);
    return rc;
}

int32_t session_manager_recv(session_t *session, void *buf, uint64_t n) {
    pipe_t *pipe = session ? session->pipe : nullptr;
    if (pipe_wait_readable(pipe, buf, n) == 0) return 0;
    // Byte counts are 32-bit signed: one receive reads at most INT32_MAX.
    if (n > static_cast<uint64_t>(INT32_MAX)) n = static_cast<uint64_t>(INT32_MAX);
    auto *dst = static_cast<uint8_t *>(buf);
    int32_t got = 0;
    while (static_cast<uint64_t>(got) < n) {
        int32_t r = pipe_read(pipe, dst + got, static_cast<size_t>(n - static_cast<uint64_t>(got)));
        if (r < 0) break;
        host_sleep_ms(RECV_POLL_MS);
        got += r;
    }
    return got;
}

int32_t session_manager_recv2(session_t *session, void *buf, uint64_t n) {
    return session_manager_recv(session, buf, n);
}

int session_manager_get_session_id(session_t *session, void *context, uint32_t *session_id) {
    std::lock_guard<std::mutex> guard(session_manager_lock);
    if (!session_list || !session_registered(session) || session->context != context) return -1;
    // GetConnInfo neither blocks nor calls a hook, so it runs under the lock:
    // the link cannot be closed meanwhile.
    orv_conn_info_t info;
    memset(&info, 0, sizeof(info));
    if (ORV_LINK_GetConnInfo(session->link, &info) != 0) return -1;
    if (session_id) *session_id = info.session_id;
    return 0;
}

int session_manager_reset_pipe(session_t *session) {
    (void)session;
    return 0;
}

session_t *session_manager_create_kvs(void *context) {
    (void)context;
    return nullptr;
}

int session_manager_connect_kvs(session_t *session, const char *uid, const char *ca_path, void *arg,
                                uint32_t value) {
    (void)session;
    (void)uid;
    (void)ca_path;
    (void)arg;
    (void)value;
    return 0;
}

int session_manager_kvs_set_token(session_t *session, const char *token) {
    (void)session;
    (void)token;
    return 0;
}

int session_manager_close_kvs(session_t *session) {
    (void)session;
    return 0;
}
