// Client links against a device on loopback: connects and their codes,
// messages both ways, disconnects, close, reset, shut-down and bandwidth.
#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <algorithm>

#include <deque>
#include <memory>

#include "orvane_harness.h"

using namespace orvtest;

namespace {

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        orv = init_instance();
        ASSERT_NE(orv, nullptr);
        orvd_hooks_t h = device_hooks();
        dev = ORVD_Start("DEV-0001", nullptr, &h, &drec);
        ASSERT_NE(dev, nullptr);
        addr = addr_of(ORVD_GetPort(dev));
    }
    void TearDown() override {
        for (auto *&l : links) {
            if (l != nullptr) ORV_LINK_Close(&l);
        }
        if (orv != nullptr) {
            EXPECT_EQ(ORV_Deinit(&orv), 0);
        }
        ORVD_Stop(&dev);
    }
    orv_link_t *make_link(ClientRec &r) {
        orv_link_t *l = ORV_LINK_Create(orv, &r);
        links.push_back(l);
        return l;
    }
    orv_link_t *connected(ClientRec &r) {
        orv_link_t *l = make_link(r);
        EXPECT_EQ(ORV_LINK_Connect(l, nullptr, addr.c_str(), 10000), 0);
        EXPECT_TRUE(r.wait_connects(1));
        return l;
    }

    // Recorders outlive the links, which TearDown closes.
    ClientRec &rec() { return recs.emplace_back(); }
    std::deque<ClientRec> recs;
    orv_t *orv = nullptr;
    orvd_device_t *dev = nullptr;
    DeviceRec drec;
    std::string addr;
    std::vector<orv_link_t *> links;
};

TEST_F(LinkTest, ConnectByAddressReportsUpThenInfo) {
    const char client_info[] = "app=viewer";
    ASSERT_EQ(ORV_SetClientInfo(orv, const_cast<char *>(client_info)), 0);
    ClientRec &r = rec();
    orv_link_t *l = connected(r);
    ASSERT_TRUE(drec.wait_ups(1));
    {
        std::unique_lock<std::mutex> lk(r.mu);
        ASSERT_TRUE(wait_for(lk, r.cv, [&] { return !r.infos.empty(); }));
        EXPECT_EQ(r.order.front(), "connect");
        EXPECT_EQ(r.connect_mode, ORV_MODE_DIRECT);
        EXPECT_EQ(r.connect_value, ORV_MODE_DIRECT);
        ASSERT_EQ(r.events.size(), 1u);
        EXPECT_EQ(r.events[0].first, ORV_EVENT_LINK_UP);
        EXPECT_NE(r.events[0].second.find(addr), std::string::npos) << r.events[0].second;
        EXPECT_NE(r.infos[0].find("client_info=app=viewer"), std::string::npos) << r.infos[0];
        EXPECT_NE(r.infos[0].find("remote=" + addr), std::string::npos) << r.infos[0];
    }
    ClientRec &r2 = rec();
    orv_link_t *l2 = connected(r2);
    orv_conn_info_t a{}, b{};
    ASSERT_EQ(ORV_LINK_GetConnInfo(l, &a), 0);
    ASSERT_EQ(ORV_LINK_GetConnInfo(l2, &b), 0);
    EXPECT_NE(a.session_id, 0u);
    EXPECT_NE(a.session_id, b.session_id);
    EXPECT_EQ(a.remote_port, ORVD_GetPort(dev));
    EXPECT_STREQ(a.remote_ip, "127.0.0.1");
    EXPECT_EQ(a.mode, ORV_MODE_DIRECT);
    // A second connect on a link that is up.
    EXPECT_EQ(ORV_LINK_Connect(l, nullptr, addr.c_str(), 10000), ORV_ERR_BUSY);
}

TEST_F(LinkTest, UidAndAddressMustMatchTheDevice) {
    ClientRec &good = rec(), &bad = rec();
    orv_link_t *lg = make_link(good);
    EXPECT_EQ(ORV_LINK_Connect(lg, "DEV-0001", addr.c_str(), 10000), 0);
    orv_link_t *lb = make_link(bad);
    EXPECT_EQ(ORV_LINK_Connect(lb, "DEV-9999", addr.c_str(), 10000), ORV_ERR_UID_MISMATCH);
    ASSERT_TRUE(drec.wait_ups(1));
    ASSERT_TRUE(good.wait_connects(1));
    // The refused client never became a device link and got no hook.
    EXPECT_EQ(drec.ups.size(), 1u);
    EXPECT_EQ(bad.connects, 0);
    EXPECT_EQ(ORV_LINK_Send(lb, "x", 1, 0), ORV_ERR_NOT_CONNECTED);
    // A send with another device's id is refused, with its own id accepted.
    EXPECT_EQ(ORV_LINK_Send_with_uid(lg, "DEV-9999", "x", 1), ORV_ERR_UID_MISMATCH);
    EXPECT_EQ(ORV_LINK_Send_with_uid(lg, "DEV-0001", "x", 1), 1);
}

