// Send and wait on a connected handle of the fake transport.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "core/proc_send.h"
#include "foundation/client_log.h"
#include "test_send_fixture.h"

using namespace h5test;
using tavotest::app_msg;
using tavotest::msg_seq;

namespace {

using SendTest = LibTest;

TEST_F(SendTest, AnsweredWaitReturnsTheAnswersResult) {
    for (int32_t result : {0, -3, -2}) {
        SCOPED_TRACE(result);
        answer_with(11, result);
        const Bytes req = request(10, Bytes(12, 0));
        EXPECT_EQ(proc_send_req(handle, req.data(), req.size(), 5, 0), result);
    }
}

TEST_F(SendTest, NoAnswerTimesOut) {
    host_set_time_scale_for_test(10);
    const Bytes req = request(20, Bytes(8, 0));
    const int64_t t0 = host_wall_seconds();
    EXPECT_EQ(proc_send_req(handle, req.data(), req.size(), 2, 0), PROC_TIMEOUT);
    const int64_t waited = host_wall_seconds() - t0;
    EXPECT_GE(waited, 1);
    EXPECT_LE(waited, 6);
}

TEST_F(SendTest, NoWaitSendsAndReturnsAtOnce) {
    const Bytes req = request(160, Bytes(4, 0));
    EXPECT_EQ(proc_send_req(handle, req.data(), req.size(), 0, 1), PROC_OK);
    ASSERT_EQ(fakeorv::sent().size(), 1u);
    EXPECT_EQ(fakeorv::sent()[0].bytes, req);
    EXPECT_EQ(fakeorv::sent()[0].send_prior, 1u);
    fakeorv::push_send_result(-5);
    EXPECT_EQ(proc_send_req(handle, req.data(), req.size(), -1, 0), PROC_SEND_REFUSED);

    uint8_t rsp[8] = {};
    int32_t rsp_len = 77;
    EXPECT_EQ(proc_send_req_with_uid(handle, "UID-H5", req.data(), req.size(), rsp, &rsp_len, 0),
              PROC_OK);
    EXPECT_EQ(rsp_len, 77);
    EXPECT_TRUE(fakeorv::sent().back().with_uid);
}

TEST_F(SendTest, PartialSendsDeliverTheWholeMessage) {
    const Bytes req = request(80, Bytes(100, 0x5A));
    fakeorv::push_send_result(10);
    fakeorv::push_send_result(0);
    fakeorv::push_send_result(7);
    // The device answers once the whole request has arrived.
    Bytes joined;
    fakeorv::set_on_send([&](orv_link_t *l, const std::vector<uint8_t> &piece) {
        joined.insert(joined.end(), piece.begin(), piece.end());
        if (joined.size() != req.size()) return;
        Bytes a = app_msg(81, msg_seq(joined), 4);
        fakeorv::fire_recv(l, a.data(), static_cast<int32_t>(a.size()), false);
    });
    EXPECT_EQ(proc_send_req(handle, req.data(), req.size(), 5, 0), 4);
    EXPECT_EQ(joined, req);
    EXPECT_EQ(fakeorv::sent().size(), 4u);
}

TEST_F(SendTest, RefusedSendDoesNotWait) {
    host_set_time_scale_for_test(1);
    fakeorv::push_send_result(-1);
    const Bytes req = request(10, Bytes(12, 0));
    EXPECT_EQ(proc_send_req(handle, req.data(), req.size(), 30, 0), PROC_SEND_REFUSED);
}

TEST_F(SendTest, UnknownHandleAndStoppedLibrary) {
    int other = 0;
    const Bytes req = request(10);
    EXPECT_EQ(proc_send_req(&other, req.data(), req.size(), 0, 0), PROC_FAILED);
    EXPECT_TRUE(log.contains("ERROR", "proc_send_req: session not found"));
    uint8_t rsp[16];
    int32_t rsp_len = 77;
    EXPECT_EQ(proc_send_req_with_uid(&other, "UID-H5", req.data(), req.size(), rsp, &rsp_len, 3),
              PROC_FAILED);
    EXPECT_TRUE(log.contains("ERROR", "proc_send_req_with_uid: session not found"));
    EXPECT_EQ(rsp_len, 77);
    EXPECT_EQ(proc_send_req_v2(&other, req.data(), req.size(), 0, 0, 1), PROC_FAILED);
    EXPECT_TRUE(log.contains("ERROR", "proc_send_req_v2: session not found"));

    tavo_close(handle);
    tavo_exit();
    log.clear();
    EXPECT_EQ(proc_send_req(handle, req.data(), req.size(), 0, 0), PROC_FAILED);
    EXPECT_TRUE(log.messages("ERROR").empty());
}

// Seen from the closing thread's log lines: whether a request still holds
// the request mutex before the waiter is woken ("2222") and after the close
// has waited for it ("3333").
std::atomic<proc_context_t *> g_closing{nullptr};
std::atomic<int> g_held_at_2222{-1}, g_held_at_3333{-1};
void close_probe(const char *line) {
    proc_context_t *c = g_closing.load();
    std::atomic<int> *slot = std::strstr(line, " 2222")   ? &g_held_at_2222
                             : std::strstr(line, " 3333") ? &g_held_at_3333
                                                          : nullptr;
    if (!c || !slot) return;
    const bool free = c->req_mutex.try_lock();
    if (free) c->req_mutex.unlock();
    *slot = free ? 0 : 1;
}

TEST_F(SendTest, CloseDuringAWaitEndsItWithFailure) {
    g_closing = ctx;
    std::atomic<bool> sent{false};
    fakeorv::set_on_send([&](orv_link_t *, const std::vector<uint8_t> &) { sent = true; });
    std::atomic<int32_t> rc{99};
    std::thread waiter([&] {
        const Bytes req = request(10, Bytes(12, 0));
        rc = proc_send_req(handle, req.data(), req.size(), 30, 0);
    });
    ASSERT_TRUE(wait_for([&] { return sent.load(); }));
    const auto t0 = std::chrono::steady_clock::now();
    client_set_log_func(close_probe);
    EXPECT_EQ(tavo_close(handle), 0);
    client_set_log_func(nullptr);
    waiter.join();
    EXPECT_EQ(g_held_at_2222.load(), 1);
    EXPECT_EQ(g_held_at_3333.load(), 0);
    EXPECT_EQ(rc.load(), PROC_FAILED);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(g_events.reason.load(), TAVO_REASON_CLOSED);
}

TEST_F(SendTest, SynchronousRequestsOfOneHandleAreSerialised) {
    std::mutex m;
    std::vector<Bytes> requests;
    fakeorv::set_on_send([&](orv_link_t *, const std::vector<uint8_t> &b) {
        std::lock_guard<std::mutex> lk(m);
        requests.push_back(b);
    });
    auto count = [&] {
        std::lock_guard<std::mutex> lk(m);
        return requests.size();
    };
    auto answer = [&](size_t i, int32_t result) {
        std::lock_guard<std::mutex> lk(m);
        Bytes a = app_msg(11, msg_seq(requests[i]), result);
        fakeorv::fire_recv(link, a.data(), static_cast<int32_t>(a.size()), false);
    };
    std::atomic<int32_t> rc1{99}, rc2{99};
    std::thread first([&] {
        const Bytes req = request(10, Bytes(12, 1));
        rc1 = proc_send_req(handle, req.data(), req.size(), 30, 0);
    });
    ASSERT_TRUE(wait_for([&] { return count() == 1; }));
    std::thread second([&] {
        const Bytes req = request(10, Bytes(12, 2));
        rc2 = proc_send_req(handle, req.data(), req.size(), 30, 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(count(), 1u) << "second request sent while the first waits";
    answer(0, 1);
    ASSERT_TRUE(wait_for([&] { return count() == 2; }));
    // The second request goes out as soon as the first releases the request
    // mutex, which may be before the first thread has stored its result.
    ASSERT_TRUE(wait_for([&] { return rc1.load() != 99; }));
    EXPECT_EQ(rc1.load(), 1);
    EXPECT_EQ(rc2.load(), 99);
    answer(1, 2);
    first.join();
    second.join();
    EXPECT_EQ(rc2.load(), 2);
}

// ---- need-I-frame marks ----

int marked(const std::atomic<uint8_t> (&a)[TAVO_MAX_CHANNELS]) {
    int n = 0;
    for (const auto &f : a) n += f.load() != 0;
    return n;
}

TEST_F(SendTest, LiveOpenMarksItsChannelEvenWhenTheSendFails) {
    const Bytes close5 = tavotest::stream_req(1, 5, 0, 1);
    EXPECT_EQ(proc_send_req(handle, close5.data(), close5.size(), 0, 0), PROC_OK);
    EXPECT_EQ(marked(ctx->live_need_iframe), 0);

    fakeorv::push_send_result(-1);
    const Bytes open5 = tavotest::stream_req(2, 5, 1, 2);
    EXPECT_EQ(proc_send_req(handle, open5.data(), open5.size(), 0, 0), PROC_SEND_REFUSED);
    EXPECT_EQ(ctx->live_need_iframe[5].load(), 1);
    EXPECT_EQ(marked(ctx->live_need_iframe), 1);

    // A channel without frame-order state is sent unmarked.
    const Bytes open200 = tavotest::stream_req(3, 200, 0, 2);
    EXPECT_EQ(proc_send_req(handle, open200.data(), open200.size(), 0, 0), PROC_OK);
    EXPECT_EQ(marked(ctx->live_need_iframe), 1);
    EXPECT_EQ(marked(ctx->replay_need_iframe), 0);
}

TEST_F(SendTest, PlaybackMaskMarksItsChannels) {
    const uint32_t none[4] = {0, 0, 0, 0};
    const Bytes empty = tavotest::replay_req(1, 3, none);
    EXPECT_EQ(proc_send_req(handle, empty.data(), empty.size(), 0, 0), PROC_OK);
    EXPECT_EQ(marked(ctx->replay_need_iframe), 0);

    const uint32_t mask[4] = {1u, 2u, 0, 0};  // bits 0 and 33
    const Bytes search = tavotest::replay_req(2, 1, mask);
    EXPECT_EQ(proc_send_req(handle, search.data(), search.size(), 0, 0), PROC_OK);
    EXPECT_EQ(marked(ctx->replay_need_iframe), 0);

    const Bytes play = tavotest::replay_req(3, 3, mask);
    EXPECT_EQ(proc_send_req(handle, play.data(), play.size(), 0, 0), PROC_OK);
    EXPECT_EQ(ctx->replay_need_iframe[0].load(), 1);
    EXPECT_EQ(ctx->replay_need_iframe[33].load(), 1);
    EXPECT_EQ(marked(ctx->replay_need_iframe), 2);

    const uint32_t all[4] = {~0u, ~0u, ~0u, ~0u};
    const Bytes play_all = tavotest::replay_req(4, 3, all);
    EXPECT_EQ(proc_send_req(handle, play_all.data(), play_all.size(), 0, 0), PROC_OK);
    EXPECT_EQ(marked(ctx->replay_need_iframe), 128);
    EXPECT_EQ(marked(ctx->live_need_iframe), 0);

    // A message too short to hold the mask is sent without a peek.
    const Bytes cut(play.begin(), play.begin() + 40);
    ctx->replay_need_iframe[0] = 0;
    EXPECT_EQ(proc_send_req(handle, cut.data(), cut.size(), 0, 0), PROC_OK);
    EXPECT_EQ(ctx->replay_need_iframe[0].load(), 0);
}

}  // namespace
