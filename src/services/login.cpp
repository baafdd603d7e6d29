#include "services/login.h"

#include <cstring>

#include "core/app_proto.h"
#include "core/proc_context.h"
#include "core/proc_lifecycle.h"
#include "core/proc_send.h"
#include "foundation/aes128.h"
#include "foundation/build_info.h"
#include "foundation/client_log.h"
#include "foundation/wipe.h"
#include "foundation/wire.h"

namespace {

constexpr uint32_t LOGIN_SEND_PRIOR = 1;
// Texts of this many characters or more are refused outright.
constexpr size_t LOGIN_TEXT_MAX = AUTH3_FIELD_SIZE;

static_assert(AUTH_OFF_PWD == AUTH_OFF_USER + AUTH_FIELD_SIZE);
static_assert(AUTH_REQ_SIZE == AUTH_OFF_PWD + AUTH_FIELD_SIZE);
static_assert(AUTH_FIELD_SIZE == 2 * AES_BLOCK_SIZE);
static_assert(AUTH3_OFF_PWD == AUTH3_OFF_USER + AUTH3_FIELD_SIZE);
static_assert(AUTH3_REQ_SIZE == AUTH3_OFF_PWD + AUTH3_FIELD_SIZE);
static_assert(AUTH2_OFF_SIGNATURE == AUTH2_OFF_INFO + AUTH2_FIELD_SIZE);
static_assert(AUTH2_REQ_SIZE == AUTH2_OFF_SIGNATURE + AUTH2_FIELD_SIZE);

// Copies at most field_size - 1 characters of text into a zeroed field, so
// the field always ends in at least one NUL.
void put_text_field(uint8_t *field, size_t field_size, const char *text) {
    std::memset(field, 0, field_size);
    std::memcpy(field, text, strnlen(text, field_size - 1));
}

void log_login_line(uint32_t nonblock, void *p2p_handle, const char *user, int32_t rc) {
    // The user is printed, the password never is.
    if (nonblock)
        TAVO_LOG_INFO("tavo_login_nonblock(p2p_handle=%p, user=%s) --> rc=%d", p2p_handle, user,
                      rc);
    else
        TAVO_LOG_INFO("tavo_login(p2p_handle=%p, user=%s) --> rc=%d", p2p_handle, user, rc);
}

int on_login_answer(proc_context_t *ctx, void *context, const uint8_t *msg) {
    client_callbacks.on_login(ctx, context, get_i32le(msg + APP_OFF_RESULT));
    return 0;
}

}  // namespace

int32_t proc_login(void *p2p_handle, const char *user, const char *passwd, uint32_t nonblock) {
    // A NULL text is refused before anything is sent.
    if (!user || !passwd) {
        TAVO_LOG_ERROR("%s: user or passwd is NULL", "proc_login");
        return PROC_FAILED;
    }
    size_t user_len = std::strlen(user);
    size_t passwd_len = std::strlen(passwd);
    if (user_len >= LOGIN_TEXT_MAX || passwd_len >= LOGIN_TEXT_MAX) {
        TAVO_LOG_ERROR("userlen=%u, passwdlen=%u, too long", static_cast<unsigned>(user_len),
                       static_cast<unsigned>(passwd_len));
        return PROC_FAILED;
    }
    if (user_len < AUTH_FIELD_SIZE && passwd_len < AUTH_FIELD_SIZE)
        return proc_auth_req(p2p_handle, user, passwd, nonblock ? 1 : 0);
    return proc_auth3_req(p2p_handle, user, passwd, nonblock);
}

int32_t proc_auth_req(void *p2p_handle, const char *user, const char *passwd, uint8_t nonblock) {
    if (!user || !passwd) {
        TAVO_LOG_ERROR("%s: user or passwd is NULL", "proc_auth_req");
        return PROC_FAILED;
    }
    auto *msg = static_cast<uint8_t *>(proc_malloc(AUTH_REQ_SIZE));
    if (!msg) {
        TAVO_LOG_ERROR("proc_malloc for auth_req_t failed");
        return PROC_FAILED;
    }
    uint8_t local_user[AUTH_FIELD_SIZE];
    uint8_t local_pwd[AUTH_FIELD_SIZE];
    put_text_field(local_user, sizeof local_user, user);
    put_text_field(local_pwd, sizeof local_pwd, passwd);

    app_proto_request_head(msg, CMD_AUTH_REQ, AUTH_REQ_SIZE - APP_HEAD_SIZE);
    // Each 16-byte half is enciphered alone (no chaining) under the build's
    // login key (TAVO_LOGIN_KEY), the key the devices share.
    const auto *key = reinterpret_cast<const uint8_t *>(tavo_login_key);
    aes128_ecb_encrypt(local_user, key, msg + AUTH_OFF_USER);
    aes128_ecb_encrypt(local_user + AES_BLOCK_SIZE, key, msg + AUTH_OFF_USER + AES_BLOCK_SIZE);
    aes128_ecb_encrypt(local_pwd, key, msg + AUTH_OFF_PWD);
    aes128_ecb_encrypt(local_pwd + AES_BLOCK_SIZE, key, msg + AUTH_OFF_PWD + AES_BLOCK_SIZE);
    // The plain texts must not linger on the stack.
    secure_wipe(local_user, sizeof local_user);
    secure_wipe(local_pwd, sizeof local_pwd);

    int32_t rc = proc_send_req(p2p_handle, msg, AUTH_REQ_SIZE, nonblock ? 0 : LOGIN_TIMEOUT_S,
                               LOGIN_SEND_PRIOR);
    log_login_line(nonblock, p2p_handle, user, rc);
    proc_free(msg);
    return rc;
}

