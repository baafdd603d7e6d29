// The receive thread and the dispatcher, fed through the fake transport's
// receive hook, and the media router.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "core/proc_dispatch.h"
#include "core/proc_lifecycle.h"
#include "core/proc_reassembly.h"
#include "core/proc_send.h"
#include "foundation/limits.h"
#include "services/service_table.h"
#include "test_send_fixture.h"

using namespace h5test;
using tavotest::app_msg;
using tavotest::msg_seq;
using tavotest::words;

namespace {

using DispatchTest = LibTest;

std::string unknown_line(uint32_t cmd) {
    return "proc_app_proto_rsp: head->cmd " + std::to_string(cmd) + " unkown ";
}

// Runs a synchronous request on its own thread; the test plays the device.
class Waiter {
public:
    Waiter(void *handle, const Bytes &req, int32_t timeout_s, bool with_uid = false)
        : req_(req) {
        std::memset(rsp, 0xEE, sizeof rsp);
        thread_ = std::thread([=, this] {
            rc = with_uid ? proc_send_req_with_uid(handle, "UID-H5", req_.data(), req_.size(), rsp,
                                                   &rsp_len, timeout_s)
                          : proc_send_req(handle, req_.data(), req_.size(), timeout_s, 0);
            done = true;
        });
    }
    ~Waiter() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    uint32_t seq() const { return msg_seq(req_); }

    std::atomic<int32_t> rc{99};
    std::atomic<bool> done{false};
    uint8_t rsp[TAVO_RSP_BODY_SIZE + 64];
    int32_t rsp_len = -7;

private:
    Bytes req_;
    std::thread thread_;
};

bool sent_count_at_least(size_t n) {
    return wait_for([n] { return fakeorv::sent().size() >= n; });
}

TEST_F(DispatchTest, UnlistedCodeIsLoggedAndCompletesTheWait) {
    Waiter w(handle, request(10, Bytes(12, 0)), 10);
    ASSERT_TRUE(sent_count_at_least(1));
    deliver(app_msg(999, w.seq(), 7));  // body_len 0: nothing read after the header
    w.join();
    EXPECT_EQ(w.rc.load(), 7);
    EXPECT_TRUE(log.contains("INFO", unknown_line(999)));
}

TEST_F(DispatchTest, DevVersionBodyIsStoredAndCopiedOut) {
    // Never a 304 on this handle: length 0, the buffer untouched.
    {
        Waiter w(handle, request(305, Bytes(8, 0)), 10, true);
        ASSERT_TRUE(sent_count_at_least(1));
        deliver(app_msg(302, w.seq(), 0));
        w.join();
        EXPECT_EQ(w.rc.load(), 0);
        EXPECT_EQ(w.rsp_len, 0);
        EXPECT_EQ(w.rsp[0], 0xEE);
    }
    const Bytes ten = tavotest::text_bytes("0123456789");
    const Bytes four = tavotest::text_bytes("v1.2");
    Bytes long_body(1500);
    for (size_t i = 0; i < long_body.size(); ++i) long_body[i] = static_cast<uint8_t>(i * 13);
    struct Case {
        Bytes body;
        size_t stored;
    };
    const Case cases[] = {{ten, 10}, {four, 4}, {long_body, TAVO_RSP_BODY_SIZE}};
    size_t n = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body.size());
        Waiter w(handle, request(303), 10, true);
        ASSERT_TRUE(sent_count_at_least(++n));
        deliver(app_msg(304, w.seq(), -4, c.body));
        w.join();
        EXPECT_EQ(w.rc.load(), -4);
        ASSERT_EQ(w.rsp_len, static_cast<int32_t>(c.stored));
        EXPECT_EQ(0, std::memcmp(w.rsp, c.body.data(), c.stored));
        EXPECT_EQ(w.rsp[c.stored], 0xEE);  // nothing copied past what is stored
        EXPECT_EQ(ctx->rsp_body_len, c.stored);
    }
    // The cut body was consumed whole: the next message is read in step.
    deliver(app_msg(998, 1, 0));
    EXPECT_TRUE(logged("INFO", unknown_line(998)));
}

TEST_F(DispatchTest, ProgressRestartsTheWithUidClock) {
    host_set_time_scale_for_test(5);
    Waiter w(handle, request(300, Bytes(8, 0)), 3, true);
    ASSERT_TRUE(sent_count_at_least(1));
    // Progress every half second of scaled time for longer than the time-out.
    const int64_t start = host_wall_seconds();
    int progress = 0;
    while (host_wall_seconds() - start < 5) {
        deliver(app_msg(301, w.seq(), 10 * progress++));
        host_sleep_ms(500);
        ASSERT_FALSE(w.done.load()) << "a progress message ended the wait";
    }
    deliver(app_msg(302, w.seq(), 5));
    w.join();
    EXPECT_EQ(w.rc.load(), 5);
    EXPECT_GE(progress, 6);
}

