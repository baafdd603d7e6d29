// PTZ, remote setup, device version, string data, firmware upgrade, vcon
// data and voice talk against the simulator over loopback.
#include <cstring>
#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace e2e {
namespace {

// What the device-feature callbacks saw; woken through the fixture's
// recorder, whose mutex also guards these.
struct Seen {
    // Values stand in the order their callbacks ran, which the tests compare as well as the
    // values.
    std::vector<int32_t> ptz, percent, ota_result, call;
    std::vector<std::string> setup_texts;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> vcon;
};
Seen &seen() {
    static Seen s;
    return s;
}

// The member pointer selects the list, so one function serves the callbacks that carry a single
// number. The lock is dropped before the notify, so a woken waiter can take it at once.
void note(std::vector<int32_t> Seen::*field, int32_t value) {
    Recorder &r = rec();
    {
        std::lock_guard<std::mutex> g(r.mu);
        (seen().*field).push_back(value);
    }
    r.cv.notify_all();
}
void cb_ptz(void *, void *, int32_t r) {
    note(&Seen::ptz, r);
}
void cb_percent(void *, void *, int32_t p) {
    note(&Seen::percent, p);
}
void cb_ota_result(void *, void *, int32_t r) {
    note(&Seen::ota_result, r);
}
void cb_call(void *, void *, int32_t r) {
    note(&Seen::call, r);
}
void cb_setup(void *, void *, const char *text, uint32_t len) {
    Recorder &r = rec();
    {
        std::lock_guard<std::mutex> g(r.mu);
        // Copied by length, so the text needs no terminator and may contain zero bytes.
        seen().setup_texts.emplace_back(text, len);
    }
    r.cv.notify_all();
}
void cb_vcon(void *, void *, uint32_t channel, const uint8_t *data, uint64_t size) {
    Recorder &r = rec();
    {
        std::lock_guard<std::mutex> g(r.mu);
        // A size of 0 makes an empty range, so an empty block is still recorded, as a channel with
        // no bytes.
        seen().vcon.emplace_back(channel, std::vector<uint8_t>(data, data + size));
    }
    r.cv.notify_all();
}

// Starts the library itself with the extra callbacks installed, so its tests must not call
// start_library. The device is a member and thus outlives TearDown: the library shuts down while
// the device still exists.
class DeviceServicesTest : public E2ETest {
protected:
    void SetUp() override {
        E2ETest::SetUp();
        // The record lasts for the whole process, so an earlier test's values must go. No lock is
        // needed, as the library is not started yet.
        seen() = Seen{};
        client_callbacks_t cb = callbacks();
        cb.on_ptz_ctrl = cb_ptz;
        cb.on_ota_percent = cb_percent;
        cb.on_ota_result = cb_ota_result;
        cb.on_vop2p_call = cb_call;
        cb.on_remote_setup = cb_setup;
        cb.on_vcon_data = cb_vcon;
        ASSERT_EQ(tavo_init(&cb), 0);
        // Makes TearDown call tavo_exit. If the assertion above fails, this is not reached and no
        // shut-down is attempted.
        started_ = true;
    }
    // A device with cfg, and a handle connected to it (context 1).
    void *connect(devsim::DeviceConfig cfg = {}) {
        // A second call in one test replaces the earlier device, so handles connected to that one
        // should be closed first.
        dev = start_device(cfg);
        if (!dev) return nullptr;
        return connect_by_address(*dev, 1);
    }
    std::unique_ptr<devsim::Device> dev;
};

TEST_F(DeviceServicesTest, PtzResultReachesOnPtzCtrl) {
    void *h = connect();
    ASSERT_NE(h, nullptr);
    // The call below still returns 0: the device's -3 arrives only through the callback.
    dev->set_answer_result(20, -3);
    ASSERT_EQ(tavo_ptz_ctrl(h, 1, 2, 3, 4), 0);
    Recorder &r = rec();
    // The predicate reads seen() without locking because wait calls it with the recorder's mutex
    // held. Waiting here also keeps the override in place until the first answer has arrived.
    ASSERT_TRUE(r.wait([] { return seen().ptz.size() == 1; }));
    dev->clear_answer_result(20);
    ASSERT_EQ(tavo_ptz_ctrl(h, 1, 2, 3, 4), 0);
    ASSERT_TRUE(r.wait([] { return seen().ptz.size() == 2; }));
    std::lock_guard<std::mutex> g(r.mu);
    EXPECT_EQ(seen().ptz, (std::vector<int32_t>{-3, 0}));
}

TEST_F(DeviceServicesTest, RemoteSetupIsAnsweredByTextInTheFormItWasAsked) {
    std::string large(5000, ' ');
    // The letters repeat every 26 bytes, so lost or shifted text shows up in the comparison; the
    // last byte, index 4999, is 'H' (4999 % 26 = 7).
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('A' + i % 26);
    {
        SCOPED_TRACE("5000 bytes: the variable form");
        void *h = connect();
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(tavo_remote_setup(h, large.data(), large.size()), 0);
        // The 5000-byte text must go out as request 150 and the 7-byte one as request 80, each on
        // its own counter.
        EXPECT_EQ(dev->requests(150), 1u);
        EXPECT_EQ(dev->requests(80), 0u);
        ASSERT_EQ(tavo_remote_setup(h, "short=1", 7), 0);
        EXPECT_EQ(dev->requests(80), 1u);
        {
            std::lock_guard<std::mutex> g(rec().mu);
            // Read without a wait: the test requires both callbacks to have run before
            // tavo_remote_setup returned.
            EXPECT_EQ(seen().setup_texts, (std::vector<std::string>{large, "short=1"}));
        }
        tavo_close(h);
    }
    {
        SCOPED_TRACE("fixed answered -70, then the variable form");
        seen() = Seen{};
        // The second connection uses context 1 again, and connect_by_address waits for exactly one
        // connected event with it. Left in place, the old event would make the count 2 and the
        // wait would fail.
        rec().reset();
        devsim::DeviceConfig cfg;
        cfg.services.setup_fixed_unsupported = true;
        void *h = connect(cfg);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(tavo_remote_setup(h, "mode=night", 10), 0);
        // One request of each form shows the retry, while the single recorded text shows that the
        // refused attempt did not reach the callback.
        EXPECT_EQ(dev->requests(80), 1u);
        EXPECT_EQ(dev->requests(150), 1u);
        std::lock_guard<std::mutex> g(rec().mu);
        EXPECT_EQ(seen().setup_texts, std::vector<std::string>{"mode=night"});
    }
}

TEST_F(DeviceServicesTest, UpgradeReportsProgressThenItsResult) {
    devsim::DeviceConfig cfg;
    cfg.services.ota_interval_ms = 20;
    cfg.services.ota_step = 10;
    void *h = connect(cfg);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(tavo_ota_byp2p(h, dev->uid().c_str(), "http://fw.example/a.bin", "2.1", 10), 0);
    std::vector<int32_t> want;
    // Steps of 10 from 0 to 100 inclusive give 11 expected values, matching ota_step.
    for (int32_t p = 0; p <= 100; p += 10) want.push_back(p);
    {
        // The result came with the notice's seq and ended the wait, after
        // every progress message had reached its callback.
        std::lock_guard<std::mutex> g(rec().mu);
        EXPECT_EQ(seen().percent, want);
        EXPECT_EQ(seen().ota_result, std::vector<int32_t>{0});
    }
    dev->set_answer_result(305, -5);
    EXPECT_EQ(tavo_ota_byp2p_v2(h, dev->uid().c_str(), "http://fw.example/b.bin", "2.2",
                                "0123456789abcdef0123456789abcdef", 123456, "fw", "pw", 10),
              -5);
    std::lock_guard<std::mutex> g(rec().mu);
    // The failing upgrade still reports its full progress, 11 more values for 22 in all; only its
    // result differs.
    EXPECT_EQ(seen().percent.size(), 2 * want.size());
    EXPECT_EQ(seen().ota_result, (std::vector<int32_t>{0, -5}));
}

TEST_F(DeviceServicesTest, VersionAndStringAnswersArriveInRsp) {
    devsim::DeviceConfig cfg;
    cfg.services.version_text = "TAVOSIM 9.8.7 build 42";
    void *h = connect(cfg);
    ASSERT_NE(h, nullptr);
    char rsp[1024] = {};
    int32_t rsp_len = 0;
    ASSERT_EQ(tavo_get_devversion_byp2p(h, dev->uid().c_str(), rsp, &rsp_len), 0);
    // The length, not a terminator, bounds the text. This matters for the second answer, since the
    // same buffer held 22 bytes of version text before the 4 bytes of "ping".
    EXPECT_EQ(std::string(rsp, static_cast<size_t>(rsp_len)), "TAVOSIM 9.8.7 build 42");
    ASSERT_EQ(tavo_send_str(h, dev->uid().c_str(), "ping", 4, rsp, &rsp_len, 5), 0);
    EXPECT_EQ(std::string(rsp, static_cast<size_t>(rsp_len)), "ping");
}

TEST_F(DeviceServicesTest, OneMebibyteVconBlockIsEchoedIntactInPieces) {
    devsim::DeviceConfig cfg;
    // Does not divide the block evenly: 1048576 bytes make 17 full pieces and a last one of 28576.
    cfg.stream.piece_size = 60000;
    void *h = connect(cfg);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> block(1024 * 1024);
    // The product alone repeats every 256 bytes; adding i >> 9 shifts the pattern by one every
    // 512, so swapped or repeated pieces do not compare equal. Byte 0 is 0 and byte 512 is 1.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    ASSERT_EQ(tavo_vcon_send(h, 6, block.data(), block.size()), 0);
    // An empty block must come back too, as an event of its own and after the large one.
    ASSERT_EQ(tavo_vcon_send(h, 2, nullptr, 0), 0);
    Recorder &r = rec();
    ASSERT_TRUE(r.wait([] { return seen().vcon.size() == 2; }));
    std::lock_guard<std::mutex> g(r.mu);
    EXPECT_EQ(seen().vcon[0].first, 6u);
    EXPECT_TRUE(seen().vcon[0].second == block);
    EXPECT_EQ(seen().vcon[1].first, 2u);
    EXPECT_TRUE(seen().vcon[1].second.empty());
}

TEST_F(DeviceServicesTest, TalkCallFramesAndHangup) {
    void *h = connect();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(tavo_vop2p_call(h, 1), 0);
    {
        std::lock_guard<std::mutex> g(rec().mu);
        EXPECT_EQ(seen().call, std::vector<int32_t>{0});
    }
    std::vector<uint8_t> audio(320, 0x5a);
    // Timestamps advance by 40, the milliseconds that 320 one-byte G711A samples last at 8000 Hz.
    for (uint64_t i = 0; i < 50; ++i)
        ASSERT_EQ(
            tavo_vop2p_send(h, audio.data(), audio.size(), i * 40, "G711A", 8000, 16, 1, 1.0f), 0);
    ASSERT_EQ(tavo_vop2p_hangup(h), 0);
    // The device counts on its own side, so the statistics are read only once it has seen the
    // hangup.
    ASSERT_TRUE(rec().wait([&] { return dev->talk_stats().hangups == 1; }));
    const devsim::TalkStats t = dev->talk_stats();
    EXPECT_EQ(t.calls, 1u);
    EXPECT_EQ(t.frames, 50u);  // the hangup went out after every frame on the same link
    EXPECT_EQ(t.bytes, 50u * 320u);
    EXPECT_EQ(t.codec, "G711A");
    EXPECT_EQ(t.last_size, 320u);
    EXPECT_EQ(t.sample_rate, 8000u);
    EXPECT_TRUE(t.all_intact);
}

}  // namespace
}  // namespace e2e
