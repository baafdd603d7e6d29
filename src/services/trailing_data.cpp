/*
 * Reads the bytes behind a message body into a heap block. The limit and the allocation are
 * checked before the pipe is touched, so those two failures consume nothing.
 */
#include "services/trailing_data.h"

#include <cstdlib>

#include "core/proc_context.h"
#include "core/proc_send.h"

trailing_result_t proc_recv_trailing(proc_context_t *ctx, uint64_t n, uint64_t limit,
                                     uint8_t **out) {
    if (n > limit) return TRAILING_TOO_LARGE;
    // n <= limit (a 32-bit bound), so n + 1 cannot wrap.
    auto *block = static_cast<uint8_t *>(std::malloc(n + 1));
    if (!block) return TRAILING_NO_MEMORY;
    // With n = 0 nothing is received and the block holds just the terminator.
    if (n > 0) {
        const int32_t got = proc_recv(ctx, block, n);
        // A short read counts as a failure, and the partial block is freed here.
        if (got < 0 || static_cast<uint64_t>(got) != n) {
            std::free(block);
            return TRAILING_PIPE_FAILED;
        }
    }
    block[n] = 0;
    *out = block;
    return TRAILING_OK;
}
