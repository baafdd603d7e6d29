// Recordings: the device's list of recordings per channel and the record
// search of request 40 (op 1), answered by 41 whose body carries the batch
// words and which is followed by the batch's 20-byte record entries.
#include <algorithm>
#include <cstring>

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
constexpr uint32_t kMaskChannels = 128;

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
    const uint32_t op = get_u32le(msg + kAppHeadSize + kBodyOp);
    if (op == kOpSearch) search_request(link, msg);
}

}  // namespace devsim
