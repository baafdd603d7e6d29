// Vcon data: opaque per-channel blocks, sent as command 50 and received as
// command 51 (one layout: header, 40-byte body, then the block).
#pragma once

#include <cstdint>

#include "core/app_proto.h"

struct proc_context_t;

constexpr uint32_t CMD_VCON_REQ = 50, CMD_VCON_DATA = 51;
// vcon_req_t: 64 bytes, then data_size bytes outside body_len.
constexpr uint32_t VCON_REQ_HEAD_SIZE = 64;
constexpr uint32_t VCON_BODY_LEN = 40;
constexpr uint32_t VCON_OFF_CHANNEL = 24, VCON_OFF_DATA_SIZE = 60;

int32_t proc_vcon_send(void *p2p_handle, uint32_t channel, const void *data, uint64_t data_size);
// Handler of command 51 (receive thread): reads the block from the pipe and
// hands it to on_vcon_data; 0 when delivered, else -1.
int proc_vcon_rsp(proc_context_t *ctx, void *context, const uint8_t *msg);
