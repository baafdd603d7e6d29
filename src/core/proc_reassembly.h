// Reassembly of fragmented messages and the per-channel frame-order check.
#pragma once

#include <cstdint>

#include "core/media_wire.h"
#include "core/proc_context.h"


// A -1 can also mean a piece is held until the rest arrives; on 0, *write_buf points into data or
// the context's buffer.
int session_data_check(session_t *session, void *context, const uint8_t *data, uint64_t size,
                       uint8_t **write_buf, uint64_t *write_buf_size);
int proc_frame_check(proc_context_t *ctx, const uint8_t *data, uint64_t size,
                     uint8_t **write_buf, uint64_t *write_buf_size);
void on_session_data(session_t *session, void *context, const uint8_t *data, uint32_t len);
