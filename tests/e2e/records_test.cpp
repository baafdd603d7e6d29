// Recordings end to end: a record search read in batches against the
// simulator's recordings, and a device that announces a batch and never
// sends it.
#include <atomic>
#include <cstring>
#include <thread>

#include "e2e_fixture.h"
#include "foundation/wire.h"

namespace e2e {
namespace {

class RecordsTest : public E2ETest {
protected:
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
    void *s = tavo_rec_find_file_start(h, 2, channels, 1000000, 1000000 + 6000 * 30, 1);
    ASSERT_NE(s, nullptr);
    std::vector<devsim::Recording> got;
    const uint32_t want_counts[] = {5000, 5000, 2000};
    for (uint32_t want : want_counts) {
        auto *block = static_cast<const uint8_t *>(tavo_rec_find_file_next(s));
        ASSERT_NE(block, nullptr);
        ASSERT_EQ(get_u32le(block), want);
        for (uint32_t i = 0; i < want; ++i) {
            const uint8_t *e = block + 4 + 20 * static_cast<size_t>(i);
            got.push_back({get_u32le(e), get_u32le(e + 4), get_u32le(e + 8), get_u32le(e + 12)});
        }
        EXPECT_EQ(tavo_rec_find_file_count(s), 12000u);
    }
    EXPECT_EQ(tavo_rec_find_file_next(s), nullptr);
    EXPECT_EQ(dev->requests(40), 3u);

    const auto &held = dev->recordings();
    ASSERT_EQ(got.size(), held.size());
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
    void *next_result = reinterpret_cast<void *>(1);
    std::thread waiter([&] {
        next_result = tavo_rec_find_file_next(s);
        next_done = true;
    });
    Recorder &r = rec();
    ASSERT_TRUE(r.wait([&] { return dev->requests(40) == 1; }));

    // The stop must come back while the library still waits for the entries.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        EXPECT_EQ(tavo_rec_find_file_stop(s), 0);
        stopped = true;
    });
    const bool in_time = r.wait([&] { return stopped.load(); }, 10000);
    EXPECT_TRUE(in_time) << "tavo_rec_find_file_stop was held up by the device";
    EXPECT_FALSE(next_done.load());
    // Closing the handle ends the wait of the next (and frees the stop if the
    // watchdog fired).
    EXPECT_EQ(tavo_close(h), 0);
    stopper.join();
    waiter.join();
    EXPECT_EQ(next_result, nullptr);
}

}  // namespace
}  // namespace e2e
