// PTZ control (request 20, answer 21), remote setup in the fixed form
// (request 80, answer 81) and the variable form (request 150, answer 151),
// and the unanswered command 170.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/app_proto.h"

struct proc_context_t;

constexpr uint32_t CMD_PTZ_REQ = 20, CMD_PTZ_RSP = 21;
constexpr uint32_t CMD_SETUP_REQ = 80, CMD_SETUP_RSP = 81;
constexpr uint32_t CMD_SETUP2_REQ = 150, CMD_SETUP2_RSP = 151;
constexpr uint32_t CMD_170 = 170;

// ---- ptz_req_t: 40 bytes ----
constexpr uint32_t PTZ_REQ_SIZE = 40;
constexpr uint32_t PTZ_OFF_CHANNEL = 24, PTZ_OFF_ACTION = 28, PTZ_OFF_PARAM1 = 32,
                   PTZ_OFF_PARAM2 = 36;

// ---- setup_req_t: always 2076 bytes ----
constexpr uint32_t SETUP_DATA_FIELD = 2048;  // the data, their terminator, zeros
constexpr uint32_t SETUP_REQ_SIZE = 2076;
constexpr uint32_t SETUP_OFF_DATA_SIZE = 24, SETUP_OFF_DATA = 28;
// Data of this size or more go in the variable form.
constexpr size_t SETUP_VARIABLE_FROM = SETUP_DATA_FIELD;

// ---- setup2_req_t: 60 bytes, then the data (outside body_len) ----
constexpr uint32_t SETUP2_HEAD_SIZE = 60;
constexpr uint32_t SETUP2_BODY_LEN = 36;
constexpr uint32_t SETUP2_OFF_DATA_SIZE = 56;

// ---- command 170: 32 bytes, body_len 32 (the whole message) ----
constexpr uint32_t CMD170_SIZE = 32;
constexpr uint32_t CMD170_OFF_FIRST = 24, CMD170_OFF_SECOND = 28;

// ---- answers (offsets from the body start) ----
constexpr uint32_t SETUP_RSP_OFF_LEN = 0, SETUP_RSP_OFF_TEXT = 4;
constexpr uint32_t SETUP2_RSP_OFF_LEN = 32, SETUP2_RSP_BODY_MIN = 36;

// The device result on which a fixed request is repeated in the variable form.
constexpr int32_t SETUP_RESULT_USE_VARIABLE = -70;
constexpr int32_t SETUP_TIMEOUT_S = 10;

int32_t proc_ptz_control_req(void *p2p_handle, int32_t channel, int32_t action, int32_t param1,
                             int32_t param2);
// Chooses the form by data_size and falls back to the variable form on -70.
int32_t proc_remote_setup(void *p2p_handle, const char *data, size_t data_size);
int32_t proc_setup_req(void *p2p_handle, const char *data, size_t data_size);
int32_t proc_setup2_req(void *p2p_handle, const char *data, size_t data_size);
int32_t proc_cmd170_req(void *p2p_handle, uint32_t first, uint32_t second);

// Answer handlers (receive thread).
int proc_ptz_control_rsp(proc_context_t *ctx, void *context, const uint8_t *msg);
int proc_setup_rsp(proc_context_t *ctx, void *context, const uint8_t *msg);
int proc_setup2_rsp(proc_context_t *ctx, void *context, const uint8_t *msg);
