// Start-up, shut-down, transport settings and device search.
#include <cstring>

#include "foundation/build_info.h"
#include "transport_fixture.h"

namespace transport_test {
namespace {

using SessionManager = TransportTest;

TEST_F(SessionManager, StartsOnceAndKeepsFirstInstanceAndCallbacks) {
    // The version is set before start() because the first INFO line of the start-up is built from
    // the transport's version text.
    fakeorv::set_version("orv 9.9");
    start();
    EXPECT_EQ(info().front(), std::string(tavo_version_text) + " === orv 9.9");

    // The transport got the client name, version 1 and the six hooks.
    const orv_init_info_t &ii = fakeorv::init_info();
    EXPECT_EQ(ii.version, 1u);
    EXPECT_STREQ(ii.client_name, "TAVO Client");
    const orv_hooks_t &h = fakeorv::hooks();
    EXPECT_EQ(h.OnConnect, &OnConnect);
    EXPECT_EQ(h.OnDisconnect, &OnDisconnect);
    EXPECT_EQ(h.OnLinkEvent, &OnLinkEvent);
    EXPECT_EQ(h.OnRecv, &OnRecv);
    EXPECT_EQ(h.OnBandwidth, &OnBandwidth);
    EXPECT_EQ(h.OnLinkInfo, &OnLinkInfo);
    EXPECT_EQ(h.reserved, nullptr);
    // Kept so that the refused start-ups below can be shown to leave the same instance in place,
    // not an equal new one.
    orv_t *first = fakeorv::instance();

    // A second start-up, even with another table, changes nothing.
    proc_callbacks_t empty{};
    // The table is value-initialised, so its callbacks are null. If a refused start-up still
    // stored it, the link info fired further down would not reach core().
    EXPECT_EQ(session_manager_init(&empty), -1);
    EXPECT_EQ(session_manager_init_v2(&empty, nullptr), -1);
    EXPECT_EQ(fakeorv::call_count("ORV_Init"), 1u);
    EXPECT_EQ(fakeorv::instance(), first);
    // A refused second start-up is silent, unlike a failing transport, which logs "ORV init
    // failed".
    EXPECT_TRUE(errors().empty());

    session_t *s = session_manager_create(&handle_a);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(fakeorv::fire_link_info(fakeorv::last_link(), "still the first table"));
    // Hooks run on a thread of the link and not on the test's, so what core() has recorded is read
    // under its mutex.
    std::lock_guard<std::mutex> lk(core().m);
    ASSERT_EQ(core().link_infos.size(), 1u);
}

TEST_F(SessionManager, StartStopStartAgain) {
    start();
    EXPECT_EQ(session_manager_exit(), 0);
    EXPECT_EQ(fakeorv::instance(), nullptr);
    EXPECT_EQ(fakeorv::call_count("ORV_Deinit"), 1u);
    // With the transport already down, exit returns -1 before any transport call, which is why the
    // ORV_Deinit count stays at 1.
    EXPECT_EQ(session_manager_exit(), -1);
    EXPECT_EQ(fakeorv::call_count("ORV_Deinit"), 1u);
    EXPECT_EQ(session_manager_create(&handle_a), nullptr);

    proc_callbacks_t cbs = core_callbacks(false);
    // The restart goes through the v2 entry point with a non-null second argument, and create
    // works again after having returned null while down.
    EXPECT_EQ(session_manager_init_v2(&cbs, &handle_b), 0);
    EXPECT_NE(fakeorv::instance(), nullptr);
    EXPECT_NE(session_manager_create(&handle_a), nullptr);
}

TEST_F(SessionManager, TransportThatFailsToStartLeavesStateDown) {
    fakeorv::set_init_returns_null(true);
    proc_callbacks_t cbs = core_callbacks();
    EXPECT_EQ(session_manager_init(&cbs), -1);
    EXPECT_EQ(errors(), std::vector<std::string>{"ORV init failed"});
    EXPECT_EQ(session_manager_create(&handle_a), nullptr);
    EXPECT_EQ(session_manager_set_link_type(1), -1);
    // Exit after a failed start-up gives -1, as it does when nothing was ever started, because no
    // instance was kept.
    EXPECT_EQ(session_manager_exit(), -1);

    // Down, not half up: the next start-up works.
    fakeorv::set_init_returns_null(false);
    EXPECT_EQ(session_manager_init(&cbs), 0);
}

struct Setting {
    const char *name;
    // The name under which the fake records the call. The log text can spell it differently:
    // turn_server is recorded as ORV_SetTurnSvr but logged as ORV_LINK_SetTurnSvr, so the two are
    // held apart.
    const char *transport_call;
    std::function<int()> call;
    // A function instead of a string, because most of these lines contain the instance address,
    // which exists only after start().
    std::function<std::string()> line;  // the INFO line once started
};

std::vector<Setting> settings() {
    // Static, so that the lambdas can use these addresses without a capture and after settings()
    // has returned.
    static int client_info = 0;
    static int ctx = 0;
    return {
        {"link_type", "ORV_SetLinkType", [] { return session_manager_set_link_type(3); },
         [] {
             return "ORV_SetLinkType(orv=" + ptr(fakeorv::instance()) + ", link_type=3) --> rc=-5";
         }},
        {"p2p_server", "ORV_SetP2PSvr", [] { return session_manager_set_p2p_server("1.2.3.4:9"); },
         [] {
             return "ORV_SetP2PSvr(orv=" + ptr(fakeorv::instance()) +
                    ", turnsvr=1.2.3.4:9) --> rc=-5";
         }},
        {"turn_server", "ORV_SetTurnSvr", [] { return session_manager_set_turn_server("t:1"); },
         [] {
             return "ORV_LINK_SetTurnSvr(orv=" + ptr(fakeorv::instance()) +
                    ", turnsvr=t:1) --> rc=-5";
         }},
        {"client_info", "ORV_SetClientInfo",
         [] { return session_manager_set_client_info(&client_info); },
         [] {
             return "ORV_SetClientInfo(orv=" + ptr(fakeorv::instance()) +
                    ", client_info=" + ptr(&client_info) + ") --> rc=-5";
         }},
        {"search_start", "ORV_SearchDeviceStart",
         [] { return session_manager_search_device_start(&ctx); },
         [] {
             return "ORV_LINK_SearchDeviceStart(orv=" + ptr(fakeorv::instance()) +
                    ", OnSearchDevice=" + ptr(reinterpret_cast<void *>(&OnSearchDevice)) +
                    ", ctx=" + ptr(&ctx) + ") --> rc=-5";
         }},
        {"search_stop", "ORV_SearchDeviceStop", [] { return session_manager_search_device_stop(); },
         [] { return std::string("ORV_LINK_SearchDeviceStop() --> rc=-5"); }},
    };
}

TEST_F(SessionManager, SettingsAndSearchNeedTheTransport) {
    for (const Setting &s : settings()) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.call(), -1);
        EXPECT_EQ(fakeorv::call_count(s.transport_call), 0u);
    }
    EXPECT_TRUE(log.lines().empty());

