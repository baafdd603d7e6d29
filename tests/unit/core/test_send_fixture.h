// A started library on the fake transport with one connected handle, for the
// send-and-wait and dispatcher tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "core/app_proto.h"
#include "core/proc_context.h"
#include "foundation/host.h"
#include "support/fake_orvane.h"
#include "support/log_capture.h"
#include "support/stub_callbacks.h"
#include "support/wire_builders.h"
#include "tavolib.h"

namespace h5test {

using tavotest::Bytes;

// Callbacks write these while a test thread may poll them in wait_for, so each field is atomic.
struct Events {
    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};
    std::atomic<int> reason{0};
    // -1 means the callback has not run yet, which keeps that case apart from a has_thread of 0.
    std::atomic<int> thread_at_connect{-1};     // has_thread seen by on_connected
    std::atomic<int> thread_at_disconnect{-1};  // has_thread seen by on_disconnected
    std::atomic<int> live_frames{0};
    std::atomic<int> replay_frames{0};
};
// The callbacks are plain functions without captures, so their results go to one object shared by
// the whole test process.
inline Events g_events;

inline void reset_events() {
    g_events.connected = 0;
    g_events.disconnected = 0;
    g_events.reason = 0;
    g_events.thread_at_connect = -1;
    g_events.thread_at_disconnect = -1;
    g_events.live_frames = 0;
    g_events.replay_frames = 0;
}

// The has_thread value is stored before the count goes up, so a test that has seen connected reach
// 1 can read it.
inline void cb_connected(void *h, void *, uint64_t) {
    g_events.thread_at_connect = static_cast<proc_context_t *>(h)->has_thread.load();
    g_events.connected++;
}
// Both details are stored before the count, as in cb_connected. A later disconnect overwrites
// them.
inline void cb_disconnected(void *h, void *, int32_t reason) {
    g_events.thread_at_disconnect = static_cast<proc_context_t *>(h)->has_thread.load();
    g_events.reason = reason;
    g_events.disconnected++;
}
inline void cb_live(void *, void *, uint32_t, const uint8_t *, uint64_t, uint32_t, uint64_t,
                    uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const char *) {
    g_events.live_frames++;
}
inline void cb_replay(void *, void *, uint32_t, const uint8_t *, uint64_t, uint32_t, uint64_t,
                      uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const char *) {
    g_events.replay_frames++;
}

// Starts from the stubs for the required callbacks and replaces the four that tests observe.
inline client_callbacks_t test_callbacks() {
    client_callbacks_t cb = tavotest::required_stub_callbacks();
    cb.on_connected = cb_connected;
    cb.on_disconnected = cb_disconnected;
    cb.on_live_frame = cb_live;
    cb.on_replay_frame = cb_replay;
    return cb;
}

// Polls pred until it holds or the (generous, real-time) deadline passes.
inline bool wait_for(const std::function<bool()> &pred, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look catches a condition that came true during the final sleep, and with ms = 0 it
    // is the only look.
    return pred();
}

class LibTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Fake transport and counters are cleared before the library starts, so the wait for
        // connected == 1 counts this test's connect alone.
        fakeorv::reset();
        reset_events();
        const client_callbacks_t cb = test_callbacks();
        ASSERT_EQ(tavo_init(&cb), 0);
        handle = tavo_create(&user);
        ASSERT_NE(handle, nullptr);
        ctx = static_cast<proc_context_t *>(handle);
        ASSERT_EQ(tavo_connect(handle, "UID-H5", nullptr, 0), 0);
        link = fakeorv::last_link();
        ASSERT_NE(link, nullptr);
        fakeorv::drain(link);
        ASSERT_TRUE(wait_for([] { return g_events.connected.load() == 1; }));
        ASSERT_TRUE(ctx->has_thread.load());
    }
    void TearDown() override {
        // The scripted answer is removed first, so requests sent while closing do not run it.
        fakeorv::set_on_send(nullptr);
        tavo_close(handle);
        tavo_exit();
        // The time scale outlives the fixture, so a test that sped up the clocks must not pass
        // that on.
        host_set_time_scale_for_test(1);
    }

    // A request as the services build it: header with a fresh seq, then body.
    static Bytes request(uint32_t cmd, const Bytes &body = {}) {
        Bytes m(APP_HEAD_SIZE + body.size());
        // The length given is that of the body alone: an empty body gives APP_HEAD_SIZE bytes and
        // length 0.
        app_proto_request_head(m.data(), cmd, static_cast<uint32_t>(body.size()));
        std::copy(body.begin(), body.end(), m.begin() + APP_HEAD_SIZE);
        return m;
    }
    void deliver(const Bytes &b) { ASSERT_TRUE(fakeorv::fire_recv(link, b.data(), static_cast<int32_t>(b.size()))); }
    // Answers every request with the given command, result and body.
    void answer_with(uint32_t cmd, int32_t result, const Bytes &body = {}) {
        // The values are captured by copy because the hook runs after answer_with has returned.
        // The sequence number comes from each request, so the answer pairs with it.
        fakeorv::set_on_send([cmd, result, body](orv_link_t *l, const std::vector<uint8_t> &req) {
            Bytes a = tavotest::app_msg(cmd, tavotest::msg_seq(req), result, body);
            fakeorv::fire_recv(l, a.data(), static_cast<int32_t>(a.size()), false);
        });
    }
    bool logged(const std::string &level, const std::string &msg, int ms = 10000) {
        return wait_for([&] { return log.contains(level, msg); }, ms);
    }

    // Its address is the user pointer given to tavo_create, so it has to live until the handle is
    // closed.
    int user = 0;
    void *handle = nullptr;
    proc_context_t *ctx = nullptr;
    orv_link_t *link = nullptr;
    // Constructed before SetUp starts the library and destroyed after TearDown has stopped it.
    tavotest::LogCapture log;
};

}  // namespace h5test
