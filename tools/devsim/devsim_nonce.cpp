// Nonce request 120: answered by 121 whose body is the nonce text and its
// terminating NUL.
#include <string>

#include "devsim_internal.h"

namespace devsim {

namespace {

constexpr size_t kMaxNonce = 63;  // a client keeps 63 characters and the NUL
constexpr size_t kGeneratedNonce = 32;

std::string make_nonce(DeviceState &dev) {
    if (!dev.cfg.nonce.empty()) return dev.cfg.nonce.substr(0, kMaxNonce);
    static const char digits[] = "0123456789abcdef";
    std::string text(kGeneratedNonce, '0');
    std::lock_guard<std::mutex> g(dev.mu);
    for (char &c : text) c = digits[dev.rng() & 0xF];
    return text;
}

}  // namespace

void nonce_request(Link &link, const uint8_t *msg, uint32_t /*len*/) {
    const std::string nonce = make_nonce(*link.dev);
    send_answer(link, msg, 0, reinterpret_cast<const uint8_t *>(nonce.c_str()),
                static_cast<uint32_t>(nonce.size() + 1));
}

}  // namespace devsim