    // Started: each is passed on and its code returned unchanged and logged.
    start();
    // -5 differs from both success and the -1 given while down, so a result of -5 can only have
    // come from the transport.
    fakeorv::set_setting_result(-5);
    for (const Setting &s : settings()) {
        SCOPED_TRACE(s.name);
        // Clearing here leaves just this setting's line for the exact comparison. The call counts
        // are not cleared, but they are still 0 from the first loop, so 1 is the expected total.
        log.clear();
        EXPECT_EQ(s.call(), -5);
        EXPECT_EQ(fakeorv::call_count(s.transport_call), 1u);
        EXPECT_EQ(info(), std::vector<std::string>{s.line()});
    }
}

TEST_F(SessionManager, NgwLogAndResetReachTheTransportInEitherState) {
    fakeorv::set_setting_result(7);
    int level = 2;
    // Down comes first, since start() is not undone inside the loop. Index 0 of the recorded calls
    // below is therefore the down state and index 1 the up state.
    for (bool up : {false, true}) {
        SCOPED_TRACE(up ? "up" : "down");
        if (up) start();
        EXPECT_EQ(session_manager_set_ngw_domain("ngw.example", 42), 7);
        EXPECT_EQ(session_manager_set_log(9, &level, 9), 7);
        EXPECT_EQ(session_manager_reset(), 7);
    }
    auto ngw = calls_named("ORV_SetNgw_domain");
    ASSERT_EQ(ngw.size(), 2u);
    EXPECT_EQ(ngw[0].args, (std::vector<std::string>{"ngw.example", "42"}));
    auto setlog = calls_named("ORV_SetLog");
    ASSERT_EQ(setlog.size(), 2u);
    // The level is passed by pointer and recorded by value as 2. Neither 9 appears among the
    // recorded arguments.
    EXPECT_EQ(setlog[0].args, (std::vector<std::string>{"0", "2"}));
    auto reset = calls_named("ORV_Reset");
    ASSERT_EQ(reset.size(), 2u);
    EXPECT_EQ(reset[0].args[0], "(null)");  // down: no instance to name
    EXPECT_EQ(reset[1].args[0], ptr(fakeorv::instance()));
    EXPECT_EQ(session_manager_get_link_hdr_size(), 8);
}

