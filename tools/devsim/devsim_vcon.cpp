// Vcon requests (50): each block is echoed back on its channel as a 51,
// split into pieces when it is larger than the piece size.
#include "devsim_internal.h"

namespace devsim {

namespace {

constexpr uint32_t kVconHead = 64;  // header and 40-byte body
constexpr uint32_t kVconBody = 40;
constexpr uint32_t kVconData = 51;

}  // namespace

void vcon_request(Link &link, const uint8_t *msg, uint32_t len) {
    if (len < kVconHead) return;
    const uint32_t n = get_u32le(msg + 60);
    if (len - kVconHead < n) return;
    uint8_t body[kVconBody] = {};
    put_u32le(body, get_u32le(msg + 24));
    put_u32le(body + 36, n);
    std::vector<uint8_t> echo =
        build_message(kVconData, get_u32le(msg + kHeadSeq), 0, body, kVconBody, msg + kVconHead, n);
    std::lock_guard<std::mutex> g(link.send_mu);
    send_in_pieces_locked(link, echo.data(), static_cast<uint32_t>(echo.size()));
}

}  // namespace devsim
