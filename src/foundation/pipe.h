// A fixed-size byte ring between one writer thread and one reader thread.
// Reads never wait; writes sleep in 10 ms steps until every byte is in; a
// closed pipe makes both sides return -1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

struct pipe_t {
    std::mutex mutex;
    uint8_t *start;
    uint8_t *end;
    uint8_t *reader;
    uint8_t *writer;
    int32_t sync;    // writer laps minus reader laps: -1, 0 or 1
    int32_t closed;  // 1 once pipe_close ran
    int32_t reset;   // 1 after pipe_reset until the next read
};

constexpr int32_t PIPE_SIZE = 10240;

pipe_t *pipe_create(void);
pipe_t *p2p_pipe_create(int32_t size);
void pipe_destroy(pipe_t *pipe);
int pipe_open(pipe_t *pipe);
void pipe_close(pipe_t *pipe);
int pipe_wait_readable(pipe_t *pipe, void *buffer, size_t n);
int32_t pipe_read(pipe_t *pipe, void *buffer, size_t n);
int32_t pipe_write(pipe_t *pipe, const void *data, size_t n);
void pipe_reset(pipe_t *pipe);
int pipe_print_status(pipe_t *pipe, const char *tag);
