#include "services/record_search.h"

#include <atomic>
#include <string>
#include <thread>

#include "foundation/wire.h"
#include "services_fixture.h"

namespace svctest {
namespace {

// The record the fake device holds at index k.
void put_record(uint8_t *e, uint32_t k) {
    put_u32le(e + 0, k % 16);
    put_u32le(e + 4, 1 + k % 3);
    put_u32le(e + 8, 1000 + 10 * k);
    put_u32le(e + 12, 1005 + 10 * k);
    put_u32le(e + 16, 0xEEEEEEEE);  // not read
}

// An answer 41 (body: 40 zero bytes, then the three batch words) followed by
// `entries` records starting at `first`.
Bytes answer41(uint32_t seq, int32_t result, uint32_t batch_start, uint32_t batch_count,
               uint32_t total, uint32_t entries, uint32_t first) {
    Bytes body(TAVO_REPLAY_RSP_MIN_BODY, 0);
    put_u32le(body.data() + REPLAY_RSP_BATCH_START, batch_start);
    put_u32le(body.data() + REPLAY_RSP_BATCH_COUNT, batch_count);
    put_u32le(body.data() + REPLAY_RSP_TOTAL, total);
    Bytes m = tavotest::app_msg(41, seq, result, body);
    const size_t at = m.size();
    m.resize(at + static_cast<size_t>(entries) * REPLAY_RECORD_SIZE);
    for (uint32_t i = 0; i < entries; ++i)
        put_record(m.data() + at + i * REPLAY_RECORD_SIZE, first + i);
    return m;
}

uint32_t body_word(const Bytes &req, uint32_t off) {
    return get_u32le(req.data() + APP_HEAD_SIZE + off);
}

class RecordSearchTest : public ServicesTest {
protected:
    // A device holding `records` records: every search request is answered
    // with what is left from its start index, at most its max count.
    void device_holds(uint32_t records) {
        orv_link_t *l = link;
        fakeorv::set_on_send([=](orv_link_t *, const std::vector<uint8_t> &bytes) {
            if (tavotest::msg_cmd(bytes) != 40 || body_word(bytes, REPLAY_BODY_OP) != 1) return;
            const uint32_t start = body_word(bytes, REPLAY_BODY_START_INDEX);
            const uint32_t left = start < records ? records - start : 0;
            const uint32_t n = std::min(left, body_word(bytes, REPLAY_BODY_MAX_COUNT));
            Bytes m = answer41(tavotest::msg_seq(bytes), 0, start, n, records, n, start);
            fakeorv::fire_recv(l, m.data(), static_cast<int32_t>(m.size()), false);
        });
    }
    void *start(std::initializer_list<uint8_t> ch, uint64_t t0 = 100, uint64_t t1 = 200,
                uint32_t type = 1) {
        const std::vector<uint8_t> v(ch);
        return tavo_rec_find_file_start(handle, static_cast<uint32_t>(v.size()), v.data(), t0, t1,
                                        type);
    }
    // The requests of command 40 sent so far.
    std::vector<Bytes> requests() {
        std::vector<Bytes> out;
        for (auto &s : sent())
            if (tavotest::msg_cmd(s.bytes) == 40) out.push_back(s.bytes);
        return out;
    }
};

TEST_F(RecordSearchTest, ChannelMaskBitsAndCountLimits) {
    struct Case {
        const char *name;
        std::vector<uint8_t> channels;
        std::vector<std::pair<int, uint8_t>> set_bytes;  // mask byte index, value
    };
    const Case cases[] = {
        {"0, 31, 32, 127", {0, 31, 32, 127}, {{0, 0x01}, {3, 0x80}, {4, 0x01}, {15, 0x80}}},
        {"3, 40", {3, 40}, {{0, 0x08}, {5, 0x01}}},
        {"3 given twice", {3, 3}, {{0, 0x08}}},
        {"none", {}, {}},
    };
    device_holds(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakeorv::clear_sent();
        void *s = tavo_rec_find_file_start(handle, static_cast<uint32_t>(c.channels.size()),
                                           c.channels.data(), 1, 2, 3);
        ASSERT_NE(s, nullptr);
        ASSERT_NE(tavo_rec_find_file_next(s), nullptr);
        auto r = requests();
        ASSERT_EQ(r.size(), 1u);
        uint8_t want[16] = {};
        for (auto [i, v] : c.set_bytes) want[i] = v;
        EXPECT_EQ(0, std::memcmp(r[0].data() + APP_HEAD_SIZE + REPLAY_BODY_MASK, want, 16));
        EXPECT_EQ(tavo_rec_find_file_stop(s), 0);
    }

    std::vector<uint8_t> many(128, 1);
    void *s127 = tavo_rec_find_file_start(handle, 127, many.data(), 0, 0, 0);
    EXPECT_NE(s127, nullptr);
    tavo_rec_find_file_stop(s127);
    EXPECT_EQ(tavo_rec_find_file_start(handle, 128, many.data(), 0, 0, 0), nullptr);
    EXPECT_TRUE(
        log.contains("ERROR", "proc_replay_search_start_by_quality: channel count is too much"));
    EXPECT_EQ(start({5, 128, 6}), nullptr);
    EXPECT_TRUE(
        log.contains("ERROR", "proc_replay_search_start_by_quality: channel number error 128"));
    // Nothing stayed registered: a start succeeds, and a second one fails
    // silently until the first is stopped.
    void *a = start({1});
    ASSERT_NE(a, nullptr);
    log.clear();
    EXPECT_EQ(start({2}), nullptr);
    EXPECT_TRUE(log.messages("ERROR").empty());
    EXPECT_EQ(tavo_rec_find_file_stop(a), 0);
    void *b = start({2});
    EXPECT_NE(b, nullptr);
    tavo_rec_find_file_stop(b);
}

TEST_F(RecordSearchTest, RequestFieldsQualityVersionAndLogLines) {
    device_holds(0);
    const uint64_t big = (1ull << 32) + 5;
    const uint8_t ch[] = {7};
    void *s = tavo_rec_find_file_start(handle, 1, ch, big, big + 10, 511);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(tavo_rec_find_file_count(s), 0u);  // before any answer
    const std::string sh = ptr_text(s);
    EXPECT_TRUE(log.contains("INFO", "tavo_rec_find_file_start(p2p_handle=" + ptr_text(handle) +
                                         ", chn_cnt=1, start_time=5, end_time=15, type=511) "
                                         "--> search_handle=" +
                                         sh));
    ASSERT_NE(tavo_rec_find_file_next(s), nullptr);
    ASSERT_NE(tavo_rec_find_file_next_v2(s), nullptr);
    EXPECT_TRUE(log.contains("INFO", "tavo_rec_find_file_next(search_handle=" + sh + ") --> rc=0"));
    EXPECT_TRUE(
        log.contains("INFO", "proc_replay_search_next_v2(search_handle=" + sh + ") --> rc=0"));
    EXPECT_EQ(tavo_rec_find_file_stop(s), 0);
    EXPECT_TRUE(log.contains("INFO", "tavo_rec_find_file_stop(search_handle=" + sh + ") --> rc=0"));

    const uint8_t ch2[] = {2};
    void *q = tavo_rec_find_file_start_by_quality(handle, 1, ch2, 1, 2, 3, 7);
    ASSERT_NE(q, nullptr);
    ASSERT_NE(tavo_rec_find_file_next(q), nullptr);
    tavo_rec_find_file_stop(q);

    auto r = requests();
    ASSERT_EQ(r.size(), 3u);
    auto s0 = sent();
    EXPECT_EQ(s0[0].send_prior, 1u);
    for (size_t i = 0; i < r.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r[i].size(), REPLAY_REQ_SIZE);
        auto h = app_proto_head_get(r[i].data());
        EXPECT_EQ(h.magic, MAGIC_OVAT);
        EXPECT_EQ(h.version, i == 1 ? 2u : 1u);
        EXPECT_EQ(h.result, 0);
        EXPECT_EQ(h.body_len, REPLAY_BODY_SIZE);
        EXPECT_EQ(body_word(r[i], REPLAY_BODY_OP), 1u);
        EXPECT_EQ(body_word(r[i], REPLAY_BODY_OPEN_TYPE), 0u);
        EXPECT_EQ(body_word(r[i], REPLAY_BODY_RESERVED), 0u);
        EXPECT_EQ(body_word(r[i], REPLAY_BODY_START_INDEX), 0u);  // the first next of each
        EXPECT_EQ(body_word(r[i], REPLAY_BODY_MAX_COUNT), 5000u);
    }
    EXPECT_EQ(body_word(r[0], REPLAY_BODY_TYPE), 255u);
    EXPECT_EQ(body_word(r[0], REPLAY_BODY_START_TIME), 5u);
    EXPECT_EQ(body_word(r[0], REPLAY_BODY_END_TIME), 15u);
    EXPECT_EQ(body_word(r[0], REPLAY_BODY_QUALITY), 1u);
    EXPECT_EQ(body_word(r[2], REPLAY_BODY_QUALITY), 7u);
    EXPECT_EQ(body_word(r[2], REPLAY_BODY_TYPE), 3u);
}

TEST_F(RecordSearchTest, BatchSequencesEndWithoutASend) {
    struct Case {
        uint32_t records;
        std::vector<std::pair<uint32_t, uint32_t>> asks;  // start_index, max_count
        std::vector<uint32_t> counts;
    };
    const Case cases[] = {
        {12000, {{0, 5000}, {5000, 5000}, {10000, 5000}}, {5000, 5000, 2000}},
        {6000, {{0, 5000}, {5000, 1000}}, {5000, 1000}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.records);
        device_holds(c.records);
        fakeorv::clear_sent();
        log.clear();
        void *s = start({0, 1});
        ASSERT_NE(s, nullptr);
        uint32_t seen = 0;
        for (uint32_t want : c.counts) {
            auto *block = static_cast<const uint8_t *>(tavo_rec_find_file_next(s));
            ASSERT_NE(block, nullptr);
            ASSERT_EQ(get_u32le(block), want);
            // The block: count at 0, entry i at 4 + 20 i, in the record layout.
            for (uint32_t i : {0u, want - 1}) {
                uint8_t e[REPLAY_RECORD_SIZE];
                put_record(e, seen + i);
                EXPECT_EQ(0, std::memcmp(block + 4 + 20 * i, e, 16)) << "entry " << i;
            }
            seen += want;
            EXPECT_EQ(tavo_rec_find_file_count(s), c.records);
        }
        const size_t before = sent().size();
        EXPECT_EQ(tavo_rec_find_file_next(s), nullptr);
        EXPECT_EQ(sent().size(), before);
        auto r = requests();
        ASSERT_EQ(r.size(), c.asks.size());
        for (size_t i = 0; i < r.size(); ++i) {
            EXPECT_EQ(body_word(r[i], REPLAY_BODY_START_INDEX), c.asks[i].first);
            EXPECT_EQ(body_word(r[i], REPLAY_BODY_MAX_COUNT), c.asks[i].second);
        }
        EXPECT_EQ(lines_with("INFO", "replay_record(").size(), c.records);
        EXPECT_TRUE(log.contains(
            "INFO", "replay_record(channel=1, begin_time=1010, end_time=1015, type=2)"));
        tavo_rec_find_file_stop(s);
    }
}

TEST_F(RecordSearchTest, TotalZeroAsksAgainFromTheStart) {
    device_holds(0);
    void *s = start({1});
    for (int i = 0; i < 3; ++i) {
        auto *block = static_cast<const uint8_t *>(tavo_rec_find_file_next(s));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(get_u32le(block), 0u);
    }
    auto r = requests();
    ASSERT_EQ(r.size(), 3u);
    for (auto &q : r) {
        EXPECT_EQ(body_word(q, REPLAY_BODY_START_INDEX), 0u);
        EXPECT_EQ(body_word(q, REPLAY_BODY_MAX_COUNT), 5000u);
    }
    tavo_rec_find_file_stop(s);
}

TEST_F(RecordSearchTest, FailedAnswerOrTimeOutKeepsThePreviousBatch) {
    device_holds(12000);
    void *s = start({1});
    auto *block = static_cast<const uint8_t *>(tavo_rec_find_file_next(s));
    ASSERT_NE(block, nullptr);
    const Bytes first(block, block + 4 + 20 * 5000);

    answer(40, 41, -3, Bytes(TAVO_REPLAY_RSP_MIN_BODY, 0));
    EXPECT_EQ(tavo_rec_find_file_next(s), nullptr);
    EXPECT_TRUE(log.contains(
        "INFO", "tavo_rec_find_file_next(search_handle=" + ptr_text(s) + ") --> rc=-3"));
    EXPECT_EQ(tavo_rec_find_file_count(s), 12000u);
    EXPECT_EQ(0, std::memcmp(block, first.data(), first.size()));

    fakeorv::set_on_send(nullptr);
    host_set_time_scale_for_test(100);
    EXPECT_EQ(tavo_rec_find_file_next(s), nullptr);  // 30 s without an answer
    EXPECT_TRUE(log.contains(
        "INFO", "tavo_rec_find_file_next(search_handle=" + ptr_text(s) + ") --> rc=-2"));
    host_set_time_scale_for_test(1);
    // Each failed call asked for the same batch, and so does the next one.
    device_holds(12000);
    ASSERT_NE(tavo_rec_find_file_next(s), nullptr);
    auto r = requests();
    ASSERT_EQ(r.size(), 4u);
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(body_word(r[i], REPLAY_BODY_START_INDEX), 5000u) << i;
    tavo_rec_find_file_stop(s);
}

TEST_F(RecordSearchTest, ShortBodyIsDroppedAndOversizedBatchesKeepTheStreamInStep) {
    void *s = start({1});
    ASSERT_NE(s, nullptr);
    // A body too short for the batch words cannot be framed: refused where
    // it enters the pipe, nothing read beyond it.
    inject(tavotest::app_msg(41, 1, 0, Bytes(48, 0)));
    inject(tavotest::app_msg(999, 2, 0));
    ASSERT_TRUE(wait_for([&] { return log.contains_fragment("head->cmd 999 unkown"); }));
    EXPECT_TRUE(log.contains_fragment("app message cmd:41 body_len:48 data:0 cut short"));
    EXPECT_EQ(tavo_rec_find_file_count(s), 0u);

    // 5001 entries: 5000 stored, the last one read and dropped, and the next
    // message is read in step.
    inject(answer41(3, 0, 0, 5001, 9000, 5001, 0));
    inject(tavotest::app_msg(998, 4, 0));
    ASSERT_TRUE(wait_for([&] { return log.contains_fragment("head->cmd 998 unkown"); }));
    EXPECT_EQ(tavo_rec_find_file_count(s), 9000u);
    EXPECT_EQ(lines_with("INFO", "replay_record(").size(), 5000u);
    // The batch was cut to what is stored: the next request asks for 5000 on.
    device_holds(9000);
    auto *block = static_cast<const uint8_t *>(tavo_rec_find_file_next(s));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(get_u32le(block), 4000u);
    auto r = requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(body_word(r[0], REPLAY_BODY_START_INDEX), 5000u);
    EXPECT_EQ(body_word(r[0], REPLAY_BODY_MAX_COUNT), 4000u);
    tavo_rec_find_file_stop(s);

    // 0xFFFFFFFF entries announced (20 times that would wrap 32 bits): no
    // allocation of that size, and a stop is not held up while they come.
    void *t = start({1});
    ASSERT_NE(t, nullptr);
    Bytes huge = answer41(5, 0, 0, 0xFFFFFFFFu, 1, 300, 0);
    fakeorv::fire_recv(link, huge.data(), static_cast<int32_t>(huge.size()), false);
    EXPECT_EQ(tavo_rec_find_file_stop(t), 0);
    EXPECT_EQ(tavo_close(handle), 0);  // the pipe closes: the handler gives up
    handle = nullptr;
}

// A device that announces a batch and sends its entries never: stop, start
// and count are not held up, and a next waiting meanwhile ends with the close.
TEST_F(RecordSearchTest, AnnouncedBatchThatNeverComesHoldsNoCallerHostage) {
    orv_link_t *l = link;
    std::atomic<int> asked{0};
    fakeorv::set_on_send([&, l](orv_link_t *, const std::vector<uint8_t> &bytes) {
        if (tavotest::msg_cmd(bytes) != 40) return;
        Bytes m = answer41(tavotest::msg_seq(bytes), 0, 0, 10, 10, 2, 0);
        fakeorv::fire_recv(l, m.data(), static_cast<int32_t>(m.size()), false);
        asked.fetch_add(1);
    });
    void *s = start({1});
    ASSERT_NE(s, nullptr);
    std::atomic<bool> next_done{false};
    void *got = reinterpret_cast<void *>(1);
    std::thread waiter([&] {
        got = tavo_rec_find_file_next(s);
        next_done = true;
    });
    ASSERT_TRUE(wait_for([&] { return asked.load() == 1; }));
    fakeorv::drain(link);  // the answer is in the pipe; its handler waits for entries
    EXPECT_EQ(tavo_rec_find_file_count(s), 0u);
    EXPECT_EQ(tavo_rec_find_file_stop(s), 0);
    void *again = start({2});
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(tavo_rec_find_file_stop(again), 0);
    EXPECT_FALSE(next_done.load());
    EXPECT_EQ(tavo_close(handle), 0);  // wakes the waiting next
    handle = nullptr;
    waiter.join();
    EXPECT_EQ(got, nullptr);
}

// A closed handle's search leaves the list (a new handle at that address may
// start one); its stop still frees it.
TEST_F(RecordSearchTest, ClosingTheHandleUnregistersItsSearch) {
    auto *s = static_cast<replay_search_t *>(start({1}));
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->node, nullptr);
    EXPECT_EQ(tavo_close(handle), 0);
    handle = nullptr;
    EXPECT_EQ(s->node, nullptr);
    EXPECT_EQ(tavo_rec_find_file_next(s), nullptr);
    EXPECT_EQ(tavo_rec_find_file_stop(s), 0);
}

TEST_F(RecordSearchTest, BeforeStartUpAndAfterShutDown) {
    device_holds(0);
    void *s = start({1});
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(tavo_exit(), 0);
    // The list is gone: next fails at the send, stop still frees the search.
    EXPECT_EQ(tavo_rec_find_file_next(s), nullptr);
    EXPECT_EQ(tavo_rec_find_file_stop(s), 0);
    EXPECT_EQ(start({1}), nullptr);
    EXPECT_TRUE(
        log.contains("ERROR", "proc_replay_search_start_by_quality: record search not started"));
    // A handle that is not registered still gets a search; its next fails.
    client_callbacks_t cbs = tavotest::required_stub_callbacks();
    ASSERT_EQ(tavo_init(&cbs), 0);
    int not_a_handle = 0;
    const uint8_t ch[] = {1};
    void *u = tavo_rec_find_file_start(&not_a_handle, 1, ch, 0, 0, 0);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(tavo_rec_find_file_next(u), nullptr);
    EXPECT_TRUE(log.contains(
        "INFO", "tavo_rec_find_file_next(search_handle=" + ptr_text(u) + ") --> rc=-1"));
    EXPECT_EQ(tavo_rec_find_file_stop(u), 0);
}

}  // namespace
}  // namespace svctest
