// Device version, firmware-upgrade notices and string data, with their
// exports. Every request goes out with the device id and waits through
// proc_send_req_with_uid, which copies the handle's last 304 body out.
#include "services/dev_version.h"

#include <climits>
#include <cstring>

#include "core/api_guard.h"
#include "core/proc_context.h"
#include "core/proc_lifecycle.h"
#include "core/proc_send.h"
#include "foundation/client_log.h"
#include "foundation/limits.h"
#include "foundation/wire.h"
#include "tavolib.h"

namespace {

// Ties each offset to the end of the field before it, so changing one size without the later
// offsets stops the build. The extended notice begins with the whole plain one: 576 + 4 for the
// size word = 580, + 36 = 616, + 32 = 648, + 32 = 680. With the header, the size word is at 600
// and the password at 672.
static_assert(OTA_OFF_VERSION == OTA_OFF_URL + OTA_URL_SIZE);
static_assert(OTA_NOTIFY_SIZE == OTA_OFF_VERSION + OTA_VERSION_SIZE);
static_assert(OTA_OFF_FW_SIZE == OTA_NOTIFY_SIZE);
static_assert(OTA_OFF_FW_MD5 == OTA_OFF_FW_SIZE + 4);
static_assert(OTA_OFF_FW_USER == OTA_OFF_FW_MD5 + OTA_MD5_SIZE);
static_assert(OTA_OFF_FW_PWD == OTA_OFF_FW_USER + OTA_USER_SIZE);
static_assert(OTA_NOTIFY_V2_SIZE == OTA_OFF_FW_PWD + OTA_PWD_SIZE);
static_assert(APP_HEAD_SIZE + OTA_OFF_FW_SIZE == 600 && APP_HEAD_SIZE + OTA_OFF_FW_PWD == 672);

// True when text is given and shorter than its field (its terminator fits);
// else an ERROR line naming the argument (never its text).
bool text_fits(const char *op, const char *name, const char *text, uint32_t field) {
    // strnlen looks at no more than field bytes, so a text without a terminator is not read beyond
    // that. A url of 511 characters passes and one of 512 is refused.
    if (text && strnlen(text, field) < field) return true;
    TAVO_LOG_ERROR("%s: %s is NULL or not shorter than %u characters", op, name, field);
    return false;
}

// The send path's time-out is an i32: larger values are refused, not wrapped.
bool timeout_fits(const char *op, uint32_t timeout_s) {
    // 2147483648 would turn negative in the later cast.
    if (timeout_s <= static_cast<uint32_t>(INT32_MAX)) return true;
    TAVO_LOG_ERROR("%s: timeout %u too large", op, timeout_s);
    return false;
}

// rsp and rsp_len are written whenever the request waits.
bool rsp_given(const char *op, const void *rsp, const int32_t *rsp_len, uint32_t timeout_s) {
    // A request with time-out 0 does not wait, so both pointers may then be null.
    if (timeout_s == 0 || (rsp && rsp_len)) return true;
    TAVO_LOG_ERROR("%s: rsp or rsp_len is NULL", op);
    return false;
}

// Copies no terminator; the zeros left in the field end the text. A version "1.2" fills 3 of its
// 64 bytes and leaves 61 zeros.
void put_text(uint8_t *field, const char *text) {
    std::memcpy(field, text, std::strlen(text));  // the field is zeroed; fits was checked
}

// Wraps a notice of notice_size bytes (already written at msg + 24) into
// its message and sends it; the 304 body the send path copies out is dropped.
int32_t send_notice(void *p2p_handle, const char *uid, uint8_t *msg, uint32_t cmd,
                    uint32_t notice_size, uint32_t timeout_s) {
    // The length given here leaves the header out, while the send call below takes header and
    // notice together.
    app_proto_request_head(msg, cmd, notice_size);
    // Sized for a whole stored 304 body, since the send path needs somewhere to copy it even
    // though nobody reads it here.
    uint8_t out[TAVO_RSP_BODY_SIZE];
    int32_t out_size = 0;
    return proc_send_req_with_uid(p2p_handle, uid, msg, APP_HEAD_SIZE + notice_size, out, &out_size,
                                  static_cast<int32_t>(timeout_s));
}

// The checks both notices make, and the two texts they share.
bool notice_fits(const char *op, const char *url, const char *version, uint32_t timeout_s) {
    // The checks stop at the first failure, so one ERROR line names one argument.
    return text_fits(op, "url", url, OTA_URL_SIZE) &&
           text_fits(op, "version", version, OTA_VERSION_SIZE) && timeout_fits(op, timeout_s);
}
// Serves both notices, because url and version have the same offsets in each.
void put_notice_texts(uint8_t *notice, const char *url, const char *version) {
    put_text(notice + OTA_OFF_URL, url);
    put_text(notice + OTA_OFF_VERSION, version);
}

// A message of APP_HEAD_SIZE + notice_size bytes with the notice zeroed.
uint8_t *notice_msg(uint32_t notice_size) {
    auto *msg = static_cast<uint8_t *>(proc_malloc(APP_HEAD_SIZE + notice_size));
    if (!msg) {
        TAVO_LOG_ERROR("proc_malloc for ota_notify_t failed");
        return nullptr;
    }
    // put_text relies on these zeros, and without them leftover heap bytes behind short texts
    // would go to the device. The header is not cleared here; send_notice fills it in before
    // sending.
    std::memset(msg + APP_HEAD_SIZE, 0, notice_size);
    return msg;
}

}  // namespace

