/*
 * Drives the stream open, change and close calls over a fake link and checks the bytes sent, the
 * log lines and the callback calls gathered in rec(), which is read under its mutex. Frames take
 * two ways in: some tests hand them straight to proc_live_data or proc_replay_data, others inject
 * raw bytes so that routing, reassembly and frame order take part. An open resets the tick and
 * frame counter in the handle's context, and live video frames then advance that counter.
 */
#include "services/live_stream.h"

#include <string>

#include "core/proc_context.h"
#include "foundation/client_log.h"
#include "foundation/wire.h"
#include "services_fixture.h"

namespace svctest {
namespace {

using LiveStreamTest = ServicesTest;

// A handle is the address of its context, so the cast alone reaches the counters. It must be a
// handle from the fixture, not the int used as an unknown handle.
proc_context_t *ctx_of(void *h) {
    return static_cast<proc_context_t *>(h);
}

// A frame whose bytes 32..63 hold distinct values: a codec text at 32 and
// 40 (so either layout finds one) and the words 0x100 + offset elsewhere.
Bytes media_frame(uint32_t source, uint32_t type, uint32_t payload = 10) {
    // With source 1 both texts are present, so a handler reading the live offset would report h264
    // instead of h265. With source 0, offset 40 keeps its word 0x128, the live audio sample rate.
    // The texts must go in after the loop, which would overwrite them.
    tavotest::MarfSpec spec;
    spec.source = source;
    spec.frame_type = type;
    spec.payload_size = payload;
    spec.channel = 3;
    spec.time_stamp = 0x1122334455667788ull;
    Bytes f = tavotest::marf(spec);
    for (uint32_t off = 32; off < 64; off += 4) put_u32le(f.data() + off, 0x100 + off);
    std::memcpy(f.data() + 32, "h264\0\0\0\0", 8);
    if (source == 1) std::memcpy(f.data() + 40, "h265\0\0\0\0", 8);
    return f;
}

TEST_F(LiveStreamTest, ChangeStreamSendsExactlyWhatOpenSends) {
    // Both requests start from the same counter value, so their sequence numbers agree and the
    // whole messages can be compared byte for byte.
    client_seq_counter_set_for_test(0x4000);
    EXPECT_EQ(tavo_open_stream(handle, 0, 1), 0);
    client_seq_counter_set_for_test(0x4000);
    EXPECT_EQ(tavo_change_stream(handle, 0, 1), 0);
    EXPECT_EQ(tavo_close_stream(handle, 0, 1), 0);
    auto s = sent();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].bytes, s[1].bytes);
    EXPECT_EQ(s[0].send_prior, 0u);
    EXPECT_EQ(s[0].bytes, tavotest::stream_req(tavotest::msg_seq(s[0].bytes), 0, 1, 2));
    EXPECT_EQ(s[2].bytes, tavotest::stream_req(tavotest::msg_seq(s[2].bytes), 0, 1, 1));

    const std::string h = ptr_text(handle);
    // The count is 2 because a change logs under the name tavo_open_stream as well.
    EXPECT_EQ(log.count("INFO", "tavo_open_stream(p2p_handle=" + h +
                                    ", channel=0, stream=1) --> rc=0 time_since_open:0"),
              2u);
    EXPECT_TRUE(log.contains(
        "INFO", "tavo_close_stream(p2p_handle=" + h + ", channel=0, stream=1) --> rc=0"));
}

TEST_F(LiveStreamTest, OpenResetsTickAndCountEvenWhenTheSendIsRefused) {
    proc_context_t *ctx = ctx_of(handle);
    // Starting values that show a reset: 9 must fall to 0 and the tick must move past 1, although
    // the link refuses the request.
    ctx->frame_count.store(9);
    ctx->open_tick.store(1);
    fakeorv::push_send_result(-1);
    EXPECT_EQ(tavo_open_stream(handle, 200, 1), -14);  // a high channel is sent as it is
    EXPECT_EQ(ctx->frame_count.load(), 0u);
    EXPECT_GT(ctx->open_tick.load(), 1u);

    // A close leaves both alone.
    ctx->frame_count.store(4);
    EXPECT_EQ(tavo_close_stream(handle, 200, 1), 0);
    EXPECT_EQ(ctx->frame_count.load(), 4u);
    auto s = sent();
    // The one message is the close; the refused open is not recorded as sent. Byte 24 is the first
    // body byte after the 24-byte head and holds the channel.
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(get_u32le(s[0].bytes.data() + 24), 200u);
}

