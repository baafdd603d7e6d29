// tavo_connect2 against the simulator: a token made for the device's
// credentials connects and logs in; a wrong password fails with the device's
// result and leaves the link up; a failed connect sends no login. And the
// bandwidth reports that a steady stream makes the library send.
#include <string>

#include "e2e_fixture.h"
#include "support/token_maker.h"

namespace e2e {
namespace {

class Connect2Test : public E2ETest {};

TEST_F(Connect2Test, LogsInWithTheTokensCredentials) {
    start_library();
    devsim::DeviceConfig cfg;
    cfg.login_fail_result = -9;
    auto dev = start_device(cfg);
    ASSERT_NE(dev, nullptr);
    Recorder &r = rec();

    void *h = tavo_create(ctx_ptr(1));
    ASSERT_NE(h, nullptr);
    const std::string good = tavotest::token_for(cfg.user, cfg.password);
    EXPECT_EQ(tavo_connect2(h, nullptr, "127.0.0.1", dev->port(), good.c_str()), 0);
    EXPECT_EQ(dev->requests(10), 1u);
    {
        std::lock_guard<std::mutex> g(r.mu);
        ASSERT_EQ(r.count(r.logins, 1), 1u);
    }

    void *h2 = tavo_create(ctx_ptr(2));
    ASSERT_NE(h2, nullptr);
    const std::string wrong = tavotest::token_for(cfg.user, cfg.password + "x");
    EXPECT_EQ(tavo_connect2(h2, nullptr, "127.0.0.1", dev->port(), wrong.c_str()), -9);
    // The link stays up: a login with the right credentials goes through on it.
    EXPECT_EQ(tavo_login(h2, cfg.user.c_str(), cfg.password.c_str()), 0);
    EXPECT_EQ(dev->active_links(), 2u);
    EXPECT_EQ(r.log_count(cfg.password), 0u);
    EXPECT_EQ(r.log_count(good), 0u);
    EXPECT_EQ(tavo_close(h), 0);
    EXPECT_EQ(tavo_close(h2), 0);
}

TEST_F(Connect2Test, AFailedConnectSendsNoLogin) {
    start_library();
    auto dev = start_device();
    ASSERT_NE(dev, nullptr);
    // The device at that address has another id: the connect fails, the
    // same way each time.
    void *h = tavo_create(ctx_ptr(1));
    ASSERT_NE(h, nullptr);
    const int connect_rc = tavo_connect(h, "TAVOSIM-OTHER", "127.0.0.1", dev->port());
    ASSERT_LT(connect_rc, 0);
    const std::string token = tavotest::token_for("admin", "admin123");
    EXPECT_EQ(tavo_connect2(h, "TAVOSIM-OTHER", "127.0.0.1", dev->port(), token.c_str()),
              connect_rc);
    EXPECT_EQ(rec().log_count("tavo_connect2: tavo_connect failed"), 1u);
    EXPECT_EQ(rec().log_count("tavo_login("), 0u);
    EXPECT_EQ(dev->requests(10), 0u);
    EXPECT_EQ(tavo_close(h), 0);
}

// The transport measures a busy link once a second; the first value that
// differs from nothing is reported to the device at once.
TEST_F(Connect2Test, ASteadyStreamDrivesBandwidthReports) {
    start_library();
    devsim::DeviceConfig cfg;
    cfg.stream.fps = 50;
    cfg.stream.frame_size = 16384;
    auto dev = start_device(cfg);
    ASSERT_NE(dev, nullptr);
    void *h = connect_by_address(*dev, 1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(tavo_open_stream(h, 0, 0), 0);
    Recorder &r = rec();
    ASSERT_TRUE(r.wait([&] { return !dev->bandwidth_reports().empty(); }));
    const auto reports = dev->bandwidth_reports();
    EXPECT_GT(reports.front().rate, 0u);
    EXPECT_EQ(tavo_close(h), 0);
}

}  // namespace
}  // namespace e2e