TEST_F(LinkTest, ConnectFailuresHaveTheirCodes) {
    SilentListener silent;
    std::string closed = addr_of(closed_port());
    std::string silent_addr = addr_of(silent.port());
    struct Case {
        const char *name;
        const char *uid;
        const char *addr;
        uint32_t timeout;
        int expected;
    } cases[] = {
        {"no target", nullptr, nullptr, 1000, ORV_ERR_NO_TARGET},
        {"empty address", nullptr, "", 1000, ORV_ERR_NO_TARGET},
        {"bad address", nullptr, "127.0.0.1", 1000, ORV_ERR_BAD_ADDRESS},
        {"bad port", nullptr, "127.0.0.1:70000", 1000, ORV_ERR_BAD_ADDRESS},
        {"uid without p2p server", "DEV-0001", nullptr, 1000, ORV_ERR_NO_P2P_SERVER},
        {"bad uid", "DEV 1\n", addr.c_str(), 1000, ORV_ERR_INVALID_ARG},
        {"closed port", nullptr, closed.c_str(), 10000, ORV_ERR_REFUSED},
        {"nobody answers", nullptr, silent_addr.c_str(), 300, ORV_ERR_TIMEOUT},
    };
    for (const Case &c : cases) {
        ClientRec &r = rec();
        orv_link_t *l = make_link(r);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ORV_LINK_Connect(l, c.uid, c.addr, c.timeout), c.expected) << c.name;
        // Every failure comes within the time-out; a refusal at once.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(ms, c.expected == ORV_ERR_TIMEOUT ? 3000 : 2000) << c.name;
        EXPECT_EQ(r.connects, 0) << c.name;
    }
    ClientRec &r = rec();
    orv_link_t *l = make_link(r);
    ASSERT_EQ(ORV_SetLinkType(orv, ORV_LINK_RELAY), 0);
    EXPECT_EQ(ORV_LINK_Connect(l, nullptr, addr.c_str(), 1000), ORV_ERR_LINK_TYPE);
    ASSERT_EQ(ORV_SetLinkType(orv, 0), 0);
    EXPECT_EQ(ORV_LINK_Connect(l, nullptr, addr.c_str(), 1000), 0);
}

TEST_F(LinkTest, MessagesArriveWholeInOrderBothWays) {
    const size_t sizes[] = {1, 7, 8, 65536 + 3, 1u << 20, 4u << 20, 2};
    const size_t n = sizeof sizes / sizeof sizes[0];
    ClientRec &r = rec();
    orv_link_t *l = connected(r);
    ASSERT_TRUE(drec.wait_ups(1));
    uint64_t id = drec.last_up();
    // Device to client from another thread while the client sends.
    std::thread devsend([&] {
        for (size_t i = 0; i < n; i++) {
            Bytes b = pattern(sizes[i], 100 + static_cast<uint32_t>(i));
            EXPECT_EQ(ORVD_Send(dev, id, b.data(), static_cast<uint32_t>(b.size())),
                      static_cast<int>(b.size()));
        }
    });
    for (size_t i = 0; i < n; i++) {
        Bytes b = pattern(sizes[i], static_cast<uint32_t>(i));
        EXPECT_EQ(ORV_LINK_Send(l, b.data(), static_cast<uint32_t>(b.size()), 0),
                  static_cast<int>(b.size()));
    }
    devsend.join();
    ASSERT_TRUE(drec.wait_received(id, n));
    ASSERT_TRUE(r.wait_received(n));
    std::lock_guard<std::mutex> g1(drec.mu);
    std::lock_guard<std::mutex> g2(r.mu);
    ASSERT_EQ(drec.received[id].size(), n);
    ASSERT_EQ(r.received.size(), n);
    for (size_t i = 0; i < n; i++) {
        EXPECT_TRUE(drec.received[id][i] == pattern(sizes[i], static_cast<uint32_t>(i))) << i;
        EXPECT_TRUE(r.received[i] == pattern(sizes[i], 100 + static_cast<uint32_t>(i))) << i;
    }
    EXPECT_FALSE(r.overlap.load());
    // Sizes the transport refuses, and a send of nothing.
    EXPECT_EQ(ORV_LINK_Send(l, "x", ORV_MAX_MESSAGE + 1, 0), ORV_ERR_TOO_LARGE);
    EXPECT_EQ(ORV_LINK_Send(l, nullptr, 5, 0), ORV_ERR_INVALID_ARG);
    EXPECT_EQ(ORV_LINK_Send(l, "x", 0, 0), 0);
}