// A device may stream as soon as it reads the open: a frame that arrives
// while the request is still being sent belongs to the new open.
TEST_F(LiveStreamTest, FramesArrivingDuringTheOpenSendCountForTheNewOpen) {
    proc_context_t *ctx = ctx_of(handle);
    ctx->frame_count.store(9);
    // Runs inside the send. Starting from 9, a reset before the send gives 0 + 1 = 1; a reset
    // after it would wipe the new frame and leave 0, and no reset would leave 10.
    fakeorv::set_on_send([ctx](orv_link_t *, const std::vector<uint8_t> &) {
        ctx->frame_count.fetch_add(1);  // what a frame handled meanwhile does
    });
    EXPECT_EQ(tavo_open_stream(handle, 0, 1), 0);
    fakeorv::set_on_send(nullptr);
    EXPECT_EQ(ctx->frame_count.load(), 1u);
}

TEST_F(LiveStreamTest, UnknownHandleOpenLogsAndReturnsMinusOne) {
    int not_a_handle = 0;
    // The address of a plain int plays a handle that was never created. The lookup has to fail
    // before the tick and counter are reset, since those writes would land on the test's stack;
    // the last check looks for that.
    EXPECT_EQ(tavo_open_stream(&not_a_handle, 1, 0), -1);
    EXPECT_TRUE(log.contains("ERROR", "proc_send_req: session not found"));
    EXPECT_TRUE(log.contains("INFO", "tavo_open_stream(p2p_handle=" + ptr_text(&not_a_handle) +
                                         ", channel=1, stream=0) --> rc=-1 time_since_open:0"));
    EXPECT_EQ(not_a_handle, 0);
}

TEST_F(LiveStreamTest, AnswerCallsTheCallbackOfItsOp) {
    Bytes body = tavotest::words({4, 1, 0, 0xA1B2C3D4});
    put_u32le(body.data() + 8, 2);
    inject(tavotest::app_msg(31, 77, -5, body));  // open answer
    put_u32le(body.data() + 8, 1);
    inject(tavotest::app_msg(31, 78, 6, body));  // close answer
    put_u32le(body.data() + 8, 3);
    inject(tavotest::app_msg(31, 79, 0, body));                     // unknown op: nothing
    inject(tavotest::app_msg(31, 80, 0, tavotest::words({4, 1})));  // too short: nothing
    inject(tavotest::app_msg(999, 81, 0));  // a marker after the last answer
    // Messages are handled in order of arrival, so once the marker is logged the four answers
    // before it are done, including the two that must leave no call. Without it, a missing call
    // could just be a late one.
    ASSERT_TRUE(wait_for([&] { return log.contains_fragment("head->cmd 999"); }));

    std::lock_guard<std::mutex> g(rec().mu);
    ASSERT_EQ(rec().streams.size(), 2u);
    const StreamCall &o = rec().streams[0];
    EXPECT_TRUE(o.open);
    EXPECT_EQ(o.channel, 4u);
    EXPECT_EQ(o.stream, 1u);
    EXPECT_EQ(o.result, -5);
    EXPECT_EQ(get_u32le(o.extra.data()), 0xA1B2C3D4u);  // extra = body + 12
    const StreamCall &c = rec().streams[1];
    EXPECT_FALSE(c.open);
    EXPECT_EQ(c.result, 6);
    const std::string h = ptr_text(handle);
    EXPECT_TRUE(log.contains(
        "INFO", "tavo_close_stream(p2p_handle=" + h + ", channel=4, stream=1) rsp --> rc=6"));
    EXPECT_TRUE(log.contains_fragment("tavo_open_stream(p2p_handle=" + h +
                                      ", channel=4, stream=1) rsp --> rc=-5 time_since_open:"));
    EXPECT_TRUE(log.contains("ERROR", "proc_stream_rsp: body_len 8 too short"));
}