// Each delivery is one message with the data it announces: a malformed one
// costs only itself (nothing of a short one enters the pipe, bytes beyond
// what a message announces are dropped) and the next answer on the link is
// served.
TEST_F(DispatchTest, MalformedDeliveriesCostOnlyThemselves) {
    const Bytes plain = app_msg(997, 1, 0);
    const Bytes truncated(plain.begin(), plain.begin() + 13);
    Bytes unannounced = plain;
    unannounced.insert(unannounced.end(), 13, 'x');
    Bytes no_data_41 = app_msg(41, 1, 0, Bytes(52, 0));
    no_data_41[24 + 44] = 2;  // two 20-byte record entries announced, none sent
    struct Case {
        const char *what;
        Bytes bytes;
        const char *error;
    };
    const Case cases[] = {
        {"truncated header", truncated, "without a whole header"},
        {"body shorter than body_len", app_msg(997, 1, 0, Bytes(8, 1), 100), "cut short"},
        {"body_len 0xFFFFFFFF, no body", app_msg(997, 1, 0, {}, 0xFFFFFFFFll), "cut short"},
        {"41 without its record entries", no_data_41, "cut short"},
        {"41 whose body cannot hold the count", app_msg(41, 1, 0, Bytes(20, 0)), "cut short"},
        {"13 unannounced bytes", unannounced, "13 bytes after it dropped"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        Waiter w(handle, request(10, Bytes(12, 0)), 10);
        ASSERT_TRUE(wait_for([&] { return fakeorv::sent().size() > 0; }));
        fakeorv::clear_sent();
        deliver(c.bytes);
        deliver(app_msg(11, w.seq(), 4));
        w.join();
        EXPECT_EQ(w.rc.load(), 4);
        EXPECT_TRUE(log.contains_fragment(c.error));
        // The receive thread stayed in step: no garbage header was read.
        EXPECT_FALSE(log.contains_fragment("recv app proto"));
    }
}

// Data announced after a body that no handler reads (a code without one, or
// a handler that returns early) is dropped after the handler, so the next
// message is read in step.
TEST_F(DispatchTest, AnnouncedDataLeftUnreadIsDropped) {
    Waiter w(handle, request(10, Bytes(12, 0)), 10);
    ASSERT_TRUE(sent_count_at_least(1));
    Bytes setup2 = app_msg(151, 1, 0, Bytes(36, 0));
    setup2[24 + 32] = 5;
    for (char c : std::string("hello")) setup2.push_back(static_cast<uint8_t>(c));
    Bytes failed41 = app_msg(41, 1, 7, Bytes(52, 0));  // a failed batch: no entries
    deliver(setup2);
    deliver(failed41);
    deliver(app_msg(11, w.seq(), 4));
    w.join();
    EXPECT_EQ(w.rc.load(), 4);
    EXPECT_FALSE(log.contains_fragment("recv app proto"));
}

// A device's text reaches the terminal with its control characters (other
// than newline and tab) as visible escapes; printable bytes stay as they are.
TEST_F(DispatchTest, DeviceTextCannotDriveTheTerminal) {
    testing::internal::CaptureStdout();
    Waiter w(handle, request(306, tavotest::text_bytes("hello")), 10);
    ASSERT_TRUE(sent_count_at_least(1));
    const std::string text = "red\x1b[31m\tok\nbell\a\x7f\xc3\xa9";
    deliver(app_msg(306, w.seq(), 0, tavotest::text_bytes(text)));
    w.join();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("red\\x1b[31m\tok\nbell\\x07\\x7f\xc3\xa9\n"), std::string::npos)
        << printed;
}

TEST_F(DispatchTest, BodiesThatDoNotFitAreConsumedAndDropped) {
    Waiter w(handle, request(10, Bytes(12, 0)), 10);
    ASSERT_TRUE(sent_count_at_least(1));
    struct Case {
        uint32_t cmd;
        uint32_t body_len;
    };
    // The largest body that fits is dispatched; one byte more is dropped,
    // with the data a 41 announces after it. The dropped ones carry the
    // awaited seq and must not complete the wait.
    const Case dropped[] = {{999, TAVO_MAX_BODY + 1}, {306, TAVO_MAX_BODY + 1}, {994, 200000},
                            {41, TAVO_MAX_BODY + 1}};
    for (const Case &c : dropped) {
        log.clear();
        Bytes big = app_msg(c.cmd, w.seq(), 3, Bytes(c.body_len, 'a'));
        if (c.cmd == 41) {
            // A good batch (result 0) of 3 record entries (60 bytes of 'r')
            // after the body.
            std::memset(big.data() + 16, 0, 4);
            std::memset(big.data() + 24 + 44, 0, 4);
            big[24 + 44] = 3;
            big.insert(big.end(), 60, 'r');
        }
        deliver(big);
        deliver(app_msg(993, 0, 0));
        ASSERT_TRUE(logged("INFO", unknown_line(993)));
        EXPECT_FALSE(log.contains("INFO", unknown_line(c.cmd)));
        auto errs = log.messages("ERROR");
        ASSERT_EQ(errs.size(), 1u);
        EXPECT_NE(errs[0].find("body too large"), std::string::npos);
        EXPECT_NE(errs[0].find("body_len:" + std::to_string(c.body_len)), std::string::npos);
        EXPECT_FALSE(w.done.load());
    }
    deliver(app_msg(999, w.seq(), 6, Bytes(TAVO_MAX_BODY, 'b')));
    w.join();
    EXPECT_EQ(w.rc.load(), 6);
    EXPECT_TRUE(log.contains("INFO", unknown_line(999)));
}

