/*
 * Converts between bytes and base64 text through two lookup tables, allocating nothing. The
 * decoder builds each byte in place from the bits of two neighbouring characters, while the
 * encoder takes three bytes at a time and pads the rest with '='. Neither returns the length it
 * produced, so callers work it out from the input.
 */
#include "foundation/base64.h"

namespace {

constexpr char BASE64_FIRST = '+';
constexpr char BASE64_LAST = 'z';

// 6-bit values of the characters '+' (0x2B) to 'z' (0x7A); -1 outside the
// alphabet.
constexpr int8_t decode_table[80] = {
    62, -1, -1, -1, 63,                                          // + , - . /
    52, 53, 54, 55, 56, 57, 58, 59, 60, 61,                      // 0-9
    -1, -1, -1, -1, -1, -1, -1,                                  // : ; < = > ? @
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
    22, 23, 24, 25,                                              // A-Z
    -1, -1, -1, -1, -1, -1,                                      // [ \ ] ^ _ `
    26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47,
    48, 49, 50, 51};                                             // a-z
// 0x7A - 0x2B + 1 is 80, so a character that passes the range check cannot index outside the
// table.
static_assert(sizeof decode_table == BASE64_LAST - BASE64_FIRST + 1);

constexpr char encode_table[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// Four characters of 6 bits make three bytes: "TWFu" has the values 19, 22, 5, 46 and gives 76 + 1
// = 77, 96 + 1 = 97 and 64 + 46 = 110, or "Man". On a bad character the bytes written so far stay
// in out.
int32_t base64_decode(const char *text, uint32_t len, uint8_t *out) {
    uint32_t j = 0;
    for (uint32_t i = 0; i < len; ++i) {
        // Taken as a signed char, so every byte from 0x80 up lies below '+'.
        signed char c = static_cast<signed char>(text[i]);
        // Whatever follows the first '=' is not checked, and text without padding is accepted as
        // well.
        if (c == '=') return 0;
        if (c < BASE64_FIRST || c > BASE64_LAST) return 1;
        int8_t v = decode_table[c - BASE64_FIRST];
        if (v < 0) return 1;
        switch (i % 4) {
            case 0:
                out[j] = static_cast<uint8_t>(v << 2);
                break;
            case 1:
                out[j] = static_cast<uint8_t>(out[j] + ((v >> 4) & 3));
                // The next byte gets its upper bits early, except when "==" ends the text: "TQ=="
                // touches one byte, but unpadded "TQ" also writes a second, so out needs room for
                // it.
                ++j;
                // i + 3 == len stands for i == len - 3 without the wrap of len < 3.
                if (!(i + 3 == len && text[len - 2] == '='))
                    out[j] = static_cast<uint8_t>((v & 15) << 4);
                break;
            case 2:
                out[j] = static_cast<uint8_t>(out[j] + ((v >> 2) & 15));
                ++j;
                // The same exception for a single '=': "TWE=" writes two bytes, unpadded "TWE"
                // three.
                if (!(i + 2 == len && text[len - 1] == '='))
                    out[j] = static_cast<uint8_t>((v & 3) << 6);
                break;
            default:
                out[j] = static_cast<uint8_t>(out[j] + v);
                ++j;
                break;
        }
    }
    return 0;
}

int32_t base64_encode(const uint8_t *in, uint32_t len, char *out) {
    uint32_t j = 0;
    uint32_t i = 0;
    // len - i, never i + 3: the sum wraps for a len within 3 of 2^32.
    for (; len - i >= 3; i += 3) {
        uint8_t b0 = in[i], b1 = in[i + 1], b2 = in[i + 2];
        out[j++] = encode_table[b0 >> 2];
        out[j++] = encode_table[((b0 & 3) << 4) + (b1 >> 4)];
        out[j++] = encode_table[((b1 & 15) << 2) + (b2 >> 6)];
        out[j++] = encode_table[b2 & 63];
    }
    // The missing bits count as zero: the lone byte "M" (0x4D) gives the values 19 and 16, hence
    // "TQ==".
    if (len - i == 1) {
        uint8_t b0 = in[i];
        out[j++] = encode_table[b0 >> 2];
        out[j++] = encode_table[(b0 & 3) << 4];
        out[j++] = '=';
        out[j++] = '=';
    } else if (len - i == 2) {
        uint8_t b0 = in[i], b1 = in[i + 1];
        out[j++] = encode_table[b0 >> 2];
        out[j++] = encode_table[((b0 & 3) << 4) + (b1 >> 4)];
        out[j++] = encode_table[(b1 & 15) << 2];
        out[j++] = '=';
    }
    return 0;
}