// An open answer with a 12-byte body: extra (body + 12) is the zero byte
// that ends every body, never the text of the message before it.
TEST_F(LiveStreamTest, ExtraOfAShortAnswerShowsNoEarlierMessage) {
    // The letters fill bytes 24 to 123 of this message. The answer after it ends at 24 + 12 = 36,
    // so extra would show a z from a reused receive buffer if no zero were written there.
    inject(tavotest::app_msg(999, 1, 0, tavotest::text_bytes(std::string(100, 'z'))));
    inject(tavotest::app_msg(31, 2, 0, tavotest::words({4, 1, 2})));
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> g(rec().mu);
        return !rec().streams.empty();
    }));
    std::lock_guard<std::mutex> g(rec().mu);
    EXPECT_EQ(rec().streams[0].extra[0], 0);
}

// Nothing of a frame begun on one connection is stitched to pieces of the
// next, and after a drop each channel starts again at an I frame.
TEST_F(LiveStreamTest, AReconnectStartsReassemblyAndFrameOrderAfresh) {
    // 5000 payload bytes and the 64-byte header make 5064, cut into 2000 and 3064. If the first
    // piece survived the drop, the second would complete a fifth frame of size 5000, and both the
    // count and the size check would fail.
    tavotest::MarfSpec spec;
    spec.payload_size = 5000;
    const auto pieces = tavotest::split(tavotest::marf(spec), {2000, 3064});
    inject(tavotest::narf(100, {.payload_size = 16, .frame_type = 1}));
    inject(tavotest::narf(101, {.payload_size = 16, .frame_type = 2}));
    inject(pieces[0]);
    ASSERT_TRUE(fakeorv::fire_disconnect(link));
    ASSERT_TRUE(fakeorv::fire_connect(link, ORV_MODE_DIRECT));
    inject(pieces[1]);                                                    // nothing held: dropped
    inject(tavotest::narf(102, {.payload_size = 16, .frame_type = 2}));  // waits for an I frame
    // Number 1 is lower than the 101 seen before the drop, so the order must have been forgotten
    // for it to pass; 2 then follows it.
    inject(tavotest::narf(1, {.payload_size = 16, .frame_type = 1}));
    inject(tavotest::narf(2, {.payload_size = 16, .frame_type = 2}));
    std::lock_guard<std::mutex> g(rec().mu);
    ASSERT_EQ(rec().live.size(), 4u);  // I 100, P 101, I 1, P 2
    for (const FrameCall &f : rec().live) EXPECT_EQ(f.size, 16u);
}

// One row of expected callback arguments; a 0 marks a field that the frame type does not carry,
// and the last columns go unused when called is false. The replay layout lies 8 bytes behind the
// live one: codec at 40 instead of 32, width at 52 instead of 44. Type 15 differs too: live passes
// no media fields, replay reads it like audio.
struct FrameCase {
    const char *name;
    uint32_t source, type;
    bool called;
    uint32_t width, height, sample_rate, sample_width, channels;
    const char *codec;
};

// Values are 0x100 + the offset they are read from.
const FrameCase kFrameCases[] = {
    {"live video I", 0, 1, true, 0x100 + 44, 0x100 + 48, 0, 0, 0, "h264"},
    {"live video P", 0, 2, true, 0x100 + 44, 0x100 + 48, 0, 0, 0, "h264"},
    {"live audio", 0, 0, true, 0, 0, 0x100 + 40, 0x100 + 44, 0x100 + 48, "h264"},
    {"live no media", 0, 15, true, 0, 0, 0, 0, 0, ""},
    {"live type 3", 0, 3, false, 0, 0, 0, 0, 0, ""},
    {"replay video", 1, 1, true, 0x100 + 52, 0x100 + 56, 0, 0, 0, "h265"},
    {"replay type 15", 1, 15, true, 0, 0, 0x100 + 48, 0x100 + 52, 0x100 + 56, "h265"},
    {"replay audio", 1, 0, true, 0, 0, 0x100 + 48, 0x100 + 52, 0x100 + 56, "h265"},
};

