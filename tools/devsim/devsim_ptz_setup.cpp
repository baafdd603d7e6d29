// PTZ requests (20, answered 21 with result 0 unless a knob says otherwise)
// and remote setup: the reply text is the setup data itself, answered in the
// form it was asked (81 for 80, 151 for 150); with setup_fixed_unsupported
// a fixed request is answered -70.
#include <algorithm>
#include <vector>

#include "devsim_internal.h"

namespace devsim {

namespace {

constexpr uint32_t kSetupSize = 2076;  // setup_req_t
constexpr uint32_t kSetupDataMax = 2047;
constexpr uint32_t kSetup2Head = 60;  // setup2_req_t before its data
constexpr uint32_t kSetup2Body = 36;
constexpr int32_t kUseVariable = -70;

}  // namespace

void ptz_request(Link &link, const uint8_t *msg, uint32_t) {
    send_answer(link, msg, 0, nullptr, 0);
}

void setup_request(Link &link, const uint8_t *msg, uint32_t len) {
    const uint32_t cmd = get_u32le(msg + kHeadCmd);
    if (cmd == 80) {
        if (len < kSetupSize) return;
        if (link.dev->cfg.services.setup_fixed_unsupported) {
            const uint8_t empty[4] = {};
            send_answer(link, msg, kUseVariable, empty, sizeof empty);
            return;
        }
        const uint32_t n = std::min(get_u32le(msg + 24), kSetupDataMax);
        std::vector<uint8_t> body(4 + n);
        put_u32le(body.data(), n);
        std::copy(msg + 28, msg + 28 + n, body.begin() + 4);
        send_answer(link, msg, 0, body.data(), static_cast<uint32_t>(body.size()));
        return;
    }
    // The framing made sure the data are in.
    if (len < kSetup2Head) return;
    const uint32_t n = get_u32le(msg + 56);
    if (len - kSetup2Head < n) return;
    uint8_t body[kSetup2Body] = {};
    put_u32le(body + 32, n);
    send_answer_as(link, msg, 151, 0, body, sizeof body, msg + kSetup2Head, n);
}

}  // namespace devsim
