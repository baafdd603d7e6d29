/*
 * Checks how login texts become a request, how the device's verdict comes back and what the log
 * shows of them. Text lengths choose between request 10, with enciphered 32-byte fields, and
 * request 140, with plain 1024-byte fields; tavo_login2 sends request 130. For the waiting calls
 * the test sets up answer() first, because the verdict has to arrive while the call is blocked. It
 * reaches both the return value and on_login, whose calls rec() keeps.
 */
#include "services/login.h"

#include <string>

#include "foundation/aes128.h"
#include "foundation/build_info.h"
#include "foundation/wire.h"
#include "services_fixture.h"

namespace svctest {
namespace {

using LoginTest = ServicesTest;

// Enciphers one zero-filled 32-byte field as the device expects it.
Bytes cipher_field(const std::string &text) {
    // The text may be at most 32 bytes, or the copy runs past the array. The zeros behind it
    // matter, as they are enciphered along with the text.
    uint8_t plain[32] = {};
    std::memcpy(plain, text.data(), text.size());
    Bytes out(32);
    const auto *key = reinterpret_cast<const uint8_t *>(tavo_login_key);
    aes128_ecb_encrypt(plain, key, out.data());
    aes128_ecb_encrypt(plain + 16, key, out.data() + 16);
    return out;
}

TEST_F(LoginTest, TextLengthsChooseTheRequest) {
    // The sizes are the 24-byte head plus two fields: 24 + 2 * 32 = 88 and 24 + 2 * 1024 = 2072.
    // Each field keeps room for a NUL, so 31 and 1023 are the longest texts, and one longer text
    // moves both to the larger request.
    struct Case {
        size_t user_len, pwd_len;
        uint32_t cmd;  // 0: refused
        size_t size;
    };
    const Case cases[] = {
        {31, 31, 10, 88},        {0, 0, 10, 88},  {1, 32, 140, 2072}, {32, 1, 140, 2072},
        {1023, 1023, 140, 2072}, {1024, 1, 0, 0}, {1, 1024, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.user_len) + "/" + std::to_string(c.pwd_len));
        fakeorv::clear_sent();
        log.clear();
        const std::string user(c.user_len, 'u'), pwd(c.pwd_len, 'p');
        int rc = tavo_login_nonblock(handle, user.c_str(), pwd.c_str());
        // A refusal happens before anything is sent, and its error line gives the two lengths
        // rather than the texts.
        if (c.cmd == 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(sent().empty());
            EXPECT_TRUE(log.contains("ERROR", "userlen=" + std::to_string(c.user_len) +
                                                  ", passwdlen=" + std::to_string(c.pwd_len) +
                                                  ", too long"));
            continue;
        }
        EXPECT_EQ(rc, 0);
        auto s = sent();
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].send_prior, 1u);
        const Bytes &m = s[0].bytes;
        ASSERT_EQ(m.size(), c.size);
        expect_head(m, c.cmd, static_cast<uint32_t>(c.size - 24));
        if (c.cmd == 140) {
            // Plain text, its NUL and zeros to the end of each 1024-byte field.
            Bytes want_user(1024, 0), want_pwd(1024, 0);
            std::memcpy(want_user.data(), user.data(), user.size());
            std::memcpy(want_pwd.data(), pwd.data(), pwd.size());
            EXPECT_EQ(Bytes(m.begin() + 24, m.begin() + 1048), want_user);
            EXPECT_EQ(Bytes(m.begin() + 1048, m.end()), want_pwd);
        }
    }
}

TEST_F(LoginTest, AuthReqCarriesEachHalfEncipheredAlone) {
    ASSERT_EQ(tavo_login_nonblock(handle, "operator-0123456789", "s3cret"), 0);
    ASSERT_EQ(tavo_login_nonblock(handle, "", ""), 0);
    auto s = sent();
    ASSERT_EQ(s.size(), 2u);

    // The 19-character name fills the first 16-byte block and puts 789 into the second, so both
    // halves of the user field carry text.
    Bytes want = cipher_field("operator-0123456789");
    Bytes pwd = cipher_field("s3cret");
    want.insert(want.end(), pwd.begin(), pwd.end());
    EXPECT_EQ(Bytes(s[0].bytes.begin() + 24, s[0].bytes.end()), want);

    // No chaining: four zero blocks give four equal ciphertexts, and the
    // second block of a short user name equals them too.
    const Bytes &e = s[1].bytes;
    const Bytes zero_block(e.begin() + 24, e.begin() + 40);
    for (size_t off : {40u, 56u, 72u})
        EXPECT_EQ(Bytes(e.begin() + off, e.begin() + off + 16), zero_block);
    // Bytes 72 to 87 are the second block of the password field. The six characters of s3cret stay
    // in the first block, which leaves this one all zeros.
    EXPECT_EQ(Bytes(s[0].bytes.begin() + 72, s[0].bytes.begin() + 88), zero_block);
}

