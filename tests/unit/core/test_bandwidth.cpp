// Bandwidth adaptation and the sender: the decisions of on_bandwidth driven
// through the transport's hook on a frozen clock, the report message, the
// sender's start and stop, jobs for closed handles, and shut-down while the
// worker is in the middle of a report.

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "core/proc_bandwidth.h"
#include "foundation/wire.h"
#include "test_send_fixture.h"

namespace h5test {
namespace {

constexpr uint32_t kSentinel = 0xFFFFFFF0u;

struct Report {
    int64_t second;
    uint32_t rate;
    bool operator==(const Report &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Report &r) {
    return os << "{" << r.second << ", " << r.rate << "}";
}

// The rates of every report (command 160) sent so far, in order.
std::vector<uint32_t> sent_rates() {
    std::vector<uint32_t> out;
    for (const auto &s : fakeorv::sent())
        if (s.bytes.size() >= 28 && tavotest::msg_cmd(s.bytes) == CMD_BANDWIDTH_REQ)
            out.push_back(get_u32le(s.bytes.data() + BANDWIDTH_OFF_RATE));
    return out;
}

// Samples as the transport reports them; the hook takes the mean of the
// measured slots, or the last slot when none is measured (values above
// INT32_MAX go that way).
void fire_rate(orv_link_t *link, uint32_t rate) {
    int32_t samples[11];
    const bool fits = rate <= static_cast<uint32_t>(INT32_MAX);
    for (int i = 0; i < 10; ++i) samples[i] = fits ? static_cast<int32_t>(rate) : -1;
    samples[10] = static_cast<int32_t>(rate);
    ASSERT_TRUE(fakeorv::fire_bandwidth(link, samples));
}

// Holds the worker inside the send of its next report (the fake send blocks)
// until release(), so that jobs queue up behind it. The state is shared with
// the send hook, which may still be leaving its wait when this goes away.
class HeldReport {
public:
    HeldReport() : st_(std::make_shared<State>()) {
        fakeorv::set_on_send([st = st_](orv_link_t *, const std::vector<uint8_t> &bytes) {
            if (tavotest::msg_cmd(bytes) != CMD_BANDWIDTH_REQ) return;
            std::unique_lock<std::mutex> lk(st->mu);
            st->held = true;
            st->cv.notify_all();
            st->cv.wait(lk, [&] { return st->released; });
        });
    }
    ~HeldReport() {
        release();
        fakeorv::set_on_send(nullptr);
    }
    bool wait_held() {
        std::unique_lock<std::mutex> lk(st_->mu);
        return st_->cv.wait_for(lk, std::chrono::seconds(10), [&] { return st_->held; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lk(st_->mu);
            st_->released = true;
        }
        st_->cv.notify_all();
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool held = false, released = false;
    };
    std::shared_ptr<State> st_;
};

// The clock stands still from before the handle is made, so the handle is
// created at "second 0" and each sample lands at an exact second.
class BandwidthTest : public LibTest {
protected:
    void SetUp() override {
        host_freeze_for_test(true);
        LibTest::SetUp();
        fakeorv::clear_sent();
    }
    void TearDown() override {
        host_freeze_for_test(false);
        LibTest::TearDown();
    }

    // Queues a sentinel behind whatever the hook queued and waits until it
    // is sent: the one worker sends in queue order, so every report queued
    // before it has gone out by then.
    std::vector<uint32_t> settle() {
        EXPECT_EQ(proc_bandwidth_send(ctx, kSentinel), 0);
        std::vector<uint32_t> rates;
        EXPECT_TRUE(wait_for([&] {
            rates = sent_rates();
            return !rates.empty() && rates.back() == kSentinel;
        }));
        fakeorv::clear_sent();
        rates.pop_back();
        return rates;
    }

