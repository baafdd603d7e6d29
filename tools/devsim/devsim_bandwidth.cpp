// Bandwidth reports: request 160 carries the client's measured bandwidth as
// a u32 at offset 24; it has no answer. Each report is recorded with its
// link and the link clock, for tests to read.
#include "devsim_internal.h"

namespace devsim {

namespace {
constexpr uint32_t kBandwidthOffRate = 24;
constexpr uint32_t kBandwidthSize = 60;  // bandwidth_req_t
}  // namespace

void bandwidth_request(Link &link, const uint8_t *msg, uint32_t len) {
    if (len < kBandwidthSize) return;  // too short to be a report
    BandwidthReport r;
    r.link = link.id;
    r.rate = get_u32le(msg + kBandwidthOffRate);
    r.at_ms = link_clock(link);
    log_line(*link.dev, "link %llu bandwidth %u", static_cast<unsigned long long>(r.link), r.rate);
    std::lock_guard<std::mutex> g(link.dev->mu);
    link.dev->bandwidth_reports.push_back(r);
}

std::vector<BandwidthReport> Device::bandwidth_reports() const {
    std::lock_guard<std::mutex> g(state_->mu);
    return state_->bandwidth_reports;
}

}  // namespace devsim