// Large messages are written from the callers' bytes while small ones are
// queued: from several threads at once, each thread's messages arrive whole
// and in its order.
TEST_F(LinkTest, LargeAndSmallSendsFromSeveralThreadsArriveWholeInEachThreadsOrder) {
    ClientRec &r = rec();
    connected(r);
    ASSERT_TRUE(drec.wait_ups(1));
    const uint64_t id = drec.last_up();
    constexpr uint32_t kThreads = 4, kEach = 24;
    // Thread t's message i: its size alternates between large and small, and
    // its first bytes name (t, i).
    auto message = [](uint32_t t, uint32_t i) {
        Bytes b = pattern(i % 3 == 2 ? 300 : (256u << 10) + 5 * i, t * 1000 + i);
        b[0] = static_cast<uint8_t>(t);
        b[1] = static_cast<uint8_t>(i);
        return b;
    };
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < kThreads; t++) {
        senders.emplace_back([&, t] {
            for (uint32_t i = 0; i < kEach; i++) {
                Bytes b = message(t, i);
                EXPECT_EQ(ORVD_Send(dev, id, b.data(), static_cast<uint32_t>(b.size())),
                          static_cast<int>(b.size()));
            }
        });
    }
    for (auto &t : senders) t.join();
    ASSERT_TRUE(r.wait_received(kThreads * kEach));
    std::lock_guard<std::mutex> g(r.mu);
    uint32_t next[kThreads] = {};
    for (const Bytes &b : r.received) {
        ASSERT_GE(b.size(), 2u);
        ASSERT_LT(b[0], kThreads);
        const uint32_t t = b[0];
        EXPECT_EQ(b[1], next[t]) << "thread " << t;
        EXPECT_TRUE(b == message(t, b[1])) << "thread " << t << " message " << int(b[1]);
        next[t] = b[1] + 1u;
    }
}

// Both ends send a message larger than the sockets hold, and each answers
// the other's from its receive hook with another one. Each hook's send then
// waits for a peer whose reader is itself inside a send; neither may wait
// for the other longer than a short while before its rest is queued.
TEST_F(LinkTest, HooksOfBothEndsSendingLargeMessagesDoNotHoldEachOther) {
    constexpr size_t kRounds = 1, kSize = 12u << 20;
    // Shared with the hooks, which may still be returning when the test ends.
    struct State {
        Bytes big = pattern(kSize, 9);
        std::atomic<size_t> client_sent{0}, device_sent{0};
    };
    auto st = std::make_shared<State>();
    ClientRec &r = rec();
    orv_link_t *l = connected(r);
    ASSERT_TRUE(drec.wait_ups(1));
    const uint64_t id = drec.last_up();
    orvd_device_t *d = dev;
    r.on_recv = [st, l](const Bytes &) {
        if (st->client_sent.fetch_add(1) < kRounds) {
            EXPECT_EQ(ORV_LINK_Send(l, st->big.data(), (uint32_t)kSize, 0), (int)kSize);
        }
    };
    drec.on_recv = [st, d](uint64_t from, const Bytes &) {
        if (st->device_sent.fetch_add(1) < kRounds) {
            EXPECT_EQ(ORVD_Send(d, from, st->big.data(), (uint32_t)kSize), (int)kSize);
        }
    };
    // Both ends start at once.
    const auto t0 = std::chrono::steady_clock::now();
    std::thread first([st, d, id] {
        EXPECT_EQ(ORVD_Send(d, id, st->big.data(), (uint32_t)kSize), (int)kSize);
    });
    ASSERT_EQ(ORV_LINK_Send(l, st->big.data(), (uint32_t)kSize, 0), (int)kSize);
    first.join();
    ASSERT_TRUE(r.wait_received(kRounds + 1));
    ASSERT_TRUE(drec.wait_received(id, kRounds + 1));
    // Below the 5 s a send waits for room before it gives up: no send here
    // waited for a peer that was itself inside a send.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4500));
    std::lock_guard<std::mutex> g(r.mu);
    for (const Bytes &b : r.received) EXPECT_TRUE(b == st->big);
}