int32_t proc_auth3_req(void *p2p_handle, const char *user, const char *passwd, uint32_t nonblock) {
    if (!user || !passwd) {
        TAVO_LOG_ERROR("%s: user or passwd is NULL", "proc_auth3_req");
        return PROC_FAILED;
    }
    auto *msg = static_cast<uint8_t *>(proc_malloc(AUTH3_REQ_SIZE));
    if (!msg) {
        TAVO_LOG_ERROR("proc_malloc for auth3_req_t failed");
        return PROC_FAILED;
    }
    app_proto_request_head(msg, CMD_AUTH3_REQ, AUTH3_REQ_SIZE - APP_HEAD_SIZE);
    put_text_field(msg + AUTH3_OFF_USER, AUTH3_FIELD_SIZE, user);
    put_text_field(msg + AUTH3_OFF_PWD, AUTH3_FIELD_SIZE, passwd);

    int32_t rc = proc_send_req(p2p_handle, msg, AUTH3_REQ_SIZE, nonblock ? 0 : LOGIN_TIMEOUT_S,
                               LOGIN_SEND_PRIOR);
    log_login_line(nonblock, p2p_handle, user, rc);
    secure_wipe(msg + AUTH3_OFF_USER, 2 * AUTH3_FIELD_SIZE);  // user name and password
    proc_free(msg);
    return rc;
}

int32_t proc_auth2_req(void *p2p_handle, const char *auth_info, size_t auth_info_len,
                       const char *signature, size_t signature_len) {
    // A NULL text is refused before anything is sent.
    if (!auth_info || !signature) {
        TAVO_LOG_ERROR("%s: auth_info or signature is NULL", "proc_auth2_req");
        return PROC_FAILED;
    }
    // The lengths serve only this test; the fields are filled from the texts.
    if (auth_info_len > AUTH2_FIELD_SIZE || signature_len > AUTH2_FIELD_SIZE) {
        TAVO_LOG_ERROR("%s: auth_info_len or signature_len error", "proc_auth2_req");
        return PROC_FAILED;
    }
    auto *msg = static_cast<uint8_t *>(proc_malloc(AUTH2_REQ_SIZE));
    if (!msg) {
        TAVO_LOG_ERROR("%s: proc_malloc for auth2_req_t failed", "proc_auth2_req");
        return PROC_FAILED;
    }
    app_proto_request_head(msg, CMD_AUTH2_REQ, AUTH2_REQ_SIZE - APP_HEAD_SIZE);
    // The first 64 bytes of each text; a text of 64 or more characters fills
    // its field with no terminator.
    std::memset(msg + AUTH2_OFF_INFO, 0, 2 * AUTH2_FIELD_SIZE);
    std::memcpy(msg + AUTH2_OFF_INFO, auth_info, strnlen(auth_info, AUTH2_FIELD_SIZE));
    std::memcpy(msg + AUTH2_OFF_SIGNATURE, signature, strnlen(signature, AUTH2_FIELD_SIZE));

    int32_t rc = proc_send_req(p2p_handle, msg, AUTH2_REQ_SIZE, LOGIN_TIMEOUT_S, LOGIN_SEND_PRIOR);
    proc_free(msg);
    // A signature is a credential: the line keeps its place but not its text.
    TAVO_LOG_INFO(
        "tavo_login2(p2p_handle=%p, auth_info=%s, auth_info_len=%d, signature=***, "
        "signature_len=%d) --> rc=%d",
        p2p_handle, auth_info, static_cast<int>(auth_info_len), static_cast<int>(signature_len),
        rc);
    return rc;
}

int proc_auth_rsp(proc_context_t *ctx, void *context, const uint8_t *msg) {
    return on_login_answer(ctx, context, msg);
}
int proc_auth2_rsp(proc_context_t *ctx, void *context, const uint8_t *msg) {
    return on_login_answer(ctx, context, msg);
}
int proc_auth3_rsp(proc_context_t *ctx, void *context, const uint8_t *msg) {
    return on_login_answer(ctx, context, msg);
}
