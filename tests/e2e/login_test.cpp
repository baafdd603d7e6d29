// Login against the simulator's real credential check, the answer-result
// path and the non-blocking variant.
#include <string>

#include "e2e_fixture.h"

namespace e2e {
namespace {

// Tries each form of login against a simulated device holding its own credentials, and checks that
// the return value, the result given to on_login and the command the device received agree. One
// test walks a table with a fresh device and handle per row but a single library start; the other
// covers the call that returns before the answer. The recorder is shared by all rows, so each row
// finds its own event by a context number used once.
class LoginTest : public E2ETest {};

struct LoginCase {
    const char *name;
    std::string dev_user, dev_password;  // what the device accepts
    // In a login2 row these carry the auth text and the signature.
    std::string user, password;          // what the caller sends
    bool use_login2;
    int32_t result_override;  // 0: none; else the device answers every login with it
    int expected;
    uint32_t expected_cmd;  // the request the device saw
};

TEST_F(LoginTest, ReturnsTheDevicesVerdictAfterOnLogin) {
    // 40 and 33 characters, both past the 31 that the table still expects to travel as command 10,
    // so these rows expect command 140.
    const std::string long_user(40, 'u');
    const std::string long_pwd = std::string(33, 'p');
    const LoginCase cases[] = {
        {"short right", "admin", "admin123", "admin", "admin123", false, 0, 0, 10},
        {"short wrong password", "admin", "admin123", "admin", "admin124", false, 0, -1, 10},
        {"short wrong user", "admin", "admin123", "root", "admin123", false, 0, -1, 10},
        {"31 characters", std::string(31, 'a'), std::string(31, 'b'), std::string(31, 'a'),
         std::string(31, 'b'), false, 0, 0, 10},
        {"long right", long_user, long_pwd, long_user, long_pwd, false, 0, 0, 140},
        {"long wrong", long_user, long_pwd, long_user, long_pwd + "x", false, 0, -1, 140},
        {"device result passed on", "admin", "admin123", "admin", "admin123", false, -7, -7, 10},
        {"login2 right", "", "", "auth-text", "signature-text", true, 0, 0, 130},
        {"login2 wrong", "", "", "auth-text", "other-signature", true, 0, -1, 130},
    };
    start_library();
    uintptr_t ctx = 0;
    for (const LoginCase &c : cases) {
        SCOPED_TRACE(c.name);
        devsim::DeviceConfig cfg;
        cfg.user = c.dev_user;
        cfg.password = c.dev_password;
        cfg.auth_info = "auth-text";
        cfg.signature = "signature-text";
        auto dev = start_device(cfg);
        ASSERT_NE(dev, nullptr);
        // The override is tied to one command. Its row sends the right credentials and still
        // expects -7, so the result must come from the device's answer.
        if (c.result_override != 0) dev->set_answer_result(c.expected_cmd, c.result_override);
        ++ctx;
        void *h = connect_by_address(*dev, ctx);
        ASSERT_NE(h, nullptr);
        const int rc = c.use_login2 ? tavo_login2(h, c.user.c_str(), c.user.size(),
                                                  c.password.c_str(), c.password.size())
                                    : tavo_login(h, c.user.c_str(), c.password.c_str());
        EXPECT_EQ(rc, c.expected);
        {
            // on_login has run, with the same result, before the call returned.
            Recorder &r = rec();
            std::lock_guard<std::mutex> g(r.mu);
            ASSERT_EQ(r.count(r.logins, ctx), 1u);
            for (const Event &e : r.logins) {
                if (e.ctx == ctx) {
                    EXPECT_EQ(e.a, c.expected);
                }
            }
        }
        EXPECT_EQ(dev->requests(c.expected_cmd), 1u);
        EXPECT_EQ(tavo_close(h), 0);
        if (!c.use_login2) {
            // Searches the lines logged so far, earlier rows included. Login2 rows are left out
            // because their password field holds the signature.
            EXPECT_EQ(rec().log_count(c.password), 0u) << "password logged";
        }
    }
}

TEST_F(LoginTest, NonblockReportsOnlyThroughOnLogin) {
    start_library();
    auto dev = start_device();
    ASSERT_NE(dev, nullptr);
    // The answer comes late, so the call has surely returned before it.
    dev->set_answer_delay(10, 1000);
    void *h = connect_by_address(*dev, 1);
    ASSERT_NE(h, nullptr);
    Recorder &r = rec();

    // Zero tells nothing of the verdict: this password is wrong, and the -1 appears only in the
    // event checked at the end.
    EXPECT_EQ(tavo_login_nonblock(h, "admin", "wrong-password"), 0);
    {
        std::lock_guard<std::mutex> g(r.mu);
        EXPECT_TRUE(r.logins.empty());
    }
    // The second login goes out only after the first answer, so logins[0] and logins[1] match the
    // order of the calls.
    ASSERT_TRUE(r.wait([&] { return r.logins.size() == 1; }));
    EXPECT_EQ(tavo_login_nonblock(h, "admin", "admin123"), 0);
    ASSERT_TRUE(r.wait([&] { return r.logins.size() == 2; }));
    std::lock_guard<std::mutex> g(r.mu);
    EXPECT_EQ(r.logins[0].a, -1);
    EXPECT_EQ(r.logins[1].a, 0);
}

}  // namespace
}  // namespace e2e
