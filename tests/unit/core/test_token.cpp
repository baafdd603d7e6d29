// The credential token of tavo_connect2: decoding (one table of cases, with
// the log lines each writes), URL decoding, and connect-with-login on the
// fake transport.

#include <cstring>

#include "core/app_proto.h"
#include "core/proc_token.h"
#include "foundation/aes128.h"
#include "foundation/build_info.h"
#include "foundation/wire.h"
#include "services/login.h"
#include "support/token_maker.h"
#include "support/wire_builders.h"
#include "test_lifecycle_support.h"

namespace lifecycle_test {
namespace {

using tavotest::token_for;
using tavotest::token_of_text;

// Occurs in none of the expected log lines, so finding it in the log means that the password was
// written there.
constexpr const char *kPwd = "s3cr3t-Pw";

// What one verify_decode call returned, with both buffers read as C strings. A failed decoding is
// expected to leave both empty.
struct Decoded {
    int32_t rc;
    std::string user, pwd;
};

// The buffers are zeroed so that one left unwritten reads as an empty string. They are larger than
// the default sizes passed, so the limit tested is the size argument and not the array.
Decoded decode(const char *verify, size_t len, int32_t user_size = 128, int32_t pwd_size = 128) {
    char user[256], pwd[256];
    std::memset(user, 0, sizeof user);
    std::memset(pwd, 0, sizeof pwd);
    const int32_t rc = verify_decode(verify, len, user, user_size, pwd, pwd_size);
    return {rc, user, pwd};
}
// An empty token arrives here as a valid pointer with length 0, a different case from the null
// pointer below.
Decoded decode(const std::string &token) {
    return decode(token.c_str(), token.size());
}

class TokenTest : public CoreTest {};

TEST_F(TokenTest, DecodingCases) {
    // A 128-byte buffer holds 127 characters and the terminator, so these two lengths lie on
    // either side of the limit.
    const std::string u127(127, 'u'), u128(128, 'u');
    struct Case {
        const char *name;
        std::string token;
        Decoded want;
        std::string error;  // the one ERROR line of a failure
    };
    // The deciphered text is split at '&': the first field is skipped, the second is the user, the
    // third the password, and at least three '&' are required. URL decoding comes before the
    // split, so "v&ad%26min&pw&" turns into "v&ad&min&pw&" and yields "ad" and "min". An empty
    // token passes the base64 step and fails only at the count of '&'.
    const std::vector<Case> cases = {
        {"three '&', empty fourth field",
         token_of_text(std::string("v&admin&") + kPwd + "&"),
         {0, "admin", kPwd},
         ""},
        {"more '&' behind the third",
         token_of_text(std::string("v&admin&") + kPwd + "&x&y&&z"),
         {0, "admin", kPwd},
         ""},
        {"two '&'",
         token_of_text(std::string("v&admin&") + kPwd),
         {-1, "", ""},
         "verify_decode: url_decode delim_cnt=2"},
        {"empty token", "", {-1, "", ""}, "verify_decode: url_decode delim_cnt=0"},
        {"blank before '='", "QUJD REVG", {-1, "", ""}, "verify_decode: base64_decode failed"},
        {"line break before '='",
         "QUJD\nREVG",
         {-1, "", ""},
         "verify_decode: base64_decode failed"},
        {"'*' before '='", "QUJD*A==", {-1, "", ""}, "verify_decode: base64_decode failed"},
        {"127-character user name", token_for(u127, kPwd), {0, u127, kPwd}, ""},
        {"128-character user name",
         token_for(u128, kPwd),
         {-1, "", ""},
         "user or password buf size is too small"},
        {"128-character password",
         token_for("admin", u128),
         {-1, "", ""},
         "user or password buf size is too small"},
        {"empty user name", token_of_text(std::string("v&&") + kPwd + "&"), {0, "", kPwd}, ""},
        {"empty password", token_of_text("v&admin&&"), {0, "admin", ""}, ""},
        {"'+' is a blank", token_of_text("v&ad+min&p+w&"), {0, "ad min", "p w"}, ""},
        {"'%41' is 'A'", token_of_text("v&%41dmin&%70w&"), {0, "Admin", "pw"}, ""},
        {"'%zz' stays", token_of_text("v&admin&p%zz&"), {0, "admin", "p%zz"}, ""},
        {"'%26' splits its field", token_of_text("v&ad%26min&pw&"), {0, "ad", "min"}, ""},
        // Whole blocks from the characters before '=': 64 characters are 48
        // bytes (three blocks), 44 ending in '=' 32 (two), 24 ending in
        // '==' 16 (one). Each text fills its blocks to the last byte.
        {"64 characters, three blocks",
         token_of_text("v&" + std::string(40, 'u') + "&pw&xx", 3),
         {0, std::string(40, 'u'), "pw"},
         ""},
        {"44 characters, two blocks",
         token_of_text("v&" + std::string(24, 'u') + "&pw&xx", 2),
         {0, std::string(24, 'u'), "pw"},
         ""},
        {"24 characters, one block", token_of_text("v&user&pw&xxxxxx", 1), {0, "user", "pw"}, ""},
        // 40 bytes: the partial third block is not deciphered.
        // 56 characters, 42 bytes: the 10 bytes of a partial third block
        // are left alone.
        {"partial last block",
         token_of_text("v&user&pw&").substr(0, 22) + std::string(34, 'A'),
         {0, "user", "pw"},
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The checks below compare complete lists of lines, so lines of the case before must be
        // gone.
        log->clear();
        const Decoded got = decode(c.token);
        EXPECT_EQ(got.rc, c.want.rc);
        EXPECT_EQ(got.user, c.want.user);
        EXPECT_EQ(got.pwd, c.want.pwd);
        // A success may write no ERROR line at all, and a failure exactly the one named in the
        // table.
        const auto errors = log->messages("ERROR");
        if (c.error.empty())
            EXPECT_TRUE(errors.empty());
        else
            EXPECT_EQ(errors, std::vector<std::string>{c.error});
        // The INFO line shows the user only when decoded, never the token or
        // the password.
        const std::string info =
            "verify_decode(verify_len=" + std::to_string(c.token.size()) +
            ", user=" + (got.rc == 0 ? got.user : "") +
            ", user_buf_size=128, pwd_buf_size=128) --> rc=" + std::to_string(got.rc);
        // One INFO line is expected for each call, failed ones included, where the user is left
        // blank.
        EXPECT_EQ(log->messages("INFO"), std::vector<std::string>{info});
        // An empty string is part of every line, so the search would report a match for the empty
        // token.
        if (!c.token.empty()) {
            EXPECT_FALSE(log->contains_fragment(c.token));
        }
        EXPECT_FALSE(log->contains_fragment(kPwd));
    }
}

TEST_F(TokenTest, NullTokenIsRefusedUnread) {
    // The length of 40 claims there is text to read, so the refusal has to come from the pointer.
    // It is reported as a base64 failure, not as a missing '&'.
    EXPECT_EQ(decode(nullptr, 40).rc, -1);
    EXPECT_EQ(log->messages("ERROR"),
              std::vector<std::string>{"verify_decode: base64_decode failed"});
}

// The shared cipher context keeps nothing of the token key after a decoding.
TEST_F(TokenTest, TheCipherContextIsWipedAfterADecoding) {
    // The decoding has to succeed, since only then is it certain that the cipher was used and had
    // round keys to wipe.
    ASSERT_EQ(decode(token_for("admin", kPwd)).rc, 0);
    // AES-128 has 11 round keys of 16 bytes, 176 in all.
    uint8_t round_keys[176];
    aes128_round_keys_for_test(round_keys);
    EXPECT_EQ(std::vector<uint8_t>(round_keys, round_keys + 176), std::vector<uint8_t>(176, 0));
}

TEST(UrlDecode, Cases) {
    // An escape needs two hex digits of either case, otherwise its '%' is kept and reading goes on
    // with the next character. In "%%41" the first '%' is followed by "%4" and stays, then "%41"
    // gives 'A', so the result is "%A".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a+b", "a b"},  {"%41%62", "Ab"}, {"%4", "%4"},     {"x%4", "x%4"},
        {"%zz", "%zz"},  {"%4z", "%4z"},   {"%%41", "%A"},   {"%26", "&"},
        {"%Ff", "\xff"}, {"", ""},         {"100%", "100%"},
    };
    for (const auto &[in, want] : cases) {
        SCOPED_TRACE(in);
        // url_decode works in place, so it gets a writable copy, which has no terminator of its
        // own.
        std::vector<char> buf(in.begin(), in.end());
        buf.push_back('#');  // url_decode writes its terminator here at most
        // The result is the decoded length without the terminator: "%41%62" has 6 characters and
        // returns 2.
        EXPECT_EQ(url_decode(buf.data(), in.size()), want.size());
        EXPECT_EQ(std::string(buf.data()), want);
    }
    // Only len bytes are read: a '%' at the end of them is not joined to
    // digits behind.
    char cut[] = "ab%41";
    // With len 3 the '%' is the last character and stays. The terminator then goes to index 3,
    // over the '4'.
    EXPECT_EQ(url_decode(cut, 3), 3u);
    EXPECT_STREQ(cut, "ab%");
    EXPECT_EQ(hex_pair_to_byte("a0"), 0xA0);
    EXPECT_EQ(hex_pair_to_byte("0F"), 0x0F);
    EXPECT_EQ(verify_reserved(nullptr, 1, 2, 3), 0);
}

// The login request's fields, deciphered with the login key.
std::pair<std::string, std::string> login_fields(const std::vector<uint8_t> &req) {
    // Deciphers two 16-byte blocks separately, since ECB has no chaining. The buffer is zeroed and
    // one byte longer than the field, so a field that fills all 32 bytes still ends in a
    // terminator.
    auto field = [&](uint32_t off) {
        uint8_t plain[AUTH_FIELD_SIZE + 1] = {};
        const auto *key = reinterpret_cast<const uint8_t *>(tavo_login_key);
        aes128_ecb_decrypt(req.data() + off, key, plain);
        aes128_ecb_decrypt(req.data() + off + 16, key, plain + 16);
        return std::string(reinterpret_cast<char *>(plain));
    };
    return {field(AUTH_OFF_USER), field(AUTH_OFF_PWD)};
}

// A started library with an unconnected handle and a fake device that answers logins. Each test
// makes the connection itself through tavo_connect2 and then looks at the recorded requests, the
// log and the transport.
class Connect2Test : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        start();
        h = tavo_create(nullptr);
        ASSERT_NE(h, nullptr);
        // The device answers a login with `verdict`.
        fakeorv::set_on_send([this](orv_link_t *l, const std::vector<uint8_t> &req) {
            // Other requests are neither recorded nor answered.
            if (tavotest::msg_cmd(req) != CMD_AUTH_REQ) return;
            // Recorded before the answer is fired, because the answer can let the waiting
            // tavo_connect2 return and the test then reads logins.
            logins.push_back(req);
            // The answer carries the request's command plus one and the same sequence number.
            auto a = tavotest::app_msg(CMD_AUTH_REQ + 1, tavotest::msg_seq(req), verdict);
            fakeorv::fire_recv(l, a.data(), static_cast<int32_t>(a.size()), false);
        });
        // Drops the lines of the start-up, so the tests judge only what their own calls write.
        log->clear();
    }
    void TearDown() override {
        // The hook captures this, so it has to go before the fixture does. The handle is closed
        // while the library is still up.
        fakeorv::set_on_send(nullptr);
        tavo_close(h);
        CoreTest::TearDown();
    }
    void *h = nullptr;
    // Read when the login is sent, so a test sets it before calling tavo_connect2. 0 accepts the
    // login.
    int32_t verdict = 0;
    std::vector<std::vector<uint8_t>> logins;  // written by the sending thread only
};

