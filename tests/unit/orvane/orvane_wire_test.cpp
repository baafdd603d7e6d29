// The link against a hand-driven peer: untrusted frame headers, a peer that
// stops reading, and priority messages.
#include <gtest/gtest.h>

#include <deque>

#include "orvane_harness.h"

using namespace orvtest;

namespace {

class WireTest : public ::testing::Test {
protected:
    void SetUp() override {
        orv = init_instance();
        ASSERT_NE(orv, nullptr);
    }
    void TearDown() override {
        if (link != nullptr) ORV_LINK_Close(&link);
        ORV_Deinit(&orv);
    }
    void connect_to(RawDevice &peer, ClientRec &r) {
        link = ORV_LINK_Create(orv, &r);
        std::thread acceptor([&] { EXPECT_TRUE(peer.accept_and_welcome()); });
        EXPECT_EQ(ORV_LINK_Connect(link, "RAW-1", addr_of(peer.port()).c_str(), 10000), 0);
        acceptor.join();
        EXPECT_TRUE(r.wait_connects(1));
    }
    // Recorders outlive the links, which TearDown closes.
    ClientRec &rec() { return recs.emplace_back(); }
    std::deque<ClientRec> recs;
    orv_t *orv = nullptr;
    orv_link_t *link = nullptr;
};

TEST_F(WireTest, BadFrameHeadersDropTheLink) {
    struct Case {
        const char *name;
        uint8_t header[8];
        uint32_t reason;
    } cases[] = {
        // A length above ORV_MAX_MESSAGE is never allocated.
        {"oversized", {'O', 'V', 1, 3, 0x01, 0x00, 0x00, 0x04}, (uint32_t)ORV_ERR_TOO_LARGE},
        {"largest length", {'O', 'V', 1, 3, 0xff, 0xff, 0xff, 0xff}, (uint32_t)ORV_ERR_TOO_LARGE},
        {"bad magic", {'X', 'V', 1, 3, 1, 0, 0, 0}, (uint32_t)ORV_ERR_HANDSHAKE},
    };
    for (const Case &c : cases) {
        RawDevice peer("RAW-1");
        ClientRec &r = rec();
        connect_to(peer, r);
        // An unknown frame type is consumed; a good message still arrives.
        const uint8_t unknown[] = {'O', 'V', 1, 9, 2, 0, 0, 0, 'z', 'z'};
        const uint8_t good[] = {'O', 'V', 1, 3, 2, 0, 0, 0, 'h', 'i'};
        ASSERT_TRUE(peer.send_raw(unknown, sizeof unknown));
        ASSERT_TRUE(peer.send_raw(good, sizeof good));
        ASSERT_TRUE(peer.send_raw(c.header, sizeof c.header));
        ASSERT_TRUE(r.wait_disconnects(1)) << c.name;
        std::lock_guard<std::mutex> g(r.mu);
        EXPECT_EQ(r.disconnect_reason, c.reason) << c.name;
        ASSERT_EQ(r.received.size(), 1u) << c.name;
        EXPECT_EQ(r.received[0], (Bytes{'h', 'i'})) << c.name;
        EXPECT_EQ(r.events.back().first, ORV_EVENT_LINK_DOWN) << c.name;
        ORV_LINK_Close(&link);
    }
}

// What a device answers to the hello is untrusted: every answer but a
// proper welcome with a well-formed device id fails the connect.
TEST_F(WireTest, BadHandshakeAnswersFailTheConnect) {
    auto welcome = [](uint8_t status, const std::string &uid) {
        uint8_t n = static_cast<uint8_t>(1 + uid.size());
        Bytes b = {'O', 'V', 1, 2, n, 0, 0, 0, status};
        for (char ch : uid) b.push_back(static_cast<uint8_t>(ch));
        return b;
    };
    struct Case {
        const char *name;
        const char *uid;  // asked for by the client
        Bytes answer;
        int expected;
    } cases[] = {
        {"good", nullptr, welcome(0, "RAW-1"), 0},
        {"id with a NUL inside", nullptr, welcome(0, std::string("RAW-1\0junk", 10)),
         ORV_ERR_HANDSHAKE},
        {"id not allowed", nullptr, welcome(0, "RAW 1"), ORV_ERR_HANDSHAKE},
        {"no id", nullptr, welcome(0, ""), ORV_ERR_HANDSHAKE},
        {"unknown status", nullptr, welcome(7, "RAW-1"), ORV_ERR_HANDSHAKE},
        {"mismatch status", nullptr, welcome(1, "RAW-1"), ORV_ERR_UID_MISMATCH},
        {"another id", "RAW-2", welcome(0, "RAW-1"), ORV_ERR_UID_MISMATCH},
        {"not a welcome", nullptr, {'O', 'V', 1, 3, 1, 0, 0, 0, 0}, ORV_ERR_HANDSHAKE},
        {"empty welcome", nullptr, {'O', 'V', 1, 2, 0, 0, 0, 0}, ORV_ERR_HANDSHAKE},
        {"oversized welcome", nullptr, {'O', 'V', 1, 2, 0xff, 0xff, 0xff, 0xff}, ORV_ERR_HANDSHAKE},
        {"closed instead", nullptr, {}, ORV_ERR_HANDSHAKE},
    };
    for (const Case &c : cases) {
        RawDevice peer("RAW-1");
        ClientRec &r = rec();
        orv_link_t *l = ORV_LINK_Create(orv, &r);
        std::thread acceptor([&] {
            EXPECT_TRUE(peer.accept_and_answer(c.answer)) << c.name;
            peer.close_client();
        });
        EXPECT_EQ(ORV_LINK_Connect(l, c.uid, addr_of(peer.port()).c_str(), 5000), c.expected)
            << c.name;
        acceptor.join();
        if (c.expected == 0) {
            EXPECT_TRUE(r.wait_connects(1)) << c.name;
        }
        ORV_LINK_Close(&l);
        EXPECT_EQ(r.connects, c.expected == 0 ? 1 : 0) << c.name;
    }
}

// A peer that aborts the connection (a reset) has closed the link.
TEST_F(WireTest, PeerResetIsAClose) {
    RawDevice peer("RAW-1");
    ClientRec &r = rec();
    connect_to(peer, r);
    peer.reset_client();
    ASSERT_TRUE(r.wait_disconnects(1));
    std::lock_guard<std::mutex> g(r.mu);
    EXPECT_EQ(r.disconnect_reason, static_cast<uint32_t>(ORV_ERR_CLOSED));
    EXPECT_EQ(r.events.back().first, ORV_EVENT_LINK_DOWN);
}

// With the peer not reading, the writer is held inside a first large
// message; a priority message queued after normal ones goes out next.
TEST_F(WireTest, PriorityGoesAheadOfQueuedMessagesAndSendsAreBounded) {
    RawDevice peer("RAW-1", 4096);
    ClientRec &r = rec();
    connect_to(peer, r);
    // Small socket buffers at both ends: the first message cannot leave
    // whole, so the writer is still inside it when the others are queued.
    ASSERT_TRUE(peer.limit_client_send_buffer(4096));
    Bytes big = pattern(2048 * 1024 - 16 * 1024, 1);  // nearly the whole queue
    Bytes n1 = pattern(1000, 2), n2 = pattern(1000, 3), p = pattern(1000, 4);
    ASSERT_EQ(ORV_LINK_Send(link, big.data(), (uint32_t)big.size(), 0), (int)big.size());
    ASSERT_EQ(ORV_LINK_Send(link, n1.data(), 1000, 0), 1000);
    ASSERT_EQ(ORV_LINK_Send(link, n2.data(), 1000, 0), 1000);
    ASSERT_EQ(ORV_LINK_Send(link, p.data(), 1000, 1), 1000);
    orv_conn_info_t ci{};
    ASSERT_EQ(ORV_LINK_GetConnInfo(link, &ci), 0);
    // bytes_sent counts the bytes written: fewer than the first frame's
    // means the link is still inside it.
    ASSERT_LT(ci.bytes_sent, big.size() + 8);

    // The queue is full now: a further send waits about 5 s, then gives up.
    Bytes fill = pattern(256 * 1024, 5);
    auto t0 = std::chrono::steady_clock::now();
    int rc = 0;
    while ((rc = ORV_LINK_Send(link, fill.data(), (uint32_t)fill.size(), 0)) > 0) {
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(rc, ORV_ERR_SEND_TIMEOUT);
    EXPECT_GE(ms, 4500);
    EXPECT_LT(ms, 15000);

    // The first message may still have been queued when the priority one
    // came (then that goes first) or already in flight; either way the
    // priority message passes the queued normal ones, and every frame is
    // whole.
    std::vector<Bytes> order(4);
    for (auto &m : order) ASSERT_TRUE(peer.read_frame(&m));
    EXPECT_TRUE((order[0] == big && order[1] == p) || (order[0] == p && order[1] == big));
    EXPECT_TRUE(order[2] == n1);
    EXPECT_TRUE(order[3] == n2);
    // The peer goes away: one disconnect, and sends fail as closed.
    peer.close_client();
    ASSERT_TRUE(r.wait_disconnects(1));
    EXPECT_EQ(ORV_LINK_Send(link, "x", 1, 0), ORV_ERR_CLOSED);
    std::lock_guard<std::mutex> g(r.mu);
    EXPECT_EQ(r.disconnects, 1);
}

// A large send writes from the caller's bytes while the peer reads, but for
// a short while only: to a peer that reads slowly or not at all it returns
// soon with the rest queued (the queue has room), and the frame still
// arrives whole, whether the rest begins after a part written in place (the
// slow peer) or right after the first write (the stopped one).
TEST_F(WireTest, LargeSendToASlowOrStoppedPeerReturnsWithTheRestQueued) {
    for (bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "peer reads 4 KiB every 2 ms" : "peer stopped reading");
        RawDevice peer("RAW-1", 4096);
        ClientRec &r = rec();
        connect_to(peer, r);
        ASSERT_TRUE(peer.limit_client_send_buffer(4096));
        Bytes big = pattern(1536 * 1024, 7), small = pattern(100, 8), got_big, got_small;
        std::atomic<bool> read_ok{false};
        std::thread reader;
        if (slow) {
            reader = std::thread([&] {
                read_ok = peer.read_frame_slowly(&got_big, 4096, std::chrono::milliseconds(2)) &&
                          peer.read_frame(&got_small);
            });
        }
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(ORV_LINK_Send(link, big.data(), (uint32_t)big.size(), 0), (int)big.size());
        ASSERT_EQ(ORV_LINK_Send(link, small.data(), (uint32_t)small.size(), 0), (int)small.size());
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0).count();
        // Far below the 0.8 s the slow peer takes to read the frame, and the
        // 5 s a send may wait for room in a full queue.
        EXPECT_LT(ms, 400);
        if (slow) {
            reader.join();
        } else {
            read_ok = peer.read_frame(&got_big) && peer.read_frame(&got_small);
        }
        EXPECT_TRUE(read_ok.load());
        EXPECT_TRUE(got_big == big);
        EXPECT_TRUE(got_small == small);
        ORV_LINK_Close(&link);
    }
}

// Close and shut-down are not held up by a peer that stops reading.
TEST_F(WireTest, CloseIsNotHeldByAPeerThatStopsReading) {
    RawDevice peer("RAW-1", 4096);
    ClientRec &r = rec();
    connect_to(peer, r);
    Bytes big = pattern(4u << 20, 1);
    ASSERT_EQ(ORV_LINK_Send(link, big.data(), (uint32_t)big.size(), 0), (int)big.size());
    orv_link_t *l = link;
    std::thread sender([&big, l] {
        // Waits for room, then fails as closed when the link goes.
        int rc = ORV_LINK_Send(l, big.data(), (uint32_t)big.size(), 0);
        EXPECT_TRUE(rc == ORV_ERR_CLOSED || rc == ORV_ERR_INVALID_ARG || rc > 0) << rc;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto t0 = std::chrono::steady_clock::now();
    link = nullptr;
    ASSERT_EQ(ORV_LINK_Close(&l), 0);
    sender.join();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 2000);
}

}  // namespace
