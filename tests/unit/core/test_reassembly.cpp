// Reassembly of fragmented deliveries and the per-channel frame-order check,
// on a handle record built by hand (no library start needed).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "core/proc_context.h"
#include "core/proc_reassembly.h"
#include "foundation/limits.h"
#include "support/log_capture.h"
#include "support/wire_builders.h"

using namespace tavotest;

namespace {

class Reassembly : public ::testing::Test {
protected:
    void SetUp() override {
        void *mem = std::calloc(1, sizeof(proc_context_t));
        ASSERT_NE(mem, nullptr);
        ctx = new (mem) proc_context_t();
        ctx->capacity = TAVO_REASSEMBLY_INITIAL;
        ctx->cur_data_buf = static_cast<uint8_t *>(std::calloc(1, ctx->capacity));
        ASSERT_NE(ctx->cur_data_buf, nullptr);
    }
    void TearDown() override {
        std::free(ctx->cur_data_buf);
        ctx->~proc_context_t();
        std::free(ctx);
    }

    // Feeds one delivery; out holds what would be passed on.
    int feed(const Bytes &d) {
        out = nullptr;
        out_size = 0;
        return session_data_check(session, ctx, d.data(), d.size(), &out, &out_size);
    }
    Bytes passed() const { return Bytes(out, out + out_size); }
    size_t errors() const { return log.messages("ERROR").size(); }