TEST_F(LoginTest, AuthReqMatchesFixedVectorUnderDefaultKey) {
    if (std::string(tavo_login_key) != "Tv7#qLm2Xp9!Rw4z")
        GTEST_SKIP() << "built with another TAVO_LOGIN_KEY";
    // The expected bytes are constants, not the output of aes128_ecb_encrypt as in cipher_field,
    // so a change in the cipher routine itself shows up here. They hold for one key only, hence
    // the skip.
    ASSERT_EQ(tavo_login_nonblock(handle, "admin", "123456"), 0);
    const Bytes want = {0xac, 0xdb, 0xe2, 0x7c, 0x94, 0x5f, 0xe0, 0xd0, 0x74, 0xac, 0xd1,
                        0x71, 0xf8, 0x67, 0x17, 0xb0, 0xea, 0xa2, 0x28, 0x4d, 0x03, 0xf8,
                        0xd0, 0x2d, 0x62, 0x19, 0xa6, 0x26, 0xa1, 0x94, 0x49, 0x45, 0x4a,
                        0x1a, 0x56, 0x26, 0x8b, 0xdf, 0xd4, 0x3f, 0x2e, 0xd6, 0x22, 0xa0,
                        0x6a, 0x79, 0x76, 0x09, 0xea, 0xa2, 0x28, 0x4d, 0x03, 0xf8, 0xd0,
                        0x2d, 0x62, 0x19, 0xa6, 0x26, 0xa1, 0x94, 0x49, 0x45};
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(Bytes(s[0].bytes.begin() + 24, s[0].bytes.end()), want);
}

