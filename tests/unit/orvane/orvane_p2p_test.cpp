// The p2p server: registration, resolving a device id, device search.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <deque>

#include "orvane_harness.h"

using namespace orvtest;

namespace {

// Every test gets its own server on a port read back at run time and its own client instance
// already pointed at that server; a test that needs another server calls ORV_SetP2PSvr again.
class P2PTest : public ::testing::Test {
protected:
    void SetUp() override {
        srv = ORVD_P2PServerStart(nullptr);
        ASSERT_NE(srv, nullptr);
        server = addr_of(ORVD_P2PServerPort(srv));
        orv = init_instance();
        ASSERT_NE(orv, nullptr);
        ASSERT_EQ(ORV_SetP2PSvr(orv, server.c_str()), 0);
    }
    // Teardown runs from the dependents to what they depend on: the link before the instance it
    // was created from, then the devices, and last the server they registered with. The loop binds
    // by reference so that ORVD_Stop receives the address of the vector's own element.
    void TearDown() override {
        if (link != nullptr) ORV_LINK_Close(&link);
        ORV_Deinit(&orv);
        for (auto *&d : devs) ORVD_Stop(&d);
        ORVD_P2PServerStop(&srv);
    }
    // Uses EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
    // function that returns a pointer. The device goes into devs for TearDown to stop, and rec
    // must stay alive until then, which is why tests take it from drecs.
    orvd_device_t *start_device(const char *uid, DeviceRec *rec) {
        orvd_hooks_t h = device_hooks();
        orvd_device_t *d = ORVD_Start(uid, nullptr, &h, rec);
        EXPECT_NE(d, nullptr);
        EXPECT_EQ(ORVD_Register(d, server.c_str()), 0);
        devs.push_back(d);
        return d;
    }

