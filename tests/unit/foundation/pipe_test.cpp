/*
 * Exercises a byte ring with one writer and one reader: capacity, wrapping, blocking, closing and
 * resetting. A write without enough room waits until the reader frees some or the pipe is closed,
 * while a read returns at once with what it can take, 0 when empty and -1 when closed. Tests that
 * need a waiting writer therefore run it on a second thread, drain or close the pipe from the main
 * one, and join before the pipe is destroyed.
 */
#include "foundation/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/host.h"

namespace {

using steady = std::chrono::steady_clock;

// The product alone would repeat every 256 bytes, hiding a shift by a whole block. Adding i >> 8
// makes blocks differ: with seed 0, v[0] is 0 and v[256] is 1.
std::vector<uint8_t> pattern(size_t n, size_t seed = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i + seed) * 131 + (i >> 8));
    return v;
}

class PipeTest : public testing::Test {
protected:
    void TearDown() override {
        pipe_destroy(pipe);
        // Reset here rather than in the test, so that it also happens after a failed ASSERT.
        host_set_time_scale_for_test(1);
    }
    pipe_t *pipe = nullptr;
};

TEST_F(PipeTest, CreateOpenAndNullOrInvalidPipes) {
    pipe = pipe_create();
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(pipe->end - pipe->start, PIPE_SIZE);
    EXPECT_EQ(pipe_open(pipe), 0);
    uint8_t buf[8];
    // Gives 1 on a new, empty pipe too, so this result does not promise bytes: the read below
    // returns 0.
    EXPECT_EQ(pipe_wait_readable(pipe, buf, sizeof buf), 1);
    EXPECT_EQ(pipe_read(pipe, buf, sizeof buf), 0);  // empty: at once
    EXPECT_EQ(pipe_print_status(pipe, "test"), 0);

    EXPECT_EQ(pipe_read(nullptr, buf, 1), -1);
    EXPECT_EQ(pipe_write(nullptr, buf, 1), -1);
    EXPECT_EQ(pipe_print_status(nullptr, "test"), -1);
    pipe_destroy(nullptr);
    EXPECT_EQ(p2p_pipe_create(0), nullptr);
    EXPECT_EQ(p2p_pipe_create(-1), nullptr);
}

TEST_F(PipeTest, FullRingThenWriterWaitsForReader) {
    pipe = pipe_create();
    std::vector<uint8_t> data = pattern(PIPE_SIZE);
    ASSERT_EQ(pipe_write(pipe, data.data(), data.size()), PIPE_SIZE);
    EXPECT_EQ(pipe->writer, pipe->end);  // all in one pass, the writer has not wrapped
    EXPECT_EQ(pipe->sync, 0);

    std::atomic<bool> done{false};
    std::thread writer([&] {
        uint8_t more[3] = {7, 8, 9};
        EXPECT_EQ(pipe_write(pipe, more, sizeof more), 3);
        done = true;
    });
    // Gives the writer time to reach its wait; done must still be false because no byte has been
    // read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());

    std::vector<uint8_t> got(PIPE_SIZE);
    EXPECT_EQ(pipe_read(pipe, got.data(), got.size()), PIPE_SIZE);
    EXPECT_EQ(got, data);
    // Joined before the next read, which would not wait for the three bytes to arrive.
    writer.join();
    uint8_t tail[8];
    EXPECT_EQ(pipe_read(pipe, tail, sizeof tail), 3);
    EXPECT_EQ(tail[0], 7);
    EXPECT_EQ(tail[2], 9);
}

TEST_F(PipeTest, ReadStopsAtEndThenContinuesAtStart) {
    pipe = p2p_pipe_create(200);
    std::vector<uint8_t> data = pattern(250);
    ASSERT_EQ(pipe_write(pipe, data.data(), 200), 200);
    uint8_t buf[200];
    ASSERT_EQ(pipe_read(pipe, buf, 100), 100);
    ASSERT_EQ(pipe_write(pipe, data.data() + 200, 50), 50);  // goes in at start
    // 150 bytes are unread, 100 up to the end of the ring and 50 at its start. One read does not
    // cross the end, so it returns 100 and the next one 50.
    EXPECT_EQ(pipe_read(pipe, buf, 200), 100);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 100), std::vector<uint8_t>(data.begin() + 100, data.begin() + 200));
    EXPECT_EQ(pipe_read(pipe, buf, 200), 50);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 50), std::vector<uint8_t>(data.begin() + 200, data.end()));
    EXPECT_EQ(pipe_read(pipe, buf, 200), 0);
}

