// Exports of handles, connects, close, session id and the kvs family.

#include "core/api_guard.h"
#include "core/proc_context.h"
#include "tavolib.h"
#include "transport/session_manager.h"

extern "C" {

TAVO_API void *tavo_create(void *context) {
    return no_throw<void *>(nullptr, [&]() -> void * { return proc_create(context); });
}

TAVO_API int tavo_connect(void *p2p_handle, const char *uid, const char *ipaddr, uint32_t port) {
    return no_throw(
        -1, [&] { return proc_connect(p2p_handle, uid, ipaddr, port, SESSION_CONNECT_TIMEOUT); });
}

TAVO_API int tavo_connect_v2(void *p2p_handle, const char *uid, const char *ipaddr, uint32_t port) {
    return no_throw(-1, [&] {
        return proc_connect_v2(p2p_handle, uid, ipaddr, port, SESSION_CONNECT_TIMEOUT);
    });
}

TAVO_API int tavo_connect_p2p(void *p2p_handle, const char *uid) {
    return no_throw(-1, [&] { return proc_connect_p2p(p2p_handle, uid, SESSION_CONNECT_TIMEOUT); });
}

TAVO_API int tavo_connect_p2p_get_turn_info(void *p2p_handle, const char *uid, void *info1,
                                            void *info2, void *info3) {
    return no_throw(-1, [&] {
        return proc_connect_p2p_get_turn_info(p2p_handle, uid, SESSION_CONNECT_TIMEOUT, info1,
                                              info2, info3);
    });
}

TAVO_API int tavo_close(void *p2p_handle) {
    return no_throw(-1, [&] { return proc_close(p2p_handle); });
}

// Writes nothing and logs nothing when it fails.
TAVO_API int tavo_getsessionid(void *p2p_handle, uint32_t *session_id) {
    return no_throw(-1, [&] {
        proc_context_t *ctx = nullptr;
        session_t *session = nullptr;
        if (proc_acquire(p2p_handle, &ctx, &session) != PROC_FOUND) return -1;
        int rc = session_manager_get_session_id(session, ctx, session_id);
        proc_release(ctx);
        return rc;
    });
}

TAVO_API void *tavo_create_kvs(void *context) {
    return no_throw<void *>(nullptr, [&]() -> void * { return proc_create_kvs(context); });
}

TAVO_API int tavo_connect_kvs(void *p2p_handle, const char *uid, const char *ca_path, void *arg,
                              uint32_t value) {
    return no_throw(-1, [&] { return proc_connect_kvs(p2p_handle, uid, ca_path, arg, value); });
}

TAVO_API int tavo_set_token(void *p2p_handle, const char *token) {
    return no_throw(-1, [&] { return proc_kvs_set_token(p2p_handle, token); });
}

TAVO_API int tavo_close_kvs(void *p2p_handle) {
    return no_throw(-1, [&] { return proc_close_kvs(p2p_handle); });
}

}  // extern "C"
