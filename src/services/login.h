// Login: the three login requests (auth_req_t, auth3_req_t, auth2_req_t)
// and the handlers of their answers (11, 141, 131).
#pragma once

#include <cstddef>
#include <cstdint>

struct proc_context_t;

// Message sizes and the field layout (offsets from the start of the message).
constexpr uint32_t CMD_AUTH_REQ = 10;
constexpr uint32_t CMD_AUTH2_REQ = 130;
constexpr uint32_t CMD_AUTH3_REQ = 140;

constexpr uint32_t AUTH_REQ_SIZE = 88;  // auth_req_t
constexpr uint32_t AUTH_FIELD_SIZE = 32;
constexpr uint32_t AUTH_OFF_USER = 24, AUTH_OFF_PWD = 56;

constexpr uint32_t AUTH3_REQ_SIZE = 2072;  // auth3_req_t
constexpr uint32_t AUTH3_FIELD_SIZE = 1024;
constexpr uint32_t AUTH3_OFF_USER = 24, AUTH3_OFF_PWD = 1048;

constexpr uint32_t AUTH2_REQ_SIZE = 152;  // auth2_req_t
constexpr uint32_t AUTH2_FIELD_SIZE = 64;
constexpr uint32_t AUTH2_OFF_INFO = 24, AUTH2_OFF_SIGNATURE = 88;

constexpr int32_t LOGIN_TIMEOUT_S = 10;

// Chooses auth_req_t (both texts below 32 characters) or auth3_req_t (below
// 1024) and sends it; nonblock 0 waits up to 10 s for the device's verdict.
int32_t proc_login(void *p2p_handle, const char *user, const char *passwd, uint32_t nonblock);
int32_t proc_auth_req(void *p2p_handle, const char *user, const char *passwd, uint8_t nonblock);
int32_t proc_auth3_req(void *p2p_handle, const char *user, const char *passwd, uint32_t nonblock);
int32_t proc_auth2_req(void *p2p_handle, const char *auth_info, size_t auth_info_len,
                       const char *signature, size_t signature_len);

// Answer handlers (receive thread): each calls on_login with the header's
// result and returns 0.
int proc_auth_rsp(proc_context_t *ctx, void *context, const uint8_t *msg);
int proc_auth2_rsp(proc_context_t *ctx, void *context, const uint8_t *msg);
int proc_auth3_rsp(proc_context_t *ctx, void *context, const uint8_t *msg);
