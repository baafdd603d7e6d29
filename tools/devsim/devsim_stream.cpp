// Live streams: request 30 opens (op 2) or closes (op 1) a channel's stream
// and is answered by 31 with the request's three words. An open channel
// streams "NARF" video frames (an I frame every gop frames, P frames
// between, frame numbers consecutive per channel) and, when configured,
// "MARF" audio frames, paced by the link's worker, until the close.
#include <algorithm>
#include <cstring>

#include "devsim_internal.h"
#include "foundation/host.h"

namespace devsim {

namespace {

constexpr uint32_t kStreamBody = 12;  // channel, stream, op
constexpr uint32_t kOpOpen = 2;
constexpr uint32_t kOpClose = 1;
constexpr uint32_t kFrameVideoI = 1;
constexpr uint32_t kFrameVideoP = 2;
constexpr uint32_t kFrameAudio = 0;
constexpr uint32_t kSourceLive = 0;
constexpr uint32_t kNarfInner = 40;  // the "MARF" header inside a "NARF" frame
constexpr uint32_t kPayloadPeriod = 128;
constexpr uint32_t kIndexBytes = 4;

// "MARF" header offsets (live layout).
constexpr uint32_t kMarfSource = 8;
constexpr uint32_t kMarfSize = 12;
constexpr uint32_t kMarfTimeStamp = 16;
constexpr uint32_t kMarfType = 24;
constexpr uint32_t kMarfChannel = 28;
constexpr uint32_t kMarfCodec = 32;
constexpr uint32_t kMarfCodecSize = 8;
constexpr uint32_t kMarfSampleRate = 40;
constexpr uint32_t kMarfWidth = 44;   // sample width of audio frames
constexpr uint32_t kMarfHeight = 48;  // audio channels of audio frames
constexpr uint32_t kNarfFrameNum = 4;

struct FrameInfo {
    uint32_t channel = 0;
    uint32_t type = 0;
    uint32_t frame_num = 0;
    uint64_t index = 0;
    uint64_t time_stamp = 0;
};

void start_stream(Link &link, uint32_t channel, uint32_t stream) {
    DeviceState &dev = *link.dev;
    std::lock_guard<std::mutex> g(link.mu);
    if (link.closing.load()) return;
    ChannelStream s;
    s.channel = channel;
    s.stream = stream;
    // The first frame comes one frame period after the open, as a camera's
    // frame clock gives it (as fast as the link takes them: at once).
    const uint32_t fps = dev.cfg.stream.fps;
    s.start_ms = link_clock(link) + (fps > 0 ? 1000u / fps : 0u);
    s.skip_at = dev.skip_at.load();
    s.repeat_at = dev.repeat_at.load();
    // An open of a channel that streams already (a change of stream) starts
    // it again with an I frame.
    if (link.streams.insert_or_assign(channel, s).second) dev.streams.fetch_add(1);
    wake_worker_locked(link);  // the first frame is due now
    log_line(dev, "link %llu channel %u stream %u open", static_cast<unsigned long long>(link.id),
             channel, stream);
}

void stop_stream(Link &link, uint32_t channel) {
    std::lock_guard<std::mutex> g(link.mu);
    if (link.streams.erase(channel) != 0) link.dev->streams.fetch_sub(1);
}

void write_marf_head(uint8_t *m, uint32_t size, const FrameInfo &f) {
    std::memset(m, 0, kMarfHeadSize);
    put_u32le(m, MAGIC_MARF);
    put_u32le(m + kMarfSource, kSourceLive);
    put_u32le(m + kMarfSize, size);
    put_u64le(m + kMarfTimeStamp, f.time_stamp);
    put_u32le(m + kMarfType, f.type);
    put_u32le(m + kMarfChannel, f.channel);
}

// The payload bytes after the index repeat with a period of kPayloadPeriod:
// link.frame_buf holds, behind room for a header, that pattern for the
// largest frame plus one period, written once per link. A frame is the slice
// that starts at its index's phase, with its header written just in front
// and its index over the first bytes; restore_frame puts the pattern back
// under both once the frame is sent.
constexpr uint32_t kHeadRoom = std::max(kNarfHeadSize, kMarfHeadSize);

uint8_t pattern_byte(uint32_t pos) { return static_cast<uint8_t>(0x80u | (pos & 0x7Fu)); }

// Builds the whole frame inside link.frame_buf (send_mu held); returns where
// it starts and sets *total to its size.
const uint8_t *build_frame(Link &link, const FrameInfo &f, bool video, uint32_t *total) {
    const StreamConfig &cfg = link.dev->cfg.stream;
    const uint32_t size = video ? cfg.frame_size : cfg.audio_size;
    const uint32_t head = video ? kNarfHeadSize : kMarfHeadSize;
    const size_t need = kHeadRoom + kPayloadPeriod + std::max(cfg.frame_size, cfg.audio_size);
    if (link.frame_buf.size() < need) {
        link.frame_buf.resize(need);
        for (size_t pos = 0; pos + kHeadRoom < need; ++pos) {
            link.frame_buf[kHeadRoom + pos] = pattern_byte(static_cast<uint32_t>(pos));
        }
    }
    uint8_t *payload = link.frame_buf.data() + kHeadRoom + f.index % kPayloadPeriod;
    uint8_t *buf = payload - head;
    *total = head + size;
    uint8_t *m = buf;
    if (video) {
        std::memset(buf, 0, kNarfInner);
        put_u32le(buf, MAGIC_NARF);
        put_u32le(buf + kNarfFrameNum, f.frame_num);
        m = buf + kNarfInner;
    }
    write_marf_head(m, size, f);
    if (video) {
        std::memcpy(m + kMarfCodec, "H264", 4);
        put_u32le(m + kMarfWidth, cfg.width);
        put_u32le(m + kMarfHeight, cfg.height);
    } else {
        std::memcpy(m + kMarfCodec, "G711A", 5);
        put_u32le(m + kMarfSampleRate, cfg.sample_rate);
        put_u32le(m + kMarfWidth, cfg.sample_width);
        put_u32le(m + kMarfHeight, cfg.audio_channels);
    }
    static_assert(kMarfCodec + kMarfCodecSize == kMarfSampleRate, "codec field is 8 bytes");
    fill_payload(payload, std::min(size, kIndexBytes), f.index);
    return buf;
}

// Puts the pattern back under a sent frame's header and index bytes.
void restore_frame(Link &link, const uint8_t *frame, uint32_t total) {
    const size_t start = static_cast<size_t>(frame - link.frame_buf.data());
    const size_t end = std::min<size_t>(start + total, start + kHeadRoom + kIndexBytes);
    for (size_t at = std::max<size_t>(start, kHeadRoom); at < end; ++at) {
        link.frame_buf[at] = pattern_byte(static_cast<uint32_t>(at - kHeadRoom));
    }
}

// Sends the frame of one kind on one channel when it is due. Returns the
// milliseconds until it is due next; sets `drop` when the drop knob fires.
uint32_t service_one(Link &link, uint32_t channel, bool video, bool &drop) {
    DeviceState &dev = *link.dev;
    const StreamConfig &cfg = dev.cfg.stream;
    const uint32_t fps = video ? cfg.fps : cfg.audio_fps;
    if (!video && fps == 0) return UINT32_MAX;
    uint32_t total = 0;
    uint32_t wait = 0;
    {
        std::lock_guard<std::mutex> sg(link.send_mu);
        FrameInfo f;
        {
            std::lock_guard<std::mutex> g(link.mu);
            auto it = link.streams.find(channel);
            if (it == link.streams.end()) return UINT32_MAX;  // closed meanwhile
            ChannelStream &s = it->second;
            uint64_t &index = video ? s.video_index : s.audio_index;
            const int32_t since = static_cast<int32_t>(link_clock(link) - s.start_ms);
            if (since < 0) return std::min<uint32_t>(static_cast<uint32_t>(-since), 1000);
            const uint32_t elapsed = static_cast<uint32_t>(since);
            if (fps > 0) {
                const uint64_t due = index * 1000u / fps;
                if (due > elapsed)
                    return static_cast<uint32_t>(std::min<uint64_t>(due - elapsed, 1000));
                f.time_stamp = due;
                const uint64_t next = (index + 1) * 1000u / fps;
                wait = next > elapsed ? static_cast<uint32_t>(next - elapsed) : 0;
            } else {
                f.time_stamp = elapsed;
            }
            f.channel = channel;
            f.index = index;
            if (video) {
                uint32_t &num = link.next_frame_num[channel];
                if (static_cast<int64_t>(index) == s.skip_at) num += 1;
                if (static_cast<int64_t>(index) == s.repeat_at && index > 0) num -= 1;
                f.frame_num = num;
                num += 1;
                f.type = index % cfg.gop == 0 ? kFrameVideoI : kFrameVideoP;
            } else {
                f.type = kFrameAudio;
            }
            ++index;
        }
        const uint8_t *buf = build_frame(link, f, video, &total);
        send_in_pieces_locked(link, buf, total);
        restore_frame(link, buf, total);
    }
    if (video) {
        dev.video_frames.fetch_add(1);
        const uint64_t sent = link.video_sent.fetch_add(1) + 1;
        const uint64_t limit = dev.drop_after.load();
        if (limit != 0 && sent >= limit) drop = true;
    } else {
        dev.audio_frames.fetch_add(1);
    }
    return wait;
}

}  // namespace

void fill_payload(uint8_t *payload, uint32_t size, uint64_t index) {
    const uint32_t head = std::min(size, kIndexBytes);
    for (uint32_t k = 0; k < head; ++k) {
        payload[k] = static_cast<uint8_t>(0x80u | ((index >> (7 * k)) & 0x7Fu));
    }
    if (size <= kIndexBytes) return;
    // The rest repeats with a period of 128 bytes: write one period, then
    // double the written part until the payload is full.
    uint8_t *rest = payload + kIndexBytes;
    const uint32_t rest_size = size - kIndexBytes;
    const uint32_t first = std::min(rest_size, kPayloadPeriod);
    for (uint32_t i = 0; i < first; ++i) {
        rest[i] = static_cast<uint8_t>(0x80u | ((index + kIndexBytes + i) & 0x7Fu));
    }
    uint32_t done = first;
    while (done < rest_size) {
        const uint32_t n = std::min(done, rest_size - done);
        std::memcpy(rest + done, rest, n);
        done += n;
    }
}

int64_t payload_index(const uint8_t *payload, size_t size) {
    if (payload == nullptr || size < kIndexBytes) return -1;
    int64_t index = 0;
    for (uint32_t k = 0; k < kIndexBytes; ++k) {
        if ((payload[k] & 0x80u) == 0) return -1;
        index |= static_cast<int64_t>(payload[k] & 0x7Fu) << (7 * k);
    }
    return index;
}

bool payload_intact(const uint8_t *payload, size_t size) {
    const int64_t index = payload_index(payload, size);
    if (index < 0) return false;
    for (size_t i = kIndexBytes; i < size; ++i) {
        if (payload[i] !=
            static_cast<uint8_t>(0x80u | ((static_cast<uint64_t>(index) + i) & 0x7Fu))) {
            return false;
        }
    }
    return true;
}

void stream_request(Link &link, const uint8_t *msg, uint32_t len) {
    if (len < kAppHeadSize + kStreamBody) {
        send_answer(link, msg, -1, nullptr, 0);
        return;
    }
    const uint8_t *body = msg + kAppHeadSize;
    const uint32_t channel = get_u32le(body);
    const uint32_t stream = get_u32le(body + 4);
    const uint32_t op = get_u32le(body + 8);
    uint8_t answer[kStreamBody];
    std::memcpy(answer, body, kStreamBody);
    if (op == kOpOpen) {
        Link *l = &link;  // the answer's `after` runs while the link's record lives
        send_answer(link, msg, 0, answer, kStreamBody, [l, channel, stream](int32_t result) {
            if (result == 0) start_stream(*l, channel, stream);
        });
    } else if (op == kOpClose) {
        // Stopped before the answer goes out: no frame of the channel follows it.
        stop_stream(link, channel);
        log_line(*link.dev, "link %llu channel %u stream %u closed",
                 static_cast<unsigned long long>(link.id), channel, stream);
        send_answer(link, msg, 0, answer, kStreamBody);
    } else {
        send_answer(link, msg, -1, answer, kStreamBody);
    }
}

uint32_t stream_service(Link &link) {
    std::vector<uint32_t> channels;
    {
        std::lock_guard<std::mutex> g(link.mu);
        channels.reserve(link.streams.size());
        for (auto &kv : link.streams) channels.push_back(kv.first);
    }
    uint32_t wait = UINT32_MAX;
    bool drop = false;
    for (uint32_t ch : channels) {
        wait = std::min(wait, service_one(link, ch, true, drop));
        wait = std::min(wait, service_one(link, ch, false, drop));
        if (drop) break;
    }
    if (drop) {
        // No lock of the simulator is held here: the transport's link-down
        // hook takes them.
        drop_link(link);
        return UINT32_MAX;
    }
    return wait;
}

void stream_clear(Link &link) {
    std::lock_guard<std::mutex> g(link.mu);
    link.dev->streams.fetch_sub(link.streams.size());
    link.streams.clear();
}

}  // namespace devsim
