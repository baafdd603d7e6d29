// The one table through which the dispatcher reaches the device services'
// answer handlers and frame handlers. Includes nothing of the core.
#pragma once

#include <cstdint>

struct proc_context_t;

// An answer handler: the handle record, the caller's context and the whole
// message (header at offset 0, body at offset 24), valid during the call.
typedef int (*proc_rsp_handler_t)(proc_context_t *ctx, void *context, const uint8_t *msg);

// NULL for a code that no service handles.
proc_rsp_handler_t service_rsp_handler(uint32_t cmd);

// Frame handlers for whole "MARF" frames (frame points at the 64-byte
// header, data at the payload, size is the header's size). NULL until built.
typedef int (*proc_frame_handler_t)(proc_context_t *ctx, void *context, const uint8_t *frame,
                                    const uint8_t *data, uint64_t size);
proc_frame_handler_t service_live_frame_handler(void);
proc_frame_handler_t service_replay_frame_handler(void);

// Start and stop of the services' process-wide lists, called by the client
// core's start-up under proc_lock and by its shut-down once every session has
// closed: init creates the nonce,
// file-find and record-search lists in this order; exit destroys the
// file-find, record-search and nonce lists in this order.
void service_lists_init(void);
void service_lists_exit(void);
// A handle has closed (or the library stops with it still open): no answer
// can arrive for it any more, and whatever the services keep for it goes.
void service_handle_closed(proc_context_t *ctx);