int32_t proc_ota_req(void *p2p_handle, const char *uid, const char *url, const char *version,
                     uint32_t timeout_s) {
    static const char op[] = "proc_ota_req";
    // Refused arguments return before the INFO line, so its %s never meets a null url or version.
    // A failed allocation does reach that line, with rc still PROC_FAILED.
    if (!notice_fits(op, url, version, timeout_s)) return PROC_FAILED;
    int32_t rc = PROC_FAILED;
    if (uint8_t *msg = notice_msg(OTA_NOTIFY_SIZE)) {
        uint8_t *notice = msg + APP_HEAD_SIZE;
        put_notice_texts(notice, url, version);
        rc = send_notice(p2p_handle, uid, msg, CMD_OTA_REQ, OTA_NOTIFY_SIZE, timeout_s);
        proc_free(msg);
    }
    TAVO_LOG_INFO(
        "proc_ota_req(p2p_handle=%p, uid=%s data.url=%s,data.version=%s timeout=%d) "
        "--> rc=%d",
        p2p_handle, uid, url, version, static_cast<int32_t>(timeout_s), rc);
    return rc;
}

int32_t proc_ota_req_v2(void *p2p_handle, const char *uid, const char *url, const char *version,
                        const char *fw_md5, uint32_t fw_size, const char *fw_user,
                        const char *fw_pwd, uint32_t timeout_s) {
    static const char op[] = "proc_ota_req_v2";
    // All five texts are checked before any memory is taken, so an empty string is accepted but
    // null is not, even for a user or password that is not needed.
    if (!notice_fits(op, url, version, timeout_s) ||
        !text_fits(op, "fw_md5", fw_md5, OTA_MD5_SIZE) ||
        !text_fits(op, "fw_user", fw_user, OTA_USER_SIZE) ||
        !text_fits(op, "fw_pwd", fw_pwd, OTA_PWD_SIZE))
        return PROC_FAILED;
    int32_t rc = PROC_FAILED;
    if (uint8_t *msg = notice_msg(OTA_NOTIFY_V2_SIZE)) {
        uint8_t *notice = msg + APP_HEAD_SIZE;
        put_notice_texts(notice, url, version);
        // Written byte by byte in little-endian order, so the result does not depend on the host.
        put_u32le(notice + OTA_OFF_FW_SIZE, fw_size);
        put_text(notice + OTA_OFF_FW_MD5, fw_md5);
        put_text(notice + OTA_OFF_FW_USER, fw_user);
        put_text(notice + OTA_OFF_FW_PWD, fw_pwd);
        rc = send_notice(p2p_handle, uid, msg, CMD_OTA_V2_REQ, OTA_NOTIFY_V2_SIZE, timeout_s);
        // The password must not linger in freed memory.
        std::memset(notice + OTA_OFF_FW_PWD, 0, OTA_PWD_SIZE);
        // Emits no instruction but tells the compiler that the memory behind msg is read, so the
        // memset before it cannot be dropped as a dead store. Both must stay ahead of proc_free.
        __asm__ __volatile__("" : : "r"(msg) : "memory");
        proc_free(msg);
    }
    // The user is printed, the password never is.
    TAVO_LOG_INFO(
        "proc_ota_req(p2p_handle=%p, uid=%s data.url=%s,data.version=%s, fw_md5=%s, "
        "fw_size=%d, fw_user=%s timeout=%d) --> rc=%d",
        p2p_handle, uid, url, version, fw_md5, static_cast<int32_t>(fw_size), fw_user,
        static_cast<int32_t>(timeout_s), rc);
    return rc;
}

