// A started library with one connected handle on the fake transport, and a
// recorder of the callbacks the device services call.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/host.h"
#include "foundation/wire.h"
#include "support/fake_orvane.h"
#include "support/log_capture.h"
#include "support/stub_callbacks.h"
#include "support/wire_builders.h"
#include "tavolib.h"

namespace svctest {

using tavotest::Bytes;

// Checks the header of a request the library sent: magic, version 1, the
// command, a zero result field and the body length.
inline void expect_head(const Bytes &m, uint32_t cmd, uint32_t body_len) {
    // Offsets up to 20 are read as 4-byte values, so 24 bytes must be there first. A fatal failure
    // leaves only this helper; the calling test goes on. The four bytes at offset 8 are not
    // compared.
    ASSERT_GE(m.size(), 24u);
    EXPECT_EQ(get_u32le(m.data()), MAGIC_OVAT);
    EXPECT_EQ(get_u32le(m.data() + 4), 1u);
    EXPECT_EQ(get_u32le(m.data() + 12), cmd);
    EXPECT_EQ(get_i32le(m.data() + 16), 0);
    EXPECT_EQ(get_u32le(m.data() + 20), body_len);
}


// One call of on_live_frame or on_replay_frame. data is the pointer as received, not a copy, so
// its bytes may be gone once the callback has returned; codec is copied. The callbacks fill this
// by position, so the field order must match their lists.
struct FrameCall {
    void *handle;
    void *ctx;
    uint32_t frame_type;
    const uint8_t *data;
    uint64_t size;
    uint32_t channel;
    uint64_t time_stamp;
    uint32_t width, height, sample_rate, sample_width, channels;
    uint32_t reserved;  // on_replay_frame only
    std::string codec;
};

// Opens and closes share one vector, which keeps their relative order. A close leaves extra empty.
struct StreamCall {
    bool open;
    uint32_t channel, stream;
    int32_t result;
    Bytes extra;  // the 4 bytes at extra (open only)
};

// mu guards all the vectors: callbacks can arrive on library threads while a test reads, so tests
// take it too.
struct Recorder {
    std::mutex mu;
    std::vector<int32_t> logins;
    std::vector<StreamCall> streams;
    std::vector<FrameCall> live, replay;