TEST_F(SessionManager, DeviceSearchLogsEachFoundDevice) {
    start();
    ASSERT_EQ(session_manager_search_device_start(&handle_a), 0);
    EXPECT_EQ(fakeorv::search_ctx(), &handle_a);
    log.clear();
    fakeorv::fire_search_results({"DEV-1", "DEV-2"});
    EXPECT_EQ(log.messages("INFO"), (std::vector<std::string>{"uid: DEV-1", "uid: DEV-2"}));
    // messages("INFO") filters by level, so the total of two lines is what shows that nothing was
    // logged at another level.
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(SessionManager, ExitClosesEverySessionThenTheTransport) {
    start();
    session_t *idle = session_manager_create(&handle_a);
    ASSERT_NE(idle, nullptr);
    // last_link() is read straight after each session is made, because the next creation replaces
    // it.
    orv_link_t *idle_link = fakeorv::last_link();
    session_t *up = connected_session(&handle_b);
    orv_link_t *up_link = fakeorv::last_link();
    ASSERT_NE(up, nullptr);

    log.clear();
    ASSERT_EQ(session_manager_exit(), 0);
    EXPECT_TRUE(log.lines().empty());  // shut-down writes no line
    EXPECT_TRUE(fakeorv::link_closed(idle_link));
    EXPECT_TRUE(fakeorv::link_closed(up_link));
    EXPECT_EQ(fakeorv::instance(), nullptr);

    std::lock_guard<std::mutex> lk(core().m);
    ASSERT_EQ(core().closes.size(), 1u);  // only the connected one had a pipe
    const CloseRecord &rec = core().closes[0];
    EXPECT_EQ(rec.session, up);
    EXPECT_EQ(rec.context, &handle_b);
    // The reason and the three flags match those of a single session_manager_close, so the core
    // sees the same state on both paths: pipe and link closed, reader still running.
    EXPECT_EQ(rec.reason, -10);
    EXPECT_TRUE(rec.pipe_was_closed);
    EXPECT_TRUE(rec.reader_was_running);
    EXPECT_TRUE(rec.link_was_closed);

    // Every link was closed before the transport ended.
    auto all = fakeorv::calls();
    // Overwriting the index on each match leaves the position of the last close. With closes at 7
    // and 8 and the deinit at 9, the check is 8 < 9. A deinit that was never recorded stays 0 and
    // fails, since no size_t is below 0.
    size_t last_close = 0, deinit = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].name == "ORV_LINK_Close") last_close = i;
        if (all[i].name == "ORV_Deinit") deinit = i;
    }
    EXPECT_LT(last_close, deinit);
}

}  // namespace
}  // namespace transport_test