    proc_context_t *ctx = nullptr;
    session_t *session = reinterpret_cast<session_t *>(0x1000);
    uint8_t *out = nullptr;
    uint64_t out_size = 0;
    LogCapture log;
};

TEST_F(Reassembly, WholeDeliveriesArePassedOnWithoutCopy) {
    const Bytes frame = marf({.payload_size = 36});
    ASSERT_EQ(frame.size(), 100u);
    const Bytes short_answer = app_msg(11, 1, 0, words({1}));
    const Bytes vcon_empty = vcon51(2, 0);
    ASSERT_EQ(vcon_empty.size(), 64u);
    for (const Bytes *d : {&frame, &short_answer, &vcon_empty}) {
        ASSERT_EQ(feed(*d), 0);
        EXPECT_EQ(out, d->data());
        EXPECT_EQ(out_size, d->size());
    }
    EXPECT_EQ(ctx->cur_len, 0u);
    EXPECT_EQ(errors(), 0u);
}

TEST_F(Reassembly, ShortAndEmptyFramesAreRefused) {
    EXPECT_EQ(feed(marf({.payload_size = 0})), -1);
    EXPECT_TRUE(log.contains("ERROR", "data size error"));

    // A delivery under 4 bytes is refused and leaves an assembly in progress.
    const auto pieces = split(marf({.payload_size = 5000}), {2000, 3064});
    EXPECT_EQ(feed(pieces[0]), -1);
    EXPECT_EQ(feed(Bytes{1, 2, 3}), -1);
    EXPECT_TRUE(log.contains("ERROR", "ERROR invalid data_size"));
    EXPECT_EQ(feed(pieces[1]), 0);
    EXPECT_EQ(out_size, 5064u);
}

TEST_F(Reassembly, FrameInThreePiecesIsPassedOnFromTheBuffer) {
    const Bytes frame = marf({.payload_size = 5000, .channel = 4});
    const auto pieces = split(frame, {2000, 2000, 1064});
    EXPECT_EQ(feed(pieces[0]), -1);
    EXPECT_EQ(ctx->cur_len, 2000u);
    EXPECT_EQ(feed(pieces[1]), -1);
    EXPECT_EQ(ctx->cur_len, 4000u);
    ASSERT_EQ(feed(pieces[2]), 0);
    EXPECT_EQ(out, ctx->cur_data_buf);
    EXPECT_EQ(passed(), frame);
    EXPECT_EQ(ctx->cur_len, 0u);
    EXPECT_EQ(errors(), 0u);
}

TEST_F(Reassembly, OvershootDropsThePiecesAndLaterContinuationsSilently) {
    const auto pieces = split(marf({.payload_size = 5000}), {2000, 3064});
    EXPECT_EQ(feed(pieces[0]), -1);
    EXPECT_EQ(feed(Bytes(4000, 0xAB)), -1);
    auto errs = log.messages("ERROR");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_NE(errs[0].find("session_data_check failed session:"), std::string::npos);
    EXPECT_NE(errs[0].find("  expect:5064 cur_data:6000"), std::string::npos);
    EXPECT_EQ(ctx->cur_len, 0u);

    // Nothing is held now: a continuation is dropped without a line.
    log.clear();
    EXPECT_EQ(feed(pieces[1]), -1);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Reassembly, BufferGrowsToExactlyTheLargestFragmentedMessage) {
    const Bytes big = marf({.payload_size = 2 * 1024 * 1024 - 64});
    const auto a = split(big, {1000000, 1000000, big.size()});
    EXPECT_EQ(feed(a[0]), -1);
    EXPECT_EQ(ctx->capacity, big.size());
    EXPECT_EQ(feed(a[1]), -1);
    ASSERT_EQ(feed(a[2]), 0);
    EXPECT_EQ(passed(), big);

    const uint8_t *grown = ctx->cur_data_buf;
    const Bytes mid = marf({.payload_size = 1536 * 1024 - 64, .frame_type = 2});
    const auto b = split(mid, {800000, mid.size()});
    EXPECT_EQ(feed(b[0]), -1);
    ASSERT_EQ(feed(b[1]), 0);
    EXPECT_EQ(passed(), mid);
    EXPECT_EQ(ctx->cur_data_buf, grown);
    EXPECT_EQ(ctx->capacity, big.size());
}

TEST_F(Reassembly, VconMessageInThreePiecesIsPassedOnWhole) {
    const Bytes msg = vcon51(9, 10000);
    ASSERT_EQ(msg.size(), 10064u);
    const auto pieces = split(msg, {4000, 4000, 2064});
    EXPECT_EQ(feed(pieces[0]), -1);
    EXPECT_EQ(feed(pieces[1]), -1);
    ASSERT_EQ(feed(pieces[2]), 0);
    EXPECT_EQ(passed(), msg);
}

// Sizes that would wrap the 32-bit whole size, and fragmented messages above
// the reassembly limit, are refused: nothing is held and the buffer is kept.
TEST_F(Reassembly, OversizedTotalsAreRefusedWithoutHolding) {
    struct Case {
        const char *name;
        Bytes first;
    };
    Bytes marf_wrap = marf({.payload_size = 100, .size_field = 0xFFFFFFF0});
    Bytes narf_wrap = narf(1, {.payload_size = 100, .size_field = 0xFFFFFFA0});
    Bytes vcon_wrap = vcon51(1, 0);
    vcon_wrap[60] = vcon_wrap[61] = vcon_wrap[62] = vcon_wrap[63] = 0xFF;
    vcon_wrap.resize(200);
    Bytes over_limit = marf({.payload_size = 100, .size_field = TAVO_REASSEMBLY_MAX});
    const Case cases[] = {{"MARF size wraps", marf_wrap},
                          {"NARF size wraps", narf_wrap},
                          {"51 data size wraps", vcon_wrap},
                          {"above the reassembly limit", over_limit}};
    const uint8_t *buf = ctx->cur_data_buf;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Something is held first: the refusal drops it too.
        EXPECT_EQ(feed(split(marf({.payload_size = 5000}), {2000, 3064})[0]), -1);
        EXPECT_EQ(feed(c.first), -1);
        EXPECT_EQ(ctx->cur_len, 0u);
        EXPECT_EQ(ctx->capacity, TAVO_REASSEMBLY_INITIAL);
        EXPECT_EQ(ctx->cur_data_buf, buf);
        EXPECT_EQ(feed(Bytes(64, 0)), -1);  // a continuation finds nothing held
    }
}

// A whole frame that arrives during an assembly raises the total the held
// pieces are measured against; a piece that would pass the buffer's capacity
// is still overlong.
TEST_F(Reassembly, ContinuationPastCapacityIsOverlong) {
    EXPECT_EQ(feed(split(marf({.payload_size = 5000}), {1000, 4064})[0]), -1);
    const Bytes whole = marf({.payload_size = 2 * 1024 * 1024});
    EXPECT_EQ(feed(whole), 0);
    EXPECT_EQ(ctx->expected, whole.size());
    EXPECT_EQ(feed(Bytes(TAVO_REASSEMBLY_INITIAL, 0x11)), -1);
    EXPECT_EQ(errors(), 1u);
    EXPECT_EQ(ctx->cur_len, 0u);
}

