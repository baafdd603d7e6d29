// Login requests: 10 (user and password enciphered block by block with the
// login key), 140 (plain text in wide fields) and 130 (authentication text
// and signature). Each is answered (11, 131, 141) with 0 for the configured
// credentials and the configured failure result otherwise; no body.
#include <algorithm>
#include <cstring>
#include <string>

#include "devsim_internal.h"
#include "foundation/aes128.h"
#include "foundation/build_info.h"

namespace devsim {

namespace {

constexpr uint32_t kAuthSize = 88;     // auth_req_t
constexpr uint32_t kAuth3Size = 2072;  // auth3_req_t
constexpr uint32_t kAuth2Size = 152;   // auth2_req_t
constexpr uint32_t kAuthField = 32;
constexpr uint32_t kAuth3Field = 1024;
constexpr uint32_t kAuth2Field = 64;

// The text of a zero-padded field: up to its first NUL, or the whole field.
std::string field_text(const uint8_t *p, size_t width) {
    const void *nul = std::memchr(p, 0, width);
    const size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - p) : width;
    return std::string(reinterpret_cast<const char *>(p), n);
}

// A field of auth_req_t: two 16-byte blocks, each enciphered alone.
std::string decipher_field(const uint8_t *p) {
    const auto *key = reinterpret_cast<const uint8_t *>(tavo_login_key);
    uint8_t plain[kAuthField];
    aes128_ecb_decrypt(p, key, plain);
    aes128_ecb_decrypt(p + AES_BLOCK_SIZE, key, plain + AES_BLOCK_SIZE);
    return field_text(plain, sizeof plain);
}

// The field as a sender fills it from `text`: its first `width` bytes.
std::string as_field(const std::string &text, size_t width) {
    return text.substr(0, std::min(text.size(), width));
}

}  // namespace

void login_request(Link &link, const uint8_t *msg, uint32_t len) {
    const DeviceConfig &cfg = link.dev->cfg;
    const uint32_t cmd = get_u32le(msg + kHeadCmd);
    bool ok = false;
    if (cmd == 10 && len >= kAuthSize) {
        const std::string user = decipher_field(msg + kAppHeadSize);
        const std::string pwd = decipher_field(msg + kAppHeadSize + kAuthField);
        ok = user == cfg.user && pwd == cfg.password;
    } else if (cmd == 140 && len >= kAuth3Size) {
        const std::string user = field_text(msg + kAppHeadSize, kAuth3Field);
        const std::string pwd = field_text(msg + kAppHeadSize + kAuth3Field, kAuth3Field);
        ok = user.size() < kAuth3Field && pwd.size() < kAuth3Field && user == cfg.user &&
             pwd == cfg.password;
    } else if (cmd == 130 && len >= kAuth2Size) {
        const std::string info = field_text(msg + kAppHeadSize, kAuth2Field);
        const std::string sig = field_text(msg + kAppHeadSize + kAuth2Field, kAuth2Field);
        ok = !cfg.auth_info.empty() && info == as_field(cfg.auth_info, kAuth2Field) &&
             sig == as_field(cfg.signature, kAuth2Field);
    }
    log_line(*link.dev, "link %llu login (command %u) %s", static_cast<unsigned long long>(link.id),
             cmd, ok ? "accepted" : "refused");
    send_answer(link, msg, ok ? 0 : cfg.login_fail_result, nullptr, 0);
}

}  // namespace devsim
