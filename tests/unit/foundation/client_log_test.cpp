/*
 * Checks how log lines are formatted and delivered, and the sequence numbers drawn from a counter.
 * With a hook set, a line goes to the hook with level and tag in front and no newline; without
 * one, the bare message and a newline go to stdout. The hook and the counter are shared by the
 * whole process, so the fixture removes the hook after each log test and each sequence test sets
 * the counter before drawing.
 */
#include "foundation/client_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Guards g_lines, because the hook runs on whichever thread logs.
std::mutex g_lines_mu;
std::vector<std::string> g_lines;

void record_line(const char *line) {
    std::lock_guard<std::mutex> lk(g_lines_mu);
    g_lines.emplace_back(line);
}

class ClientLogTest : public testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> lk(g_lines_mu);
        g_lines.clear();
    }
    // Runs after a failed assertion too, so the next test starts without a hook.
    void TearDown() override { client_set_log_func(nullptr); }
    // Returns a copy made under the lock, so the caller can go through it while other threads
    // still log.
    static std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lk(g_lines_mu);
        return g_lines;
    }
};

TEST_F(ClientLogTest, HookGetsPrefixedLineWithoutNewline) {
    client_set_log_func(record_line);
    // The level is right-aligned to five characters, which is why INFO has a blank before it.
    struct {
        const char *level;
        const char *line;
    } cases[] = {{"INFO", "| INFO|API|abc"}, {"ERROR", "|ERROR|API|abc"}, {"DEBUG", "|DEBUG|API|abc"}};
    for (const auto &c : cases) {
        EXPECT_EQ(client_log(TAVO_TAG, c.level, "%s", "abc"), 0);
    }
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], cases[i].line);
}

TEST_F(ClientLogTest, WithoutHookWritesMessageAndNewlineToStdout) {
    testing::internal::CaptureStdout();
    int n = TAVO_LOG_INFO("a%cc %d", 'b', 42);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "abc 42\n");
    // The return value counts the newline: 6 characters and 1. With a hook set the call returns 0,
    // as the test above checks.
    EXPECT_EQ(n, 7);
    EXPECT_TRUE(lines().empty());
}

TEST_F(ClientLogTest, LongMessageIsCutAt1023Characters) {
    std::string msg(2000, 'x');
    client_set_log_func(record_line);
    TAVO_LOG_ERROR("%s", msg.c_str());
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 1u);
    // The limit includes the prefix: "|ERROR|API|" has 11 characters and leaves 1012 of the 1023
    // for the message.
    EXPECT_EQ(got[0], "|ERROR|API|" + std::string(1012, 'x'));

    client_set_log_func(nullptr);
    testing::internal::CaptureStdout();
    TAVO_LOG_ERROR("%s", msg.c_str());
    // Without the prefix all 1023 characters belong to the message, and the newline comes on top.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(1023, 'x') + "\n");
}

TEST_F(ClientLogTest, NullTextPrintsNull) {
    // volatile makes the compiler load the pointer at run time, so it cannot see the null and
    // treat the format call specially.
    const char *volatile nothing = nullptr;
    client_set_log_func(record_line);
    TAVO_LOG_INFO("user=%s.", nothing);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0], "| INFO|API|user=(null).");

    client_set_log_func(nullptr);
    testing::internal::CaptureStdout();
    TAVO_LOG_INFO("%s", nothing);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "(null)\n");
}

std::atomic<int> g_other_hook_lines{0};
void other_hook(const char *line) {
    // rfind from position 0 tests for a prefix, so only the lines of the logging threads are
    // counted.
    if (std::string(line).rfind("| INFO|API|t", 0) == 0) g_other_hook_lines.fetch_add(1);
}

// Lines logged while another thread swaps the hook reach one hook or the
// other, whole.
TEST_F(ClientLogTest, HookSwappedWhileThreadsLog) {
    g_other_hook_lines.store(0);  // the test may run more than once per process
    client_set_log_func(record_line);
    std::atomic<bool> stop{false};
    std::atomic<int> logged{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                TAVO_LOG_INFO("t%d line %d", t, i);
                logged.fetch_add(1);
            }
        });
    }
    std::thread swapper([&] {
        // Even rounds set other_hook and odd ones record_line, until the loggers are done.
        for (int i = 0; !stop.load(); ++i) client_set_log_func(i % 2 ? record_line : other_hook);
    });
    // The loggers are joined before stop is set, so the swapping goes on through all 2000 lines.
    // The counts are read only when every thread has ended.
    for (auto &th : threads) th.join();
    stop = true;
    swapper.join();

    std::vector<std::string> got = lines();
    // A line lost or delivered to both hooks would change this sum.
    EXPECT_EQ(static_cast<int>(got.size()) + g_other_hook_lines.load(), logged.load());
    for (const auto &l : got) {
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(l.c_str(), "| INFO|API|t%d line %d", &t, &i), 2) << l;
        // sscanf ignores whatever follows the second number, so the line is rebuilt and compared
        // as a whole.
        EXPECT_EQ(l, "| INFO|API|t" + std::to_string(t) + " line " + std::to_string(i));
    }
}

TEST(ClientSeqTest, FirstNumbersAfterLoadAndPeriod) {
    client_seq_counter_set_for_test(0x12345678u);
    std::vector<uint32_t> seq;
    // Index 20071 lies 20069 draws after index 2. 20069 * 214013 is 2^32 + 59601, less than one
    // step of 65536 past a full turn, so the number at index 2 can come up again.
    for (int i = 0; i < 20072; ++i) seq.push_back(client_next_seq());
    EXPECT_EQ(seq[0], 13289u);
    EXPECT_EQ(seq[1], 13292u);
    EXPECT_EQ(seq[2], 13296u);
    EXPECT_EQ(seq[3], 13299u);
    EXPECT_EQ(seq[20071], seq[2]);
    for (size_t i = 1; i < seq.size(); ++i) {
        // The mask turns a wrap into an ordinary step: from 32766 to 1 is 3. 214013 / 65536 is
        // about 3.27, so steps are 3 or 4.
        uint32_t step = (seq[i] - seq[i - 1]) & 0x7FFFu;
        ASSERT_TRUE(step == 3 || step == 4) << "at " << i;
        ASSERT_LE(seq[i], 0x7FFFu);
    }
    EXPECT_EQ(client_seq_counter_for_test(), 0x12345678u + 20072u);
}

TEST(ClientSeqTest, CounterWrapsWithoutSpecialCase) {
    // The largest counter value acts as -1: 2531011 - 214013 = 2316998, and shifted right by 16
    // that is 35.
    client_seq_counter_set_for_test(0xFFFFFFFFu);
    EXPECT_EQ(client_next_seq(), 35u);  // ((2^32 - 1) * 214013 + 2531011) mod 2^32 >> 16
    EXPECT_EQ(client_seq_counter_for_test(), 0u);
    EXPECT_EQ(client_next_seq(), 38u);  // 2531011 >> 16
    EXPECT_EQ(client_seq_counter_for_test(), 1u);
}

TEST(ClientSeqTest, ConcurrentDrawsEachTakeOneCounterValue) {
    client_seq_counter_set_for_test(1000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i) client_next_seq();
        });
    for (auto &th : threads) th.join();
    // 1000 at the start and 4 * 1000 draws. An increment lost between threads would leave less.
    EXPECT_EQ(client_seq_counter_for_test(), 5000u);
}

}  // namespace