TEST_F(Connect2Test, ConnectsAndLogsInWithTheTokensCredentials) {
    const std::string token = token_for("admin", kPwd);
    // The call returns only after the login was answered, so logins can be read at once without
    // waiting.
    EXPECT_EQ(tavo_connect2(h, "UID-T", "10.0.0.9", 6000, token.c_str()), 0);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(login_fields(logins[0]), (std::pair<std::string, std::string>{"admin", kPwd}));
    EXPECT_EQ(fakeorv::call_count("ORV_LINK_Connect"), 1u);
    EXPECT_TRUE(log->messages("ERROR").empty());
    EXPECT_FALSE(log->contains_fragment(token));
    EXPECT_FALSE(log->contains_fragment(kPwd));
}

TEST_F(Connect2Test, AFailedLoginReturnsTheDevicesResultAndKeepsTheLink) {
    // Differs from the -1 of a token that does not decode, so the two failures cannot be confused.
    verdict = -7;
    const std::string token = token_for("admin", "wrong");
    EXPECT_EQ(tavo_connect2(h, "UID-T", nullptr, 0, token.c_str()), -7);
    EXPECT_TRUE(log->contains("ERROR", "tavo_connect2: tavo_login failed"));
    EXPECT_FALSE(fakeorv::link_closed(fakeorv::last_link()));
    uint32_t sid = 0;
    EXPECT_EQ(tavo_getsessionid(h, &sid), 0);  // still connected
}

