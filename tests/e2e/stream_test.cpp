// Live streams end to end: frames in order with the simulator's sizes and
// types (whole and split into pieces), the I-frame gate after a broken frame
// numbering, a link dropped mid-stream, two devices at once, and a start
// without the media callback.
#include <set>
#include <thread>

#include "e2e_fixture.h"
#include "foundation/host.h"

namespace e2e {
namespace {

// Opens live channels on simulated devices and checks the recorded frames against the sizes, rates
// and faults set on each device. The helper that opens a stream returns after the open answer, or
// gives null when the connection fails. Tests then wait until enough frames are recorded, and read
// them by context or under the recorder's mutex. The simulator writes an index into each payload,
// so a lost or reordered frame shows up as a wrong index.
class StreamTest : public E2ETest {
protected:
    // Connects, logs in and opens channel `channel`; waits for the open answer.
    void *open_stream(const devsim::Device &dev, uintptr_t ctx, uint32_t channel) {
        void *h = connect_by_address(dev, ctx);
        if (h == nullptr) return nullptr;
        // ASSERT macros need a function returning void, so failures here are only noted. The
        // handle is returned even if the login or the open failed.
        EXPECT_EQ(tavo_login(h, "admin", "admin123"), 0);
        EXPECT_EQ(tavo_open_stream(h, channel, 0), 0);
        Recorder &r = rec();
        EXPECT_TRUE(r.wait([&] { return r.count(r.opens, ctx) == 1; }));
        return h;
    }

