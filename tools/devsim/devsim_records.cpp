// Recordings: the device's list of recordings per channel; the record
// search of request 40 (op 1), answered by 41 whose body carries the batch
// words and which is followed by the batch's 20-byte record entries; and
// playback (op 3 play, 4 pause, 5 continue, 2 stop), which sends "NARF"
// video frames with source 1 in the playback layout and answers nothing;
// and the legacy file search (90 open, 100 next, 110 stop) over the same
// recordings.
#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>

#include "devsim_internal.h"

namespace devsim {

namespace {

// Request 40 body (offsets from the body start).
constexpr uint32_t kReplayBody = 52;
constexpr uint32_t kBodyOp = 0;
constexpr uint32_t kBodyMask = 8;
constexpr uint32_t kBodyType = 24;
constexpr uint32_t kBodyStart = 32;
constexpr uint32_t kBodyEnd = 36;
constexpr uint32_t kBodyStartIndex = 44;
constexpr uint32_t kBodyMaxCount = 48;
constexpr uint32_t kOpSearch = 1;
constexpr uint32_t kOpStop = 2;
constexpr uint32_t kOpPlay = 3;
constexpr uint32_t kOpPause = 4;
constexpr uint32_t kOpContinue = 5;
constexpr uint32_t kMaskChannels = 128;

// Playback frames: "NARF" prefix, then a "MARF" header in the playback layout.
constexpr uint32_t kNarfFrameNum = 4;
constexpr uint32_t kNarfInner = 40;
constexpr uint32_t kMarfSource = 8;
constexpr uint32_t kMarfSize = 12;
constexpr uint32_t kMarfTimeStamp = 16;
constexpr uint32_t kMarfType = 24;
constexpr uint32_t kMarfChannel = 28;
constexpr uint32_t kReplayCodec = 40;
constexpr uint32_t kReplayWidth = 52;
constexpr uint32_t kReplayHeight = 56;
constexpr uint32_t kSourceReplay = 1;
constexpr uint32_t kFrameVideoI = 1;
constexpr uint32_t kFrameVideoP = 2;

// Answer 41 body: the request's first 40 bytes, then the batch words.
constexpr uint32_t kRspBatchStart = 40;
constexpr uint32_t kRspBatchCount = 44;
constexpr uint32_t kRspTotal = 48;
constexpr uint32_t kRecordSize = 20;

bool mask_has(const uint8_t *mask, uint32_t channel) {
    return channel < kMaskChannels && (mask[channel / 8] & (1u << (channel % 8))) != 0;
}

// A recording matches when its channel is in the mask, its type shares a
// bit with the type asked for (0: any type) and it overlaps [start, end].
bool matches(const Recording &r, const uint8_t *mask, uint32_t type, uint32_t start, uint32_t end) {
    return mask_has(mask, r.channel) && (type == 0 || (r.type & type) != 0) && r.end_time > start &&
           r.begin_time < end;
}

void search_request(Link &link, const uint8_t *msg) {
    DeviceState &dev = *link.dev;
    const uint8_t *body = msg + kAppHeadSize;
    const uint32_t type = get_u32le(body + kBodyType);
    const uint32_t start = get_u32le(body + kBodyStart);
    const uint32_t end = get_u32le(body + kBodyEnd);
    const uint32_t start_index = get_u32le(body + kBodyStartIndex);
    const uint32_t max_count = get_u32le(body + kBodyMaxCount);

    std::vector<const Recording *> found;
    for (const Recording &r : dev.recordings) {
        if (matches(r, body + kBodyMask, type, start, end)) found.push_back(&r);
    }
    const uint32_t total = static_cast<uint32_t>(found.size());
    const uint32_t left = start_index < total ? total - start_index : 0;
    const uint32_t count = std::min(left, max_count);

    uint8_t answer[kReplayBody];
    std::memcpy(answer, body, kRspBatchStart);
    put_u32le(answer + kRspBatchStart, start_index);
    put_u32le(answer + kRspBatchCount, count);
    put_u32le(answer + kRspTotal, total);
    std::vector<uint8_t> entries;
    if (!dev.withhold_record_entries.load()) {
        entries.assign(static_cast<size_t>(count) * kRecordSize, 0);
        for (uint32_t i = 0; i < count; ++i) {
            const Recording &r = *found[start_index + i];
            uint8_t *e = entries.data() + static_cast<size_t>(i) * kRecordSize;
            put_u32le(e + 0, r.channel);
            put_u32le(e + 4, r.type);
            put_u32le(e + 8, r.begin_time);
            put_u32le(e + 12, r.end_time);
        }
    }
    log_line(dev, "link %llu search: %u of %u from %u", static_cast<unsigned long long>(link.id),
             count, total, start_index);
    send_answer_data(link, msg, 0, answer, kReplayBody, entries.data(),
                     static_cast<uint32_t>(entries.size()));
}

}  // namespace

// A link's playback (and, later, its legacy file search); under link.mu.
struct LinkRecords {
    bool playing = false;
    bool paused = false;
    std::vector<uint32_t> channels;
    uint32_t start_time = 0;
    uint64_t frames = 0;         // frames of the range on each channel
    uint64_t index = 0;          // the next frame, on every channel alike
    uint32_t base_ms = 0;        // link clock at the start or the last continue
    uint64_t base_index = 0;     // index at base_ms
    std::vector<uint8_t> frame;  // under send_mu
    // legacy file search
    bool find_open = false;
    std::vector<const Recording *> found;
    size_t find_pos = 0;
};

namespace {

LinkRecords &records_of(Link &link) {
    if (!link.records) link.records = std::make_shared<LinkRecords>();
    return *link.records;
}

void play_request(Link &link, const uint8_t *body) {
    const DeviceState &dev = *link.dev;
    const uint32_t fps = std::max<uint32_t>(dev.cfg.records.play_fps, 1);
    std::lock_guard<std::mutex> g(link.mu);
    LinkRecords &r = records_of(link);
    r.channels.clear();
    for (uint32_t c = 0; c < kMaskChannels; ++c) {
        if (mask_has(body + kBodyMask, c)) r.channels.push_back(c);
    }
    const uint32_t start = get_u32le(body + kBodyStart);
    const uint32_t end = get_u32le(body + kBodyEnd);
    r.start_time = start;
    r.frames = end > start ? static_cast<uint64_t>(end - start) * fps : 0;
    r.index = 0;
    r.base_index = 0;
    r.base_ms = link_clock(link);
    r.paused = false;
    r.playing = !r.channels.empty() && r.frames > 0;
    wake_worker_locked(link);  // the first frame is due now
    log_line(dev, "link %llu play %zu channels, %llu frames each",
             static_cast<unsigned long long>(link.id), r.channels.size(),
             static_cast<unsigned long long>(r.frames));
}

// Pause, continue and stop are applied under send_mu, so that no frame of
// the playback is still being sent once they are counted.
void control_request(Link &link, uint32_t op) {
    {
        std::lock_guard<std::mutex> sg(link.send_mu);
        std::lock_guard<std::mutex> g(link.mu);
        LinkRecords &r = records_of(link);
        if (op == kOpPause) {
            r.paused = true;
        } else if (op == kOpContinue) {
            if (r.paused) {
                r.paused = false;
                r.base_ms = link_clock(link);
                r.base_index = r.index;
                wake_worker_locked(link);
            }
        } else {
            r.playing = false;
        }
    }
    link.dev->replay_controls.fetch_add(1);
    log_line(*link.dev, "link %llu playback op %u", static_cast<unsigned long long>(link.id), op);
}

uint32_t build_replay_frame(Link &link, LinkRecords &r, uint32_t channel, uint64_t index,
                            uint64_t time_stamp) {
    const StreamConfig &cfg = link.dev->cfg.stream;
    const uint32_t total = kNarfHeadSize + cfg.frame_size;
    if (r.frame.size() < total) r.frame.resize(total);
    uint8_t *f = r.frame.data();
    std::memset(f, 0, kNarfHeadSize);
    put_u32le(f, MAGIC_NARF);
    put_u32le(f + kNarfFrameNum, static_cast<uint32_t>(index));
    uint8_t *m = f + kNarfInner;
    put_u32le(m, MAGIC_MARF);
    put_u32le(m + kMarfSource, kSourceReplay);
    put_u32le(m + kMarfSize, cfg.frame_size);
    put_u64le(m + kMarfTimeStamp, time_stamp);
    put_u32le(m + kMarfType, index % cfg.gop == 0 ? kFrameVideoI : kFrameVideoP);
    put_u32le(m + kMarfChannel, channel);
    std::memcpy(m + kReplayCodec, "H264", 4);
    put_u32le(m + kReplayWidth, cfg.width);
    put_u32le(m + kReplayHeight, cfg.height);
    fill_payload(f + kNarfHeadSize, cfg.frame_size, index);
    return total;
}

// Legacy search. Condition words read: 0 the channel (0xFFFFFFFF: any),
// 1 the record type (0: any), 2 and 3 the time range; the others are not
// used. Each answer 101 carries one recording: body word 0 its index, 4 its
// channel, 8 its type, then its begin and end as six words each (year,
// month, day, hour, minute, second; UTC).
constexpr uint32_t kFindCondWords = 14;
constexpr uint32_t kFindAnyChannel = 0xFFFFFFFFu;
constexpr uint32_t kFindRecordBody = 60;
constexpr int32_t kFindNoMore = -1;

void put_time(uint8_t *p, uint32_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    const int v[6] = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour,        tm.tm_min,     tm.tm_sec};
    for (int i = 0; i < 6; ++i) put_u32le(p + 4 * i, static_cast<uint32_t>(v[i]));
}

void find_open_request(Link &link, const uint8_t *msg, uint32_t len) {
    if (len < kAppHeadSize + 4 * kFindCondWords) {
        send_answer(link, msg, -1, nullptr, 0);
        return;
    }
    const uint8_t *cond = msg + kAppHeadSize;
    const uint32_t channel = get_u32le(cond);
    const uint32_t type = get_u32le(cond + 4);
    const uint32_t start = get_u32le(cond + 8);
    const uint32_t end = get_u32le(cond + 12);
    uint32_t count = 0;
    {
        std::lock_guard<std::mutex> g(link.mu);
        LinkRecords &r = records_of(link);
        r.found.clear();
        for (const Recording &rec : link.dev->recordings) {
            if ((channel == kFindAnyChannel || rec.channel == channel) &&
                (type == 0 || (rec.type & type) != 0) && rec.end_time > start &&
                rec.begin_time < end)
                r.found.push_back(&rec);
        }
        r.find_pos = 0;
        r.find_open = true;
        count = static_cast<uint32_t>(r.found.size());
    }
    uint8_t body[4];
    put_u32le(body, count);
    send_answer(link, msg, 0, body, sizeof body);
}

void find_next_request(Link &link, const uint8_t *msg) {
    uint8_t body[kFindRecordBody] = {};
    bool have = false;
    {
        std::lock_guard<std::mutex> g(link.mu);
        LinkRecords &r = records_of(link);
        if (r.find_open && r.find_pos < r.found.size()) {
            const Recording &rec = *r.found[r.find_pos];
            put_u32le(body, static_cast<uint32_t>(r.find_pos));
            put_u32le(body + 4, rec.channel);
            put_u32le(body + 8, rec.type);
            put_time(body + 12, rec.begin_time);
            put_time(body + 36, rec.end_time);
            ++r.find_pos;
            have = true;
        }
    }
    if (have) {
        send_answer(link, msg, 0, body, sizeof body);
    } else {
        send_answer(link, msg, kFindNoMore, nullptr, 0);
    }
}

void find_stop_request(Link &link, const uint8_t *msg) {
    {
        std::lock_guard<std::mutex> g(link.mu);
        LinkRecords &r = records_of(link);
        r.find_open = false;
        r.found.clear();
    }
    uint8_t body[4] = {};
    send_answer(link, msg, 0, body, sizeof body);
}

}  // namespace

