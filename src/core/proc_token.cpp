// Decoding of the credential token of tavo_connect2.

#include "core/proc_token.h"

#include <cstdlib>
#include <cstring>

#include "foundation/aes128.h"
#include "foundation/base64.h"
#include "foundation/build_info.h"
#include "foundation/client_log.h"
#include "foundation/wipe.h"

namespace {

constexpr size_t TOKEN_KEY_SIZE = 16;
constexpr int TOKEN_FIELDS_CUT = 3;  // '&' that end field 1, the user name and the password
// A token this long cannot be a real one (base64 takes a 32-bit length, and
// twice its length is allocated); it is refused as not base64.
constexpr size_t TOKEN_MAX_LEN = 1u << 20;

bool is_hex_digit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The token key of the build (32 hexadecimal digits, checked at configure
// time), made into bytes anew for each decoding.
void build_token_key(uint8_t key[TOKEN_KEY_SIZE]) {
    for (size_t i = 0; i < TOKEN_KEY_SIZE; ++i)
        key[i] = hex_pair_to_byte(tavo_token_key_hex + 2 * i);
}

// Bytes that base64 text yields: three for every four characters before the
// first '=' (or the end), a remainder of 2 or 3 characters adding 1 or 2.
size_t base64_decoded_len(const char *text, size_t len) {
    const void *pad = std::memchr(text, '=', len);
    const size_t n = pad ? static_cast<size_t>(static_cast<const char *>(pad) - text) : len;
    const size_t rest = n % 4;
    return n / 4 * 3 + (rest >= 2 ? rest - 1 : 0);
}

// The decoding proper; every failure writes its one ERROR line.
int32_t decode(const char *verify, size_t verify_len, char *user, int32_t user_buf_size, char *pwd,
               int32_t pwd_buf_size) {
    static const char *const name = "verify_decode";
    uint8_t aes_key[TOKEN_KEY_SIZE];
    build_token_key(aes_key);

    int32_t rc = -1;
    uint8_t *decoded = nullptr;
    size_t decoded_size = 0;
    char *text = nullptr;
    size_t text_size = 0;
    do {
        if (verify_len > TOKEN_MAX_LEN) {
            TAVO_LOG_ERROR("%s: base64_decode failed", name);
            break;
        }
        // One byte more than twice the length, so an empty token gets a
        // buffer too (the decoder writes at most 3/4 of the length plus one).
        decoded_size = 2 * verify_len + 1;
        decoded = static_cast<uint8_t *>(malloc(decoded_size));
        if (!decoded) {
            TAVO_LOG_ERROR("%s: malloc base64_out=%p", name, static_cast<void *>(decoded));
            break;
        }
        if (base64_decode(verify, static_cast<uint32_t>(verify_len), decoded) != 0) {
            TAVO_LOG_ERROR("%s: base64_decode failed", name);
            break;
        }
        // A last partial block is not deciphered.
        const size_t blocks = base64_decoded_len(verify, verify_len) / AES_BLOCK_SIZE;
        text_size = AES_BLOCK_SIZE * blocks + 1;
        text = static_cast<char *>(malloc(text_size));
        if (!text) {
            TAVO_LOG_ERROR("%s: malloc aes_out=%p", name, static_cast<void *>(text));
            break;
        }
        for (size_t i = 0; i < blocks; ++i)
            aes128_ecb_decrypt(decoded + AES_BLOCK_SIZE * i, aes_key,
                               reinterpret_cast<uint8_t *>(text) + AES_BLOCK_SIZE * i);
        // The shared cipher context must not keep the token key either.
        aes128_wipe_context();
        // Decoded as a whole before the split: a "%26" separates fields. The
        // text now ends at its first zero byte.
        url_decode(text, AES_BLOCK_SIZE * blocks);

        // Cut at the first three '&', each searched behind the one before;
        // start[1] is the user name, start[2] the password, and whatever
        // follows the third is not looked at.
        char *start[TOKEN_FIELDS_CUT + 1] = {text};
        int found = 0;
        while (found < TOKEN_FIELDS_CUT) {
            char *amp = std::strchr(start[found], '&');
            if (!amp) break;
            *amp = '\0';
            start[++found] = amp + 1;
        }
        if (found < TOKEN_FIELDS_CUT) {
            TAVO_LOG_ERROR("%s: url_decode delim_cnt=%d", name, found);
            break;
        }
        const char *user_text = start[1];
        const char *pwd_text = start[2];
        const size_t user_len = std::strlen(user_text);
        const size_t pwd_len = std::strlen(pwd_text);
        if (user_len >= static_cast<size_t>(user_buf_size) ||
            pwd_len >= static_cast<size_t>(pwd_buf_size)) {
            TAVO_LOG_ERROR("user or password buf size is too small");
            break;
        }
        std::memcpy(user, user_text, user_len + 1);
        std::memcpy(pwd, pwd_text, pwd_len + 1);
        rc = 0;
    } while (false);

    secure_wipe(aes_key, sizeof aes_key);
    if (text) secure_wipe(text, text_size);
    if (decoded) secure_wipe(decoded, decoded_size);
    free(text);
    free(decoded);
    return rc;
}

}  // namespace

int32_t verify_decode(const char *verify, size_t verify_len, char *user, int32_t user_buf_size,
                      char *pwd, int32_t pwd_buf_size) {
    // A missing token, or buffers that cannot take a terminator, decode to
    // nothing; the token text is never read then.
    int32_t rc = -1;
    if (!verify || !user || !pwd || user_buf_size <= 0 || pwd_buf_size <= 0)
        TAVO_LOG_ERROR("%s: base64_decode failed", "verify_decode");
    else
        rc = decode(verify, verify_len, user, user_buf_size, pwd, pwd_buf_size);
    // Neither the token nor the password is shown; the user buffer only when
    // it was filled.
    TAVO_LOG_INFO("%s(verify_len=%u, user=%s, user_buf_size=%d, pwd_buf_size=%d) --> rc=%d",
                  "verify_decode", static_cast<unsigned>(verify_len), rc == 0 ? user : "",
                  user_buf_size, pwd_buf_size, rc);
    return rc;
}

size_t url_decode(char *buf, size_t len) {
    size_t r = 0, w = 0;
    while (r < len) {
        const char c = buf[r];
        if (c == '+') {
            buf[w++] = ' ';
            ++r;
        } else if (c == '%' && len - r > 2 &&
                   is_hex_digit(static_cast<unsigned char>(buf[r + 1])) &&
                   is_hex_digit(static_cast<unsigned char>(buf[r + 2]))) {
            buf[w++] = static_cast<char>(hex_pair_to_byte(buf + r + 1));
            r += 3;
        } else {
            buf[w++] = c;
            ++r;
        }
    }
    buf[w] = '\0';
    return w;
}

uint8_t hex_pair_to_byte(const char *two) {
    auto digit = [](char c) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return c >= '0' && c <= '9' ? c - '0' : c - 'a' + 10;
    };
    return static_cast<uint8_t>(16 * digit(two[0]) + digit(two[1]));
}

int32_t verify_reserved(void *arg, int32_t a, int32_t b, int32_t c) {
    (void)arg;
    (void)a;
    (void)b;
    (void)c;
    return 0;
}
