// Send and wait.
#pragma once

#include <cstdint>

#include "core/proc_context.h"

// Result codes on this road.
constexpr int32_t PROC_OK = 0;
constexpr int32_t PROC_FAILED = -1;
constexpr int32_t PROC_TIMEOUT = -2;
constexpr int32_t PROC_SEND_REFUSED = -14;

// handle is a caller's p2p_handle (looked up); msg begins with an
// app_proto_head_t (or a "MARF" talk frame); timeout_s <= 0 sends without
// waiting.
int32_t proc_send_req(void *handle, const uint8_t *msg, uint64_t len, int32_t timeout_s,
                      uint32_t send_prior);
int32_t proc_send_req_v2(void *handle, const uint8_t *msg, uint64_t len, int32_t timeout_s,
                         uint32_t send_prior, uint32_t reset_pipe);
int32_t proc_send_req_with_uid(void *handle, const char *uid, const uint8_t *msg, uint64_t len,
                               uint8_t *rsp, int32_t *rsp_len, int32_t timeout_s);
// Only on the handle's receive thread, by an answer handler reading the data
// its message announces after the body (41, 51, 151); reads at most what is
// left of that data. Whatever the handler leaves unread is dropped after it
// returns, so the next message is read in step.
int32_t proc_recv(proc_context_t *ctx, uint8_t *buf, uint64_t n);
