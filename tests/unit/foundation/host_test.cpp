/*
 * Checks the library's clocks and sleeps under the test controls for speed, tick offset and
 * freezing. Library time is read through get_tick_count and host_wall_seconds, and real time
 * through the steady clock for comparison. The controls act on the whole process, so the fixture
 * sets all three back after each test.
 */
#include "foundation/host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using steady = std::chrono::steady_clock;

class HostTest : public testing::Test {
protected:
    void TearDown() override {
        host_set_time_scale_for_test(1);
        host_set_tick_offset_for_test(0);
        host_freeze_for_test(false);
    }
};

TEST_F(HostTest, TenSecondWallWaitAtLargeFactorIsFast) {
    host_set_time_scale_for_test(1000);
    auto real_start = steady::now();
    // The wall clock counts whole seconds, so the first one may be partly over and the wait can be
    // slightly shorter than 10 s.
    int64_t start = host_wall_seconds();
    while (host_wall_seconds() - start < 10) host_sleep_ms(50);
    auto real = steady::now() - real_start;
    EXPECT_LT(real, std::chrono::seconds(2));
}

TEST_F(HostTest, SleepsShrinkByFactor) {
    host_set_time_scale_for_test(100);
    auto real_start = steady::now();
    uint64_t tick_start = get_tick_count();
    // At factor 100 these take about 50 ms of real time. The limit of 1500 leaves room for late
    // wake-ups.
    for (int i = 0; i < 100; ++i) host_sleep_ms(50);  // 5 s of library time
    auto real = steady::now() - real_start;
    EXPECT_LT(real, std::chrono::milliseconds(1500));
    EXPECT_GE(get_tick_count() - tick_start, 5000u);
}

TEST_F(HostTest, ClocksStayMonotonicAcrossFactorChanges) {
    uint64_t tick = get_tick_count();
    int64_t wall = host_wall_seconds();
    // The factor goes down as well as up. A clock that just multiplied real time by the factor
    // would jump back on the change from 1000 to 1.
    for (uint32_t factor : {1000u, 1u, 50u, 1u}) {
        host_set_time_scale_for_test(factor);
        host_sleep_ms(20);
        uint64_t t = get_tick_count();
        int64_t w = host_wall_seconds();
        EXPECT_GE(t, tick) << "factor " << factor;
        EXPECT_GE(w, wall) << "factor " << factor;
        tick = t;
        wall = w;
    }
}

TEST_F(HostTest, TickWrapsBelow2To32) {
    // Place the tick 100 s before the wrap, then run time 1000 times faster.
    uint32_t now = static_cast<uint32_t>(get_tick_count());
    // Unsigned arithmetic makes now plus this offset come to 2^32 - 1 - 100000, whatever now is.
    host_set_tick_offset_for_test(0xFFFFFFFFu - 100000u - now);
    host_set_time_scale_for_test(1000);
    uint64_t prev = get_tick_count();
    EXPECT_GT(prev, 0xF0000000u);
    bool wrapped = false;
    // At factor 1000 the 100 s pass in about 0.1 s, so the 30 s of real time only end a run in
    // which the tick does not wrap.
    for (auto deadline = steady::now() + std::chrono::seconds(30); steady::now() < deadline;) {
        uint64_t t = get_tick_count();
        ASSERT_LT(t, 1ull << 32);
        if (t < prev) {
            wrapped = true;
            EXPECT_LT(t, 0x10000000u);  // came round to small values, not stepped back
            break;
        }
        prev = t;
        host_sleep_ms(100);
    }
    EXPECT_TRUE(wrapped);
}

// Frozen, the clocks move only by the advances given, whatever time passes.
TEST_F(HostTest, FrozenClocksMoveOnlyByAdvances) {
    host_set_time_scale_for_test(1000);
    host_freeze_for_test(true);
    const uint64_t tick = get_tick_count();
    const int64_t wall = host_wall_seconds();
    host_sleep_ms(2000);  // 2 ms of real time
    EXPECT_EQ(get_tick_count(), tick);
    EXPECT_EQ(host_wall_seconds(), wall);
    host_advance_for_test(3000);
    EXPECT_EQ(get_tick_count(), tick + 3000);
    // 3000 ms are whole seconds, so the wall clock moves by exactly 3 whatever fraction it stood
    // at.
    EXPECT_EQ(host_wall_seconds(), wall + 3);
    host_freeze_for_test(false);
    EXPECT_GE(get_tick_count(), tick + 3000);  // resumes from there, no step back
}

TEST_F(HostTest, ThreadIdsDiffer) {
    int main_id = host_thread_id();
    int other_id = 0;
    // Joined in the same statement, so other_id is written before it is read.
    std::thread([&] { other_id = host_thread_id(); }).join();
    EXPECT_GT(main_id, 0);
    EXPECT_NE(main_id, other_id);
}

}  // namespace
