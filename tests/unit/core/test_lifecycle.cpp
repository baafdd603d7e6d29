// Start-up and shut-down: tavo_init, tavo_init_v2, tavo_exit, the required
// callback check, the version text, the log hook and the settings exports.

#include "core/proc_context.h"
#include "support/wire_builders.h"
#include "test_lifecycle_support.h"

namespace lifecycle_test {
namespace {

using LifecycleTest = CoreTest;

const std::vector<std::string> kStartLines = {"TAVOSDK_Version=" + std::string(tavo_get_version()),
                                              "Commit_ID=", "Build_Time: "};

// The three start lines, in order, at the given position of the INFO log.
void expect_start_lines_at(const std::vector<std::string> &info, size_t at) {
    ASSERT_GE(info.size(), at + 3);
    EXPECT_EQ(info[at], kStartLines[0]);
    EXPECT_TRUE(info[at + 1].rfind("Commit_ID=", 0) == 0 &&
                all_of(info[at + 1].substr(10), 40, "0123456789abcdefABCDEF"))
        << info[at + 1];
    EXPECT_TRUE(info[at + 2].rfind("Build_Time: ", 0) == 0 &&
                all_of(info[at + 2].substr(12), 12, "0123456789"))
        << info[at + 2];
}

TEST_F(LifecycleTest, NullTableAndSecondStartFailSilentlyAndKeepTheFirstStart) {
    EXPECT_EQ(tavo_init(nullptr), -1);
    EXPECT_TRUE(log->lines().empty());

    client_callbacks_t t = full_callbacks();
    ASSERT_EQ(tavo_init(&t), 0);
    expect_start_lines_at(log->messages("INFO"), 0);
    EXPECT_EQ(fakeorv::call_count("ORV_Init"), 1u);

    log->clear();
    EXPECT_EQ(tavo_init(&t), -1);
    EXPECT_EQ(tavo_init_v2(&t, nullptr), -1);
    EXPECT_TRUE(log->lines().empty());
    EXPECT_EQ(fakeorv::call_count("ORV_Init"), 1u);
    // Still started: a handle can be made.
    void *h = tavo_create(nullptr);
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(tavo_close(h), 0);
}

TEST_F(LifecycleTest, EachMissingRequiredSlotFailsWithOneLine) {
    for (int slot : {0, 1, 3, 5, 6, 8, 12, 15, 16}) {
        SCOPED_TRACE(slot);
        log->clear();
        client_callbacks_t t = without_slots({slot});
        EXPECT_EQ(tavo_init(&t), -1);
        EXPECT_EQ(log->count("ERROR", "assert failed"), 1u);
        expect_start_lines_at(log->messages("INFO"), 0);
        // Left as before the call: not started, transport untouched.
        EXPECT_EQ(tavo_exit(), -1);
        EXPECT_EQ(tavo_create(nullptr), nullptr);
        EXPECT_EQ(fakeorv::call_count("ORV_Init"), 0u);
    }
}

TEST_F(LifecycleTest, SlotsFifteenAndSixteenMissingLogOnceThenAFullTableStarts) {
    client_callbacks_t t = without_slots({15, 16});
    EXPECT_EQ(tavo_init(&t), -1);
    EXPECT_EQ(log->count("ERROR", "assert failed"), 1u);
    expect_start_lines_at(log->messages("INFO"), 0);

    client_callbacks_t full = full_callbacks();
    EXPECT_EQ(tavo_init(&full), 0);
}

TEST_F(LifecycleTest, OnlyOptionalAndReservedSlotsNullStarts) {
    client_callbacks_t t = without_slots({2, 4, 7, 9, 10, 11, 13, 14, 17, 18, 19, 20});
    EXPECT_EQ(tavo_init(&t), 0);
    EXPECT_FALSE(log->contains("ERROR", "assert failed"));
}

TEST_F(LifecycleTest, ExitWithoutStartAndTwice) {
    EXPECT_EQ(tavo_exit(), -1);
    start();
    EXPECT_EQ(tavo_exit(), 0);
    EXPECT_EQ(fakeorv::instance(), nullptr);  // transport stopped
    EXPECT_EQ(tavo_exit(), -1);
    EXPECT_EQ(tavo_create(nullptr), nullptr);
}

TEST_F(LifecycleTest, InitExitInitStartsAgainWithTheStartLinesTwice) {
    start();
    ASSERT_EQ(tavo_exit(), 0);
    start();
    auto info = log->messages("INFO");
    size_t second = 0;
    for (size_t i = 1; i < info.size(); ++i)
        if (info[i] == kStartLines[0]) second = i;
    ASSERT_NE(second, 0u);
    expect_start_lines_at(info, 0);
    expect_start_lines_at(info, second);
    EXPECT_EQ(fakeorv::call_count("ORV_Init"), 2u);
    void *h = tavo_create(nullptr);
    EXPECT_NE(h, nullptr);
}

TEST_F(LifecycleTest, TransportThatFailsToStartShowsAtCreate) {
    fakeorv::set_init_returns_null(true);
    start();  // tavo_init still succeeds
    log->clear();
    EXPECT_EQ(tavo_create(nullptr), nullptr);
    auto errors = log->messages("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(
        starts_ends(errors[0], "proc_create: session_manager_create(ctx=0x", ") --> session=(nil)"))
        << errors[0];
    EXPECT_EQ(tavo_exit(), 0);
}

TEST_F(LifecycleTest, InitV2StartsLikeInit) {
    client_callbacks_t t = full_callbacks();
    ASSERT_EQ(tavo_init_v2(&t, reinterpret_cast<void *>(0x1234)), 0);
    expect_start_lines_at(log->messages("INFO"), 0);
    EXPECT_EQ(fakeorv::call_count("ORV_Init"), 1u);
    void *h = tavo_create(nullptr);
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(tavo_exit(), 0);
    EXPECT_EQ(tavo_exit(), -1);
}

// The v2 start registers no media callback: a whole live frame that reaches
// the transport hook goes nowhere, while after tavo_init it is delivered.
TEST_F(LifecycleTest, MediaFramesReachTheCallerOnlyAfterTheFirstStartForm) {
    for (bool v2 : {false, true}) {
        SCOPED_TRACE(v2 ? "tavo_init_v2" : "tavo_init");
        rec.reset();
        client_callbacks_t t = full_callbacks();
        ASSERT_EQ(v2 ? tavo_init_v2(&t, nullptr) : tavo_init(&t), 0);
        void *h = tavo_create(nullptr);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(tavo_connect(h, "UID", nullptr, 0), 0);
        ASSERT_TRUE(wait_until([] { return rec.connected_count() == 1; }));
        tavotest::MarfSpec frame;
        frame.payload_size = 16;
        auto bytes = tavotest::marf(frame);
        ASSERT_TRUE(fakeorv::fire_recv(fakeorv::last_link(), bytes.data(),
                                       static_cast<int32_t>(bytes.size())));
        EXPECT_EQ(rec.live_frames.load(), v2 ? 0 : 1);
        ASSERT_EQ(tavo_exit(), 0);
    }
}

TEST_F(LifecycleTest, VersionTextHasFourNumbersAtAnyTime) {
    const std::string v = tavo_get_version();
    int parts = 0;
    for (size_t at = 0; at <= v.size(); ++parts) {
        size_t dot = std::min(v.find('.', at), v.size());
        EXPECT_TRUE(dot > at && all_of(v.substr(at, dot - at), dot - at, "0123456789")) << v;
        at = dot + 1;
    }
    EXPECT_EQ(parts, 4) << v;
    start();
    EXPECT_STREQ(tavo_get_version(), tavo_get_version());
}

TEST_F(LifecycleTest, LogHookIsHandedToTheTransportAndGetsTheStartLines) {
    EXPECT_EQ(tavo_set_log_func(&tavotest::LogCapture::hook), 0);
    auto c = fakeorv::calls();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c.back().name, "ORV_Log_CB");
    EXPECT_EQ(c.back().args.at(0), ptr(reinterpret_cast<void *>(&tavotest::LogCapture::hook)));
    start();
    expect_start_lines_at(log->messages("INFO"), 0);

