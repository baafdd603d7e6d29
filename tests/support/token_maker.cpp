/*
 * Builds tokens in two layers: token_for joins the encoded fields with '&', and token_of_text
 * pads, enciphers and base64-encodes whatever text it gets, so malformed plaintext can be made by
 * calling it directly.
 */
#include "support/token_maker.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "foundation/aes128.h"
#include "foundation/base64.h"
#include "foundation/build_info.h"

namespace tavotest {

std::string url_encode(const std::string &text) {
    std::string out;
    // Unsigned, so that byte 0xC3 prints as %C3; a negative char would be sign-extended to eight
    // digits.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string token_of_text(const std::string &plain, size_t blocks) {
    // Rounds up: 17 bytes give (17 + 15) / 16 = 2 blocks, and empty text gives none.
    if (blocks == 0) blocks = (plain.size() + AES_BLOCK_SIZE - 1) / AES_BLOCK_SIZE;
    std::vector<uint8_t> text(blocks * AES_BLOCK_SIZE, 0);
    for (size_t i = 0; i < plain.size() && i < text.size(); ++i)
        text[i] = static_cast<uint8_t>(plain[i]);
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) {
        unsigned v = 0;
        std::sscanf(tavo_token_key_hex + 2 * i, "%2x", &v);
        key[i] = static_cast<uint8_t>(v);
    }
    std::vector<uint8_t> cipher(text.size());
    for (size_t i = 0; i < text.size(); i += AES_BLOCK_SIZE)
        aes128_ecb_encrypt(text.data() + i, key, cipher.data() + i);
    // Four characters for every three bytes begun: one 16-byte block takes 4 * 6 = 24.
    std::string out(4 * ((cipher.size() + 2) / 3), '\0');
    base64_encode(cipher.data(), static_cast<uint32_t>(cipher.size()), out.data());
    return out;
}

std::string token_for(const std::string &user, const std::string &password) {
    // An '&' inside a name becomes %26, so it cannot split a field.
    return token_of_text("tavo&" + url_encode(user) + "&" + url_encode(password) + "&");
}

}  // namespace tavotest