// Sends a bare header and lets the send path copy the answer straight into rsp. No capacity is
// passed on: for the same call send_notice provides TAVO_RSP_BODY_SIZE (1024) bytes, so a caller
// that waits should provide as much.
int32_t proc_get_devversion_req(void *p2p_handle, const char *uid, void *rsp, int32_t *rsp_len,
                                uint32_t timeout_s) {
    static const char op[] = "proc_get_devversion_req";
    if (!rsp_given(op, rsp, rsp_len, timeout_s) || !timeout_fits(op, timeout_s)) return PROC_FAILED;
    int32_t rc = PROC_FAILED;
    auto *msg = static_cast<uint8_t *>(proc_malloc(DEV_VERSION_REQ_SIZE));
    if (!msg) {
        TAVO_LOG_ERROR("proc_malloc for dev_version_req_t failed");
    } else {
        // Here the length is the whole message, 24, although no body follows; the notices and
        // string data pass the body size alone.
        app_proto_request_head(msg, CMD_DEV_VERSION_REQ, DEV_VERSION_REQ_SIZE);
        rc = proc_send_req_with_uid(p2p_handle, uid, msg, DEV_VERSION_REQ_SIZE,
                                    static_cast<uint8_t *>(rsp), rsp_len,
                                    static_cast<int32_t>(timeout_s));
        proc_free(msg);
    }
    TAVO_LOG_INFO("proc_get_devversion_req(p2p_handle=%p, uid=%s timeout=%d) --> rc=%d", p2p_handle,
                  uid, static_cast<int32_t>(timeout_s), rc);
    return rc;
}

int32_t proc_send_str(void *p2p_handle, const char *uid, const void *data, uint64_t data_size,
                      void *rsp, int32_t *rsp_len, uint32_t timeout_s) {
    // ERROR lines carry this name rather than proc_send_str, which matters when searching a log.
    static const char op[] = "proc_data_req_internal";
    // The size goes into the 32-bit body_len as a signed count.
    if (data_size > static_cast<uint64_t>(INT32_MAX) || (!data && data_size > 0)) {
        TAVO_LOG_ERROR("%s: data is NULL or data_size %llu too large", op,
                       static_cast<unsigned long long>(data_size));
        return PROC_FAILED;
    }
    if (!rsp_given(op, rsp, rsp_len, timeout_s) || !timeout_fits(op, timeout_s)) return PROC_FAILED;
    // The check above keeps the size at or below INT32_MAX, so narrowing loses nothing.
    const uint32_t n = static_cast<uint32_t>(data_size);
    auto *msg = static_cast<uint8_t *>(proc_malloc(APP_HEAD_SIZE + static_cast<uint64_t>(n)));
    if (!msg) {
        TAVO_LOG_ERROR("proc_malloc for proc_data_req_internal failed");
        return PROC_FAILED;
    }
    app_proto_request_head(msg, CMD_STRING_REQ, n);
    // Skipped for size 0, where data may be null and memcpy must not be given a null pointer. The
    // bytes go out as they are, with no terminator added, so they may contain zeros.
    if (n > 0) std::memcpy(msg + APP_HEAD_SIZE, data, n);
    // No INFO line for string data.
    const int32_t rc =
        proc_send_req_with_uid(p2p_handle, uid, msg, APP_HEAD_SIZE + n, static_cast<uint8_t *>(rsp),
                               rsp_len, static_cast<int32_t>(timeout_s));
    // Freed whatever the send returned; the answer is in the caller's buffer, not in msg.
    proc_free(msg);
    return rc;
}