TEST_F(DispatchTest, StringMessageIsPrintedAndCompletesItsRequest) {
    testing::internal::CaptureStdout();
    Waiter w(handle, request(306, tavotest::text_bytes("hello")), 10);
    ASSERT_TRUE(sent_count_at_least(1));
    deliver(app_msg(306, w.seq(), 0, tavotest::text_bytes("abc")));
    w.join();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(w.rc.load(), 0);
    EXPECT_NE(out.find("abc\n"), std::string::npos);
}

TEST_F(DispatchTest, ThreadStartsAfterConnectedAndEndsBeforeDisconnected) {
    EXPECT_EQ(g_events.thread_at_connect.load(), 0);
    ASSERT_TRUE(fakeorv::fire_disconnect(link));
    ASSERT_TRUE(wait_for([] { return g_events.disconnected.load() == 1; }));
    EXPECT_EQ(g_events.reason.load(), TAVO_REASON_DROPPED);
    EXPECT_EQ(g_events.thread_at_disconnect.load(), 0);
    EXPECT_EQ(ctx->running.load(), 0u);
    EXPECT_TRUE(log.contains_fragment("proc_thread: exit procedure --> p2p_handle="));
}

// ---- session callbacks and the router on a hand-built record ----

class HandBuilt : public ::testing::Test {
protected:
    void SetUp() override {
        saved = client_callbacks;
        client_callbacks = test_callbacks();
        reset_events();
        void *mem = std::calloc(1, sizeof(proc_context_t));
        ASSERT_NE(mem, nullptr);
        ctx = new (mem) proc_context_t();
    }
    void TearDown() override {
        ctx->~proc_context_t();
        std::free(ctx);
        client_callbacks = saved;
    }
    client_callbacks_t saved{};
    proc_context_t *ctx = nullptr;
};

TEST_F(HandBuilt, FramesAreRoutedBySource) {
    struct Case {
        uint32_t source;
        int live, replay;
    };
    const bool live_built = service_live_frame_handler() != nullptr;
    const bool replay_built = service_replay_frame_handler() != nullptr;
    const Case cases[] = {{0, live_built, 0}, {1, 0, replay_built}, {2, 0, 0}, {0x80000000u, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        reset_events();
        const Bytes f = tavotest::marf({.source = c.source, .payload_size = 20, .frame_type = 1});
        on_session_data(nullptr, ctx, f.data(), static_cast<uint32_t>(f.size()));
        EXPECT_EQ(g_events.live_frames.load(), c.live);
        EXPECT_EQ(g_events.replay_frames.load(), c.replay);
    }
    // Blocks that do not hold the payload their header names reach no handler.
    reset_events();
    const Bytes f = tavotest::marf({.payload_size = 20, .frame_type = 1});
    EXPECT_EQ(proc_media_data(ctx, f.data(), f.size() - 1), -1);
    EXPECT_EQ(proc_media_data(ctx, f.data(), 40), -1);
    const Bytes not_a_frame = app_msg(11, 1, 0, Bytes(60, 0));
    on_session_data(nullptr, ctx, not_a_frame.data(), static_cast<uint32_t>(not_a_frame.size()));
    EXPECT_EQ(g_events.live_frames.load() + g_events.replay_frames.load(), 0);
}

TEST_F(HandBuilt, LinkTextsReachOptionalCallbacks) {
    static std::atomic<int> events{0}, infos{0};
    on_session_link_event(nullptr, ctx, "up", 2);  // slot empty: nothing
    client_callbacks.on_link_event = [](void *, void *, const char *t, uint64_t n) {
        if (n == 2 && std::strcmp(t, "up") == 0) events++;
    };
    client_callbacks.on_link_info = [](void *, void *, const char *t, uint64_t n) {
        if (n == 4 && std::strcmp(t, "info") == 0) infos++;
    };
    on_session_link_event(nullptr, ctx, "up", 2);
    on_session_link_info(nullptr, ctx, "info", 4);
    EXPECT_EQ(events.load(), 1);
    EXPECT_EQ(infos.load(), 1);
}

TEST_F(HandBuilt, HexDumpFormat) {
    uint8_t data[17];
    for (int i = 0; i < 17; ++i) data[i] = static_cast<uint8_t>(i);
    testing::internal::CaptureStdout();
    proc_hex_dump(data, 16);
    proc_hex_dump(data, 17);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string row = "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ";
    EXPECT_EQ(out, "\n####### len=16\n" + row + "\n#######\n" + "\n####### len=17\n" + row +
                       "\n10 \n#######\n");
}

}  // namespace
