// Shared fixture of the start-up, shut-down and handle tests: a full
// callback table that records what the library calls, the fake transport
// reset per test, and the library's log lines captured.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/host.h"
#include "support/fake_orvane.h"
#include "support/log_capture.h"
#include "support/stub_callbacks.h"
#include "tavolib.h"

namespace lifecycle_test {

struct Recorder {
    std::mutex mu;
    int connected = 0;
    void *connected_handle = nullptr;
    void *connected_ctx = nullptr;
    uint64_t connected_value = 0;
    std::vector<int32_t> reasons;
    std::vector<std::thread::id> disconnect_threads;
    std::atomic<int> live_frames{0};

    void reset() {
        live_frames = 0;
        std::lock_guard<std::mutex> lk(mu);
        connected = 0;
        connected_handle = connected_ctx = nullptr;
        connected_value = 0;
        reasons.clear();
        disconnect_threads.clear();
    }
    int connected_count() {
        std::lock_guard<std::mutex> lk(mu);
        return connected;
    }
};

inline Recorder rec;

inline void cb_connected(void *h, void *ctx, uint64_t value) {
    std::lock_guard<std::mutex> lk(rec.mu);
    ++rec.connected;
    rec.connected_handle = h;
    rec.connected_ctx = ctx;
    rec.connected_value = value;
}
inline void cb_disconnected(void *, void *, int32_t reason) {
    std::lock_guard<std::mutex> lk(rec.mu);
    rec.reasons.push_back(reason);
    rec.disconnect_threads.push_back(std::this_thread::get_id());
}
inline void cb_live(void *, void *, uint32_t, const uint8_t *, uint64_t, uint32_t, uint64_t,
                    uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const char *) {
    ++rec.live_frames;
}

// Every slot set, the reserved ones included.
inline client_callbacks_t full_callbacks() {
    client_callbacks_t t = tavotest::all_stub_callbacks();
    t.on_connected = cb_connected;
    t.on_disconnected = cb_disconnected;
    t.on_live_frame = cb_live;
    return t;
}

// The table seen as its 21 slots, for tests that clear slots by number.
constexpr int kSlots = 21;
static_assert(sizeof(client_callbacks_t) == kSlots * sizeof(void *));
inline client_callbacks_t without_slots(std::initializer_list<int> slots) {
    client_callbacks_t t = full_callbacks();
    void *raw[kSlots];
    std::memcpy(raw, &t, sizeof raw);
    for (int s : slots) raw[s] = nullptr;
    std::memcpy(&t, raw, sizeof raw);
    return t;
}

inline std::string ptr(const void *p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// n characters, each one of `chars`.
inline bool all_of(const std::string &s, size_t n, const char *chars) {
    return s.size() == n && s.find_first_not_of(chars) == std::string::npos;
}
inline bool starts_ends(const std::string &s, const std::string &head, const std::string &tail) {
    return s.size() >= head.size() + tail.size() && s.compare(0, head.size(), head) == 0 &&
           s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Polls pred every millisecond for up to 10 s (generous for a loaded host).
inline bool wait_until(const std::function<bool()> &pred) {
    for (int i = 0; i < 10000; ++i) {
        if (pred()) return true;
        host_sleep_ms(1);
    }
    return pred();
}

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakeorv::reset();
        rec.reset();
        log = std::make_unique<tavotest::LogCapture>();
    }
    void TearDown() override {
        tavo_exit();
        log.reset();
    }
    void start() {
        client_callbacks_t t = full_callbacks();
        ASSERT_EQ(tavo_init(&t), 0);
        ASSERT_TRUE(log->wait_for_start_lines());
    }
    std::unique_ptr<tavotest::LogCapture> log;
};

}  // namespace lifecycle_test