// Reads the progress from the message's result word, so the "rc" in the log line is a percentage,
// not an error code. The value is passed on without a range check.
int proc_ota_percent_rsp(proc_context_t *ctx, void *context, const uint8_t *msg) {
    const int32_t percent = get_i32le(msg + APP_OFF_RESULT);
    TAVO_LOG_INFO("proc_ota_percent_rsp rsp --> p2p_handle=%p, context=%p, rc=%d",
                  static_cast<void *>(ctx), context, percent);
    if (!client_callbacks.on_ota_percent) return -1;
    // Runs inside the handler on the receive thread, which handles no further message until the
    // callback returns.
    client_callbacks.on_ota_percent(ctx, context, percent);
    return 0;
}

// Works like proc_ota_percent_rsp, but here the same word is the outcome of the upgrade. It is
// logged even when no callback is set.
int proc_ota_rsp(proc_context_t *ctx, void *context, const uint8_t *msg) {
    const int32_t result = get_i32le(msg + APP_OFF_RESULT);
    TAVO_LOG_INFO("proc_ota_rsp rsp --> p2p_handle=%p, context=%p, rc=%d", static_cast<void *>(ctx),
                  context, result);
    if (!client_callbacks.on_ota_result) return -1;
    client_callbacks.on_ota_result(ctx, context, result);
    return 0;
}

extern "C" {

// A C caller cannot handle a C++ exception, so this and the other exports make their call through
// no_throw. Arguments pass unchanged; the checks are in the proc_ functions.
TAVO_API int tavo_ota_byp2p(void *p2p_handle, const char *uid, const char *url, const char *version,
                            uint32_t timeout_s) {
    return no_throw([&] { return proc_ota_req(p2p_handle, uid, url, version, timeout_s); });
}

TAVO_API int tavo_ota_byp2p_v2(void *p2p_handle, const char *uid, const char *url,
                               const char *version, const char *fw_md5, uint32_t fw_size,
                               const char *fw_user, const char *fw_pwd, uint32_t timeout_s) {
    return no_throw([&] {
        return proc_ota_req_v2(p2p_handle, uid, url, version, fw_md5, fw_size, fw_user, fw_pwd,
                               timeout_s);
    });
}

// No time-out argument: the request waits DEV_VERSION_TIMEOUT_S (10 s).
TAVO_API int tavo_get_devversion_byp2p(void *p2p_handle, const char *uid, void *rsp,
                                       int32_t *rsp_len) {
    return no_throw([&] {
        // A wait is certain with this non-zero time-out, so null for rsp or rsp_len is refused.
        return proc_get_devversion_req(p2p_handle, uid, rsp, rsp_len, DEV_VERSION_TIMEOUT_S);
    });
}

// Gives the caller the choice of waiting: with timeout_s 0 both answer pointers may be null,
// otherwise both are required.
TAVO_API int tavo_send_str(void *p2p_handle, const char *uid, const void *data, uint64_t data_size,
                           void *rsp, int32_t *rsp_len, uint32_t timeout_s) {
    return no_throw(
        [&] { return proc_send_str(p2p_handle, uid, data, data_size, rsp, rsp_len, timeout_s); });
}

}  // extern "C"
