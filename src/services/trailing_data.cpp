#include "services/trailing_data.h"

#include <algorithm>
#include <cstdlib>

#include "core/proc_context.h"
#include "core/proc_send.h"

namespace {

constexpr uint64_t DISCARD_CHUNK = 4096;

bool recv_exact(proc_context_t *ctx, uint8_t *buf, uint64_t n) {
    if (n == 0) return true;
    const int32_t got = proc_recv(ctx, buf, n);
    return got >= 0 && static_cast<uint64_t>(got) == n;
}

// False when the pipe failed first.
bool discard(proc_context_t *ctx, uint64_t n) {
    uint8_t chunk[DISCARD_CHUNK];
    while (n > 0) {
        const uint64_t step = std::min(n, DISCARD_CHUNK);
        if (!recv_exact(ctx, chunk, step)) return false;
        n -= step;
    }
    return true;
}

}  // namespace

trailing_result_t proc_recv_trailing(proc_context_t *ctx, uint64_t n, uint64_t limit,
                                     uint8_t **out) {
    if (n > limit) return discard(ctx, n) ? TRAILING_TOO_LARGE : TRAILING_PIPE_FAILED;
    // n <= limit (a 32-bit bound), so n + 1 cannot wrap.
    auto *block = static_cast<uint8_t *>(std::malloc(n + 1));
    if (!block) return discard(ctx, n) ? TRAILING_NO_MEMORY : TRAILING_PIPE_FAILED;
    if (!recv_exact(ctx, block, n)) {
        std::free(block);
        return TRAILING_PIPE_FAILED;
    }
    block[n] = 0;
    *out = block;
    return TRAILING_OK;
}
