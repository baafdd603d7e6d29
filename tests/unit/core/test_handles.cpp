// Handles: create, the connect forms, close, session id, the kvs family,
// message allocation, and the lifetime of a record used by several threads.

#include <atomic>

#include "core/app_proto.h"
#include "core/proc_context.h"
#include "core/proc_send.h"
#include "test_lifecycle_support.h"

namespace lifecycle_test {
namespace {

using HandlesTest = CoreTest;

std::vector<std::string> close_lines(void *h, bool registered) {
    const std::string p = ptr(h);
    std::vector<std::string> v = {"proc_close context " + p, "proc_close context " + p + " 1111"};
    if (registered) {
        v.push_back("proc_close context " + p + " 2222");
        v.push_back("proc_close context " + p + " 3333");
        v.push_back("proc_close context " + p + " 4444");
    }
    v.push_back("tavo_close(p2p_handle=" + p + ")");
    return v;
}

// The INFO lines of proc_close and tavo_close, in the order logged (the
// session manager's own lines in between are left out).
std::vector<std::string> logged_close_lines(const tavotest::LogCapture &log) {
    std::vector<std::string> out;
    for (const auto &m : log.messages("INFO"))
        if (m.rfind("proc_close context ", 0) == 0 || m.rfind("tavo_close(", 0) == 0)
            out.push_back(m);
    return out;
}

TEST_F(HandlesTest, BeforeStartEveryPathFailsWithoutALine) {
    int dummy = 0;
    void *h = &dummy;
    uint32_t sid = 99;
    EXPECT_EQ(tavo_create(nullptr), nullptr);
    EXPECT_EQ(tavo_create_kvs(nullptr), nullptr);
    EXPECT_EQ(tavo_connect(h, "U", "1.2.3.4", 1), -1);
    EXPECT_EQ(tavo_connect_v2(h, "U", "1.2.3.4", 1), -1);
    EXPECT_EQ(tavo_connect_p2p(h, "U"), -1);
    EXPECT_EQ(tavo_connect_p2p_get_turn_info(h, "U", nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(tavo_getsessionid(h, &sid), -1);
    EXPECT_EQ(tavo_connect_kvs(h, "U", "ca", nullptr, 0), -1);
    EXPECT_EQ(tavo_set_token(h, "tok"), -1);
    EXPECT_EQ(tavo_close_kvs(h), -1);
    EXPECT_TRUE(log->lines().empty());
    EXPECT_EQ(sid, 99u);
    // tavo_close logs its first line before it finds the library stopped.
    EXPECT_EQ(tavo_close(h), -1);
    EXPECT_EQ(log->messages("INFO"), std::vector<std::string>{"proc_close context " + ptr(h)});
}

// NULL, a value that was never a handle (never read: ASan would report it),
// and a handle already closed, whose memory is gone.
TEST_F(HandlesTest, UnknownHandlesOnEveryPath) {
    start();
    int dummy = 0;
    void *closed = tavo_create(nullptr);
    ASSERT_NE(closed, nullptr);
    ASSERT_EQ(tavo_close(closed), 0);
    const size_t connects_before = fakeorv::call_count("ORV_LINK_Connect");

    for (void *h : {static_cast<void *>(nullptr), static_cast<void *>(&dummy), closed}) {
        SCOPED_TRACE(ptr(h));
        log->clear();
        const std::string p = ptr(h);
        EXPECT_EQ(tavo_connect(h, "U", nullptr, 7), -13);
        EXPECT_EQ(tavo_connect_v2(h, "U", "1.2.3.4", 7), -13);
        EXPECT_EQ(tavo_connect_p2p(h, "U"), -13);
        EXPECT_EQ(tavo_connect_p2p_get_turn_info(h, "U", nullptr, nullptr, nullptr), -13);
        EXPECT_EQ(tavo_connect_kvs(h, "U", "ca", nullptr, 0), -13);
        EXPECT_EQ(tavo_set_token(h, "secret-token"), -13);
        uint32_t sid = 99;
        EXPECT_EQ(tavo_getsessionid(h, &sid), -1);
        EXPECT_EQ(sid, 99u);
        const std::vector<std::string> expected_info = {
            "tavo_connect(p2p_handle=" + p + ", uid=U, ipaddr=null, port=7) --> rc=-13",
            "tavo_connect(p2p_handle=" + p + ", uid=U, ipaddr=1.2.3.4, port=7) --> rc=-13",
            "tavo_connect(p2p_handle=" + p + ", uid=U) --> rc=-13",
            "tavo_connect(p2p_handle=" + p + ", uid=U) --> rc=-13",
            "proc_connect_kvs(p2p_handle=" + p + ", uid=U, ca_path=ca) --> rc=-13",
            "session_manager_kvs_set_token(p2p_handle=" + p + ") --> rc=-13",
        };
        EXPECT_EQ(log->messages("INFO"), expected_info);
        EXPECT_FALSE(log->contains_fragment("secret-token"));

        log->clear();
        EXPECT_EQ(tavo_close(h), 0);
        EXPECT_EQ(log->messages("INFO"), close_lines(h, false));
        log->clear();
        EXPECT_EQ(tavo_close_kvs(h), 0);
        EXPECT_EQ(log->messages("INFO"),
                  std::vector<std::string>{"tavo_close_kvs(p2p_handle=" + p + ")"});
    }
    EXPECT_EQ(fakeorv::call_count("ORV_LINK_Connect"), connects_before);
    EXPECT_TRUE(log->messages("ERROR").empty());
}

TEST_F(HandlesTest, CreateLogsAndCloseLogsEachStepOnceOnly) {
    start();
    int user = 0;
    log->clear();
    void *h = tavo_create(&user);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(
        log->contains("INFO", "tavo_create(context=" + ptr(&user) + ") --> p2p_handle=" + ptr(h)));
    orv_link_t *link = fakeorv::last_link();
    ASSERT_NE(link, nullptr);

    log->clear();
    EXPECT_EQ(tavo_close(h), 0);
    EXPECT_EQ(logged_close_lines(*log), close_lines(h, true));
    EXPECT_TRUE(fakeorv::link_closed(link));

    log->clear();
    EXPECT_EQ(tavo_close(h), 0);
    EXPECT_EQ(logged_close_lines(*log), close_lines(h, false));
}

TEST_F(HandlesTest, ConnectFormsPassTheirArgumentsAndLogTheResult) {
    start();
    fakeorv::set_auto_on_connect(false);
    void *h = tavo_create(nullptr);
    ASSERT_NE(h, nullptr);
    const std::string p = ptr(h);
    const std::string link = ptr(fakeorv::last_link());
    char a[1], b[1], c[1];
    struct Case {
        const char *name;
        int transport_rc;
        std::function<int()> fn;
        int rc;
        std::string call;
        std::vector<std::string> args;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"by address",
         0,
         [&] { return tavo_connect(h, "UID", "10.0.0.2", 554); },
         0,
         "ORV_LINK_Connect",
         {link, "UID", "10.0.0.2:554", "10000"},
         "tavo_connect(p2p_handle=" + p + ", uid=UID, ipaddr=10.0.0.2, port=554) --> rc=0"},
        {"by id, mapped code",
         -334,
         [&] { return tavo_connect(h, "UID", nullptr, 80); },
         -12,
         "ORV_LINK_Connect",
         {link, "UID", "(null)", "10000"},
         "tavo_connect(p2p_handle=" + p + ", uid=UID, ipaddr=null, port=80) --> rc=-12"},
        {"v2 keeps the code",
         -334,
         [&] { return tavo_connect_v2(h, "UID", "", 80); },
         -334,
         "ORV_LINK_Connect",
         {link, "UID", "(null)", "10000"},
         "tavo_connect(p2p_handle=" + p + ", uid=UID, ipaddr=, port=80) --> rc=-334"},
        {"p2p",
         0,
         [&] { return tavo_connect_p2p(h, "UID"); },
         0,
         "ORV_LINK_Connect_p2p",
         {link, "UID", "10000"},
         "tavo_connect(p2p_handle=" + p + ", uid=UID) --> rc=0"},
        {"turn info",
         -5,
         [&] { return tavo_connect_p2p_get_turn_info(h, "UID", a, b, c); },
         -5,
         "ORV_LINK_Connect_p2p_get_turn_info",
         {link, "UID", "10000", ptr(a), ptr(b), ptr(c)},
         "tavo_connect(p2p_handle=" + p + ", uid=UID) --> rc=-5"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        log->clear();
        fakeorv::push_connect_result(k.transport_rc);
        EXPECT_EQ(k.fn(), k.rc);
        auto calls = fakeorv::calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().name, k.call);
        EXPECT_EQ(calls.back().args, k.args);
        auto info = log->messages("INFO");
        ASSERT_FALSE(info.empty());
        EXPECT_EQ(info.back(), k.line);
    }
}

TEST_F(HandlesTest, OnConnectedReceivesTheTransportValue) {
    start();
    fakeorv::set_auto_on_connect(true, ORV_MODE_P2P);
    int user = 0;
    void *h = tavo_create(&user);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(tavo_connect_p2p(h, "UID"), 0);
    ASSERT_TRUE(wait_until([] { return rec.connected_count() == 1; }));
    {
        std::lock_guard<std::mutex> lk(rec.mu);
        EXPECT_EQ(rec.connected_handle, h);
        EXPECT_EQ(rec.connected_ctx, &user);
        EXPECT_EQ(rec.connected_value, uint64_t{ORV_MODE_P2P});
    }
    // A local close of a connected handle reports -10 on the closing thread.
    EXPECT_EQ(tavo_close(h), 0);
    std::lock_guard<std::mutex> lk(rec.mu);
    EXPECT_EQ(rec.reasons, std::vector<int32_t>{-10});
    EXPECT_EQ(rec.disconnect_threads.at(0), std::this_thread::get_id());
}

// A caller may close its handle from on_connected: the close runs on the
// transport's hook thread, and the link-up that called back must not go on
// to start a receive thread on the freed session and record.
TEST_F(HandlesTest, CloseFromOnConnectedStartsNoReceiveThread) {
    client_callbacks_t t = full_callbacks();
    t.on_connected = [](void *h, void *, uint64_t) {
        cb_connected(h, nullptr, 0);
        tavo_close(h);
    };
    ASSERT_EQ(tavo_init(&t), 0);
    void *h = tavo_create(nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(tavo_connect(h, "UID", nullptr, 0), 0);
    ASSERT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> lk(rec.mu);
        return rec.reasons.size() == 1;
    }));
    fakeorv::drain(fakeorv::last_link());
    {
        std::lock_guard<std::mutex> lk(rec.mu);
        EXPECT_EQ(rec.connected, 1);
        EXPECT_EQ(rec.reasons, std::vector<int32_t>{-10});
    }
    uint32_t id = 0;
    EXPECT_EQ(tavo_getsessionid(h, &id), -1);  // unregistered
    EXPECT_FALSE(log->contains_fragment("proc_thread: exit procedure"));
}

TEST_F(HandlesTest, SessionIdOfARegisteredHandle) {
    start();
    void *h = tavo_create(nullptr);
    ASSERT_NE(h, nullptr);
    uint32_t sid = 0;
    fakeorv::set_conn_info(0, 4242);
    EXPECT_EQ(tavo_getsessionid(h, &sid), 0);
    EXPECT_EQ(sid, 4242u);
    fakeorv::set_conn_info(-1, 1);
    sid = 5;
    EXPECT_EQ(tavo_getsessionid(h, &sid), -1);
    EXPECT_EQ(sid, 5u);
    log->clear();
    fakeorv::set_conn_info(0, 4242);
    EXPECT_EQ(tavo_getsessionid(h, &sid), 0);
    EXPECT_TRUE(log->lines().empty());
}

TEST_F(HandlesTest, HeadroomFollowsTheLinkHeaderSize) {
    const std::pair<int, size_t> cases[] = {{0, 4}, {8, 12}, {9, 12}, {12, 16}, {3, 4}};
    for (auto [hdr, expected] : cases) {
        SCOPED_TRACE(hdr);
        fakeorv::set_link_hdr_size(hdr);
        start();
        EXPECT_EQ(headroom, expected);
        ASSERT_EQ(tavo_exit(), 0);
        EXPECT_EQ(headroom, expected);  // kept after shut-down
        // proc_malloc keeps working after tavo_exit.
        void *p = proc_malloc(16);
        EXPECT_NE(p, nullptr);
        proc_free(p);
    }
    // A negative size from the transport must not wrap the headroom.
    EXPECT_EQ(proc_headroom_for(-1), 4u);
    EXPECT_EQ(proc_headroom_for(-8), 4u);
}

TEST_F(HandlesTest, MallocBeforeTheFirstStartGivesNothing) {
    // headroom stays set after any earlier start in this process: emulate the
    // first start's state.
    size_t saved;
    {
        std::lock_guard<std::mutex> lk(proc_lock);
        saved = headroom;
        headroom = 0;
    }
    EXPECT_EQ(proc_malloc(10), nullptr);
    proc_free(nullptr);
    {
        std::lock_guard<std::mutex> lk(proc_lock);
        headroom = saved;
    }
    start();
    uint8_t *p = static_cast<uint8_t *>(proc_malloc(3));
    ASSERT_NE(p, nullptr);
    p[0] = p[1] = p[2] = 1;  // n usable bytes (ASan checks the bounds)
    proc_free(p);
    proc_free(nullptr);
    EXPECT_EQ(proc_malloc(SIZE_MAX), nullptr);  // headroom + n would wrap
}

TEST_F(HandlesTest, KvsFamily) {
    start();
    log->clear();
    EXPECT_EQ(tavo_create_kvs(nullptr), nullptr);
    auto errors = log->messages("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(starts_ends(errors[0], "proc_create_kvs: session_manager_create(ctx=0x",
                            ") --> session=(nil)"))
        << errors[0];

    void *h = tavo_create(nullptr);
    ASSERT_NE(h, nullptr);
    orv_link_t *link = fakeorv::last_link();
    const std::string p = ptr(h);
    log->clear();
    EXPECT_EQ(tavo_connect_kvs(h, "UID", "/ca", nullptr, 3), 0);
    EXPECT_EQ(tavo_set_token(h, "secret-token"), 0);
    EXPECT_EQ(log->messages("INFO"),
              (std::vector<std::string>{
                  "proc_connect_kvs(p2p_handle=" + p + ", uid=UID, ca_path=/ca) --> rc=0",
                  "session_manager_kvs_set_token(p2p_handle=" + p + ") --> rc=0"}));
    EXPECT_FALSE(log->contains_fragment("secret-token"));

    // Closing a tavo_create handle the kvs way still closes its session, so
    // no hook can reach the released record; the export writes one line.
    log->clear();
    EXPECT_EQ(tavo_close_kvs(h), 0);
    EXPECT_TRUE(fakeorv::link_closed(link));
    EXPECT_TRUE(logged_close_lines(*log).empty());
    EXPECT_TRUE(log->contains("INFO", "tavo_close_kvs(p2p_handle=" + p + ")"));
    EXPECT_FALSE(fakeorv::fire_recv(link, "OVAT", 4));
    uint32_t sid = 0;
    EXPECT_EQ(tavo_getsessionid(h, &sid), -1);
}

TEST_F(HandlesTest, NodeAllocationFailureUndoesEverything) {
    start();
    proc_fail_next_node_for_test();
    log->clear();
    EXPECT_EQ(tavo_create(nullptr), nullptr);
    EXPECT_EQ(log->messages("ERROR"),
              std::vector<std::string>{"proc_create: list_node_new failed"});
    EXPECT_FALSE(log->contains_fragment("tavo_create("));
    ASSERT_EQ(fakeorv::links().size(), 1u);
    EXPECT_TRUE(fakeorv::link_closed(fakeorv::last_link()));  // the session was closed again
    // The list is unchanged and the next create works (LeakSanitizer checks
    // that the record and its buffer were freed).
    void *h = tavo_create(nullptr);
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(tavo_close(h), 0);
}

// Builds a request header for proc_send_req and returns its message.
std::vector<uint8_t> request(uint32_t cmd) {
    std::vector<uint8_t> m(APP_HEAD_SIZE);
    app_proto_request_head(m.data(), cmd, 0);
    return m;
}

TEST_F(HandlesTest, CloseEndsAWaitingRequest) {
    start();
    void *h = tavo_create(nullptr);
    ASSERT_NE(h, nullptr);
    std::atomic<int32_t> rc{1};
    std::thread waiter([&] {
        auto m = request(999);
        rc = proc_send_req(h, m.data(), m.size(), 30, 0);
    });
    ASSERT_TRUE(wait_until([] { return !fakeorv::sent().empty(); }));
    EXPECT_EQ(tavo_close(h), 0);
    waiter.join();
    EXPECT_EQ(rc.load(), -1);
}

// A waiter that holds req_mutex for its whole wait, as a synchronous request
// does: the close returns only after it has left its wait.
TEST_F(HandlesTest, CloseReturnsOnlyAfterTheWaiterHasLeftItsWait) {
    start();
    void *h = tavo_create(nullptr);
    ASSERT_NE(h, nullptr);
    std::atomic<bool> waiting{false}, left{false};
    std::thread waiter([&] {
        proc_context_t *ctx = nullptr;
        session_t *session = nullptr;
        ASSERT_EQ(proc_acquire(h, &ctx, &session), PROC_FOUND);
        {
            std::lock_guard<std::mutex> req(ctx->req_mutex);
            waiting = true;
            while (!ctx->wait_done.load(std::memory_order_acquire)) host_sleep_ms(1);
            host_sleep_ms(30);  // one poll step of a real waiter
            left = true;
        }
        proc_release(ctx);
    });
    ASSERT_TRUE(wait_until([&] { return waiting.load(); }));
    EXPECT_EQ(tavo_close(h), 0);
    EXPECT_TRUE(left.load());
    waiter.join();
}

TEST_F(HandlesTest, ExitReleasesOpenHandlesAndWakesTheirWaiters) {
    start();
    void *idle = tavo_create(nullptr);
    void *busy = tavo_create(nullptr);
    ASSERT_NE(idle, nullptr);
    ASSERT_NE(busy, nullptr);
    std::atomic<int32_t> rc{1};
    std::thread waiter([&] {
        auto m = request(999);
        rc = proc_send_req(busy, m.data(), m.size(), 30, 0);
    });
    ASSERT_TRUE(wait_until([] { return !fakeorv::sent().empty(); }));
    EXPECT_EQ(tavo_exit(), 0);
    waiter.join();
    EXPECT_EQ(rc.load(), -1);
    // Both records are gone (LeakSanitizer would report them); the values
    // are unknown to a new start.
    start();
    uint32_t sid = 0;
    EXPECT_EQ(tavo_getsessionid(idle, &sid), -1);
    EXPECT_EQ(tavo_connect(busy, "U", nullptr, 0), -13);
}

// One thread keeps using a handle while another closes it: every call
// either finds the handle or reports it unknown, and no call touches freed
// memory (run under ASan and TSan).
TEST_F(HandlesTest, HandleUsedWhileAnotherThreadClosesIt) {
    start();
    fakeorv::set_auto_on_connect(false);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        void *h = tavo_create(nullptr);
        ASSERT_NE(h, nullptr);
        std::atomic<int> calls{0};
        std::atomic<bool> stop{false};
        std::thread user([&] {
            while (!stop.load()) {
                uint32_t sid = 0;
                int s = tavo_getsessionid(h, &sid);
                int c = tavo_connect(h, "U", nullptr, 0);
                auto m = request(999);
                int r = proc_send_req(h, m.data(), m.size(), 0, 0);
                EXPECT_TRUE(s == 0 || s == -1);
                EXPECT_TRUE(c == 0 || c == -13) << c;
                // -14: looked up before the close, sent after it.
                EXPECT_TRUE(r == 0 || r == -1 || r == -14) << r;
                ++calls;
            }
        });
        ASSERT_TRUE(wait_until([&] { return calls.load() > round % 5; }));
        EXPECT_EQ(tavo_close(h), 0);
        const int after = calls.load();
        ASSERT_TRUE(wait_until([&] { return calls.load() > after + 1; }));
        stop = true;
        user.join();
    }
}