TEST_F(LinkTest, PeerCloseGivesOneDisconnectAndClosedSends) {
    ClientRec &r = rec();
    orv_link_t *l = connected(r);
    ASSERT_TRUE(drec.wait_ups(1));
    uint64_t id = drec.last_up();
    ASSERT_EQ(ORVD_CloseLink(dev, id), 0);
    ASSERT_TRUE(r.wait_disconnects(1));
    ASSERT_TRUE(drec.wait_downs(1));
    EXPECT_EQ(ORVD_Send(dev, id, "x", 1), ORV_ERR_CLOSED);
    EXPECT_EQ(ORVD_CloseLink(dev, id), ORV_ERR_CLOSED);
    EXPECT_EQ(ORV_LINK_Send(l, "x", 1, 0), ORV_ERR_CLOSED);
    // The link can be connected again; the device gives a new link id.
    EXPECT_EQ(ORV_LINK_Connect(l, nullptr, addr.c_str(), 10000), 0);
    ASSERT_TRUE(r.wait_connects(2));
    ASSERT_TRUE(drec.wait_ups(2));
    EXPECT_NE(drec.last_up(), id);
    std::lock_guard<std::mutex> g(r.mu);
    EXPECT_EQ(r.disconnects, 1);
    EXPECT_EQ(r.disconnect_reason, static_cast<uint32_t>(ORV_ERR_CLOSED));
    ASSERT_GE(r.events.size(), 2u);
    EXPECT_EQ(r.events[1].first, ORV_EVENT_LINK_DOWN);
    EXPECT_NE(r.events[1].second.find("peer closed"), std::string::npos);
    // Down comes after the first up's hooks, the second up after down.
    auto first_disc = std::find(r.order.begin(), r.order.end(), "disconnect");
    EXPECT_EQ(std::count(first_disc, r.order.end(), "connect"), 1);
}

TEST_F(LinkTest, ResetDropsLinksThatThenReconnect) {
    EXPECT_EQ(ORV_Reset(nullptr), 0);
    ClientRec &a = rec(), &b = rec();
    orv_link_t *la = connected(a);
    orv_link_t *lb = connected(b);
    ASSERT_EQ(ORV_Reset(orv), 0);
    ASSERT_TRUE(a.wait_disconnects(1));
    ASSERT_TRUE(b.wait_disconnects(1));
    ASSERT_TRUE(drec.wait_downs(2));
    {
        std::lock_guard<std::mutex> g(a.mu);
        EXPECT_NE(a.events.back().second.find("reset"), std::string::npos);
    }
    ASSERT_EQ(ORV_LINK_Connect(la, nullptr, addr.c_str(), 10000), 0);
    ASSERT_TRUE(a.wait_connects(2));
    ASSERT_TRUE(drec.wait_ups(3));
    EXPECT_EQ(ORV_LINK_Send(la, "ping", 4, 0), 4);
    ASSERT_TRUE(drec.wait_received(drec.last_up(), 1));
    EXPECT_EQ(ORV_LINK_Send(lb, "ping", 4, 0), ORV_ERR_CLOSED);
    EXPECT_EQ(a.disconnects, 1);
}

TEST_F(LinkTest, NoHookAfterCloseReturns) {
    // Close while the device streams to the link.
    ClientRec &r = rec();
    orv_link_t *l = connected(r);
    ASSERT_TRUE(drec.wait_ups(1));
    uint64_t id = drec.last_up();
    std::atomic<bool> stop{false};
    std::thread streamer([&] {
        Bytes b = pattern(1000, 1);
        while (!stop && ORVD_Send(dev, id, b.data(), 1000) == 1000) {
        }
    });
    ASSERT_TRUE(r.wait_received(20));
    ASSERT_EQ(ORV_LINK_Close(&l), 0);
    links[0] = nullptr;
    r.closed = true;
    EXPECT_EQ(l, nullptr);
    ASSERT_TRUE(drec.wait_downs(1));  // the streamer then stops on ORV_ERR_CLOSED
    stop = true;
    streamer.join();
    EXPECT_EQ(r.hooks_after_close.load(), 0);
    EXPECT_EQ(r.disconnects, 0);  // a local close runs no OnDisconnect
}