void find_request(Link &link, const uint8_t *msg, uint32_t len) {
    switch (get_u32le(msg + kHeadCmd)) {
        case 90:
            find_open_request(link, msg, len);
            break;
        case 100:
            find_next_request(link, msg);
            break;
        case 110:
            find_stop_request(link, msg);
            break;
        default:
            break;
    }
}

std::vector<Recording> make_recordings(const RecordsConfig &cfg) {
    std::vector<Recording> out;
    const uint64_t n = static_cast<uint64_t>(cfg.per_channel) * cfg.channels;
    if (n == 0) return out;
    out.reserve(static_cast<size_t>(std::min(n, kMaxRecordings)));
    for (uint32_t c = 0; c < cfg.channels && out.size() < kMaxRecordings; ++c) {
        for (uint32_t i = 0; i < cfg.per_channel && out.size() < kMaxRecordings; ++i) {
            Recording r;
            r.channel = c;
            r.type = cfg.type;
            r.begin_time = cfg.first_begin + i * cfg.span_s;
            r.end_time = r.begin_time + cfg.span_s;
            out.push_back(r);
        }
    }
    return out;
}

void records_request(Link &link, const uint8_t *msg, uint32_t len) {
    if (len < kAppHeadSize + kReplayBody) {
        send_answer(link, msg, -1, nullptr, 0);
        return;
    }
    const uint8_t *body = msg + kAppHeadSize;
    const uint32_t op = get_u32le(body + kBodyOp);
    if (op == kOpSearch) {
        search_request(link, msg);
    } else if (op == kOpPlay) {
        play_request(link, body);
    } else if (op == kOpPause || op == kOpContinue || op == kOpStop) {
        control_request(link, op);
    }
}

