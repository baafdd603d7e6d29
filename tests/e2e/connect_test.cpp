// Links: connect by address and by device id, the connect and disconnect
// callbacks, session ids, and shut-down with connected handles.
#include "e2e_fixture.h"
#include "orvane.h"

namespace e2e {
namespace {

class ConnectTest : public E2ETest {};

TEST_F(ConnectTest, ByAddressAndByUidWithOneCallbackEachWay) {
    start_library();
    auto p2p = devsim::P2PServer::start();
    ASSERT_NE(p2p, nullptr);
    devsim::DeviceConfig cfg;
    cfg.uid = "TAVOSIM-CONNECT1";
    auto dev = start_device(cfg);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(dev->register_with(p2p->address()), 0);
    ASSERT_EQ(tavo_set_p2p_server(p2p->address().c_str()), 0);

    Recorder &r = rec();
    void *by_addr = connect_by_address(*dev, 1);
    void *by_p2p = tavo_create(ctx_ptr(2));
    void *by_uid = tavo_create(ctx_ptr(3));
    ASSERT_NE(by_p2p, nullptr);
    ASSERT_NE(by_uid, nullptr);
    EXPECT_EQ(tavo_connect_p2p(by_p2p, cfg.uid.c_str()), 0);
    EXPECT_EQ(tavo_connect(by_uid, cfg.uid.c_str(), nullptr, 0), 0);
    ASSERT_TRUE(
        r.wait([&] { return r.count(r.connected, 2) == 1 && r.count(r.connected, 3) == 1; }));
    {
        std::lock_guard<std::mutex> g(r.mu);
        for (const Event &e : r.connected) {
            EXPECT_EQ(e.a, e.ctx == 1 ? ORV_MODE_DIRECT : ORV_MODE_P2P) << "ctx " << e.ctx;
        }
        EXPECT_EQ(r.connected.size(), 3u);
        EXPECT_TRUE(r.disconnected.empty());
    }
    ASSERT_TRUE(r.wait([&] { return dev->active_links() == 3; }));

    uint32_t ids[3] = {};
    ASSERT_EQ(tavo_getsessionid(by_addr, &ids[0]), 0);
    ASSERT_EQ(tavo_getsessionid(by_p2p, &ids[1]), 0);
    ASSERT_EQ(tavo_getsessionid(by_uid, &ids[2]), 0);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    EXPECT_NE(ids[0], ids[2]);

    // A local close reports -10 before tavo_close returns; the handle is then unknown.
    EXPECT_EQ(tavo_close(by_addr), 0);
    {
        std::lock_guard<std::mutex> g(r.mu);
        ASSERT_EQ(r.count(r.disconnected, 1), 1u);
        EXPECT_EQ(r.disconnected[0].a, TAVO_REASON_CLOSED);
    }
    uint32_t untouched = 0xDEADBEEF;
    EXPECT_EQ(tavo_getsessionid(by_addr, &untouched), -1);
    EXPECT_EQ(untouched, 0xDEADBEEFu);

    // The device learns of that close from its own reader, later: wait for it,
    // or the drop below would still find the closed link.
    ASSERT_TRUE(r.wait([&] { return dev->active_links() == 2; }));

    // The device drops the other two: -11 once each, and a later close adds nothing.
    EXPECT_EQ(dev->drop_links(), 2);
    ASSERT_TRUE(
        r.wait([&] { return r.count(r.disconnected, 2) == 1 && r.count(r.disconnected, 3) == 1; }));
    EXPECT_EQ(tavo_close(by_p2p), 0);
    EXPECT_EQ(tavo_close(by_uid), 0);
    std::lock_guard<std::mutex> g(r.mu);
    ASSERT_EQ(r.disconnected.size(), 3u);
    for (const Event &e : r.disconnected) {
        if (e.ctx != 1) {
            EXPECT_EQ(e.a, TAVO_REASON_DROPPED) << "ctx " << e.ctx;
        }
    }
}

TEST_F(ConnectTest, UnknownUidAndClosedPortFail) {
    start_library();
    auto p2p = devsim::P2PServer::start();
    ASSERT_NE(p2p, nullptr);
    ASSERT_EQ(tavo_set_p2p_server(p2p->address().c_str()), 0);
    auto dev = start_device();
    ASSERT_NE(dev, nullptr);
    const uint16_t port = dev->port();
    dev.reset();  // nothing listens there any more

    void *h = tavo_create(ctx_ptr(1));
    ASSERT_NE(h, nullptr);
    EXPECT_LT(tavo_connect_p2p(h, "TAVOSIM-NOBODY"), 0);
    // With the device id too, so that another test's device that took the
    // freed port meanwhile is not accepted either.
    EXPECT_LT(tavo_connect(h, "TAVOSIM-GONE", "127.0.0.1", port), 0);
    EXPECT_EQ(tavo_close(h), 0);
    std::lock_guard<std::mutex> g(rec().mu);
    EXPECT_TRUE(rec().connected.empty());
    EXPECT_TRUE(rec().disconnected.empty());
}

TEST_F(ConnectTest, ExitReportsEveryConnectedHandleBeforeReturning) {
    start_library();
    auto a = start_device();
    devsim::DeviceConfig cfg_b;
    cfg_b.uid = "TAVOSIM-000002";
    auto b = start_device(cfg_b);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    connect_by_address(*a, 1);
    connect_by_address(*b, 2);
    connect_by_address(*a, 3);
    void *idle = tavo_create(ctx_ptr(4));  // never connected: nothing to report
    ASSERT_NE(idle, nullptr);

    EXPECT_EQ(tavo_exit(), 0);
    started_ = false;
    Recorder &r = rec();
    std::lock_guard<std::mutex> g(r.mu);
    ASSERT_EQ(r.disconnected.size(), 3u);
    for (uintptr_t ctx : {1u, 2u, 3u}) {
        EXPECT_EQ(r.count(r.disconnected, ctx), 1u) << "ctx " << ctx;
    }
    for (const Event &e : r.disconnected) {
        EXPECT_EQ(e.a, TAVO_REASON_CLOSED);
    }
}

}  // namespace
}  // namespace e2e
