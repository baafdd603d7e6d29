#include "services/file_find.h"

#include <map>
#include <utility>

#include "foundation/wire.h"
#include "services_fixture.h"

namespace svctest {
namespace {

class FileFindTest : public ServicesTest {
protected:
    // Answers each request code in `answers` with (result, body); other
    // requests get no answer.
    void script(std::map<uint32_t, std::pair<int32_t, Bytes>> answers) {
        orv_link_t *l = link;
        fakeorv::set_on_send([=](orv_link_t *, const std::vector<uint8_t> &bytes) {
            auto it = answers.find(tavotest::msg_cmd(bytes));
            if (it == answers.end()) return;
            Bytes m = tavotest::app_msg(it->first + 1, tavotest::msg_seq(bytes), it->second.first,
                                        it->second.second);
            fakeorv::fire_recv(l, m.data(), static_cast<int32_t>(m.size()), false);
        });
    }
    void *open(uint32_t timeout_s = 5) {
        uint32_t cond[14];
        for (uint32_t i = 0; i < 14; ++i) cond[i] = 0x100 + i;
        return tavo_find_file(handle, cond, timeout_s);
    }
    // Waits until everything injected so far has been dispatched.
    void settle() {
        static uint32_t marker = 900;
        ++marker;
        inject(tavotest::app_msg(marker, 0, 0));
        ASSERT_TRUE(wait_for([&] {
            return log.contains_fragment("head->cmd " + std::to_string(marker) + " unkown");
        }));
    }
    // A 60-byte answer 101 body: words 4 and 8, then the two time blocks.
    static Bytes record_body(uint32_t w4, uint32_t w8, uint32_t first, uint32_t second) {
        Bytes b(60, 0);
        put_u32le(b.data() + 4, w4);
        put_u32le(b.data() + 8, w8);
        for (uint32_t i = 0; i < 6; ++i) {
            put_u32le(b.data() + 12 + 4 * i, first + i);
            put_u32le(b.data() + 36 + 4 * i, second + i);
        }
        return b;
    }
};

TEST_F(FileFindTest, OpenResultDecidesAndRequestsAreLaidOutAsSpecified) {
    struct Case {
        int32_t result;
        bool opens;
    };
    const Case cases[] = {{0, true}, {3, true}, {-1, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.result);
        fakeorv::clear_sent();
        script({{90, {c.result, {}}}, {110, {0, {}}}});
        void *f = open();
        EXPECT_EQ(f != nullptr, c.opens);
        if (f) {
            EXPECT_EQ(tavo_find_stop(f, 5), 0);
        }
        // Nothing stays registered: the next case's answer finds its own context.
    }
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);  // the last case: the open only
    Bytes cond;
    for (uint32_t i = 0; i < 14; ++i) cond.insert(cond.end(), {uint8_t(i), 1, 0, 0});
    EXPECT_EQ(s[0].bytes, tavotest::app_msg(90, tavotest::msg_seq(s[0].bytes), 0, cond));
    EXPECT_EQ(s[0].send_prior, 1u);

    script({{90, {0, {}}}, {100, {0, record_body(1, 2, 3, 4)}}, {110, {0, {}}}});
    fakeorv::clear_sent();
    void *f = open();
    ASSERT_NE(f, nullptr);
    uint8_t rec[56];
    EXPECT_EQ(tavo_find_next_file(f, rec, 5), 0);
    EXPECT_EQ(tavo_find_stop(f, 5), 0);
    s = sent();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1].bytes, tavotest::app_msg(100, tavotest::msg_seq(s[1].bytes), 0, Bytes(4, 0)));
    EXPECT_EQ(s[2].bytes, tavotest::app_msg(110, tavotest::msg_seq(s[2].bytes), 0, Bytes(4, 0)));
    EXPECT_EQ(s[1].send_prior, 1u);
    EXPECT_TRUE(log.messages("ERROR").empty());  // this feature writes no lines
    EXPECT_TRUE(log.messages("INFO").empty());
}