uint32_t records_service(Link &link) {
    DeviceState &dev = *link.dev;
    const uint32_t fps = std::max<uint32_t>(dev.cfg.records.play_fps, 1);
    std::lock_guard<std::mutex> sg(link.send_mu);
    std::vector<uint32_t> channels;
    uint64_t index = 0;
    uint64_t time_stamp = 0;
    std::shared_ptr<LinkRecords> keep;
    {
        std::lock_guard<std::mutex> g(link.mu);
        if (!link.records || !link.records->playing || link.records->paused) return UINT32_MAX;
        LinkRecords &r = *link.records;
        const uint64_t due = r.base_ms + (r.index - r.base_index) * 1000u / fps;
        const uint32_t now = link_clock(link);
        if (due > now) return static_cast<uint32_t>(std::min<uint64_t>(due - now, 1000));
        channels = r.channels;
        index = r.index;
        time_stamp = static_cast<uint64_t>(r.start_time) * 1000u + index * 1000u / fps;
        if (++r.index >= r.frames) r.playing = false;  // the range has ended
        keep = link.records;
    }
    // Under send_mu only: `frame` is its buffer, and controls wait for it.
    for (uint32_t ch : channels) {
        const uint32_t n = build_replay_frame(link, *keep, ch, index, time_stamp);
        if (link_send_locked(link, keep->frame.data(), n) < 0) break;
        dev.replay_frames.fetch_add(1);
    }
    return 0;
}

}  // namespace devsim