    orvd_p2p_server_t *srv = nullptr;
    std::string server;
    // Recorders outlive the links, which TearDown closes.
    ClientRec &rec() { return recs.emplace_back(); }
    // A deque's emplace_back leaves references to existing elements valid, so a test can hold
    // several recorders at once; a vector could move them when it grows.
    std::deque<ClientRec> recs;
    std::deque<DeviceRec> drecs;  // outlive the devices, which TearDown stops
    orv_t *orv = nullptr;
    orv_link_t *link = nullptr;
    std::vector<orvd_device_t *> devs;
};

TEST_F(P2PTest, ConnectByUidAloneResolvesThroughTheServer) {
    DeviceRec &drec = drecs.emplace_back();
    orvd_device_t *d = start_device("CAM-A", &drec);
    ClientRec &r = rec();
    link = ORV_LINK_Create(orv, &r);
    char where[64] = "";
    // The odd starting value of rtt lets the later EXPECT_LT show that the call really stored a
    // measurement.
    uint32_t mode = 0, rtt = 12345;
    ASSERT_EQ(ORV_LINK_Connect_p2p_get_turn_info(link, "CAM-A", 10000, where, &mode, &rtt), 0);
    EXPECT_EQ(std::string(where), addr_of(ORVD_GetPort(d)));
    EXPECT_EQ(mode, ORV_MODE_P2P);
    EXPECT_LT(rtt, 12345u);
    ASSERT_TRUE(r.wait_connects(1));
    EXPECT_EQ(r.connect_value, ORV_MODE_P2P);
    ASSERT_TRUE(drec.wait_ups(1));
    // The same through the other two entries, on fresh links.
    ClientRec &r2 = rec(), &r3 = rec();
    orv_link_t *l2 = ORV_LINK_Create(orv, &r2);
    orv_link_t *l3 = ORV_LINK_Create(orv, &r3);
    EXPECT_EQ(ORV_LINK_Connect_p2p(l2, "CAM-A", 10000), 0);
    EXPECT_EQ(ORV_LINK_Connect(l3, "CAM-A", nullptr, 10000), 0);
    EXPECT_EQ(ORV_LINK_Connect_p2p(l3, nullptr, 10000), ORV_ERR_NO_TARGET);
    // TearDown closes only the link member, so extra links have to be closed here.
    ORV_LINK_Close(&l2);
    ORV_LINK_Close(&l3);
}

TEST_F(P2PTest, UnknownUidAndUnreachableServer) {
    ClientRec &r = rec();
    link = ORV_LINK_Create(orv, &r);
    EXPECT_EQ(ORV_LINK_Connect_p2p(link, "NOBODY", 10000), ORV_ERR_UID_UNKNOWN);
    // A stopped device leaves no stale registration behind.
    DeviceRec &drec = drecs.emplace_back();
    orvd_device_t *d = start_device("CAM-B", &drec);
    ORVD_Stop(&d);
    // ORVD_Stop was given the local copy of the pointer, so devs still holds the old value;
    // clearing it keeps TearDown from stopping the device a second time.
    devs.clear();
    int rc = 0;
    // The server may notice the stop a little late, so other results are retried, with up to 200
    // pauses of 20 ms (4 s) besides the time the calls take.
    for (int i = 0; i < 200; i++) {
        rc = ORV_LINK_Connect_p2p(link, "CAM-B", 10000);
        if (rc == ORV_ERR_UID_UNKNOWN) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(rc, ORV_ERR_UID_UNKNOWN);
    ASSERT_EQ(ORV_SetP2PSvr(orv, addr_of(closed_port()).c_str()), 0);
    // The uid is the same as before, but a server that cannot be reached must give a different
    // error from one that does not know the id.
    EXPECT_EQ(ORV_LINK_Connect_p2p(link, "CAM-B", 10000), ORV_ERR_P2P_SERVER);
    EXPECT_EQ(r.connects, 0);
}

// Shared between the search callback and the waiting test under mu. A multiset keeps duplicates,
// so a device reported twice shows up in the comparison.
struct Found {
    std::mutex mu;
    std::condition_variable cv;
    std::multiset<std::string> uids;
};

TEST_F(P2PTest, SearchFindsEachRegisteredDeviceOnce) {
    DeviceRec &ra = drecs.emplace_back(), &rb = drecs.emplace_back();
    start_device("CAM-1", &ra);
    start_device("CAM-2", &rb);
    Found f;
    auto cb = [](const char *uid, void *ctx) {
        auto *ff = static_cast<Found *>(ctx);
        std::lock_guard<std::mutex> g(ff->mu);
        ff->uids.insert(uid);
        ff->cv.notify_all();
    };
    ASSERT_EQ(ORV_SearchDeviceStart(orv, cb, &f), 0);
    {
        std::unique_lock<std::mutex> lk(f.mu);
        ASSERT_TRUE(wait_for(lk, f.cv, [&] { return f.uids.size() >= 2; }));
    }
    // Stopping comes before the comparison because uids is then read without the lock.
    ASSERT_EQ(ORV_SearchDeviceStop(orv), 0);
    EXPECT_EQ(f.uids, (std::multiset<std::string>{"CAM-1", "CAM-2"}));
    // A second search after the first has ended.
    ASSERT_EQ(ORV_SearchDeviceStart(orv, cb, &f), 0);
    ASSERT_EQ(ORV_SearchDeviceStop(orv), 0);
}

// A hostile p2p server: a search reads at most 1024 "DEV" lines, whether or
// not they hold a well-formed id, and a resolve accepts only a proper address.
TEST_F(P2PTest, HostileServerAnswersAreBounded) {
    std::string flood;
    for (int i = 0; i < 1100; i++) flood += "DEV bad/id\n";
    flood += "DEV LATE-1\nEND\n";
    RawP2PServer fake(flood);
    ASSERT_EQ(ORV_SetP2PSvr(orv, addr_of(fake.port()).c_str()), 0);
    Found f;
    std::atomic<int> calls{0};
    auto cb = [](const char *, void *ctx) { static_cast<std::atomic<int> *>(ctx)->fetch_add(1); };
    ASSERT_EQ(ORV_SearchDeviceStart(orv, cb, &calls), 0);
    // The search ends by itself; a second start is then accepted.
    int rc = ORV_ERR_BUSY;
    // Starting from ORV_ERR_BUSY makes the loop run at least once, and it waits about 10 s at
    // most. The start that succeeds leaves a new search running, hence the stop below.
    for (int i = 0; i < 1000 && rc == ORV_ERR_BUSY; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        rc = ORV_SearchDeviceStart(orv, cb, &calls);
    }
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(ORV_SearchDeviceStop(orv), 0);
    EXPECT_EQ(calls.load(), 0);

    // In order: no port, a port above 65535, a word that merely begins with ADDR, and extra text
    // after a valid address.
    const char *answers[] = {"ADDR 127.0.0.1\n", "ADDR 1.2.3.4:99999\n", "ADDRESS\n",
                             "ADDR 127.0.0.1:1 trailing\n"};
    for (const char *a : answers) {
        RawP2PServer bad(a);
        ASSERT_EQ(ORV_SetP2PSvr(orv, addr_of(bad.port()).c_str()), 0);
        ClientRec &r = rec();
        orv_link_t *l = ORV_LINK_Create(orv, &r);
        EXPECT_EQ(ORV_LINK_Connect_p2p(l, "CAM-X", 3000), ORV_ERR_P2P_SERVER) << a;
        ORV_LINK_Close(&l);
    }
}

// Hostile clients of the server: an endless line, a flood of requests.
TEST_F(P2PTest, ServerBoundsWhatClientsSend) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(ORVD_P2PServerPort(srv));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // There is no newline in these 4096 bytes, so the server never sees a complete line.
    std::string junk(4096, 'A');
    // MSG_NOSIGNAL keeps a connection the server has already dropped from killing the test with
    // SIGPIPE.
    send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    char buf[64];
    // The server drops the connection (end of stream or reset) instead of
    // buffering without end.
    EXPECT_LE(recv(fd, buf, sizeof buf, 0), 0);
    close(fd);
    // Bad registrations are refused and the server keeps serving.
    fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // Sent in one go to check that each line gets its own answer: an id with a slash, port 0, and
    // a RESOLVE without an id.
    std::string req = "REGISTER bad/uid 127.0.0.1:1\nREGISTER OK-1 127.0.0.1:0\nRESOLVE\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    // TCP may deliver the replies in pieces, so reading goes on until three newlines have arrived.
    while (std::count(got.begin(), got.end(), '\n') < 3) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "ERR bad registration\nERR bad registration\nERR bad request\n");
    close(fd);
    ClientRec &r = rec();
    link = ORV_LINK_Create(orv, &r);
    // OK-1 is well formed and was refused only for its port, so this shows the refused
    // registration left no entry.
    EXPECT_EQ(ORV_LINK_Connect_p2p(link, "OK-1", 10000), ORV_ERR_UID_UNKNOWN);
}

}  // namespace
