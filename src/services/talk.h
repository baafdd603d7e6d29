// Voice talk: call and hangup (request 60), the caller's audio as talk
// frames ("MARF", source 2) and the handler of answer 61.
#pragma once

#include <cstdint>

#include "core/app_proto.h"

struct proc_context_t;

constexpr uint32_t CMD_VOP2P_REQ = 60, CMD_VOP2P_RSP = 61;
// vop2p_req_t: 32 bytes.
constexpr uint32_t VOP2P_REQ_SIZE = 32;
constexpr uint32_t VOP2P_OFF_OP = 24, VOP2P_OFF_CHANNEL = 28;
constexpr uint32_t VOP2P_OP_CALL = 1, VOP2P_OP_HANGUP = 2;
constexpr int32_t VOP2P_CALL_TIMEOUT_S = 10;
constexpr uint32_t TALK_WORD_4 = 0x01000000u;

int32_t proc_vop2p_call(void *p2p_handle, uint32_t channel);
int32_t proc_vop2p_send(void *p2p_handle, const void *voice_data, uint64_t voice_data_size,
                        uint64_t time_stamp, const char *enc, uint32_t sample_rate,
                        uint32_t sample_width, uint32_t channels, float compress_ratio);
int32_t proc_vop2p_hangup(void *p2p_handle);
// Handler of answer 61: 0 when on_vop2p_call was called, -1 when it is not set.
int proc_vop2p_rsp(proc_context_t *ctx, void *context, const uint8_t *msg);
