// Data that some device messages (answers 151 and 51) carry behind their
// body, outside body_len: the handler reads it from the handle's pipe on
// the handle's receive thread. Whatever a handler leaves unread is dropped
// by the dispatcher after the handler returns, so the next message is read
// in step.
#pragma once

#include <cstdint>

struct proc_context_t;

enum trailing_result_t {
    TRAILING_OK = 0,
    TRAILING_TOO_LARGE,    // n above the limit: left unread (dropped)
    TRAILING_NO_MEMORY,    // no block: left unread (dropped)
    TRAILING_PIPE_FAILED,  // the pipe failed before all n bytes came
};

// Reads the n bytes into a fresh malloc'ed block of n + 1 bytes (room for a
// terminator, which is written) that the caller frees; *out is set only on
// TRAILING_OK.
trailing_result_t proc_recv_trailing(proc_context_t *ctx, uint64_t n, uint64_t limit,
                                     uint8_t **out);
