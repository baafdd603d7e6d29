// Self-test of the fake transport: the threading promises the library relies
// on, and the scripting the other transport tests build on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fake_orvane.h"

namespace {

// A latch that the test can wait on with a generous deadline.
class Latch {
public:
    // The latch stays open once opened, so a wait that starts later returns at once. Setting the
    // flag under the mutex keeps a waiter from missing the notification between its check and its
    // sleep.
    void open() {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }
    // Returns false if the deadline passes first, so a broken test fails instead of hanging. The
    // predicate also covers spurious wake-ups.
    bool wait(std::chrono::milliseconds d = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, d, [&] { return open_; });
    }
    bool is_open() {
        std::lock_guard<std::mutex> g(m_);
        return open_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// The hooks given to ORV_Init forward to whatever the test installs here.
std::function<void(void *ctx, const void *data, int32_t len)> g_recv;
// A plain object that link threads read without a lock, so a test has to install it before it
// triggers a hook.
std::function<void(void *ctx, uint64_t value)> g_connect;
// Atomic because a link's thread writes it and the test thread reads it.
std::atomic<std::thread::id> g_connect_thread;

void on_connect(void *ctx, void *, void *, uint32_t, uint64_t value) {
    // Stored before forwarding, so a test woken by a latch that g_connect opens already sees the
    // right thread id.
    g_connect_thread = std::this_thread::get_id();
    if (g_connect) g_connect(ctx, value);
}
void on_recv(void *ctx, void *, const void *data, int32_t len) {
    // Calling an empty std::function throws, so a hook that arrives with nothing installed is
    // ignored.
    if (g_recv) g_recv(ctx, data, len);
}

class FakeOrvane : public ::testing::Test {
protected:
    void SetUp() override {
        fakeorv::reset();
        orv_init_info_t info{};
        info.version = 1;
        orv_hooks_t hooks{};
        hooks.OnConnect = on_connect;
        hooks.OnRecv = on_recv;
        orv_ = ORV_Init(0, 0, &info, &hooks);
        ASSERT_NE(orv_, nullptr);
        // The address of ctx_ serves as the link context, which lets the tests check that hooks
        // get back the pointer given here.
        link_ = ORV_LINK_Create(orv_, &ctx_);
        ASSERT_NE(link_, nullptr);
    }
    void TearDown() override {
        // reset() with a live instance and open links must close and join all.
        fakeorv::reset();
        // Cleared only after the reset has joined the link threads. The other way round, a running
        // hook could read the function while it is being replaced.
        g_recv = nullptr;
        g_connect = nullptr;
    }
    orv_t *orv_ = nullptr;
    orv_link_t *link_ = nullptr;
    int ctx_ = 0;
};

TEST_F(FakeOrvane, HooksOfOneLinkRunOneAtATimeInFiringOrder) {
    std::atomic<int> in_flight{0}, max_in_flight{0};
    std::vector<int> seen;  // written only by hooks, which never overlap
    g_recv = [&](void *ctx, const void *data, int32_t len) {
        EXPECT_EQ(ctx, &ctx_);
        int now = ++in_flight;
        // Raises the maximum without a lock: a failed exchange reloads prev, and the loop ends
        // once the stored value is at least now. Two overlapping hooks would make now 2 and leave
        // a maximum of 2 for the check below.
        int prev = max_in_flight.load();
        while (now > prev && !max_in_flight.compare_exchange_weak(prev, now)) {
        }
        ASSERT_EQ(len, 4);
        int v;
        std::memcpy(&v, data, 4);
        seen.push_back(v);
        // Gives other threads a chance to run while the hook is counted as in flight, so an
        // overlap would be more likely to show.
        std::this_thread::yield();
        --in_flight;
    };
    // Two firing threads; each one's values must arrive in its own order.
    auto firer = [&](int base) {
        // The threads send 0 to 199 and 1000 to 1199, so a value tells which thread fired it.
        for (int i = 0; i < 200; ++i) {
            int v = base + i;
            ASSERT_TRUE(fakeorv::fire_recv(link_, &v, 4, false));
        }
    };
    std::thread a(firer, 0), b(firer, 1000);
    a.join();
    b.join();
    // All queued hooks must have finished before seen is read, since the vector has no lock of its
    // own.
    fakeorv::drain(link_);
    EXPECT_EQ(max_in_flight.load(), 1);
    ASSERT_EQ(seen.size(), 400u);
    // Both start one below the first value of their thread. The two sequences may interleave
    // freely; only the order within each is checked.
    int last_a = -1, last_b = 999;
    for (int v : seen) {
        int &last = v < 1000 ? last_a : last_b;
        EXPECT_GT(v, last);
        last = v;
    }
}

TEST_F(FakeOrvane, CloseWaitsForRunningHookAndDropsQueuedOnes) {
    Latch entered, release;
    std::atomic<bool> hook_done{false};
    std::atomic<int> runs{0};
    g_recv = [&](void *, const void *, int32_t) {
        if (++runs > 1) return;  // only the first delivery blocks
        entered.open();
        release.wait();
        hook_done = true;
    };
    ASSERT_TRUE(fakeorv::fire_recv(link_, "a", 1, false));
    ASSERT_TRUE(fakeorv::fire_recv(link_, "b", 1, false));  // queued behind, must be dropped
    // Makes sure the first hook is running before the close begins. The second cannot start
    // meanwhile, because hooks of one link do not overlap.
    ASSERT_TRUE(entered.wait());

    Latch closed;
    std::atomic<bool> done_when_close_returned{false};
    // Close sets the pointer it is given to null, so a copy is passed and link_ still names the
    // link for the later checks.
    orv_link_t *l = link_;
    // The close blocks until the hook returns, and the hook waits for this test to release it, so
    // closing on the test thread would stall both.
    std::thread closer([&] {
        ORV_LINK_Close(&l);
        done_when_close_returned = hook_done.load();
        closed.open();
    });
    // Close must still be waiting while the hook is held.
    EXPECT_FALSE(closed.wait(std::chrono::milliseconds(50)));
    release.open();
    ASSERT_TRUE(closed.wait());
    closer.join();

    EXPECT_TRUE(done_when_close_returned);
    EXPECT_EQ(l, nullptr);
    EXPECT_TRUE(fakeorv::link_closed(link_));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_FALSE(fakeorv::fire_recv(link_, "c", 1));
}

// Waiting for the running hook would here mean waiting for itself, so a close made inside a hook
// must not block.
TEST_F(FakeOrvane, CloseFromTheLinksOwnHookReturnsAtOnce) {
    std::atomic<int> runs{0};
    std::atomic<int> close_rc{1};
    orv_link_t *copy = link_;
    Latch both_queued;
    g_recv = [&](void *, const void *, int32_t) {
        ++runs;
        // Holds the hook until "b" is queued. Otherwise the close could come first, and firing "b"
        // would be refused and fail the test.
        both_queued.wait();
        close_rc = ORV_LINK_Close(&copy);
        // Further hooks of this link are refused from now on.
        EXPECT_FALSE(fakeorv::fire_recv(link_, "x", 1, true));
    };
    ASSERT_TRUE(fakeorv::fire_recv(link_, "a", 1, false));
    ASSERT_TRUE(fakeorv::fire_recv(link_, "b", 1, false));  // dropped by the close
    both_queued.open();
    fakeorv::drain(link_);
    EXPECT_EQ(close_rc.load(), ORV_OK);
    EXPECT_EQ(copy, nullptr);
    EXPECT_TRUE(fakeorv::link_closed(link_));
    EXPECT_EQ(runs.load(), 1);
    // A later close from another thread (as at shut-down) joins the worker.
    orv_link_t *again = link_;
    // Closing the link again is accepted and gives ORV_OK, since link_ was not nulled by the
    // hook's close of the copy.
    EXPECT_EQ(ORV_LINK_Close(&again), ORV_OK);
}

TEST_F(FakeOrvane, NoHookRunsAfterCloseReturned) {
    std::atomic<bool> close_returned{false};
    std::atomic<int> late{0}, runs{0};
    g_recv = [&](void *, const void *, int32_t) {
        ++runs;
        if (close_returned) ++late;
        std::this_thread::yield();
    };
    std::atomic<bool> stop{false};
    std::thread firer([&] {
        uint8_t b = 0;
        // Ends on its own when the closed link refuses the hook; the stop flag is a second way
        // out.
        while (!stop && fakeorv::fire_recv(link_, &b, 1, false)) {
        }
    });
    while (runs.load() < 20) std::this_thread::yield();
    orv_link_t *l = link_;
    ORV_LINK_Close(&l);
    // Set only after the close has returned, so any hook that reads true has run too late and is
    // counted.
    close_returned = true;
    stop = true;
    firer.join();
    EXPECT_EQ(late.load(), 0);
}

TEST_F(FakeOrvane, CloseAndDeinitRunNoHookOnTheCallingThread) {
    fakeorv::set_auto_on_connect(false);
    std::atomic<bool> on_caller{false};
    const auto caller = std::this_thread::get_id();
    g_recv = [&](void *, const void *, int32_t) {
        if (std::this_thread::get_id() == caller) on_caller = true;
    };
    // Left open on purpose, so that the deinit has to close it.
    orv_link_t *second = ORV_LINK_Create(orv_, nullptr);
    // Whether these two hooks run or are dropped is left open. The test asks just that neither
    // runs on the calling thread.
    ASSERT_TRUE(fakeorv::fire_recv(link_, "a", 1, false));
    ASSERT_TRUE(fakeorv::fire_recv(second, "b", 1, false));
    orv_link_t *l = link_;
    ORV_LINK_Close(&l);
    orv_t *o = orv_;
    EXPECT_EQ(ORV_Deinit(&o), ORV_OK);
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(fakeorv::instance(), nullptr);
    EXPECT_TRUE(fakeorv::link_closed(second));
    EXPECT_FALSE(on_caller);
    // A later start works again.
    orv_hooks_t hooks{};
    // The fake accepts a null info block and a table without hooks. TearDown's reset disposes of
    // this second instance.
    EXPECT_NE(ORV_Init(0, 0, nullptr, &hooks), nullptr);
}

TEST_F(FakeOrvane, SendTakesFollowTheScript) {
    std::vector<std::vector<uint8_t>> seen_by_callback;
    // The callback gets the bytes actually taken, not those offered: with a script of 4, it sees 1
    // to 4 of the six.
    fakeorv::set_on_send([&](orv_link_t *l, const std::vector<uint8_t> &bytes) {
        EXPECT_EQ(l, link_);
        seen_by_callback.push_back(bytes);
    });
    const uint8_t msg[6] = {1, 2, 3, 4, 5, 6};
    struct Case {
        int script;  // pushed before the send; 99 = nothing pushed
        int rc;
        std::vector<uint8_t> taken;
    } cases[] = {
        {4, 4, {1, 2, 3, 4}},
        {0, 0, {}},
        {100, 6, {1, 2, 3, 4, 5, 6}},  // more than offered: takes all
        {ORV_ERR_SEND_TIMEOUT, ORV_ERR_SEND_TIMEOUT, {}},
        {99, 6, {1, 2, 3, 4, 5, 6}},  // empty queue: takes all
    };
    std::vector<std::vector<uint8_t>> expected_records;
    for (const auto &c : cases) {
        if (c.script != 99) fakeorv::push_send_result(c.script);
        EXPECT_EQ(ORV_LINK_Send(link_, msg, sizeof msg, 1), c.rc) << c.script;
        // A refused send leaves no record, while a take of 0 leaves an empty one. Five sends
        // therefore give four records.
        if (c.rc >= 0) expected_records.push_back(c.taken);
    }
    auto sent = fakeorv::sent();
    ASSERT_EQ(sent.size(), expected_records.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].bytes, expected_records[i]) << i;
        EXPECT_EQ(sent[i].send_prior, 1u);
        EXPECT_FALSE(sent[i].with_uid);
    }
    EXPECT_EQ(seen_by_callback, expected_records);
    // Counts attempts, so the timed-out send is included although it left no record.
    EXPECT_EQ(fakeorv::call_count("ORV_LINK_Send"), 5u);

