/*
 * Runs the recorded-playback calls on the fixture's handle, then checks the requests captured on
 * the fake link and the lines logged. A start returns a context. Pause, continue and stop take
 * nothing but that context, and stop ends its life, so each test stops its context last. Captured
 * messages are a head of APP_HEAD_SIZE bytes followed by the replay body, which is read at the
 * REPLAY_BODY_ offsets. Requests and log lines pile up from call to call, so a test clears them
 * where it must tell one call's output from another's.
 */
#include "services/playback.h"

#include <string>
#include <vector>

#include "core/proc_context.h"
#include "foundation/wire.h"
#include "services/record_search.h"
#include "services_fixture.h"

namespace svctest {
namespace {

using PlaybackTest = ServicesTest;

// The offset counts from the start of the body, so the head is skipped here. Nothing checks the
// length: the request must hold at least APP_HEAD_SIZE + off + 4 bytes.
uint32_t body_word(const Bytes &req, uint32_t off) {
    return get_u32le(req.data() + APP_HEAD_SIZE + off);
}

TEST_F(PlaybackTest, ChannelCountAndNumberLimitsSendNothing) {
    // Sized for the largest count tried, so that even the refused count of 128 has real memory
    // behind it.
    std::vector<uint8_t> many(128, 2);
    EXPECT_EQ(tavo_rec_play_start(handle, 0, many.data(), 1, 2, 3), nullptr);
    EXPECT_EQ(tavo_rec_play_start(handle, 128, many.data(), 1, 2, 3), nullptr);
    EXPECT_TRUE(log.contains("ERROR", "invalid channel count 0"));
    EXPECT_TRUE(log.contains("ERROR", "invalid channel count 128"));
    // The count of 2 is valid and so is channel 1, which leaves 128 as the only reason to refuse.
    // The 16-byte mask has 128 bits, for channels 0 to 127, so 128 is the first number without a
    // bit.
    const uint8_t bad[] = {1, 128};
    EXPECT_EQ(tavo_rec_play_start(handle, 2, bad, 1, 2, 3), nullptr);
    EXPECT_TRUE(log.contains("ERROR", "channel number error 128"));
    EXPECT_TRUE(sent().empty());
    // The largest accepted count. Channel 2 given 127 times is no error, and one request covers
    // the whole list.
    void *p = tavo_rec_play_start(handle, 127, many.data(), 1, 2, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(tavo_rec_play_stop(p), 0);
}

// The four starts: open type 0 for the forms without it, quality 1 for the
// forms without it; every other field as the caller gave it.
TEST_F(PlaybackTest, StartsSendOpenTypeQualityAndTheCallersFields) {
    struct Case {
        const char *name;
        std::function<void *(const uint8_t *)> start;
        uint32_t open_type, quality;
    };
    // Both times lie above 32 bits, while the request has one 32-bit word for each. Only the low
    // words are sent: 2^32 + 5 becomes 5 and 2^33 + 9 becomes 9.
    const uint64_t t0 = (1ull << 32) + 5, t1 = (1ull << 33) + 9;
    const Case cases[] = {
        {"start", [&](const uint8_t *c) { return tavo_rec_play_start(handle, 2, c, t0, t1, 511); },
         0, 1},
        {"start_by_quality",
         [&](const uint8_t *c) {
             return tavo_rec_play_start_by_quality(handle, 2, c, t0, t1, 511, 4);
         },
         0, 4},
        {"start2",
         [&](const uint8_t *c) { return tavo_rec_play_start2(handle, 2, c, t0, t1, 511, 6); }, 6,
         1},
        {"start2_by_quality",
         [&](const uint8_t *c) {
             return tavo_rec_play_start2_by_quality(handle, 2, c, t0, t1, 511, 7, 9);
         },
         7, 9},
    };
    // The handle points at the proc_context_t itself, which lets the test reach the per-channel
    // I-frame flags.
    proc_context_t *ctx = static_cast<proc_context_t *>(handle);
    const uint8_t channels[] = {3, 40};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakeorv::clear_sent();
        log.clear();
        // The flags outlive a playback. Without this reset, a 1 left by the previous case could
        // satisfy the checks below even if this start marked nothing.
        ctx->replay_need_iframe[3].store(0);
        ctx->replay_need_iframe[40].store(0);
        void *p = c.start(channels);
        ASSERT_NE(p, nullptr);
        auto s = sent();
        ASSERT_EQ(s.size(), 1u);
        const Bytes &m = s[0].bytes;
        ASSERT_EQ(m.size(), REPLAY_REQ_SIZE);
        // Playback goes out with send_prior 0, unlike record search and PTZ requests, which use 1.
        EXPECT_EQ(s[0].send_prior, 0u);
        auto h = app_proto_head_get(m.data());
        EXPECT_EQ(h.version, 1u);
        EXPECT_EQ(h.cmd, 40u);
        EXPECT_EQ(h.result, 0);
        EXPECT_EQ(h.body_len, REPLAY_BODY_SIZE);
        EXPECT_EQ(body_word(m, REPLAY_BODY_OP), 3u);
        EXPECT_EQ(body_word(m, REPLAY_BODY_OPEN_TYPE), c.open_type);
        EXPECT_EQ(body_word(m, REPLAY_BODY_QUALITY), c.quality);
        // Channels 3 and 40: bit 3 of byte 0 and bit 0 of byte 5.
        uint8_t want_mask[16] = {};
        want_mask[0] = 0x08;
        want_mask[5] = 0x01;
        EXPECT_EQ(0, std::memcmp(m.data() + APP_HEAD_SIZE + REPLAY_BODY_MASK, want_mask, 16));
        EXPECT_EQ(body_word(m, REPLAY_BODY_TYPE), 511u);  // the full type
        EXPECT_EQ(body_word(m, REPLAY_BODY_START_TIME), 5u);
        EXPECT_EQ(body_word(m, REPLAY_BODY_END_TIME), 9u);
        EXPECT_EQ(body_word(m, REPLAY_BODY_RESERVED), 0u);
        EXPECT_EQ(body_word(m, REPLAY_BODY_START_INDEX), 0u);
        EXPECT_EQ(body_word(m, REPLAY_BODY_MAX_COUNT), 0u);
        // The send path marked both channels as waiting for an I frame.
        EXPECT_EQ(ctx->replay_need_iframe[3].load(), 1);
        EXPECT_EQ(ctx->replay_need_iframe[40].load(), 1);
        // A channel that was not asked for must stay unmarked.
        EXPECT_EQ(ctx->replay_need_iframe[4].load(), 0);
        // All four forms log this same line, "(2)" included. It shows only the first channel and
        // the times already cut to 32 bits, and it leaves the quality out.
        EXPECT_TRUE(log.contains(
            "INFO", "tavo_rec_play_start(2)(p2p_handle=" + ptr_text(handle) +
                        ", chn_cnt=2, chn[0]=3, start_time=5, end_time=9, type=511, open_type=" +
                        std::to_string(c.open_type) + ") --> context=" + ptr_text(p)));
        EXPECT_EQ(tavo_rec_play_stop(p), 0);
    }
}

TEST_F(PlaybackTest, ControlsCarryOnlyTheirOpAndTheQuality) {
    const uint8_t ch[] = {1};
    // Quality 2 differs from the 1 used by the forms without a quality. The later requests can
    // therefore only get it from the context, as the control calls take no quality.
    void *p = tavo_rec_play_start_by_quality(handle, 1, ch, 100, 200, 7, 2);
    ASSERT_NE(p, nullptr);
    log.clear();
    EXPECT_EQ(tavo_rec_play_pause(p), 0);
    EXPECT_EQ(tavo_rec_play_continue(p), 0);
    EXPECT_EQ(tavo_rec_play_pause(p), 0);
    EXPECT_EQ(tavo_rec_play_stop(p), 0);  // frees the context
    EXPECT_TRUE(log.lines().empty());     // control logs nothing on success
    auto s = sent();
    ASSERT_EQ(s.size(), 5u);
    // In call order: start 3, pause 4, continue 5, pause 4, stop 2.
    const uint32_t ops[] = {3, 4, 5, 4, 2};
    for (size_t i = 0; i < s.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(body_word(s[i].bytes, REPLAY_BODY_OP), ops[i]);
        EXPECT_EQ(body_word(s[i].bytes, REPLAY_BODY_QUALITY), 2u);
        EXPECT_EQ(s[i].send_prior, 0u);
        // The start does carry channels, times and a type, and it has no earlier request to
        // compare sequence numbers with.
        if (i == 0) continue;
        // No channels, times or type: every other body byte is 0.
        Bytes body(s[i].bytes.begin() + APP_HEAD_SIZE, s[i].bytes.end());
        // Blanking the two expected words in a copy lets a single comparison cover the rest of the
        // body.
        put_u32le(body.data() + REPLAY_BODY_OP, 0);
        put_u32le(body.data() + REPLAY_BODY_QUALITY, 0);
        EXPECT_EQ(body, Bytes(REPLAY_BODY_SIZE, 0));
        EXPECT_NE(tavotest::msg_seq(s[i].bytes), tavotest::msg_seq(s[i - 1].bytes));
    }
}

TEST_F(PlaybackTest, NullContextsAndUnregisteredHandles) {
    EXPECT_EQ(tavo_rec_play_pause(nullptr), -1);
    EXPECT_EQ(tavo_rec_play_continue(nullptr), -1);
    EXPECT_EQ(tavo_rec_play_stop(nullptr), -1);
    EXPECT_EQ(log.count("ERROR", "null context"), 3u);

    // A handle that is not registered still gets its context and the INFO
    // line; the failed sends are not reported by the calls.
    int not_a_handle = 0;
    // Only the address of this local matters, as it was never registered as a handle.
    const uint8_t ch[] = {0};
    void *p = tavo_rec_play_start(&not_a_handle, 1, ch, 1, 2, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(
        log.contains("INFO", "tavo_rec_play_start(2)(p2p_handle=" + ptr_text(&not_a_handle) +
                                 ", chn_cnt=1, chn[0]=0, start_time=1, end_time=2, type=0, "
                                 "open_type=0) --> context=" +
                                 ptr_text(p)));
    EXPECT_EQ(tavo_rec_play_pause(p), 0);
    // The start and the pause failed to send as well, so their lines are removed to make the
    // matches below prove what the stop logged.
    log.clear();
    // The stop goes through the send with a pipe reset, which looks the
    // handle up a second time.
    EXPECT_EQ(tavo_rec_play_stop(p), 0);
    EXPECT_TRUE(log.contains("ERROR", "proc_send_req: session not found"));
    EXPECT_TRUE(log.contains("ERROR", "proc_send_req_v2: session not found"));
    EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace svctest