TEST_F(FileFindTest, RecordWordsSwapAndAFailedNextKeepsTheRecordAndDone) {
    script({{90, {0, {}}}, {100, {0, record_body(0x11, 0x22, 100, 200)}}});
    void *f = open();
    ASSERT_NE(f, nullptr);
    uint8_t rec[56];
    ASSERT_EQ(tavo_find_next_file(f, rec, 5), 0);
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(get_u32le(rec + 4 * i), 100 + i);
        EXPECT_EQ(get_u32le(rec + 24 + 4 * i), 200 + i);
    }
    EXPECT_EQ(get_u32le(rec + 48), 0x22u);
    EXPECT_EQ(get_u32le(rec + 52), 0x11u);

    // Result 2: -1, the caller's buffer untouched, done left set, so that a
    // stop without an answer still succeeds and frees the context.
    script({{100, {2, record_body(7, 7, 7, 7)}}});
    uint8_t again[56];
    std::memcpy(again, rec, sizeof rec);
    EXPECT_EQ(tavo_find_next_file(f, again, 5), -1);
    EXPECT_EQ(0, std::memcmp(again, rec, sizeof rec));
    host_set_time_scale_for_test(100);
    EXPECT_EQ(tavo_find_stop(f, 2), 0);
}

TEST_F(FileFindTest, TimeOutsLateAnswersAndASecondOpenOnTheHandle) {
    host_set_time_scale_for_test(100);
    // No answer in time: NULL, nothing registered; the late 91 finds no context.
    script({});
    EXPECT_EQ(open(2), nullptr);
    inject(tavotest::app_msg(91, 1, 0));
    settle();
    // A time-out of 0 sends without waiting: NULL as well (with no answer
    // here; a device quick enough could answer before the check).
    EXPECT_EQ(open(0), nullptr);
    settle();
    script({{90, {0, {}}}});

    // A second open on a handle whose first search is open: its answer is
    // taken by the first context, so it times out; the first now holds a
    // done that its stop accepts without an answer.
    void *first = open();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(open(2), nullptr);
    script({});
    EXPECT_EQ(tavo_find_stop(first, 2), 0);

    // Stop with no answer and nothing done: -1, the context kept; a stop
    // answered with any result then frees it once.
    script({{90, {0, {}}}});
    void *f = open();
    ASSERT_NE(f, nullptr);
    script({});
    EXPECT_EQ(tavo_find_stop(f, 2), -1);
    script({{110, {-5, {}}}});
    EXPECT_EQ(tavo_find_stop(f, 5), 0);
}

TEST_F(FileFindTest, ShortRecordAnswerIsDroppedAndAClosedHandlesContextIsFreedByItsStop) {
    script({{90, {0, {}}}, {100, {0, Bytes(20, 0)}}});
    void *f = open();
    ASSERT_NE(f, nullptr);
    host_set_time_scale_for_test(100);
    uint8_t rec[56];
    EXPECT_EQ(tavo_find_next_file(f, rec, 2), -1);
    EXPECT_TRUE(log.contains("ERROR", "proc_find_next_file_rsp: body of 20 bytes, 60 needed"));
    EXPECT_EQ(tavo_find_next_file(nullptr, rec, 2), -1);
    EXPECT_EQ(tavo_find_next_file(f, nullptr, 2), -1);

    // A context of a handle that closed can get no answer: its stop frees it.
    EXPECT_EQ(tavo_close(handle), 0);
    handle = nullptr;
    EXPECT_EQ(tavo_find_stop(f, 2), 0);
}

TEST_F(FileFindTest, AfterShutDownNothingOpensAndStopStillFrees) {
    script({{90, {0, {}}}});
    void *f = open();
    ASSERT_NE(f, nullptr);
    host_set_time_scale_for_test(100);
    // The list is gone: nothing opens, and the stop of a context from before
    // frees it without touching the list.
    ASSERT_EQ(tavo_exit(), 0);
    EXPECT_EQ(open(), nullptr);
    uint8_t rec[56];
    EXPECT_EQ(tavo_find_next_file(f, rec, 2), -1);
    EXPECT_EQ(tavo_find_stop(f, 2), 0);
}

}  // namespace
}  // namespace svctest
