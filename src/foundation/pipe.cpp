/*
 * Moves bytes through a ring that the writer fills and the reader drains, both under one mutex.
 * Each side runs up to the end of the ring and wraps only at its next call or pass, and sync
 * records who has wrapped, which tells a full ring from an empty one when both pointers meet.
 * Closing only sets a flag that both sides test; pipe_reset clears it and empties the ring. Both
 * threads must be done with the pipe before pipe_destroy.
 */
#include "foundation/pipe.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/host.h"

namespace {

constexpr uint32_t PIPE_WRITE_POLL_MS = 10;

// `closed` is written under the mutex but also tested once without it (the
// cheap early exit of read and write), so every access to it is atomic.
int32_t load_closed(pipe_t *pipe) {
    return std::atomic_ref<int32_t>(pipe->closed).load(std::memory_order_acquire);
}

void store_closed(pipe_t *pipe, int32_t value) {
    std::atomic_ref<int32_t>(pipe->closed).store(value, std::memory_order_release);
}

}  // namespace

pipe_t *pipe_create(void) {
    return p2p_pipe_create(PIPE_SIZE);
}

pipe_t *p2p_pipe_create(int32_t size) {
    // A ring of no bytes could never take a write (the writer would wait
    // forever), so it is refused like a failed allocation.
    if (size <= 0) return nullptr;
    auto *pipe = static_cast<pipe_t *>(calloc(1, sizeof(pipe_t)));
    if (!pipe) return nullptr;
    auto *ring = static_cast<uint8_t *>(malloc(static_cast<size_t>(size)));
    if (!ring) {
        // No pipe without its ring: a session never holds a half-made pipe.
        free(pipe);
        return nullptr;
    }
    pipe->start = pipe->reader = pipe->writer = ring;
    pipe->end = ring + size;
    pipe->sync = 0;
    pipe->closed = 0;
    // calloc runs no constructor, so the mutex is built in place here and pipe_destroy ends it by
    // hand before freeing.
    new (&pipe->mutex) std::mutex();
    printf("p2p_pipe_create %p writer:%p, reader:%p\n", static_cast<void *>(pipe),
           static_cast<void *>(pipe->writer), static_cast<void *>(pipe->reader));
    return pipe;
}

void pipe_destroy(pipe_t *pipe) {
    if (!pipe) return;
    pipe->mutex.~mutex();
    free(pipe->start);
    free(pipe);
}

int pipe_open(pipe_t *pipe) {
    (void)pipe;
    return 0;
}

void pipe_close(pipe_t *pipe) {
    {
        std::lock_guard<std::mutex> lk(pipe->mutex);
        // Frees nothing: a writer waiting for space sees the flag on its next pass and returns -1.
        store_closed(pipe, 1);
    }
    printf("%s threadid %d\r\n", "pipe_close", host_thread_id());
}

int pipe_wait_readable(pipe_t *pipe, void *buffer, size_t n) {
    (void)pipe;
    (void)buffer;
    (void)n;
    // Reports readable even for an empty ring, so callers learn that no data is there from a 0 out
    // of pipe_read.
    return 1;
}

int32_t pipe_read(pipe_t *pipe, void *buffer, size_t n) {
    if (!pipe || load_closed(pipe)) return -1;
    std::lock_guard<std::mutex> lk(pipe->mutex);
    // The first read after a reset fails once, even if new bytes have arrived since.
    if (pipe->reset) {
        printf("%s %d\r\n", "pipe_read", static_cast<int>(n));
        pipe->reset = 0;
        return -1;
    }
    if (pipe->reader == pipe->end) {
        pipe->reader = pipe->start;
        // If the writer still stands at the end, sync becomes -1 and nothing is available until it
        // wraps too.
        pipe->sync -= 1;
    }
    size_t available = 0;
    if (pipe->sync == 0)
        available = static_cast<size_t>(pipe->writer - pipe->reader);
    else if (pipe->sync > 0)
        available = static_cast<size_t>(pipe->end - pipe->reader);
    // A read stops at the end of the ring. With 10240 bytes, the reader at 10000 and the writer
    // wrapped to 100, asking for 500 gives 240, and the next read gives 100.
    size_t count = n < available ? n : available;
    if (count > 0) {
        memcpy(buffer, pipe->reader, count);
        pipe->reader += count;
    }
    // Catches a close that came between the first test and the lock; the bytes just copied are
    // then lost to the caller.
    if (load_closed(pipe)) return -1;
    return static_cast<int32_t>(count);
}

int32_t pipe_write(pipe_t *pipe, const void *data, size_t n) {
    if (!pipe || load_closed(pipe)) return -1;
    const auto *src = static_cast<const uint8_t *>(data);
    size_t written = 0;
    while (written < n) {
        {
            std::unique_lock<std::mutex> lk(pipe->mutex);
            if (pipe->writer == pipe->reader && pipe->sync > 0) {
                if (load_closed(pipe)) return -1;
                // The lock must be dropped before sleeping, or the reader could not make room.
                lk.unlock();
                // A full pass sleeps here and again below: 20 ms in all.
                host_sleep_ms(PIPE_WRITE_POLL_MS);
                host_sleep_ms(PIPE_WRITE_POLL_MS);
                continue;
            }
            if (pipe->writer == pipe->end) {
                pipe->writer = pipe->start;
                pipe->sync += 1;
            }
            // A lap ahead, the writer may fill only up to the reader. If it wrapped just now and
            // the reader is still at the start, space is 0, nothing is copied and the next pass
            // finds the ring full.
            size_t space = pipe->sync > 0 ? static_cast<size_t>(pipe->reader - pipe->writer)
                                          : static_cast<size_t>(pipe->end - pipe->writer);
            size_t chunk = n - written < space ? n - written : space;
            memcpy(pipe->writer, src + written, chunk);
            pipe->writer += chunk;
            written += chunk;
            // Part of the data may already be in the ring when this returns -1.
            if (load_closed(pipe)) return -1;
        }
        if (written < n) host_sleep_ms(PIPE_WRITE_POLL_MS);
    }
    return static_cast<int32_t>(n);
}

// Drops unread bytes and reopens a closed pipe.
void pipe_reset(pipe_t *pipe) {
    std::lock_guard<std::mutex> lk(pipe->mutex);
    printf("PIPE %s(%d) start %p end %p reader %p writer %p sync %d closed %d\r\n", "pipe_reset", 51,
           static_cast<void *>(pipe->start), static_cast<void *>(pipe->end),
           static_cast<void *>(pipe->reader), static_cast<void *>(pipe->writer), pipe->sync,
           load_closed(pipe));
    pipe->reader = pipe->writer = pipe->start;
    pipe->sync = 0;
    store_closed(pipe, 0);
    pipe->reset = 1;
}

int pipe_print_status(pipe_t *pipe, const char *tag) {
    if (!pipe || load_closed(pipe)) return -1;
    std::lock_guard<std::mutex> lk(pipe->mutex);
    printf("PIPE %s %s(%d) start %p end %p reader %p writer %p sync %d closed %d\r\n", tag,
           "pipe_print_status", 101, static_cast<void *>(pipe->start),
           static_cast<void *>(pipe->end), static_cast<void *>(pipe->reader),
           static_cast<void *>(pipe->writer), pipe->sync, load_closed(pipe));
    return 0;
}