TEST_F(LiveStreamTest, FrameHandlersPassTheFieldsOfTheirLayout) {
    for (const FrameCase &c : kFrameCases) {
        SCOPED_TRACE(c.name);
        rec().clear();
        const Bytes f = media_frame(c.source, c.type);
        const uint8_t *data = f.data() + 64;
        if (c.source == 0)
            EXPECT_EQ(proc_live_data(ctx_of(handle), user_ctx, f.data(), data, 10), 0);
        else
            EXPECT_EQ(proc_replay_data(ctx_of(handle), user_ctx, f.data(), data, 10), 0);
        std::lock_guard<std::mutex> g(rec().mu);
        auto &calls = c.source == 0 ? rec().live : rec().replay;
        if (!c.called) {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        const FrameCall &k = calls[0];
        EXPECT_EQ(k.handle, handle);
        EXPECT_EQ(k.ctx, user_ctx);
        EXPECT_EQ(k.frame_type, c.type);
        // Compares addresses, not contents: the payload is passed on without a copy, so the
        // pointer is good only while the frame buffer lives.
        EXPECT_EQ(k.data, data);
        EXPECT_EQ(k.size, 10u);
        EXPECT_EQ(k.channel, 3u);
        EXPECT_EQ(k.time_stamp, 0x1122334455667788ull);
        EXPECT_EQ(k.width, c.width);
        EXPECT_EQ(k.height, c.height);
        EXPECT_EQ(k.sample_rate, c.sample_rate);
        EXPECT_EQ(k.sample_width, c.sample_width);
        EXPECT_EQ(k.channels, c.channels);
        EXPECT_EQ(k.reserved, 0u);
        EXPECT_EQ(k.codec, c.codec);
    }
}

TEST_F(LiveStreamTest, CodecWithoutNulStopsAtItsEightBytes) {
    for (uint32_t source : {0u, 1u}) {
        rec().clear();
        Bytes f = media_frame(source, 0);
        // For live the text fills bytes 32 to 39 and the Z bytes 40 to 47, so a copy that looked
        // for a NUL would run on into ABCDEFGHZZZZZZZZ.
        const uint32_t off = source == 0 ? 32 : 40;
        std::memcpy(f.data() + off, "ABCDEFGH", 8);  // the next bytes are not text's end either
        std::memset(f.data() + off + 8, 'Z', 8);
        if (source == 0)
            proc_live_data(ctx_of(handle), user_ctx, f.data(), f.data() + 64, 10);
        else
            proc_replay_data(ctx_of(handle), user_ctx, f.data(), f.data() + 64, 10);
        std::lock_guard<std::mutex> g(rec().mu);
        auto &calls = source == 0 ? rec().live : rec().replay;
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].codec, "ABCDEFGH");
    }
}

TEST_F(LiveStreamTest, RouterDeliversWholeFramesBySource) {
    const Bytes live = media_frame(0, 0, 100);
    const Bytes replay = media_frame(1, 1, 5);
    // Both frames enter as raw bytes, so the source field alone has to pick the handler, and with
    // it the layout and the list they end up in.
    inject(live);
    inject(replay);
    std::lock_guard<std::mutex> g(rec().mu);
    ASSERT_EQ(rec().live.size(), 1u);
    ASSERT_EQ(rec().replay.size(), 1u);
    EXPECT_EQ(rec().live[0].size, 100u);
    EXPECT_EQ(rec().live[0].sample_rate, 0x100u + 40);
    EXPECT_EQ(rec().replay[0].width, 0x100u + 52);
    EXPECT_EQ(rec().replay[0].codec, "h265");
}

TEST_F(LiveStreamTest, FirstFiveVideoFramesAfterAnOpenAreLogged) {
    const std::string prefix = "proc_live_data(p2p_handle=" + ptr_text(handle) + " session:";
    const Bytes video = media_frame(0, 2), audio = media_frame(0, 0);
    auto feed = [&](const Bytes &f) {
        proc_live_data(ctx_of(handle), user_ctx, f.data(), f.data() + 64, 10);
    };
    ASSERT_EQ(tavo_open_stream(handle, 0, 0), 0);
    for (int i = 0; i < 6; ++i) {
        feed(video);
        feed(audio);  // audio neither counts nor logs
    }
    auto lines = lines_with("INFO", prefix);
    // Six video frames give five lines while the counter goes on to 6: the limit stops the
    // logging, not the counting.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[0].find(" ctx:" + ptr_text(user_ctx) + " frame:2 len:10, time_since_open:"),
              std::string::npos);
    EXPECT_EQ(ctx_of(handle)->frame_count.load(), 6u);

    ASSERT_EQ(tavo_change_stream(handle, 0, 1), 0);  // a change restarts the count
    feed(video);
    EXPECT_EQ(lines_with("INFO", prefix).size(), 6u);
    std::lock_guard<std::mutex> g(rec().mu);
    // 6 video + 6 audio + 1 after the change = 13, so frames past the logging limit still reach
    // the callback.
    EXPECT_EQ(rec().live.size(), 13u);
}

}  // namespace
}  // namespace svctest