    // The with-uid form pops the same queue and records its uid.
    fakeorv::clear_sent();
    fakeorv::push_send_result(2);
    EXPECT_EQ(ORV_LINK_Send_with_uid(link_, "DEV-1", msg, sizeof msg), 2);
    sent = fakeorv::sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].with_uid);
    EXPECT_EQ(sent[0].uid, "DEV-1");
    EXPECT_EQ(sent[0].bytes, (std::vector<uint8_t>{1, 2}));

    // A closed link refuses sends without taking a scripted entry.
    orv_link_t *l = link_;
    ORV_LINK_Close(&l);
    EXPECT_EQ(ORV_LINK_Send(link_, msg, sizeof msg, 0), ORV_ERR_CLOSED);
}

TEST_F(FakeOrvane, ConnectResultsAndAutoOnConnect) {
    Latch connected;
    std::atomic<uint64_t> value{0};
    g_connect = [&](void *ctx, uint64_t v) {
        EXPECT_EQ(ctx, &ctx_);
        value = v;
        connected.open();
    };
    // Used up by the first connect. The second finds the queue empty and gets the default result
    // of 0.
    fakeorv::push_connect_result(ORV_ERR_TIMEOUT);
    fakeorv::set_auto_on_connect(true, 7);
    EXPECT_EQ(ORV_LINK_Connect(link_, "DEV-1", nullptr, 10000), ORV_ERR_TIMEOUT);
    // Draining first means a wrongly queued hook would have run by now, so the latch check cannot
    // pass just by being early.
    fakeorv::drain(link_);
    EXPECT_FALSE(connected.is_open());  // no hook after a failed connect

    EXPECT_EQ(ORV_LINK_Connect(link_, nullptr, "10.0.0.2:554", 10000), 0);
    // The hook runs on the link's thread and may come after the connect has returned, so the test
    // waits for it.
    ASSERT_TRUE(connected.wait());
    EXPECT_EQ(value.load(), 7u);
    EXPECT_NE(g_connect_thread.load(), std::this_thread::get_id());

    auto calls = fakeorv::calls();
    std::vector<std::string> last_connect;
    // Keeps the last match, which is the second connect, the one without a uid. Its arguments are
    // link, uid, address and timeout.
    for (const auto &c : calls)
        if (c.name == "ORV_LINK_Connect") last_connect = c.args;
    ASSERT_EQ(last_connect.size(), 4u);
    EXPECT_EQ(last_connect[1], "(null)");
    EXPECT_EQ(last_connect[2], "10.0.0.2:554");
    EXPECT_EQ(last_connect[3], "10000");

    // The default applies once no scripted result is queued, and the p2p form uses it as well.
    fakeorv::set_default_connect_result(ORV_ERR_REFUSED);
    EXPECT_EQ(ORV_LINK_Connect_p2p(link_, "DEV-1", 10000), ORV_ERR_REFUSED);
}

}  // namespace
