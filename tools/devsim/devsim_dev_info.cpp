// Device version (303) and string data (306): the reply goes out as a 304
// with a sequence number of its own, then the answer, a 304 with the
// request's sequence number and the same body (the version text, or the
// string echoed). Firmware-upgrade notices (300, 305): progress 301 every
// ota_interval_ms (0 %, step, ..., 100 %), then the result 302 with the
// notice's sequence number.
#include <algorithm>
#include <string>
#include <vector>

#include "devsim_internal.h"

namespace devsim {

namespace {

constexpr uint32_t kVersionRsp = 304;
constexpr uint32_t kOtaPercent = 301, kOtaResult = 302;
// A sequence number no client request carries (theirs stay below 32768).
constexpr uint32_t kOwnSeqBit = 0x8000;
constexpr uint32_t kMaxReply = 1024;  // what a client stores of a 304 body

void queue_message(Link &link, uint32_t due_ms, std::vector<uint8_t> bytes) {
    PendingAnswer p;
    p.due_ms = due_ms;
    p.bytes = std::move(bytes);
    std::lock_guard<std::mutex> g(link.mu);
    link.pending.push_back(std::move(p));
    wake_worker_locked(link);
}

void upgrade(Link &link, const uint8_t *msg) {
    const ServicesConfig &cfg = link.dev->cfg.services;
    const uint32_t seq = get_u32le(msg + kHeadSeq);
    const uint32_t step = std::max<uint32_t>(cfg.ota_step, 1);
    uint32_t due = link_clock(link);
    for (uint32_t percent = 0;; percent = std::min(percent + step, 100u)) {
        due += cfg.ota_interval_ms;
        queue_message(link, due,
                      build_message(kOtaPercent, seq, static_cast<int32_t>(percent), nullptr, 0));
        if (percent == 100) break;
    }
    int32_t result = cfg.ota_result;
    {
        std::lock_guard<std::mutex> g(link.dev->mu);
        auto r = link.dev->result_override.find(get_u32le(msg + kHeadCmd));
        if (r != link.dev->result_override.end()) result = r->second;
    }
    queue_message(link, due + cfg.ota_interval_ms,
                  build_message(kOtaResult, seq, result, nullptr, 0));
}

}  // namespace

void dev_info_request(Link &link, const uint8_t *msg, uint32_t len) {
    const uint32_t cmd = get_u32le(msg + kHeadCmd);
    if (cmd == 300 || cmd == 305) {
        upgrade(link, msg);
        return;
    }
    std::vector<uint8_t> reply;
    if (cmd == 303) {
        const std::string &v = link.dev->cfg.services.version_text;
        reply.assign(v.begin(), v.end());
    } else {
        reply.assign(msg + kAppHeadSize, msg + len);
    }
    if (reply.size() > kMaxReply) reply.resize(kMaxReply);
    const auto n = static_cast<uint32_t>(reply.size());
    std::vector<uint8_t> first =
        build_message(kVersionRsp, get_u32le(msg + kHeadSeq) | kOwnSeqBit, 0, reply.data(), n);
    link_send(link, first.data(), static_cast<uint32_t>(first.size()));
    send_answer_as(link, msg, kVersionRsp, 0, reply.data(), n);
}

}  // namespace devsim