// A call that found the handle keeps its record alive while another thread
// closes it: the send is held inside the transport until the close has
// returned, and the record goes only with the sender's release (ASan
// reports a use after free otherwise).
// A send that passed its lookup before the close keeps the record, and the
// close leaves the link open until that send has returned: a link handle
// used after its close may already name another handle's new link.
TEST_F(HandlesTest, CloseWaitsForASendInFlight) {
    start();
    void *h = tavo_create(nullptr);
    ASSERT_NE(h, nullptr);
    orv_link_t *link = fakeorv::last_link();
    std::atomic<bool> in_send{false}, closed_during_send{true};
    fakeorv::set_on_send([&](orv_link_t *, const std::vector<uint8_t> &) {
        in_send = true;
        // The close has begun once the handle no longer resolves.
        uint32_t id;
        EXPECT_TRUE(wait_until([&] { return tavo_getsessionid(h, &id) == -1; }));
        closed_during_send = fakeorv::link_closed(link);
    });
    std::atomic<int32_t> rc{1};
    std::thread sender([&] {
        auto m = request(999);
        rc = proc_send_req(h, m.data(), m.size(), 0, 0);
    });
    ASSERT_TRUE(wait_until([&] { return in_send.load(); }));
    EXPECT_EQ(tavo_close(h), 0);
    sender.join();
    EXPECT_FALSE(closed_during_send.load());
    EXPECT_TRUE(fakeorv::link_closed(link));
    EXPECT_EQ(rc.load(), 0);
    EXPECT_TRUE(log->contains("INFO", "proc_close context " + ptr(h) + " 4444"));
    fakeorv::set_on_send(nullptr);
}

}  // namespace
}  // namespace lifecycle_test