    // Fires each (second, value) through the hook and gives the reports that
    // each sample caused, with its second.
    std::vector<Report> run(const std::vector<std::pair<int64_t, uint32_t>> &samples) {
        std::vector<Report> out;
        int64_t now = 0;
        for (const auto &[second, value] : samples) {
            host_advance_for_test(static_cast<uint32_t>((second - now) * 1000));
            now = second;
            fire_rate(link, value);
            for (uint32_t rate : settle()) out.push_back({second, rate});
        }
        return out;
    }
};

std::vector<std::pair<int64_t, uint32_t>> every_second(int64_t from, int64_t to, uint32_t value) {
    std::vector<std::pair<int64_t, uint32_t>> v;
    for (int64_t s = from; s <= to; ++s) v.push_back({s, value});
    return v;
}

TEST_F(BandwidthTest, DecisionsOfTheHook) {
    struct Case {
        const char *name;
        std::vector<std::pair<int64_t, uint32_t>> samples;
        std::vector<Report> reports;
    };
    const std::vector<Case> cases = {
        // Probes at 7, 14, 22 and 29; the samples at 8 and 23 end a probe
        // without a report, the one at 15 ends one by a change, unreported.
        {"steady 1000 from second 1",
         every_second(1, 30, 1000),
         {{1, 1000}, {7, 1050}, {14, 1102}, {16, 1000}, {22, 1050}, {29, 1102}}},
        // 0 after 0 is NaN, not a change; more than 5 s of it probes 0.
        {"zeros", every_second(1, 7, 0), {{6, 0}}},
        {"5 % above is no change", {{1, 1000}, {2, 1050}}, {{1, 1000}}},
        {"above 5 % is a change", {{1, 1000}, {2, 1051}}, {{1, 1000}, {2, 1051}}},
        {"below by more than 5 %", {{1, 1000}, {2, 949}}, {{1, 1000}, {2, 949}}},
        {"probe from 100", {{1, 100}, {7, 100}}, {{1, 100}, {7, 104}}},
        // A difference of 2^31 is a change (its magnitude is not negative).
        {"difference of 2^31",
         {{1, 1000}, {2, 1000u + 0x80000000u}},
         {{1, 1000}, {2, 1000u + 0x80000000u}}},
        // The product passes 2^32: truncated through 64 bits, low 32 kept.
        {"probe above 2^32",
         {{1, 0xFFFFFFFFu}, {7, 0xFFFFFFFFu}},
         {{1, 0xFFFFFFFFu}, {7, 214748160u}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh start for each case: the handle's fields as at creation.
        ctx->bw_last = 0;
        ctx->bw_probing = 0;
        ctx->bw_time = host_wall_seconds();
        EXPECT_EQ(run(c.samples), c.reports);
    }
}

TEST_F(BandwidthTest, TheReportMessage) {
    ASSERT_EQ(proc_bandwidth_send(ctx, 0x01020304u), 0);
    ASSERT_TRUE(wait_for([] { return !sent_rates().empty(); }));
    const auto s = fakeorv::sent().at(0);
    ASSERT_EQ(s.bytes.size(), BANDWIDTH_REQ_SIZE);
    const uint8_t *m = s.bytes.data();
    EXPECT_EQ(get_u32le(m + APP_OFF_MAGIC), MAGIC_OVAT);
    EXPECT_EQ(get_u32le(m + APP_OFF_VERSION), 1u);
    EXPECT_LE(get_u32le(m + APP_OFF_SEQ), 0x7FFFu);
    EXPECT_EQ(get_u32le(m + APP_OFF_CMD), 160u);
    EXPECT_EQ(get_i32le(m + APP_OFF_RESULT), 0);
    EXPECT_EQ(get_u32le(m + APP_OFF_BODY_LEN), 36u);
    EXPECT_EQ(get_u32le(m + 24), 0x01020304u);
    EXPECT_EQ(Bytes(m + 28, m + 60), Bytes(32, 0));
    EXPECT_EQ(s.send_prior, 1u);
    EXPECT_FALSE(s.with_uid);
}

// A job whose handle was closed is dropped with the send path's line, and
// never reaches a handle that now has the closed one's address.
TEST_F(BandwidthTest, JobsOfAClosedHandleAreDropped) {
    HeldReport hold;
    ASSERT_EQ(proc_bandwidth_send(ctx, 1), 0);
    ASSERT_TRUE(hold.wait_held());
    // Second handle with its jobs queued, then closed; a third handle made
    // afterwards may well get the second one's address.
    void *h2 = tavo_create(nullptr);
    ASSERT_NE(h2, nullptr);
    ASSERT_EQ(proc_bandwidth_send(h2, 2), 0);
    ASSERT_EQ(tavo_close(h2), 0);
    void *h3 = tavo_create(nullptr);
    ASSERT_NE(h3, nullptr);
    ASSERT_EQ(tavo_connect(h3, "UID-H3", nullptr, 0), 0);
    orv_link_t *link3 = fakeorv::last_link();
    fakeorv::drain(link3);
    ASSERT_EQ(proc_bandwidth_send(h3, 3), 0);
    log.clear();
    hold.release();
    ASSERT_TRUE(wait_for([] { return sent_rates().size() == 2; }));
    std::vector<uint32_t> rates;
    std::vector<orv_link_t *> links;
    for (const auto &s : fakeorv::sent()) {
        rates.push_back(get_u32le(s.bytes.data() + BANDWIDTH_OFF_RATE));
        links.push_back(s.link);
    }
    EXPECT_EQ(rates, (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(links, (std::vector<orv_link_t *>{link, link3}));
    EXPECT_TRUE(logged("ERROR", "proc_send_req: session not found"));
    tavo_close(h3);
}

TEST_F(BandwidthTest, StopDropsQueuedJobsAndStartsAgain) {
    HeldReport hold;
    ASSERT_EQ(proc_bandwidth_send(ctx, 1), 0);
    ASSERT_TRUE(hold.wait_held());
    for (uint32_t r : {2u, 3u, 4u}) ASSERT_EQ(proc_bandwidth_send(ctx, r), 0);

    auto stopped = std::async(std::launch::async, [] { return proc_bandwidth_send_exit(); });
    ASSERT_TRUE(wait_for([] { return !proc_bandwidth_running_for_test(); }));
    hold.release();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(stopped.get(), 0);
    EXPECT_EQ(sent_rates(), std::vector<uint32_t>{1});
    EXPECT_TRUE(logged("INFO", "bandwidth_send_worker end"));

    EXPECT_EQ(proc_bandwidth_send_exit(), -1);
    EXPECT_EQ(proc_bandwidth_send(ctx, 5), -1);
    // It starts again, once.
    EXPECT_EQ(proc_bandwidth_send_init(), 0);
    EXPECT_EQ(proc_bandwidth_send_init(), -1);
    EXPECT_TRUE(logged("INFO", "bandwidth_send_worker start"));
    fakeorv::clear_sent();
    EXPECT_EQ(settle(), std::vector<uint32_t>{});
}

TEST_F(BandwidthTest, AWorkerThatCannotStartLeavesJobsUnsent) {
    ASSERT_EQ(proc_bandwidth_send_exit(), 0);
    log.clear();
    proc_bandwidth_fail_next_start_for_test();
    EXPECT_NE(proc_bandwidth_send_init(), 0);
    EXPECT_TRUE(log.contains(
        "ERROR", "proc_bandwidth_send_init() -> pthread_create(bandwidth_send_worker) failed"));
    EXPECT_FALSE(proc_bandwidth_running_for_test());
    EXPECT_EQ(proc_bandwidth_send(ctx, 7), 0);  // accepted, never sent
    EXPECT_EQ(proc_bandwidth_send_init(), -1);
    EXPECT_EQ(proc_bandwidth_send_exit(), 0);
    EXPECT_TRUE(sent_rates().empty());
}

TEST(BandwidthStopped, QueueBeforeTheStartFails) {
    int not_a_handle = 0;
    EXPECT_EQ(proc_bandwidth_send(&not_a_handle, 1), -1);
    EXPECT_EQ(proc_bandwidth_send_exit(), -1);
}

// tavo_exit while the worker is inside a report: the report needs proc_lock
// to finish, so shut-down must not hold it while it waits for the worker.
TEST_F(LibTest, ExitWhileTheWorkerIsMidReport) {
    HeldReport hold;
    ASSERT_EQ(proc_bandwidth_send(ctx, 1), 0);
    ASSERT_TRUE(hold.wait_held());
    auto exited = std::async(std::launch::async, [] { return tavo_exit(); });
    ASSERT_TRUE(wait_for([] { return !proc_bandwidth_running_for_test(); }));
    hold.release();
    if (exited.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "tavo_exit did not return: the worker waits for proc_lock";
        std::abort();  // the stuck threads cannot be unwound
    }
    EXPECT_EQ(exited.get(), 0);
    EXPECT_EQ(g_events.disconnected.load(), 1);
}

// The same race left to the scheduler, many rounds: samples keep the worker
// busy with reports while another thread shuts the library down.
TEST(BandwidthShutdown, ExitRacingReportsManyRounds) {
    tavotest::LogCapture quiet;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        fakeorv::reset();
        const client_callbacks_t cb = test_callbacks();
        ASSERT_EQ(tavo_init(&cb), 0);
        void *h = tavo_create(nullptr);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(tavo_connect(h, "UID-RACE", nullptr, 0), 0);
        orv_link_t *l = fakeorv::last_link();
        fakeorv::drain(l);
        std::atomic<bool> stop{false};
        std::thread pump([&] {
            // Every sample differs by far more than 5 %: each is a report.
            for (uint32_t v = 1; !stop.load(); v = v * 3 % 1000003 + 1) {
                int32_t s[11];
                for (int32_t &x : s) x = static_cast<int32_t>(v);
                if (!fakeorv::fire_bandwidth(l, s)) break;  // link closed by the exit
            }
        });
        const bool busy = wait_for([] { return sent_rates().size() >= 3; });
        auto exited = std::async(std::launch::async, [] { return tavo_exit(); });
        const bool done = exited.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        stop = true;
        pump.join();
        EXPECT_TRUE(busy);
        if (!done) {
            ADD_FAILURE() << "tavo_exit did not return";
            std::abort();
        }
        EXPECT_EQ(exited.get(), 0);
    }
}

}  // namespace
}  // namespace h5test