// Every login form waits for its answer, which reaches on_login first.
TEST_F(LoginTest, WaitingLoginReturnsDeviceResultAfterOnLogin) {
    struct Case {
        const char *name;
        uint32_t req, rsp;
        std::function<int(void *)> call;
    };
    // 40 characters exceed the 31 that fit request 10, so this password takes tavo_login to
    // request 140.
    const std::string long_pwd(40, 'p');
    const Case cases[] = {
        {"auth", 10, 11, [](void *h) { return tavo_login(h, "admin", "pw"); }},
        {"auth3", 140, 141, [&](void *h) { return tavo_login(h, "admin", long_pwd.c_str()); }},
        {"auth2", 130, 131, [](void *h) { return tavo_login2(h, "info", 4, "sig", 3); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rec().clear();
        answer(c.req, c.rsp, 7);
        EXPECT_EQ(c.call(handle), 7);
        std::lock_guard<std::mutex> g(rec().mu);
        // Read without waiting: on_login must already have run when the call returns, and exactly
        // once.
        EXPECT_EQ(rec().logins, std::vector<int32_t>{7});
    }
    const std::string h = ptr_text(handle);
    EXPECT_TRUE(log.contains("INFO", "tavo_login(p2p_handle=" + h + ", user=admin) --> rc=7"));
    EXPECT_FALSE(log.contains_fragment(long_pwd));
}

TEST_F(LoginTest, NonblockReturnsAtOnceAndTheVerdictComesThroughOnLogin) {
    answer(10, 11, 3);
    EXPECT_EQ(tavo_login_nonblock(handle, "admin", "hunter2"), 0);
    // The 0 above only says that the request went out; the device's 3 arrives later, so the test
    // has to poll for it.
    EXPECT_TRUE(wait_for([] {
        std::lock_guard<std::mutex> g(rec().mu);
        return rec().logins == std::vector<int32_t>{3};
    }));
    EXPECT_TRUE(log.contains(
        "INFO", "tavo_login_nonblock(p2p_handle=" + ptr_text(handle) + ", user=admin) --> rc=0"));
    EXPECT_FALSE(log.contains_fragment("hunter2"));
}

TEST_F(LoginTest, UnansweredLoginTimesOut) {
    host_set_time_scale_for_test(100);
    // No answer is set up, so both calls run into their time-out. That gives -2, distinct from the
    // -1 of refused input.
    EXPECT_EQ(tavo_login(handle, "admin", "pw"), -2);
    EXPECT_EQ(tavo_login2(handle, "info", 4, "sig", 3), -2);
    // A time-out still writes the call's line. The open parenthesis keeps the tavo_login2 line out
    // of the count.
    EXPECT_EQ(lines_with("INFO", "tavo_login(").size(), 1u);
}

TEST_F(LoginTest, Login2FillsFieldsToSixtyFourAndRefusesLongerLengths) {
    answer(130, 131, 0);
    // The signature text has 70 characters but is passed with length 64, so TAIL!! must not reach
    // the request.
    const std::string info64(64, 'i'), sig70 = std::string(64, 's') + "TAIL!!";
    ASSERT_EQ(tavo_login2(handle, info64.c_str(), 64, sig70.c_str(), 64), 0);
    ASSERT_EQ(tavo_login2(handle, "abc", 3, "xy", 2), 0);
    auto s = sent();
    ASSERT_EQ(s.size(), 2u);
    const Bytes &full = s[0].bytes;
    ASSERT_EQ(full.size(), 152u);
    expect_head(full, 130, 128);
    EXPECT_EQ(Bytes(full.begin() + 24, full.begin() + 88), Bytes(info64.begin(), info64.end()));
    EXPECT_EQ(Bytes(full.begin() + 88, full.end()), Bytes(64, 's'));  // cut, no terminator
    Bytes want_short(128, 0);
    std::memcpy(want_short.data(), "abc", 3);
    std::memcpy(want_short.data() + 64, "xy", 2);
    EXPECT_EQ(Bytes(s[1].bytes.begin() + 24, s[1].bytes.end()), want_short);

    fakeorv::clear_sent();
    log.clear();
    // The length argument alone decides: 65 is refused although the text itself is short, while 64
    // was accepted above.
    EXPECT_EQ(tavo_login2(handle, "abc", 65, "xy", 2), -1);
    EXPECT_EQ(tavo_login2(handle, "abc", 3, "xy", 65), -1);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(log.count("ERROR", "proc_auth2_req: auth_info_len or signature_len error"), 2u);
}

TEST_F(LoginTest, Login2LineHidesTheSignature) {
    answer(130, 131, 0);
    ASSERT_EQ(tavo_login2(handle, "info-text", 9, "SIGNATURE-SECRET", 16), 0);
    // The signature is replaced by three stars, but its length and the auth info are logged as
    // given.
    EXPECT_TRUE(log.contains("INFO", "tavo_login2(p2p_handle=" + ptr_text(handle) +
                                         ", auth_info=info-text, auth_info_len=9, signature=***, "
                                         "signature_len=16) --> rc=0"));
    EXPECT_FALSE(log.contains_fragment("SIGNATURE-SECRET"));
}

TEST_F(LoginTest, NullTextsAreRefusedBeforeSending) {
    struct Case {
        const char *name;
        std::function<int(void *)> call;
        const char *error;
    };
    const Case cases[] = {
        {"null user", [](void *h) { return tavo_login(h, nullptr, "pw"); },
         "proc_login: user or passwd is NULL"},
        {"null passwd", [](void *h) { return tavo_login_nonblock(h, "admin", nullptr); },
         "proc_login: user or passwd is NULL"},
        {"null auth_info", [](void *h) { return tavo_login2(h, nullptr, 0, "sig", 3); },
         "proc_auth2_req: auth_info or signature is NULL"},
        {"null signature", [](void *h) { return tavo_login2(h, "info", 4, nullptr, 0); },
         "proc_auth2_req: auth_info or signature is NULL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_EQ(c.call(handle), -1);
        EXPECT_TRUE(log.contains("ERROR", c.error));
        // Null texts are refused before the call's own INFO line is written, even when the length
        // passed with them is 0. An unknown handle fails later and does leave that line.
        EXPECT_TRUE(log.messages("INFO").empty());
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(LoginTest, UnknownHandleFailsThroughTheSendPath) {
    int not_a_handle = 0;
    EXPECT_EQ(tavo_login_nonblock(&not_a_handle, "admin", "pw"), -1);
    // The texts are valid here, so the call gets as far as proc_send_req, where the handle lookup
    // fails and nothing is sent.
    EXPECT_TRUE(log.contains("ERROR", "proc_send_req: session not found"));
    EXPECT_TRUE(log.contains("INFO", "tavo_login_nonblock(p2p_handle=" + ptr_text(&not_a_handle) +
                                         ", user=admin) --> rc=-1"));
    EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace svctest