    // Reads the frames without locking, so the recorder's mutex must be held, as it is inside
    // wait. Audio frames are not counted.
    static bool have_video(uintptr_t ctx, size_t n) {
        size_t got = 0;
        for (const Frame &f : rec().frames) {
            got += f.ctx == ctx && (f.type == TAVO_FRAME_VIDEO_I || f.type == TAVO_FRAME_VIDEO_P);
        }
        return got >= n;
    }
};

struct LayoutCase {
    const char *name;
    uint32_t frame_size;
    // A frame travels with 104 further bytes and is cut at this size: 40104 bytes give pieces of
    // 16384, 16384 and 7336.
    uint32_t piece_size;
};

TEST_F(StreamTest, FramesArriveInOrderWithTheDevicesSizesAndTypes) {
    const LayoutCase cases[] = {
        {"whole frames", 3000, 65536},
        {"frames in pieces", 40000, 16384},  // 3 pieces, the last one short
        // 104 + 32666 = 2 * 16384 + 2: the last piece would be 2 bytes, which
        // a client refuses as too short a delivery.
        {"last piece below a magic word", 32666, 16384},
    };
    start_library();
    uintptr_t ctx = 0;
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(c.name);
        devsim::DeviceConfig cfg;
        // 100 frames per second puts video frames 10 ms apart, which the time stamp check below
        // relies on.
        cfg.stream.fps = 100;
        cfg.stream.gop = 5;
        cfg.stream.frame_size = c.frame_size;
        cfg.stream.piece_size = c.piece_size;
        cfg.stream.width = 640;
        cfg.stream.height = 360;
        cfg.stream.audio_fps = 50;
        auto dev = start_device(cfg);
        ASSERT_NE(dev, nullptr);
        ++ctx;
        // Log lines pile up over the rows, since the recorder is not reset here; the check below
        // uses the difference.
        const size_t logged_before = rec().log_count("proc_live_data(");
        void *h = open_stream(*dev, ctx, 1);
        ASSERT_NE(h, nullptr);
        Recorder &r = rec();
        ASSERT_TRUE(r.wait([&] { return have_video(ctx, 15); }));
        // Only the first five video frames after the open are logged.
        EXPECT_EQ(r.log_count("proc_live_data(") - logged_before, 5u);
        EXPECT_EQ(tavo_close_stream(h, 1, 0), 0);
        size_t at_close = 0;
        ASSERT_TRUE(r.wait([&] {
            // Copied under the same lock that finds the close event. Read after the wait, the
            // count could already include a frame that came later, and the last check would miss
            // it.
            at_close = r.frame_count;
            return r.count(r.closes, ctx) == 1;
        }));
        {
            std::lock_guard<std::mutex> g(r.mu);
            for (const Event &e : r.opens) {
                if (e.ctx == ctx) {
                    // The extra parentheses keep the preprocessor from splitting the braced lists
                    // at their commas. The event must carry channel 1 and two zeros.
                    EXPECT_EQ((std::vector<int64_t>{e.a, e.b, e.c}),
                              (std::vector<int64_t>{1, 0, 0}));
                }
            }
            for (const Event &e : r.closes) {
                if (e.ctx == ctx) {
                    EXPECT_EQ((std::vector<int64_t>{e.a, e.b, e.c}),
                              (std::vector<int64_t>{1, 0, 0}));
                }
            }
        }

        const std::vector<Frame> video = r.frames_of(ctx, true);
        // More than 15 may be there, since frames keep coming until the close takes effect; all of
        // them are checked.
        ASSERT_GE(video.size(), 15u);
        for (size_t i = 0; i < video.size(); ++i) {
            const Frame &f = video[i];
            SCOPED_TRACE("video frame " + std::to_string(i));
            EXPECT_EQ(f.index, static_cast<int64_t>(i));  // none lost, none reordered
            EXPECT_EQ(f.type, i % 5 == 0 ? TAVO_FRAME_VIDEO_I : TAVO_FRAME_VIDEO_P);
            EXPECT_EQ(f.size, c.frame_size);
            EXPECT_TRUE(f.intact);
            EXPECT_EQ(f.channel, 1u);
            // Frame 7 must be stamped 70: the times start at 0 and go up by 10 ms.
            EXPECT_EQ(f.time_stamp, i * 10);
            EXPECT_EQ(f.width, 640u);
            EXPECT_EQ(f.height, 360u);
            EXPECT_EQ(f.codec, "H264");
            EXPECT_EQ(f.sample_rate + f.sample_width + f.channels, 0u);
        }
        const std::vector<Frame> audio = r.frames_of(ctx, false);
        // 15 video frames take about 150 ms, time for about seven audio frames at 50 per second,
        // so three leaves a margin.
        ASSERT_GE(audio.size(), 3u);
        for (size_t i = 0; i < audio.size(); ++i) {
            const Frame &f = audio[i];
            SCOPED_TRACE("audio frame " + std::to_string(i));
            EXPECT_EQ(f.type, TAVO_FRAME_AUDIO);
            // Audio has its own index from 0, apart from the video numbering.
            EXPECT_EQ(f.index, static_cast<int64_t>(i));
            EXPECT_EQ(f.size, 320u);
            EXPECT_TRUE(f.intact);
            EXPECT_EQ(f.codec, "G711A");
            EXPECT_EQ(f.sample_rate, 8000u);
            EXPECT_EQ(f.sample_width, 16u);
            EXPECT_EQ(f.channels, 1u);
            EXPECT_EQ(f.width + f.height, 0u);
        }
        // No frame follows the close answer.
        host_sleep_ms(100);
        {
            std::lock_guard<std::mutex> g(r.mu);
            // The count covers audio and video. A stream still running would have added about ten
            // video frames during the sleep.
            EXPECT_EQ(r.frame_count, at_close);
        }
        EXPECT_EQ(tavo_close(h), 0);
    }
}

struct GateCase {
    const char *name;
    bool repeat;  // else skip
};

TEST_F(StreamTest, PFramesAfterABrokenNumberingWaitForTheNextIFrame) {
    const GateCase cases[] = {{"skipped number", false}, {"repeated number", true}};
    start_library();
    uintptr_t ctx = 0;
    for (const GateCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Both rows use channel 2 and expect one log line, so the line of the first row must be
        // gone before the second starts.
        rec().reset();
        devsim::DeviceConfig cfg;
        cfg.stream.fps = 100;
        cfg.stream.gop = 5;
        cfg.stream.frame_size = 500;
        auto dev = start_device(cfg);
        ASSERT_NE(dev, nullptr);
        if (c.repeat) {
            dev->set_repeat_frame_at(2);
        } else {
            dev->set_skip_frame_at(2);
        }
        ++ctx;
        void *h = open_stream(*dev, ctx, 2);
        ASSERT_NE(h, nullptr);
        Recorder &r = rec();
        ASSERT_TRUE(r.wait([&] { return have_video(ctx, 8); }));
        EXPECT_EQ(tavo_close(h), 0);

        // Frames 2, 3 and 4 (P frames from the broken number on) are dropped;
        // the I frame 5 opens the channel again.
        std::vector<int64_t> got;
        for (const Frame &f : r.frames_of(ctx, true)) got.push_back(f.index);
        // Must stop the test when frames are missing, because begin() + 8 would otherwise point
        // past the end.
        ASSERT_GE(got.size(), 8u);
        const std::vector<int64_t> want = {0, 1, 5, 6, 7, 8, 9, 10};
        // Only the first eight are compared, since more frames may arrive before the close.
        EXPECT_EQ(std::vector<int64_t>(got.begin(), got.begin() + 8), want);
        // Three frames are dropped but one line is logged, so the message marks the closing of the
        // gate and not each drop.
        EXPECT_EQ(r.log_count("force I frame(channel=2)"), 1u);
    }
}

TEST_F(StreamTest, LinkDroppedMidStreamReportsMinus11Once) {
    start_library();
    devsim::DeviceConfig cfg;
    cfg.stream.fps = 100;
    auto dev = start_device(cfg);
    ASSERT_NE(dev, nullptr);
    // Set before the stream opens, so that the count covers it from its first frame.
    dev->set_drop_after_frames(10);
    void *h = open_stream(*dev, 1, 0);
    ASSERT_NE(h, nullptr);
    Recorder &r = rec();
    ASSERT_TRUE(r.wait([&] { return r.disconnected.size() == 1; }));
    // Closing a handle whose link is already gone must not report a second disconnect; the size is
    // checked again afterwards.
    EXPECT_EQ(tavo_close(h), 0);
    std::lock_guard<std::mutex> g(r.mu);
    ASSERT_EQ(r.disconnected.size(), 1u);
    EXPECT_EQ(r.disconnected[0].a, TAVO_REASON_DROPPED);
    // Frames on their way when the link drops may be lost, so fewer than ten is fine, but those
    // that arrived must run from 0 without a gap.
    EXPECT_LE(r.frames.size(), 10u);
    for (size_t i = 0; i < r.frames.size(); ++i) {
        EXPECT_EQ(r.frames[i].index, static_cast<int64_t>(i));
    }
}

TEST_F(StreamTest, TwoHandlesOnTwoDevicesGetTheirOwnFramesAndNonces) {
    start_library();
    devsim::DeviceConfig cfg_a;
    cfg_a.uid = "TAVOSIM-A";
    cfg_a.nonce = "nonce-of-device-a";
    cfg_a.stream.fps = 50;
    cfg_a.stream.frame_size = 1111;
    // Copied so that the devices differ only in uid, nonce and frame size.
    devsim::DeviceConfig cfg_b = cfg_a;
    cfg_b.uid = "TAVOSIM-B";
    cfg_b.nonce = "";  // made fresh for every request
    cfg_b.stream.frame_size = 2222;
    auto a = start_device(cfg_a);
    auto b = start_device(cfg_b);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    void *ha = open_stream(*a, 1, 0);
    // Channel 3 here against channel 0 on the other device: a mixed-up frame would show by its
    // channel as well as its size.
    void *hb = open_stream(*b, 2, 3);
    ASSERT_NE(ha, nullptr);
    ASSERT_NE(hb, nullptr);

    std::vector<std::string> nonces_a, nonces_b;
    // Runs on two threads at once, each with its own handle and list, while both streams are open.
    // The lists are read only after the joins.
    auto fetch = [](void *h, std::vector<std::string> *out) {
        for (int i = 0; i < 5; ++i) {
            char buf[64] = {};
            EXPECT_EQ(tavo_get_nonce(h, buf, sizeof buf), 0);
            out->emplace_back(buf);
        }
    };
    std::thread ta(fetch, ha, &nonces_a);
    std::thread tb(fetch, hb, &nonces_b);
    ta.join();
    tb.join();
    for (const std::string &n : nonces_a) {
        EXPECT_EQ(n, "nonce-of-device-a");
    }
    ASSERT_EQ(nonces_b.size(), 5u);
    for (const std::string &n : nonces_b) {
        // 32 hex digits fit the 64-byte buffer with their terminator.
        EXPECT_EQ(n.size(), 32u);
        EXPECT_EQ(n.find_first_not_of("0123456789abcdef"), std::string::npos) << n;
    }
    // A set drops duplicates, so five entries mean that no nonce was given out twice.
    EXPECT_EQ(std::set<std::string>(nonces_b.begin(), nonces_b.end()).size(), 5u);

    Recorder &r = rec();
    ASSERT_TRUE(r.wait([&] { return have_video(1, 10) && have_video(2, 10); }));
    EXPECT_EQ(tavo_close(ha), 0);
    EXPECT_EQ(tavo_close(hb), 0);
    for (const Frame &f : r.frames_of(1, true)) {
        EXPECT_EQ(f.size, 1111u);
        EXPECT_EQ(f.channel, 0u);
    }
    for (const Frame &f : r.frames_of(2, true)) {
        EXPECT_EQ(f.size, 2222u);
        EXPECT_EQ(f.channel, 3u);
    }
}

TEST_F(StreamTest, InitV2DeliversTheOpenAnswerButNoFrames) {
    start_library(/*v2=*/true);
    devsim::DeviceConfig cfg;
    cfg.stream.fps = 200;
    cfg.stream.audio_fps = 50;
    auto dev = start_device(cfg);
    ASSERT_NE(dev, nullptr);
    void *h = open_stream(*dev, 1, 0);
    ASSERT_NE(h, nullptr);
    Recorder &r = rec();
    // The wait goes by the device's counters, since no frame is expected in the recorder. 40 video
    // frames at 200 per second take about 200 ms.
    ASSERT_TRUE(
        r.wait([&] { return dev->video_frames_sent() >= 40 && dev->audio_frames_sent() >= 5; }));
    // Answers are still handled after the frames went by.
    char nonce[64] = {};
    EXPECT_EQ(tavo_get_nonce(h, nonce, sizeof nonce), 0);
    // Closed before the mutex is taken below, because callbacks running during the close need it
    // to record their events.
    EXPECT_EQ(tavo_close(h), 0);
    std::lock_guard<std::mutex> g(r.mu);
    // Uses the counter and not the list, which can be empty just because keep_frames is off.
    EXPECT_EQ(r.frame_count, 0u);
    EXPECT_EQ(r.count(r.opens, 1), 1u);
}

}  // namespace
}  // namespace e2e
