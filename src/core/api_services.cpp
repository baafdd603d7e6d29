// Exports of the device services: login, nonce and live streams. No
// exception crosses an export.
#include "core/api_guard.h"
#include "services/live_stream.h"
#include "services/login.h"
#include "services/nonce.h"
#include "tavolib.h"

extern "C" {

TAVO_API int tavo_login(void *p2p_handle, const char *user, const char *passwd) {
    return no_throw([&] { return proc_login(p2p_handle, user, passwd, 0); });
}

TAVO_API int tavo_login_nonblock(void *p2p_handle, const char *user, const char *passwd) {
    return no_throw([&] { return proc_login(p2p_handle, user, passwd, 1); });
}

TAVO_API int tavo_login2(void *p2p_handle, const char *auth_info, size_t auth_info_len,
                         const char *signature, size_t signature_len) {
    return no_throw([&] {
        return proc_auth2_req(p2p_handle, auth_info, auth_info_len, signature, signature_len);
    });
}

TAVO_API int tavo_get_nonce(void *p2p_handle, char *nonce_buff, size_t buff_size) {
    return no_throw([&] { return proc_get_nonce_req(p2p_handle, nonce_buff, buff_size); });
}

TAVO_API int tavo_open_stream(void *p2p_handle, uint32_t channel, uint32_t stream) {
    return no_throw([&] {
        return proc_stream_ctrl(static_cast<proc_context_t *>(p2p_handle), channel, stream, 1);
    });
}

// The same request and the same log line as an open: the device takes the
// new stream number for the channel.
TAVO_API int tavo_change_stream(void *p2p_handle, uint32_t channel, uint32_t stream) {
    return no_throw([&] {
        return proc_stream_ctrl(static_cast<proc_context_t *>(p2p_handle), channel, stream, 1);
    });
}

TAVO_API int tavo_close_stream(void *p2p_handle, uint32_t channel, uint32_t stream) {
    return no_throw([&] {
        return proc_stream_ctrl(static_cast<proc_context_t *>(p2p_handle), channel, stream, 0);
    });
}

}  // extern "C"