TEST_F(Connect2Test, AFailedConnectReturnsItsCodeWithoutALogin) {
    // The code tavo_connect gives for a transport that refuses the connect.
    void *other = tavo_create(nullptr);
    // Pushed once for each of the two connects in this test. The first uses a separate handle, so
    // h is still unused when tavo_connect2 gets it.
    fakeorv::push_connect_result(ORV_ERR_TIMEOUT);
    const int connect_rc = tavo_connect(other, "UID-T", nullptr, 0);
    // Makes sure that the comparison below is with a failure code and not with 0.
    ASSERT_LT(connect_rc, 0);
    tavo_close(other);

    fakeorv::push_connect_result(ORV_ERR_TIMEOUT);
    const std::string token = token_for("admin", kPwd);
    EXPECT_EQ(tavo_connect2(h, "UID-T", nullptr, 0, token.c_str()), connect_rc);
    EXPECT_TRUE(log->contains("ERROR", "tavo_connect2: tavo_connect failed"));
    EXPECT_TRUE(logins.empty());
}

TEST_F(Connect2Test, ATokenThatDoesNotDecodeSendsNothing) {
    // The null and the last token fail at the base64 step, the empty one at the count of '&'. All
    // three have to end in the same -1.
    for (const char *token : {static_cast<const char *>(nullptr), "", "not base64!"}) {
        SCOPED_TRACE(token ? token : "NULL");
        log->clear();
        EXPECT_EQ(tavo_connect2(h, "UID-T", nullptr, 0, token), -1);
        EXPECT_TRUE(log->contains("ERROR", "tavo_connect2: verify_decode failed"));
    }
    // Checked after the loop, so it covers all three tokens: the token is decoded before the
    // transport is touched.
    EXPECT_EQ(fakeorv::call_count("ORV_LINK_Connect"), 0u);
    EXPECT_TRUE(logins.empty());
}

}  // namespace
}  // namespace lifecycle_test
