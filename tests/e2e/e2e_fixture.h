// Shared fixture of the end-to-end tests: the library (public API only) on
// the real transport against in-process simulated devices on loopback.
// Every callback is recorded under the caller's context, which the tests
// make unique per handle (handle addresses are reused after a close).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devsim.h"
#include "tavolib.h"

namespace e2e {

struct Frame {
    uintptr_t ctx = 0;
    uint32_t type = 0;
    uint64_t size = 0;
    uint32_t channel = 0;
    uint64_t time_stamp = 0;
    uint32_t width = 0, height = 0, sample_rate = 0, sample_width = 0, channels = 0;
    uint32_t reserved = 0;  // on_replay_frame only
    std::string codec;
    int64_t index = -1;  // the simulator's stream index carried by the payload
    bool intact = false;
};

struct Event {
    uintptr_t ctx = 0;
    void *handle = nullptr;
    int64_t a = 0, b = 0, c = 0;  // the callback's further numbers, in order
};

// Everything the callbacks and the log hook saw.
struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Event> connected, disconnected, logins, opens, closes;
    std::vector<Frame> frames;
    std::vector<Frame> replay_frames;  // every on_replay_frame
    std::vector<std::string> log_lines;
    bool keep_frames = true;   // the stress test only counts
    uint64_t frame_count = 0;  // every on_live_frame

    // Waits until pred() (called with mu held) is true; false on time-out.
    // The default is generous: ctest runs many sanitizer-built tests at once.
    bool wait(const std::function<bool()> &pred, int timeout_ms = 30000);
    size_t count(const std::vector<Event> &v, uintptr_t ctx);
    std::vector<Frame> frames_of(uintptr_t ctx, bool video);
    size_t log_count(const std::string &fragment);
    void reset();
};

Recorder &rec();
client_callbacks_t callbacks();
void log_hook(const char *line);

inline void *ctx_ptr(uintptr_t id) {
    return reinterpret_cast<void *>(id);
}

class E2ETest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Starts the library with tavo_init (or tavo_init_v2).
    void start_library(bool v2 = false);
    void stop_library();
    std::unique_ptr<devsim::Device> start_device(devsim::DeviceConfig cfg = {});
    // Creates a handle with context `ctx`, connects it to the device by
    // address and waits for on_connected.
    void *connect_by_address(const devsim::Device &dev, uintptr_t ctx);
    bool started_ = false;
};

}  // namespace e2e
