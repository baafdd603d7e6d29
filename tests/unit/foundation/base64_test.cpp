#include "foundation/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr uint8_t UNTOUCHED = 0xEE;

struct decode_case {
    std::string text;
    int32_t rc;
    std::string bytes;  // what out holds afterwards, up to the first untouched byte
};

TEST(Base64Test, DecodeCases) {
    const decode_case cases[] = {
        {"QUJD", 0, "ABC"},
        {"QUJ=", 0, "AB"},
        {"QR==", 0, "A"},            // out[1] not written
        {"QUJ", 0, "AB\x40"},        // leftover bits of 'J'
        {"QR", 0, "A\x10"},          // leftover bits of 'R'
        {"Q", 0, "\x40"},            // one character: its value << 2
        {"QR=", 0, "A\x10"},         // '=' as the third of three acts as the end
        {"QR==QUJD", 0, "A\x10"},    // nothing behind the '=' is decoded
        {"QUJDQUJD", 0, "ABCABC"},
        {"", 0, ""},
        {"QU JD", 1, "A\x40"},
        {"QUJ*", 1, "AB\x40"},
        {"QU\xC3\x89", 1, "A\x40"},  // bytes from 0x80 up are outside the alphabet
        {"\x80QUJD", 1, ""},
        {"QU-D", 1, "A\x40"},        // inside '+'..'z' but not in the alphabet
    };
    for (const auto &c : cases) {
        uint8_t out[16];
        memset(out, UNTOUCHED, sizeof out);
        EXPECT_EQ(base64_decode(c.text.data(), static_cast<uint32_t>(c.text.size()), out), c.rc)
            << c.text;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), c.bytes.size()), c.bytes) << c.text;
        EXPECT_EQ(out[c.bytes.size()], UNTOUCHED) << c.text;
    }
}

TEST(Base64Test, DecodeStopsAtLen) {
    uint8_t out[8];
    memset(out, UNTOUCHED, sizeof out);
    EXPECT_EQ(base64_decode("QUJD*", 4, out), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 3), "ABC");
}

TEST(Base64Test, Rfc4648VectorsBothWays) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto &[plain, encoded] : vectors) {
        char text[16];
        memset(text, '#', sizeof text);
        EXPECT_EQ(base64_encode(reinterpret_cast<const uint8_t *>(plain.data()),
                                static_cast<uint32_t>(plain.size()), text),
                  0);
        EXPECT_EQ(std::string(text, encoded.size()), encoded);
        EXPECT_EQ(text[encoded.size()], '#') << "no terminator for " << plain;

        uint8_t out[16];
        memset(out, UNTOUCHED, sizeof out);
        EXPECT_EQ(base64_decode(encoded.data(), static_cast<uint32_t>(encoded.size()), out), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), plain.size()), plain);
        EXPECT_EQ(out[plain.size()], UNTOUCHED) << encoded;
    }
}

TEST(Base64Test, EveryByteValueRoundTrips) {
    uint8_t in[256];
    for (int i = 0; i < 256; ++i) in[i] = static_cast<uint8_t>(255 - i);
    char text[344];
    ASSERT_EQ(base64_encode(in, sizeof in, text), 0);
    uint8_t out[257];
    ASSERT_EQ(base64_decode(text, sizeof text, out), 0);
    EXPECT_EQ(memcmp(in, out, sizeof in), 0);
}

}  // namespace