    EXPECT_EQ(tavo_set_log_func(nullptr), 0);
    EXPECT_EQ(fakeorv::calls().back().args.at(0), "(null)");
}

TEST_F(LifecycleTest, ExitWithAConnectedHandleReportsTheCloseOnTheExitingThread) {
    start();
    void *h = tavo_create(reinterpret_cast<void *>(0x77));
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(tavo_connect(h, "UID1", nullptr, 0), 0);
    ASSERT_TRUE(wait_until([] { return rec.connected_count() == 1; }));

    ASSERT_EQ(tavo_exit(), 0);
    {
        std::lock_guard<std::mutex> lk(rec.mu);
        ASSERT_EQ(rec.reasons, std::vector<int32_t>{-10});
        EXPECT_EQ(rec.disconnect_threads.at(0), std::this_thread::get_id());
    }
    // The receive thread has ended and the record was released (LeakSanitizer
    // reports it otherwise); the kept value is unknown after a new start.
    start();
    log->clear();
    EXPECT_EQ(tavo_close(h), 0);
    EXPECT_FALSE(log->contains("INFO", "proc_close context " + ptr(h) + " 2222"));
}

// The settings and search exports need the transport up (-1 before, no
// call, no line); they forward the transport's result unchanged once up.
TEST_F(LifecycleTest, SettingsExportsForwardToTheTransport) {
    struct Case {
        const char *call;
        std::function<int()> fn;
    };
    const std::vector<Case> need_up = {
        {"ORV_SetLinkType", [] { return tavo_set_connect_type(3); }},
        {"ORV_SetP2PSvr", [] { return tavo_set_p2p_server("1.2.3.4:5"); }},
        {"ORV_SetTurnSvr", [] { return tavo_set_turn_server("turn"); }},
        {"ORV_SetClientInfo", [] { return tavo_set_client_info(nullptr); }},
        {"ORV_SearchDeviceStart", [] { return tavo_search_device_start(nullptr); }},
        {"ORV_SearchDeviceStop", [] { return tavo_search_device_stop(); }},
    };
    fakeorv::set_setting_result(7);
    for (const auto &c : need_up) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(c.fn(), -1);
        EXPECT_EQ(fakeorv::call_count(c.call), 0u);
    }
    EXPECT_TRUE(log->lines().empty());
    // These two reach the transport in either state.
    EXPECT_EQ(tavo_set_ngw_domain("ngw", 2), 7);
    EXPECT_EQ(tavo_reset(), 7);
    EXPECT_EQ(fakeorv::calls().back().args.at(0), "(null)");  // ORV_Reset(NULL) while down
    int level = 2;
    tavo_set_log(5, &level, 6);
    EXPECT_EQ(fakeorv::calls().back().name, "ORV_SetLog");
    EXPECT_EQ(fakeorv::calls().back().args, (std::vector<std::string>{"0", "2"}));

    start();
    for (const auto &c : need_up) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(c.fn(), 7);
        EXPECT_EQ(fakeorv::call_count(c.call), 1u);
    }
    EXPECT_EQ(tavo_reset(), 7);
    EXPECT_EQ(fakeorv::calls().back().args.at(0), ptr(fakeorv::instance()));
}

}  // namespace
}  // namespace lifecycle_test
