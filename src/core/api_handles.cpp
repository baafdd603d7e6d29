// Exports of handles, connects (tavo_connect2 with its login from a
// credential token), close, session id and the kvs family.

#include <cstring>

#include "core/api_guard.h"
#include "core/proc_context.h"
#include "core/proc_token.h"
#include "foundation/client_log.h"
#include "foundation/wipe.h"
#include "services/login.h"
#include "tavolib.h"
#include "transport/session_manager.h"

namespace {

// Connects and logs in with the user name and password of a credential
// token. They live only in these two buffers, wiped before the call returns
// whatever its outcome.
int connect2(void *p2p_handle, const char *uid, const char *ipaddr, uint32_t port,
             const char *verify) {
    static const char *const name = "tavo_connect2";
    char user[TOKEN_TEXT_BUF_SIZE] = {};
    char passwd[TOKEN_TEXT_BUF_SIZE] = {};
    int rc = 0;
    // A NULL token is not read: it fails to decode like a malformed one.
    if (verify_decode(verify, verify ? std::strlen(verify) : 0, user, sizeof user, passwd,
                      sizeof passwd) != 0) {
        TAVO_LOG_ERROR("%s: verify_decode failed", name);
        rc = -1;
    } else if ((rc = proc_connect(p2p_handle, uid, ipaddr, port, SESSION_CONNECT_TIMEOUT)) != 0) {
        TAVO_LOG_ERROR("%s: tavo_connect failed", name);
    } else if ((rc = proc_login(p2p_handle, user, passwd, 0)) != 0) {
        // The link stays up: closing it is the caller's choice.
        TAVO_LOG_ERROR("%s: tavo_login failed", name);
    }
    secure_wipe(user, sizeof user);
    secure_wipe(passwd, sizeof passwd);
    return rc;
}

}  // namespace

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

TAVO_API int tavo_connect2(void *p2p_handle, const char *uid, const char *ipaddr, uint32_t port,
                           const char *verify) {
    return no_throw(-1, [&] { return connect2(p2p_handle, uid, ipaddr, port, verify); });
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
