// Recordings end to end: a record search read in batches against the
// simulator's recordings, a device that announces a batch and never sends
// it, playback with pause, continue and stop, and the legacy file search.
#include <atomic>
#include <cstring>
#include <ctime>
#include <thread>

#include "e2e_fixture.h"
#include "foundation/wire.h"

namespace e2e {
namespace {

// Drives the recording search, playback and the older file search through the public calls, and
// compares the results with the simulator's own recordings and counters. The device settings come
// from one helper, so the tests can work out times and counts themselves. Searches are pulled by
// the caller, a block or a file at a time, while playback frames arrive by callback in the
// recorder and are checked once the waits are over.
class RecordsTest : public E2ETest {
protected:
    // Gives each channel per_channel recordings of 30 s, the first beginning at 1000000. With
    // (6000, 2) that makes 12000 recordings.
    static devsim::DeviceConfig recorder(uint32_t per_channel, uint32_t channels) {
        devsim::DeviceConfig cfg;
        cfg.records.per_channel = per_channel;
        cfg.records.channels = channels;
        cfg.records.first_begin = 1000000;
        cfg.records.span_s = 30;
        return cfg;
    }
};

TEST_F(RecordsTest, SearchReturnsEveryRecordingInBatches) {
    start_library();
    auto dev = start_device(recorder(6000, 2));
    ASSERT_NE(dev, nullptr);
    void *h = connect_by_address(*dev, 1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(tavo_login(h, "admin", "admin123"), 0);

    const uint8_t channels[] = {0, 1};
    // The range ends at 1000000 + 6000 * 30 = 1180000, which leaves room for all 6000 spans of a
    // channel.
    void *s = tavo_rec_find_file_start(h, 2, channels, 1000000, 1000000 + 6000 * 30, 1);
    ASSERT_NE(s, nullptr);
    std::vector<devsim::Recording> got;
    // The 12000 recordings come as 5000 + 5000 + 2000, so the last batch is a short one.
    const uint32_t want_counts[] = {5000, 5000, 2000};
    for (uint32_t want : want_counts) {
        auto *block = static_cast<const uint8_t *>(tavo_rec_find_file_next(s));
        ASSERT_NE(block, nullptr);
        ASSERT_EQ(get_u32le(block), want);
        for (uint32_t i = 0; i < want; ++i) {
            // A block is a 4-byte little-endian count followed by entries of 20 bytes, so entry 2
            // starts at byte 44. Only the first four words of an entry are compared.
            const uint8_t *e = block + 4 + 20 * static_cast<size_t>(i);
            got.push_back({get_u32le(e), get_u32le(e + 4), get_u32le(e + 8), get_u32le(e + 12)});
        }
        // This is the total of the whole search, the same after each batch, not the size of the
        // batch just read.
        EXPECT_EQ(tavo_rec_find_file_count(s), 12000u);
    }
    EXPECT_EQ(tavo_rec_find_file_next(s), nullptr);
    // Three batches and the closing null took three requests together, so the null cost no fourth
    // one.
    EXPECT_EQ(dev->requests(40), 3u);

    const auto &held = dev->recordings();
    ASSERT_EQ(got.size(), held.size());
    // Compared position by position, so the order must match the device's as well as the contents.
    for (size_t i = 0; i < held.size(); ++i) {
        ASSERT_EQ(got[i].channel, held[i].channel) << i;
        ASSERT_EQ(got[i].type, held[i].type) << i;
        ASSERT_EQ(got[i].begin_time, held[i].begin_time) << i;
        ASSERT_EQ(got[i].end_time, held[i].end_time) << i;
    }
    EXPECT_EQ(tavo_rec_find_file_stop(s), 0);
    EXPECT_EQ(tavo_close(h), 0);
}

TEST_F(RecordsTest, BatchAnnouncedAndNeverSentDoesNotBlockStop) {
    start_library();
    auto dev = start_device(recorder(50, 1));
    ASSERT_NE(dev, nullptr);
    dev->set_withhold_record_entries(true);
    void *h = connect_by_address(*dev, 1);
    ASSERT_NE(h, nullptr);

    const uint8_t channels[] = {0};
    void *s = tavo_rec_find_file_start(h, 1, channels, 0, 0xFFFFFFFFu, 1);
    ASSERT_NE(s, nullptr);
    std::atomic<bool> next_done{false};
    // Starts as a non-null marker, so the null expected at the end must have been returned by the
    // call.
    void *next_result = reinterpret_cast<void *>(1);
    std::thread waiter([&] {
        next_result = tavo_rec_find_file_next(s);
        next_done = true;
    });
    Recorder &r = rec();
    // The stop may start only after the device has received the request; otherwise it could run
    // before the next call is waiting.
    ASSERT_TRUE(r.wait([&] { return dev->requests(40) == 1; }));

    // The stop must come back while the library still waits for the entries.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        EXPECT_EQ(tavo_rec_find_file_stop(s), 0);
        stopped = true;
    });
    // The limit of 10 s replaces the default 30 s. A time-out is only noted here, because both
    // threads must still be joined below.
    const bool in_time = r.wait([&] { return stopped.load(); }, 10000);
    EXPECT_TRUE(in_time) << "tavo_rec_find_file_stop was held up by the device";
    // The stop has returned while the next call is still waiting, so the stop did not depend on
    // that wait ending.
    EXPECT_FALSE(next_done.load());
    // Closing the handle ends the wait of the next (and frees the stop if the
    // watchdog fired).
    EXPECT_EQ(tavo_close(h), 0);
    stopper.join();
    // The join orders the waiter's write before the read below, so next_result needs no atomic
    // type.
    waiter.join();
    EXPECT_EQ(next_result, nullptr);
}

TEST_F(RecordsTest, PlaybackDeliversFramesInOrderUntilPausedOrStopped) {
    start_library();
    devsim::DeviceConfig cfg = recorder(10, 4);
    // 200 frames per second puts frames 5 ms apart, the step expected in the time stamps below.
    cfg.records.play_fps = 200;
    cfg.stream.gop = 10;
    cfg.stream.frame_size = 2000;
    cfg.stream.width = 640;
    cfg.stream.height = 360;
    auto dev = start_device(cfg);
    ASSERT_NE(dev, nullptr);
    void *h = connect_by_address(*dev, 1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(tavo_login(h, "admin", "admin123"), 0);

    Recorder &r = rec();
    auto received = [&] { return r.replay_frames.size(); };  // mu held by wait
    // While nothing is to be sent, requests on the link still go back and
    // forth (searches of a channel without recordings, which never run out);
    // afterwards no frame may have been sent.
    auto round_trips = [&] {
        // The device has channels 0 to 3, so channel 100 matches no recording.
        const uint8_t ch0[] = {100};
        void *s = tavo_rec_find_file_start(h, 1, ch0, 0, 0xFFFFFFFFu, 0);
        ASSERT_NE(s, nullptr);
        for (int i = 0; i < 10; ++i) EXPECT_NE(tavo_rec_find_file_next_v2(s), nullptr);
        tavo_rec_find_file_stop(s);
    };

    const uint8_t ch[] = {3};
    // Channel 3 is the last of the four, and its ten recordings of 30 s fill the 300 s asked for.
    void *p = tavo_rec_play_start(h, 1, ch, 1000000, 1000000 + 300, 1);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(r.wait([&] { return received() >= 20; }));

    ASSERT_EQ(tavo_rec_play_pause(p), 0);
    // Frames may still go out until the device applies the pause, so its sent counter is read only
    // after that.
    ASSERT_TRUE(r.wait([&] { return dev->replay_controls_applied() == 1; }));
    const uint64_t at_pause = dev->replay_frames_sent();
    // Frames already sent may still be on their way. If the device sent 27 and 24 have arrived,
    // this waits for the other three.
    ASSERT_TRUE(r.wait([&] { return received() == at_pause; }));
    round_trips();
    EXPECT_EQ(dev->replay_frames_sent(), at_pause);

    ASSERT_EQ(tavo_rec_play_continue(p), 0);
    ASSERT_TRUE(r.wait([&] { return received() >= at_pause + 20; }));

    ASSERT_EQ(tavo_rec_play_stop(p), 0);
    // Pause, continue and stop make three controls applied.
    ASSERT_TRUE(r.wait([&] { return dev->replay_controls_applied() == 3; }));
    const uint64_t at_stop = dev->replay_frames_sent();
    ASSERT_TRUE(r.wait([&] { return received() == at_stop; }));
    round_trips();
    EXPECT_EQ(dev->replay_frames_sent(), at_stop);

    std::lock_guard<std::mutex> g(r.mu);
    ASSERT_EQ(r.replay_frames.size(), at_stop);
    for (size_t i = 0; i < r.replay_frames.size(); ++i) {
        const Frame &f = r.replay_frames[i];
        SCOPED_TRACE(i);
        ASSERT_EQ(f.index, static_cast<int64_t>(i));  // in order, none lost across the pause
        EXPECT_TRUE(f.intact);
        EXPECT_EQ(f.ctx, 1u);
        EXPECT_EQ(f.type, i % 10 == 0 ? TAVO_FRAME_VIDEO_I : TAVO_FRAME_VIDEO_P);
        EXPECT_EQ(f.channel, 3u);
        EXPECT_EQ(f.size, 2000u);
        // Milliseconds from the start of the recording: frame 20 has 1000000000 + 100. The pause
        // leaves no gap in these times.
        EXPECT_EQ(f.time_stamp, 1000000ull * 1000 + i * 5);
        // The playback layout: picture size from offsets 52 and 56, codec from 40.
        EXPECT_EQ(f.width, 640u);
        EXPECT_EQ(f.height, 360u);
        EXPECT_EQ(f.sample_rate, 0u);
        EXPECT_EQ(f.sample_width, 0u);
        EXPECT_EQ(f.channels, 0u);
        EXPECT_EQ(f.reserved, 0u);
        EXPECT_EQ(f.codec, "H264");
    }
}

// Seconds since 1970 (UTC) of a six-word time block of a file record.
uint32_t block_time(const uint8_t *b) {
    struct tm tm {};
    // struct tm counts years from 1900 and months from 0, so 2024 becomes 124 and January becomes
    // 0.
    tm.tm_year = static_cast<int>(get_u32le(b)) - 1900;
    tm.tm_mon = static_cast<int>(get_u32le(b + 4)) - 1;
    tm.tm_mday = static_cast<int>(get_u32le(b + 8));
    tm.tm_hour = static_cast<int>(get_u32le(b + 12));
    tm.tm_min = static_cast<int>(get_u32le(b + 16));
    tm.tm_sec = static_cast<int>(get_u32le(b + 20));
    // timegm reads the fields as UTC; mktime would apply the local time zone and make the result
    // depend on the machine.
    return static_cast<uint32_t>(timegm(&tm));
}

TEST_F(RecordsTest, LegacySearchListsTheFilesOneByOneAndStops) {
    start_library();
    auto dev = start_device(recorder(5, 3));
    ASSERT_NE(dev, nullptr);
    void *h = connect_by_address(*dev, 1);
    ASSERT_NE(h, nullptr);

    // Channel 1, any type, the whole time.
    const uint32_t cond[14] = {1, 0, 0, 0xFFFFFFFFu};
    void *f = tavo_find_file(h, cond, 10);
    ASSERT_NE(f, nullptr);
    std::vector<devsim::Recording> want;
    for (const auto &r : dev->recordings())
        if (r.channel == 1) want.push_back(r);
    ASSERT_EQ(want.size(), 5u);
    // Two time blocks of 24 bytes, at 0 and 24, then the type at 48 and the channel at 52, make 56
    // bytes.
    uint8_t rec[56];
    size_t n = 0;
    while (tavo_find_next_file(f, rec, 10) == 0) {
        // Guards the index into want should more files come back than the device holds for this
        // channel.
        ASSERT_LT(n, want.size());
        EXPECT_EQ(block_time(rec), want[n].begin_time) << n;
        EXPECT_EQ(block_time(rec + 24), want[n].end_time) << n;
        EXPECT_EQ(get_u32le(rec + 48), want[n].type) << n;     // body word 8
        EXPECT_EQ(get_u32le(rec + 52), want[n].channel) << n;  // body word 4
        ++n;
    }
    // The loop ends on any non-zero result, so only this count shows that the list was complete.
    EXPECT_EQ(n, want.size());
    EXPECT_EQ(tavo_find_stop(f, 10), 0);
    EXPECT_EQ(dev->requests(90), 1u);
    // Five files and one more request, the one that ends the loop, make six.
    EXPECT_EQ(dev->requests(100), want.size() + 1);
    EXPECT_EQ(dev->requests(110), 1u);
    EXPECT_EQ(tavo_close(h), 0);
}

}  // namespace
}  // namespace e2e
