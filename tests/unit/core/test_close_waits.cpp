// Closes that never wait on a device, and waiting calls that are refused
// where their answer could never arrive.
#include <algorithm>
#include <chrono>

#include "core/proc_context.h"
#include "support/wire_builders.h"
#include "test_lifecycle_support.h"

namespace lifecycle_test {
namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

class CloseWaitsTest : public CoreTest {
protected:
    void *connected() {
        void *h = tavo_create(nullptr);
        EXPECT_NE(h, nullptr);
        EXPECT_EQ(tavo_connect(h, "UID", "10.0.0.2", 8000), 0);
        fakeorv::drain(fakeorv::last_link());
        return h;
    }
};

// The receive thread reads a body too large for its buffer through the
// 10 KiB pipe while the hook thread sleeps on the full pipe; the close makes
// that writer give up at once and holds up no call on another handle.
TEST_F(CloseWaitsTest, CloseBehindAMessageBeingSkippedIsQuick) {
    start();
    void *a = connected();
    orv_link_t *link_a = fakeorv::last_link();
    void *b = connected();
    constexpr uint32_t kSize = 1024 * 1024;
    tavotest::Bytes body(kSize - 24, 0);
    tavotest::Bytes m = tavotest::app_msg(999, 1, 0, body);
    ASSERT_TRUE(fakeorv::fire_recv(link_a, m.data(), static_cast<int32_t>(m.size()), false));
    // The receive thread has read the header: the rest is being skipped.
    ASSERT_TRUE(wait_until([&] { return log->contains_fragment("app proto body too large"); }));

    std::atomic<bool> closed{false};
    double worst_ms = 0;
    std::thread other([&] {
        while (!closed.load()) {
            uint32_t id = 0;
            const auto t0 = clock_type::now();
            EXPECT_EQ(tavo_getsessionid(b, &id), 0);
            worst_ms = std::max(worst_ms, ms_since(t0));
        }
    });
    const auto t0 = clock_type::now();
    EXPECT_EQ(tavo_close(a), 0);
    const double close_ms = ms_since(t0);
    closed = true;
    other.join();
    EXPECT_LT(close_ms, 1000.0);
    EXPECT_LT(worst_ms, 250.0);
    EXPECT_TRUE(fakeorv::link_closed(link_a));
}

// A waiting call made on the thread that would deliver its answer fails at
// once with a line that says why, rather than running into its time-out
// (10 s here: the time seam is not sped up).
struct OwnThreadCalls {
    std::atomic<int> login_rc{1}, nonce_rc{1};
    std::atomic<double> login_ms{0}, nonce_ms{0};
};
OwnThreadCalls own;

void login_from_connected(void *h, void *, uint64_t) {
    const auto t0 = clock_type::now();
    own.login_rc = tavo_login(h, "admin", "secret");
    own.login_ms = ms_since(t0);
}
void nonce_from_login(void *h, void *, int32_t) {
    char nonce[64];
    const auto t0 = clock_type::now();
    own.nonce_rc = tavo_get_nonce(h, nonce, sizeof nonce);
    own.nonce_ms = ms_since(t0);
}

TEST_F(CloseWaitsTest, WaitingCallsFromTheirOwnHookOrReceiveThreadFailAtOnce) {
    client_callbacks_t t = full_callbacks();
    t.on_connected = login_from_connected;
    t.on_login = nonce_from_login;
    ASSERT_EQ(tavo_init(&t), 0);
    void *h = connected();
    EXPECT_EQ(own.login_rc.load(), -1);
    EXPECT_LT(own.login_ms.load(), 1000.0);
    EXPECT_TRUE(log->contains(
        "ERROR", "proc_send_req: a waiting request on the handle's own transport hook cannot be "
                 "answered"));

    tavotest::Bytes answer = tavotest::app_msg(11, 5, 0);
    ASSERT_TRUE(fakeorv::fire_recv(fakeorv::last_link(), answer.data(),
                                   static_cast<int32_t>(answer.size())));
    ASSERT_TRUE(wait_until([] { return own.nonce_rc.load() != 1; }));
    EXPECT_EQ(own.nonce_rc.load(), -1);
    EXPECT_LT(own.nonce_ms.load(), 1000.0);
    EXPECT_TRUE(log->contains(
        "ERROR", "proc_send_req: a waiting request on the handle's own receive thread cannot be "
                 "answered"));
    EXPECT_EQ(tavo_close(h), 0);
}

// Start-up and shut-down from a callback would wait for the calling thread:
// both are refused there.
std::atomic<int> exit_rc{1}, init_rc{1};
void start_stop_from_callback(void *, void *, const char *, uint64_t) {
    exit_rc = tavo_exit();
    client_callbacks_t t = full_callbacks();
    init_rc = tavo_init(&t);
}

TEST_F(CloseWaitsTest, StartAndStopFromACallbackAreRefused) {
    client_callbacks_t t = full_callbacks();
    t.on_link_info = start_stop_from_callback;
    ASSERT_EQ(tavo_init(&t), 0);
    connected();
    ASSERT_TRUE(fakeorv::fire_link_info(fakeorv::last_link(), "info"));
    EXPECT_EQ(exit_rc.load(), -1);
    EXPECT_EQ(init_rc.load(), -1);
    EXPECT_TRUE(log->contains("ERROR", "tavo_exit: called from a callback"));
    EXPECT_TRUE(log->contains("ERROR", "tavo_init: called from a callback"));
}

}  // namespace
}  // namespace lifecycle_test