TEST_F(Reassembly, TruncatedHeadersAreRefused) {
    Bytes marf_head = marf({.payload_size = 8});
    marf_head.resize(10);  // no size word
    Bytes narf_head = narf(1, {.payload_size = 8});
    narf_head.resize(50);
    Bytes vcon_head = vcon51(1, 8);
    vcon_head.resize(40);
    for (const Bytes *d : {&marf_head, &narf_head, &vcon_head}) {
        EXPECT_EQ(feed(*d), -1);
        EXPECT_EQ(ctx->cur_len, 0u);
    }
    EXPECT_EQ(log.count("ERROR", "ERROR invalid data_size"), 3u);
}

// ---- frame order ----

struct Step {
    uint32_t frame_num;
    uint32_t type;
    bool accepted;
    bool logs;
};

class FrameOrder : public Reassembly {
protected:
    void run(const std::vector<Step> &steps, uint32_t source, uint32_t channel) {
        for (const Step &s : steps) {
            SCOPED_TRACE(testing::Message() << "frame " << s.frame_num << " type " << s.type);
            log.clear();
            const Bytes f =
                narf(s.frame_num,
                     {.source = source, .payload_size = 16, .frame_type = s.type, .channel = channel});
            const int rc = feed(f);
            EXPECT_EQ(rc == 0, s.accepted);
            if (rc == 0) {
                EXPECT_EQ(out, f.data() + 40);  // the inner frame
                EXPECT_EQ(out_size, 80u);
            }
            const std::string line = "force I frame(channel=" + std::to_string(channel) + ")";
            EXPECT_EQ(log.count("DEBUG", line), s.logs ? 1u : 0u);
        }
    }
};

TEST_F(FrameOrder, LiveChannelAfterOpen) {
    ctx->live_need_iframe[2] = 1;  // as the open request marks it
    run({{7, 2, false, false},
         {8, 2, false, false},
         {9, 1, true, false},
         {10, 2, true, false},
         {12, 2, false, true},
         {13, 2, false, false},
         {20, 1, true, false}},
        0, 2);
}

TEST_F(FrameOrder, BackwardNumbersRestartAndRepeatsForceAnIFrame) {
    run({{99, 1, true, false},
         {100, 2, true, false},
         {50, 2, true, false},
         {50, 2, false, true},
         {51, 2, false, false},
         {52, 0, true, false}},  // audio passes whatever the state
        1, 3);
    // Live channel 3 has its own state.
    EXPECT_EQ(ctx->live_need_iframe[3].load(), 0);
    EXPECT_EQ(ctx->replay_need_iframe[3].load(), 1);
    run({{1, 2, true, false}}, 0, 3);
}

TEST_F(FrameOrder, NumberWrapsAfterAllOnes) {
    run({{0xFFFFFFFFu, 1, true, false}, {0, 2, true, false}, {1, 2, true, false}}, 0, 0);
}

TEST_F(FrameOrder, ChannelsWithoutStatePassUnchecked) {
    ctx->live_need_iframe[127] = 1;
    run({{5, 2, true, false}, {5, 2, true, false}, {900, 2, true, false}}, 0, 128);
    run({{5, 2, true, false}}, 0, 0xFFFFFFFFu);
    EXPECT_EQ(ctx->live_need_iframe[127].load(), 1);
}

TEST_F(FrameOrder, ExtendedFrameWholeFromPieces) {
    const Bytes f = narf(1, {.payload_size = 3000, .frame_type = 1, .channel = 6});
    const auto pieces = split(f, {1500, f.size()});
    EXPECT_EQ(feed(pieces[0]), -1);
    ASSERT_EQ(feed(pieces[1]), 0);
    EXPECT_EQ(out, ctx->cur_data_buf + 40);
    EXPECT_EQ(Bytes(out, out + out_size), Bytes(f.begin() + 40, f.end()));
}

}  // namespace