    void clear() {
        std::lock_guard<std::mutex> g(mu);
        logins.clear();
        streams.clear();
        live.clear();
        replay.clear();
    }
};

// The callbacks are plain functions without state of their own, so they share this one
// process-wide recorder. It outlives each test, which is why SetUp clears it.
inline Recorder &rec() {
    static Recorder r;
    return r;
}

inline void cb_login(void *, void *, int32_t result) {
    std::lock_guard<std::mutex> g(rec().mu);
    rec().logins.push_back(result);
}
inline void cb_open_stream(void *, void *, uint32_t ch, uint32_t st, int32_t result,
                           const uint8_t *extra) {
    std::lock_guard<std::mutex> g(rec().mu);
    // Copies four bytes whatever the result, so extra must be readable on a failed open too.
    rec().streams.push_back({true, ch, st, result, Bytes(extra, extra + 4)});
}
inline void cb_close_stream(void *, void *, uint32_t ch, uint32_t st, int32_t result) {
    std::lock_guard<std::mutex> g(rec().mu);
    rec().streams.push_back({false, ch, st, result, {}});
}
inline void cb_live(void *h, void *c, uint32_t ft, const uint8_t *data, uint64_t size, uint32_t ch,
                    uint64_t ts, uint32_t w, uint32_t hh, uint32_t sr, uint32_t sw, uint32_t chs,
                    const char *codec) {
    std::lock_guard<std::mutex> g(rec().mu);
    // Live frames have no reserved argument, so 0 fills that position. codec must not be null,
    // since it becomes a std::string.
    rec().live.push_back({h, c, ft, data, size, ch, ts, w, hh, sr, sw, chs, 0, codec});
}
inline void cb_replay(void *h, void *c, uint32_t ft, const uint8_t *data, uint64_t size,
                      uint32_t ch, uint64_t ts, uint32_t w, uint32_t hh, uint32_t sr, uint32_t sw,
                      uint32_t chs, uint32_t reserved, const char *codec) {
    std::lock_guard<std::mutex> g(rec().mu);
    rec().replay.push_back({h, c, ft, data, size, ch, ts, w, hh, sr, sw, chs, reserved, codec});
}

// Polls cond until it holds or a generous deadline passes.
inline bool wait_for(const std::function<bool()> &cond, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // cond is tested before the deadline, so it runs at least once even with ms = 0. A cond that
    // locks the recorder must be called without that mutex held, or it deadlocks.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class ServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakeorv::reset();
        rec().clear();
        client_callbacks_t cbs = tavotest::required_stub_callbacks();
        cbs.on_login = cb_login;
        cbs.on_open_stream = cb_open_stream;
        cbs.on_close_stream = cb_close_stream;
        cbs.on_live_frame = cb_live;
        cbs.on_replay_frame = cb_replay;
        // Runs after the recorder's slots are set and before tavo_init, so an override can add
        // slots or replace these.
        add_callbacks(cbs);
        ASSERT_EQ(tavo_init(&cbs), 0);
        handle = tavo_create(user_ctx);
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(tavo_connect(handle, "TEST-UID", "10.0.0.2", 8000), 0);
        link = fakeorv::last_link();
        ASSERT_NE(link, nullptr);
        fakeorv::drain(link);  // OnConnect has run: the receive thread is up
        // Drops whatever connecting sent, so a test's first request is sent()[0].
        fakeorv::clear_sent();
        // Start lines may still be on their way; clearing without this wait could let one land in
        // the test's own log.
        ASSERT_TRUE(log.wait_for_start_lines());
        log.clear();
    }
    // Lets a test set further slots before the library starts.
    virtual void add_callbacks(client_callbacks_t &) {}
    void TearDown() override {
        // The hook holds a raw link pointer, so it goes before the shut-down can send anything or
        // end the link.
        fakeorv::set_on_send(nullptr);
        tavo_exit();
        // The scale outlasts a test: one that set 100 would otherwise speed up the next.
        host_set_time_scale_for_test(1);
    }

    // Answers every request of command req_cmd with answer (cmd, result, body)
    // carrying the request's sequence number.
    void answer(uint32_t req_cmd, uint32_t cmd, int32_t result, Bytes body = {}) {
        // A local copy lets the lambda capture the pointer by value instead of reaching through
        // this.
        orv_link_t *l = link;
        fakeorv::set_on_send([=](orv_link_t *, const std::vector<uint8_t> &bytes) {
            // Requests of other commands stay unanswered. Call and hangup both send 60, so one
            // answer(60, 61, 0) serves both.
            if (tavotest::msg_cmd(bytes) != req_cmd) return;
            Bytes m = tavotest::app_msg(cmd, tavotest::msg_seq(bytes), result, body);
            fakeorv::fire_recv(l, m.data(), static_cast<int32_t>(m.size()), false);
        });
    }
    void inject(const Bytes &m) {
        ASSERT_TRUE(fakeorv::fire_recv(link, m.data(), static_cast<int32_t>(m.size())));
    }
    std::vector<fakeorv::Sent> sent() { return fakeorv::sent(); }
    // Messages of a level that begin with prefix.
    std::vector<std::string> lines_with(const std::string &level, const std::string &prefix) {
        std::vector<std::string> out;
        // Searching backwards from position 0 can match only at the start of the line.
        for (auto &m : log.messages(level))
            if (m.rfind(prefix, 0) == 0) out.push_back(m);
        return out;
    }
    std::string ptr_text(const void *p) {
        char b[32];
        std::snprintf(b, sizeof b, "%p", p);
        return b;
    }

    // Only the address matters: it gives each fixture a distinct, non-null context to recognise in
    // callbacks and log lines.
    int ctx_marker = 0;
    void *user_ctx = &ctx_marker;
    void *handle = nullptr;
    orv_link_t *link = nullptr;
    // Built with the fixture, before SetUp, so it is already there when the library starts
    // logging.
    tavotest::LogCapture log;
};

}  // namespace svctest
