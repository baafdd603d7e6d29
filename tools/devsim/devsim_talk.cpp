// Voice talk: a call (60 op 1) is answered 61; a hangup (op 2) is counted
// and not answered; talk frames are counted with their codec and sizes.
#include <cstring>

#include "devsim_internal.h"

namespace devsim {

namespace {

constexpr uint32_t kOpCall = 1, kOpHangup = 2;
constexpr uint32_t kTalkSource = 2;

}  // namespace

void talk_request(Link &link, const uint8_t *msg, uint32_t len) {
    if (len < 32) return;
    const uint32_t op = get_u32le(msg + 24);
    {
        std::lock_guard<std::mutex> g(link.dev->mu);
        if (op == kOpCall) ++link.dev->talk.calls;
        if (op == kOpHangup) ++link.dev->talk.hangups;
    }
    if (op == kOpCall) send_answer(link, msg, 0, nullptr, 0);
}

void talk_frame(Link &link, const uint8_t *frame, uint32_t len) {
    if (get_u32le(frame + 8) != kTalkSource) return;
    const uint32_t size = get_u32le(frame + 12);
    const char *codec = reinterpret_cast<const char *>(frame + 32);
    float ratio;
    std::memcpy(&ratio, frame + 52, sizeof ratio);
    std::lock_guard<std::mutex> g(link.dev->mu);
    TalkStats &t = link.dev->talk;
    ++t.frames;
    t.bytes += size;
    t.codec.assign(codec, strnlen(codec, 8));
    t.last_size = size;
    t.sample_rate = get_u32le(frame + 40);
    t.sample_width = get_u32le(frame + 44);
    t.channels = get_u32le(frame + 48);
    t.compress_ratio = ratio;
    if (static_cast<uint64_t>(kMarfHeadSize) + size != len) t.all_intact = false;
}

}  // namespace devsim