TEST_F(LinkTest, CloseWaitsForAHookBlockedInRecv) {
    ClientRec &r = rec();
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool in_hook = false, release = false;
    r.on_recv = [&](const Bytes &) {
        std::unique_lock<std::mutex> lk(gate_mu);
        in_hook = true;
        gate_cv.notify_all();
        gate_cv.wait(lk, [&] { return release; });
    };
    orv_link_t *l = connected(r);
    ASSERT_TRUE(drec.wait_ups(1));
    uint64_t id = drec.last_up();
    for (int i = 0; i < 5; i++) ASSERT_EQ(ORVD_Send(dev, id, "abc", 3), 3);
    {
        std::unique_lock<std::mutex> lk(gate_mu);
        ASSERT_TRUE(gate_cv.wait_for(lk, kWait, [&] { return in_hook; }));
    }
    std::atomic<bool> returned{false};
    std::thread closer([&] {
        ORV_LINK_Close(&l);
        returned = true;
        r.closed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());  // still inside the hook
    {
        std::lock_guard<std::mutex> g(gate_mu);
        release = true;
    }
    gate_cv.notify_all();
    closer.join();
    links[0] = nullptr;
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(r.hooks_after_close.load(), 0);
    EXPECT_EQ(r.received.size(), 1u);  // the queued messages were dropped with the link
}

TEST_F(LinkTest, CloseFromOwnHookDoesNotWaitForItself) {
    ClientRec &r = rec();
    orv_link_t *l = nullptr;
    std::atomic<int> close_rc{1};
    r.on_recv = [&](const Bytes &) {
        if (close_rc.load() == 1) {
            orv_link_t *self = l;
            close_rc = ORV_LINK_Close(&self);
            r.closed = true;
        }
    };
    l = make_link(r);
    ASSERT_EQ(ORV_LINK_Connect(l, nullptr, addr.c_str(), 10000), 0);
    ASSERT_TRUE(drec.wait_ups(1));
    uint64_t id = drec.last_up();
    ORVD_Send(dev, id, "a", 1);
    ORVD_Send(dev, id, "b", 1);
    ASSERT_TRUE(drec.wait_downs(1));
    links[0] = nullptr;
    // The device may see the link go before the hook's close has returned;
    // the hook uses this frame, so wait for it.
    for (int i = 0; i < 2000 && !r.closed.load(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(r.closed.load());
    EXPECT_EQ(close_rc.load(), 0);
    EXPECT_EQ(r.hooks_after_close.load(), 0);
}

// A reconnect first waits for the previous connection's last hook. A close
// meanwhile must still wait for that hook: once it has returned, no hook of
// the link may run.
TEST_F(LinkTest, CloseWaitsForTheLastHookOfAConnectionAReconnectIsWaitingFor) {
    ClientRec &r = rec();
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool in_hook = false, release = false;
    r.on_disconnect = [&] {
        std::unique_lock<std::mutex> lk(gate_mu);
        in_hook = true;
        gate_cv.notify_all();
        gate_cv.wait(lk, [&] { return release; });
    };
    orv_link_t *l = connected(r);
    ASSERT_TRUE(drec.wait_ups(1));
    ASSERT_EQ(ORVD_CloseLink(dev, drec.last_up()), 0);
    {
        std::unique_lock<std::mutex> lk(gate_mu);
        ASSERT_TRUE(gate_cv.wait_for(lk, kWait, [&] { return in_hook; }));
    }
    std::atomic<int> connect_rc{1};
    std::thread connector([&] { connect_rc = ORV_LINK_Connect(l, nullptr, addr.c_str(), 10000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the connect waits
    std::atomic<bool> returned{false};
    orv_link_t *handle = l;
    std::thread closer([&] {
        ORV_LINK_Close(&handle);
        returned = true;
        r.closed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned.load()) << "ORV_LINK_Close returned while OnDisconnect ran";
    {
        std::lock_guard<std::mutex> g(gate_mu);
        release = true;
    }
    gate_cv.notify_all();
    closer.join();
    connector.join();
    links[0] = nullptr;
    EXPECT_EQ(connect_rc.load(), ORV_ERR_CLOSED);
    EXPECT_EQ(r.hooks_after_close.load(), 0);
    EXPECT_EQ(r.connects, 1);
}

// After a failed reconnect the link's previous connection has ended; the
// threads that call into the link later (whose ids the system may hand on
// from that connection's threads) are not its hook thread.
TEST_F(LinkTest, LinkStaysUsableFromNewThreadsAfterAFailedReconnect) {
    ClientRec &r = rec();
    orv_link_t *l = connected(r);
    ASSERT_TRUE(drec.wait_ups(1));
    ASSERT_EQ(ORVD_CloseLink(dev, drec.last_up()), 0);
    ASSERT_TRUE(r.wait_disconnects(1));
    std::string closed = addr_of(closed_port());
    // This connect ends the previous connection's threads; the threads
    // started next (alive at once, so that they take over the ids that were
    // just given back) connect one at a time.
    ASSERT_EQ(ORV_LINK_Connect(l, nullptr, closed.c_str(), 2000), ORV_ERR_REFUSED);
    std::mutex one_at_a_time;
    for (int batch = 0; batch < 3; batch++) {
        std::vector<int> rcs(3, 1);
        std::vector<std::thread> ts;
        for (int &rc : rcs) {
            ts.emplace_back([&] {
                std::lock_guard<std::mutex> g(one_at_a_time);
                rc = ORV_LINK_Connect(l, nullptr, closed.c_str(), 2000);
            });
        }
        for (auto &t : ts) t.join();
        for (int rc : rcs) ASSERT_EQ(rc, ORV_ERR_REFUSED) << "batch " << batch;
    }
    int rc = 1;
    std::thread t([&] { rc = ORV_LINK_Connect(l, nullptr, addr.c_str(), 10000); });
    t.join();
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(r.wait_connects(2));
    orv_t *inst = orv;
    orv = nullptr;
    links.clear();
    std::thread d([&] { rc = ORV_Deinit(&inst); });
    d.join();
    EXPECT_EQ(rc, 0);
    r.closed = true;
    EXPECT_EQ(r.hooks_after_close.load(), 0);
}

// ORV_Deinit from a hook cannot wait for that hook's own thread, even once
// the hook has closed its link.
TEST_F(LinkTest, DeinitFromAHookThatClosedItsLinkIsBusy) {
    ClientRec &r = rec(), &other = rec();
    connected(other);
    ASSERT_TRUE(drec.wait_ups(1));
    orv_link_t *l = nullptr;
    std::atomic<int> close_rc{1}, deinit_rc{1};
    std::atomic<bool> done{false};
    r.on_recv = [&](const Bytes &) {
        if (done.load()) return;
        orv_link_t *self = l;
        close_rc = ORV_LINK_Close(&self);
        r.closed = true;
        orv_t *inst = orv;
        deinit_rc = ORV_Deinit(&inst);
        done = true;
    };
    l = make_link(r);
    ASSERT_EQ(ORV_LINK_Connect(l, nullptr, addr.c_str(), 10000), 0);
    ASSERT_TRUE(drec.wait_ups(2));
    links[1] = nullptr;
    run_or_die("ORV_Deinit from a hook", 20, [&] {
        uint64_t id = drec.last_up();
        ORVD_Send(dev, id, "a", 1);
        while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    EXPECT_EQ(close_rc.load(), 0);
    EXPECT_EQ(deinit_rc.load(), ORV_ERR_BUSY);
    // The instance is intact: the other link still carries messages.
    EXPECT_EQ(ORV_LINK_Send(links[0], "x", 1, 0), 1);
    run_or_die("ORV_Deinit", 20, [&] { EXPECT_EQ(ORV_Deinit(&orv), 0); });
    links.clear();
    EXPECT_EQ(r.hooks_after_close.load(), 0);
}

// A close from another thread ends a connect that is waiting for an answer.
TEST_F(LinkTest, CloseDuringConnectEndsIt) {
    SilentListener silent;
    ClientRec &r = rec();
    orv_link_t *l = ORV_LINK_Create(orv, &r);
    std::atomic<int> rc{1};
    std::string target = addr_of(silent.port());
    std::thread connector([&] { rc = ORV_LINK_Connect(l, nullptr, target.c_str(), 20000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto t0 = std::chrono::steady_clock::now();
    orv_link_t *handle = l;
    ASSERT_EQ(ORV_LINK_Close(&handle), 0);
    connector.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(rc.load(), ORV_ERR_CLOSED);
    EXPECT_EQ(r.connects, 0);
}

TEST_F(LinkTest, DeinitWithOpenLinksStopsEverything) {
    ClientRec &a = rec(), &b = rec(), &idle = rec();
    connected(a);
    connected(b);
    make_link(idle);
    ASSERT_TRUE(drec.wait_ups(2));
    ASSERT_EQ(ORV_Deinit(&orv), 0);
    EXPECT_EQ(orv, nullptr);
    links.clear();  // the instance took them along
    a.closed = b.closed = true;
    ASSERT_TRUE(drec.wait_downs(2));
    EXPECT_EQ(a.disconnects + b.disconnects, 0);
    EXPECT_EQ(a.hooks_after_close + b.hooks_after_close, 0);
    EXPECT_EQ(ORV_Deinit(&orv), ORV_ERR_NOT_INIT);
    // A new instance works.
    orv = init_instance();
    ASSERT_NE(orv, nullptr);
    ClientRec &c = rec();
    connected(c);
}

TEST_F(LinkTest, BandwidthFollowsTraffic) {
    ClientRec &r = rec();
    connected(r);
    ASSERT_TRUE(drec.wait_ups(1));
    uint64_t id = drec.last_up();
    // About 200 kB/s for a little over a second.
    Bytes chunk = pattern(10000, 3);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 24; i++) {
        ASSERT_EQ(ORVD_Send(dev, id, chunk.data(), 10000), 10000);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    (void)t0;
    size_t busy_reports;
    {
        std::lock_guard<std::mutex> g(r.mu);
        busy_reports = r.bandwidth.size();
    }
    ASSERT_TRUE(r.wait_bandwidth(busy_reports + 2));  // a report of a quiet second
    std::lock_guard<std::mutex> g(r.mu);
    int32_t peak = -1;
    for (auto &s : r.bandwidth) {
        ASSERT_EQ(s.size(), 11u);
        peak = std::max(peak, s[10]);
        for (int i = 0; i < 10; i++) EXPECT_GE(s[i], -1);
    }
    EXPECT_GT(peak, 50000);
    EXPECT_LT(peak, 2000000);
    EXPECT_EQ(r.bandwidth.back()[10], 0);
}

// Two threads shutting the same instance down: one does it, the other finds
// no instance (and neither joins a thread twice).
// A handle kept after its link was closed names nothing, even once newer
// links have taken the place the closed one had: every call with it is
// refused and none reaches a newer link.
TEST_F(LinkTest, StaleLinkHandleIsRefusedAfterItsPlaceWasReused) {
    std::vector<orv_link_t *> stale;
    for (int round = 0; round < 4; round++) {
        ClientRec &r = rec();
        orv_link_t *l = connected(r);
        ASSERT_TRUE(drec.wait_ups(static_cast<size_t>(round) + 1));
        stale.push_back(l);
        links.pop_back();
        ASSERT_EQ(ORV_LINK_Close(&l), 0);
    }
    ClientRec &live_rec = rec();
    orv_link_t *live = connected(live_rec);
    ASSERT_TRUE(drec.wait_ups(5));
    const uint64_t live_id = drec.last_up();
    orv_conn_info_t ci{};
    for (orv_link_t *old : stale) {
        EXPECT_NE(old, live);
        EXPECT_EQ(ORV_LINK_Send(old, "secret", 6, 0), ORV_ERR_INVALID_ARG);
        EXPECT_EQ(ORV_LINK_Send_with_uid(old, nullptr, "secret", 6), ORV_ERR_INVALID_ARG);
        EXPECT_EQ(ORV_LINK_GetConnInfo(old, &ci), ORV_ERR_INVALID_ARG);
        EXPECT_EQ(ORV_LINK_Connect(old, nullptr, addr.c_str(), 10000), ORV_ERR_INVALID_ARG);
        orv_link_t *copy = old;
        EXPECT_EQ(ORV_LINK_Close(&copy), ORV_ERR_INVALID_ARG);
    }
    // A link handle is not an instance handle, nor the other way round.
    EXPECT_EQ(ORV_LINK_Create(reinterpret_cast<orv_t *>(live), nullptr), nullptr);
    EXPECT_EQ(ORV_LINK_Send(reinterpret_cast<orv_link_t *>(orv), "x", 1, 0), ORV_ERR_INVALID_ARG);
    // The live link was touched by none of it.
    ASSERT_EQ(ORV_LINK_Send(live, "mine", 4, 0), 4);
    ASSERT_TRUE(drec.wait_received(live_id, 1));
    std::lock_guard<std::mutex> g(drec.mu);
    EXPECT_EQ(drec.received[live_id].size(), 1u);
    EXPECT_EQ(drec.received[live_id][0], (Bytes{'m', 'i', 'n', 'e'}));
    for (auto &[id, msgs] : drec.received) EXPECT_TRUE(id == live_id || msgs.empty()) << id;
}

// The device side's sockets send each answer at once: without TCP_NODELAY on
// an accepted socket a small answer behind an unacknowledged one waits for
// the client's delayed acknowledgement (tens of milliseconds).
TEST_F(LinkTest, EverySocketOfALinkSendsWithoutDelay) {
    ClientRec &r = rec();
    connected(r);
    ASSERT_TRUE(drec.wait_ups(1));
    const uint16_t port = ORVD_GetPort(dev);
    int seen = 0;
    for (int fd = 0; fd < 4096; fd++) {
        sockaddr_in local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &ll) != 0 ||
            local.sin_family != AF_INET ||
            getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &pl) != 0) {
            continue;
        }
        // Both ends of this link: the client's socket and the accepted one.
        if (ntohs(local.sin_port) != port && ntohs(peer.sin_port) != port) continue;
        int on = 0;
        socklen_t len = sizeof on;
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
        EXPECT_NE(on, 0) << "fd " << fd << (ntohs(local.sin_port) == port ? " (device)" : " (client)");
        seen++;
    }
    EXPECT_EQ(seen, 2);
}

TEST(OrvaneInstance, ConcurrentDeinitStopsOnce) {
    for (int round = 0; round < 50; round++) {
        orv_t *orv = init_instance();
        ASSERT_NE(orv, nullptr);
        std::atomic<int> ready{0};
        int rcs[2] = {1, 1};
        std::vector<std::thread> ts;
        for (int &rc : rcs) {
            ts.emplace_back([&, copy = orv]() mutable {
                ready++;
                while (ready.load() < 2) {
                }
                rc = ORV_Deinit(&copy);
            });
        }
        run_or_die("two ORV_Deinit", 20, [&] {
            for (auto &t : ts) t.join();
        });
        std::sort(std::begin(rcs), std::end(rcs));
        ASSERT_EQ(rcs[0], ORV_ERR_NOT_INIT) << "round " << round;
        ASSERT_EQ(rcs[1], 0) << "round " << round;
    }
}

TEST(OrvaneInstance, ArgumentsAndSettings) {
    orv_init_info_t info{};
    orv_hooks_t hooks = client_hooks();
    EXPECT_EQ(ORV_Init(0, 0, &info, &hooks), nullptr);  // version 0
    info.version = 1;
    EXPECT_EQ(ORV_Init(1, 0, &info, &hooks), nullptr);
    EXPECT_EQ(ORV_GetLinkHdrSize(), 8);
    EXPECT_NE(ORV_GetVersion(), nullptr);
    orv_t *orv = ORV_Init(0, 0, &info, &hooks);
    ASSERT_NE(orv, nullptr);
    EXPECT_EQ(ORV_SetP2PSvr(orv, "not an address"), ORV_ERR_BAD_ADDRESS);
    EXPECT_EQ(ORV_SetP2PSvr(orv, nullptr), 0);
    EXPECT_EQ(ORV_SetLinkType(orv, 8), ORV_ERR_INVALID_ARG);
    EXPECT_EQ(ORV_SearchDeviceStart(orv, [](const char *, void *) {}, nullptr),
              ORV_ERR_NO_P2P_SERVER);
    int level = 7;
    EXPECT_EQ(ORV_SetLog(0, &level), ORV_ERR_INVALID_ARG);
    EXPECT_EQ(ORV_SetLog(0, nullptr), 0);
    orv_link_t *l = ORV_LINK_Create(orv, nullptr);
    orv_conn_info_t ci{};
    EXPECT_EQ(ORV_LINK_GetConnInfo(l, &ci), ORV_ERR_NOT_CONNECTED);
    ASSERT_EQ(ORV_LINK_Close(&l), 0);
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(ORV_LINK_Close(&l), ORV_ERR_INVALID_ARG);
    ASSERT_EQ(ORV_Deinit(&orv), 0);
    EXPECT_EQ(ORV_SetLinkType(orv, 0), ORV_ERR_NOT_INIT);
}

}  // namespace
