#include "device_fixture.h"
#include "foundation/limits.h"
#include "services/talk.h"
#include "services/vcon.h"

namespace svctest {
namespace {

using tavotest::app_msg;
using tavotest::msg_seq;
using tavotest::vcon51;
using VconTest = DeviceTest;
using TalkTest = DeviceTest;

TEST_F(VconTest, RequestCarriesChannelSizeAndBlockBehindTheBody) {
    const Bytes block = {1, 2, 3, 0, 5};
    ASSERT_EQ(tavo_vcon_send(handle, 9, block.data(), block.size()), 0);
    ASSERT_EQ(tavo_vcon_send(handle, 2, nullptr, 0), 0);
    auto s = sent();
    ASSERT_EQ(s.size(), 2u);
    const Bytes &m = s[0].bytes;
    ASSERT_EQ(m.size(), 69u);
    expect_head(m, 50, 40);
    EXPECT_EQ(s[0].send_prior, 1u);
    EXPECT_EQ(get_u32le(m.data() + 24), 9u);
    EXPECT_EQ(Bytes(m.begin() + 28, m.begin() + 60), Bytes(32, 0));
    EXPECT_EQ(get_u32le(m.data() + 60), 5u);
    EXPECT_EQ(Bytes(m.begin() + 64, m.end()), block);
    ASSERT_EQ(s[1].bytes.size(), 64u);
    EXPECT_EQ(get_u32le(s[1].bytes.data() + 60), 0u);
    EXPECT_TRUE(log.contains("INFO", "tavo_vcon_send(p2p_handle=" + ptr_text(handle) +
                                         ", channel=9, data_size=5) -> rc=0"));
    // Refused before sending: NULL data with a size, a size past 32 bits.
    fakeorv::clear_sent();
    EXPECT_EQ(tavo_vcon_send(handle, 1, nullptr, 3), -1);
    EXPECT_EQ(tavo_vcon_send(handle, 1, block.data(), 1ull << 32), -1);
    EXPECT_TRUE(sent().empty());
    int other = 0;
    EXPECT_EQ(tavo_vcon_send(&other, 1, block.data(), 1), -1);
    EXPECT_TRUE(log.contains_fragment("data_size=1) -> rc=-1"));
}

// Each 51 is delivered by itself, whatever its result: empty blocks, blocks
// in pieces; one above the limit is read, dropped, and the next still comes.
TEST_F(VconTest, ReceivedBlocksReachOnVconData) {
    Bytes failed = vcon51(4, 3, 7);
    put_i32le(failed.data() + 16, -6);
    inject(vcon51(1, 0, 2));
    inject(failed);
    for (const Bytes &piece : tavotest::split(vcon51(5, 20000, 3), {7000, 7000})) inject(piece);
    ASSERT_TRUE(wait_for([] {
        std::lock_guard<std::mutex> g(drec().mu);
        return drec().vcon.size() == 3;
    }));
    {
        std::lock_guard<std::mutex> g(drec().mu);
        EXPECT_EQ(drec().vcon[0].channel, 2u);
        EXPECT_TRUE(drec().vcon[0].data.empty());
        EXPECT_EQ(drec().vcon[1].channel, 7u);
        EXPECT_EQ(drec().vcon[1].data, (Bytes{0, 7, 14}));
        EXPECT_EQ(drec().vcon[2].data.size(), 20000u);
        EXPECT_EQ(drec().vcon[2].data[19999], static_cast<uint8_t>(19999 * 7));
    }
    EXPECT_TRUE(log.contains("INFO", "tavo_vcon_rsp --> p2p_handle=" + ptr_text(handle) +
                                         ", context=" + ptr_text(user_ctx) + ", channel=7, rc=-6"));
}

// A block the pipe closes under: an ERROR line and no callback. The pipe
// holds 10 KiB and its writer waits 10 ms for room, so a 4 MiB block takes
// at least 4 s to pass: the close comes while the handler still reads.
TEST_F(VconTest, PipeClosingMidBlockDeliversNothing) {
    const Bytes m = vcon51(3, 4u << 20, 1);
    ASSERT_TRUE(fakeorv::fire_recv(link, m.data(), static_cast<int32_t>(m.size()), false));
    ASSERT_TRUE(wait_for([&] { return log.contains_fragment("tavo_vcon_rsp --> "); }));
    EXPECT_EQ(tavo_close(handle), 0);
    EXPECT_TRUE(log.contains("ERROR", "recv vcon data failed"));
    EXPECT_TRUE(drec().vcon.empty());
}

TEST_F(TalkTest, CallWaitsForItsAnswerAndHangupIsOpTwoOnChannelZero) {
    answer(60, 61, 0);
    ASSERT_EQ(tavo_vop2p_call(handle, 5), 0);
    ASSERT_EQ(tavo_vop2p_hangup(handle), 0);
    auto s = sent();
    ASSERT_EQ(s.size(), 2u);
    for (const auto &m : s) {
        ASSERT_EQ(m.bytes.size(), 32u);
        expect_head(m.bytes, 60, 8);
        EXPECT_EQ(m.send_prior, 1u);
    }
    EXPECT_EQ(get_u32le(s[0].bytes.data() + 24), 1u);
    EXPECT_EQ(get_u32le(s[0].bytes.data() + 28), 5u);
    EXPECT_EQ(get_u32le(s[1].bytes.data() + 24), 2u);
    EXPECT_EQ(get_u32le(s[1].bytes.data() + 28), 0u);
    // The call's answer had reached on_vop2p_call before the call returned;
    // the answer to the hangup goes there too.
    ASSERT_TRUE(wait_for([] { return drec().size_of(drec().vop2p_call) == 2; }));
    EXPECT_EQ(drec().vop2p_call, (std::vector<int32_t>{0, 0}));
    EXPECT_TRUE(log.contains(
        "INFO", "tavo_vop2p_call(p2p_handle=" + ptr_text(handle) + ", channel=5) --> rc=0"));
    EXPECT_TRUE(
        log.contains("INFO", "tavo_vop2p_hangup(p2p_handle=" + ptr_text(handle) + ") --> rc=0"));
}

TEST_F(TalkTest, UnansweredCallTimesOutAfterTenSeconds) {
    host_set_time_scale_for_test(100);
    const int64_t t0 = host_wall_seconds();
    EXPECT_EQ(tavo_vop2p_call(handle, 1), -2);
    EXPECT_GE(host_wall_seconds() - t0, 10);
}

// 320 audio bytes make one 384-byte frame, byte for byte.
TEST_F(TalkTest, TalkFrameLayout) {
    Bytes audio(320);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(tavo_vop2p_send(handle, audio.data(), audio.size(), 0x1122334455667788ull, "G711A",
                              8000, 16, 1, 0.5f),
              0);
    ASSERT_EQ(tavo_vop2p_send(handle, audio.data(), 4, 1, "OPUS-48", 48000, 16, 2, 1.0f), 0);
    auto s = sent();
    ASSERT_EQ(s.size(), 2u);
    const Bytes &f = s[0].bytes;
    ASSERT_EQ(f.size(), 384u);
    EXPECT_EQ(s[0].send_prior, 1u);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "MARF");
    EXPECT_EQ(get_u32le(f.data() + 4), 0x01000000u);
    EXPECT_EQ(get_u32le(f.data() + 8), 2u);
    EXPECT_EQ(get_u32le(f.data() + 12), 320u);
    EXPECT_EQ(get_u64le(f.data() + 16), 0x1122334455667788ull);
    EXPECT_EQ(get_u32le(f.data() + 24), 0u);
    EXPECT_EQ(get_u32le(f.data() + 28), 0u);
    EXPECT_EQ(Bytes(f.begin() + 32, f.begin() + 40), (Bytes{'G', '7', '1', '1', 'A', 0, 0, 0}));
    EXPECT_EQ(get_u32le(f.data() + 40), 8000u);
    EXPECT_EQ(get_u32le(f.data() + 44), 16u);
    EXPECT_EQ(get_u32le(f.data() + 48), 1u);
    EXPECT_EQ(Bytes(f.begin() + 52, f.begin() + 56), (Bytes{0x00, 0x00, 0x00, 0x3f}));  // 0.5f
    EXPECT_EQ(Bytes(f.begin() + 56, f.begin() + 64), Bytes(8, 0));
    EXPECT_EQ(Bytes(f.begin() + 64, f.end()), audio);
    // Seven characters fill the codec field with one NUL.
    EXPECT_EQ(Bytes(s[1].bytes.begin() + 32, s[1].bytes.begin() + 40),
              (Bytes{'O', 'P', 'U', 'S', '-', '4', '8', 0}));
    EXPECT_TRUE(
        log.contains_fragment("voice_data_size=320, time_stamp=1432778632, enc=G711A, "
                              "sample_rate=8000, sample_width=16, channels=1, "
                              "compress_ratio=0.500000) --> rc=0"));

    // Refused before sending: an enc of 8 characters, NULL enc, NULL audio
    // with a size, a size past 32 bits.
    fakeorv::clear_sent();
    EXPECT_EQ(tavo_vop2p_send(handle, audio.data(), 4, 0, "ABCDEFGH", 1, 1, 1, 1.0f), -1);
    EXPECT_EQ(tavo_vop2p_send(handle, audio.data(), 4, 0, nullptr, 1, 1, 1, 1.0f), -1);
    EXPECT_EQ(tavo_vop2p_send(handle, nullptr, 4, 0, "PCM", 1, 1, 1, 1.0f), -1);
    EXPECT_EQ(tavo_vop2p_send(handle, audio.data(), 1ull << 32, 0, "PCM", 1, 1, 1, 1.0f), -1);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(log.messages("ERROR").size(), 4u);
}

class TalkWithoutCallbackTest : public DeviceTest {
protected:
    TalkWithoutCallbackTest() { optional_slots = false; }
};

TEST_F(TalkWithoutCallbackTest, CallStillReturnsTheAnswersResult) {
    answer(60, 61, -3);
    EXPECT_EQ(tavo_vop2p_call(handle, 0), -3);
}

}  // namespace
}  // namespace svctest