// One writer and one reader thread move many laps' worth of bytes through
// small rings; odd chunk sizes make messages straddle the end of the ring.
TEST_F(PipeTest, WriterAndReaderThreadsKeepOrderAcrossWraps) {
    host_set_time_scale_for_test(100);
    // Some writes exceed the whole ring, such as 100 bytes into 64, so a single call must wait for
    // the reader partway through.
    struct {
        int32_t ring;
        size_t total, write_chunk, read_chunk;
    } cases[] = {{PIPE_SIZE, 3 * PIPE_SIZE, 3 * PIPE_SIZE, 4096}, {1000, 100000, 333, 77},
                 {64, 20000, 100, 64}};
    for (const auto &c : cases) {
        pipe_t *p = p2p_pipe_create(c.ring);
        ASSERT_NE(p, nullptr);
        std::vector<uint8_t> data = pattern(c.total, c.ring);
        std::thread writer([&] {
            for (size_t off = 0; off < c.total; off += c.write_chunk) {
                // The last chunk may be short: 100000 bytes in chunks of 333 leave 100 for the
                // final write.
                size_t n = std::min(c.write_chunk, c.total - off);
                ASSERT_EQ(pipe_write(p, data.data() + off, n), static_cast<int32_t>(n));
            }
        });
        std::vector<uint8_t> got;
        std::vector<uint8_t> buf(c.read_chunk);
        auto deadline = steady::now() + std::chrono::seconds(60);
        while (got.size() < c.total && steady::now() < deadline) {
            int32_t n = pipe_read(p, buf.data(), buf.size());
            ASSERT_GE(n, 0);
            got.insert(got.end(), buf.begin(), buf.begin() + n);
            // Reads do not block, so an empty ring is polled with a short sleep instead of a busy
            // loop.
            if (n == 0) host_sleep_ms(1);
        }
        writer.join();
        EXPECT_EQ(got, data) << "ring " << c.ring;
        pipe_destroy(p);
    }
}

TEST_F(PipeTest, CloseFailsBothSidesAndReleasesBlockedWriter) {
    pipe = p2p_pipe_create(16);
    uint8_t data[16] = {1, 2, 3};
    ASSERT_EQ(pipe_write(pipe, data, 16), 16);
    // Starts at 0 so that the -1 checked below can only come from the released write.
    std::atomic<int32_t> result{0};
    std::thread writer([&] { result = pipe_write(pipe, data, 1); });  // waits: ring full
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pipe_close(pipe);
    writer.join();
    EXPECT_EQ(result.load(), -1);

    uint8_t buf[16];
    EXPECT_EQ(pipe_read(pipe, buf, sizeof buf), -1);  // unread bytes or not
    EXPECT_EQ(pipe_write(pipe, data, 1), -1);
    EXPECT_EQ(pipe_print_status(pipe, "closed"), -1);
}

TEST_F(PipeTest, ResetEmptiesReopensAndFailsOneRead) {
    pipe = p2p_pipe_create(32);
    uint8_t data[20] = {5};
    ASSERT_EQ(pipe_write(pipe, data, sizeof data), 20);
    pipe_close(pipe);
    pipe_reset(pipe);
    uint8_t buf[32];
    // The reset leaves one failing read behind although the pipe is open again. The second read
    // returns 0, which shows that the 20 old bytes are gone.
    EXPECT_EQ(pipe_read(pipe, buf, sizeof buf), -1);
    EXPECT_EQ(pipe_read(pipe, buf, sizeof buf), 0);
    ASSERT_EQ(pipe_write(pipe, data, 3), 3);
    EXPECT_EQ(pipe_read(pipe, buf, sizeof buf), 3);
}

}  // namespace
