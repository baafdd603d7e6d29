// The transport hooks: the pipe's lifetime, receive routing, bandwidth,
// link texts, and disconnects racing a local close or a shut-down.
#include <array>
#include <cstring>

#include "transport_fixture.h"

namespace transport_test {
namespace {

using Hooks = TransportTest;

// Holds the hook that calls hold() until open(), so a test can act while
// that hook is running.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false;

    void hold() {
        std::unique_lock<std::mutex> lk(m);
        entered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return released; });
    }
    // True once a hook is held (within a generous 30 s).
    bool wait_entered() {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(30), [&] { return entered; });
    }
    void open() {
        std::lock_guard<std::mutex> lk(m);
        released = true;
        cv.notify_all();
    }
};

TEST_F(Hooks, PipeLivesFromConnectToDisconnect) {
    start();
    session_t *s = connected_session(&handle_a, 7);
    ASSERT_NE(s, nullptr);
    orv_link_t *link = s->link;
    pipe_t *pipe = s->pipe;
    ASSERT_NE(pipe, nullptr);
    EXPECT_TRUE(log.contains("INFO", "OnConnect pipe " + ptr(pipe)));
    {
        std::lock_guard<std::mutex> lk(core().m);
        ASSERT_EQ(core().new_sessions.size(), 1u);
        EXPECT_EQ(core().new_sessions[0], std::make_pair(s, uint64_t{7}));
    }

    // Whole application messages reach the receive thread byte for byte and
    // in order, also one larger than the pipe; media frames never enter it.
    Bytes big(15000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    const std::vector<Bytes> msgs = {ovat_message(31, {1, 2, 3}), ovat_message(41, big),
                                     ovat_message(11, {})};
    const Bytes frame = marf_frame(100);
    ASSERT_TRUE(fakeorv::fire_recv(link, msgs[0].data(), static_cast<int32_t>(msgs[0].size())));
    ASSERT_TRUE(fakeorv::fire_recv(link, frame.data(), static_cast<int32_t>(frame.size())));
    for (size_t i = 1; i < msgs.size(); ++i)
        ASSERT_TRUE(fakeorv::fire_recv(link, msgs[i].data(), static_cast<int32_t>(msgs[i].size())));
    ASSERT_TRUE(core().wait_for([] { return core().pipe_messages.size() >= 3; }));
    {
        std::lock_guard<std::mutex> lk(core().m);
        EXPECT_EQ(core().pipe_messages, msgs);
        EXPECT_EQ(core().media, std::vector<Bytes>{frame});
    }

    // The transport drops the link: pipe closed before the core is told,
    // receive thread joined, reason -11, no pipe afterwards.
    ASSERT_TRUE(fakeorv::fire_disconnect(link));
    EXPECT_EQ(s->pipe, nullptr);
    {
        std::lock_guard<std::mutex> lk(core().m);
        ASSERT_EQ(core().closes.size(), 1u);
        const CloseRecord &rec = core().closes[0];
        EXPECT_EQ(rec.session, s);
        EXPECT_EQ(rec.context, &handle_a);
        EXPECT_EQ(rec.reason, -11);
        EXPECT_TRUE(rec.pipe_was_closed);
        EXPECT_TRUE(rec.reader_was_running);
        EXPECT_FALSE(rec.link_was_closed);
    }
    ASSERT_TRUE(fakeorv::fire_disconnect(link));
    EXPECT_EQ(close_count(), 1u);

    // Bytes that arrive with no pipe are reported and lost.
    log.clear();
    ASSERT_TRUE(fakeorv::fire_recv(link, msgs[0].data(), static_cast<int32_t>(msgs[0].size())));
    EXPECT_EQ(errors(), std::vector<std::string>{"session:" + ptr(s) + " context:" +
                                                 ptr(&handle_a) + " pipe write failed"});

    // The session stays registered; its close finds no pipe to report.
    log.clear();
    EXPECT_EQ(session_manager_close(s), 0);
    EXPECT_EQ(info().size(), 2u);  // ORV_LINK_Close and the final line only
    EXPECT_EQ(close_count(), 1u);
}

TEST_F(Hooks, ReceiveRoutesWhatTheDataCheckHandsBack) {
    start();
    session_t *s = connected_session(&handle_a);
    ASSERT_NE(s, nullptr);
    const Bytes chunk = marf_frame(8);
    const Bytes answer = ovat_message(31, {9, 9});
    const Bytes frame = marf_frame(20);
    struct Case {
        const char *label;
        int check_result;
        bool replaces;
        Bytes replacement;
        Bytes chunk;
        size_t pipe_messages;  // expected totals after the case
        size_t media;
    };
    const std::vector<Case> cases = {
        {"chunk kept for later", 1, false, {}, chunk, 0, 0},
        {"reassembled answer", 0, true, answer, chunk, 1, 0},
        {"reassembled frame", 0, true, frame, chunk, 1, 1},
        {"whole message shorter than a magic", 0, false, {}, Bytes{'O', 'V'}, 1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        {
            std::lock_guard<std::mutex> lk(core().m);
            core().data_check_result = c.check_result;
            core().data_check_replaces = c.replaces;
            core().replacement = c.replacement;
        }
        ASSERT_TRUE(
            fakeorv::fire_recv(s->link, c.chunk.data(), static_cast<int32_t>(c.chunk.size())));
        if (c.pipe_messages > 0) {
            ASSERT_TRUE(
                core().wait_for([&] { return core().pipe_messages.size() >= c.pipe_messages; }));
        }
        std::lock_guard<std::mutex> lk(core().m);
        EXPECT_EQ(core().pipe_messages.size(), c.pipe_messages);
        EXPECT_EQ(core().media.size(), c.media);
    }
    std::lock_guard<std::mutex> lk(core().m);
    EXPECT_EQ(core().pipe_messages[0], answer);
    EXPECT_EQ(core().media[0], frame);
    EXPECT_EQ(core().media[1], (Bytes{'O', 'V'}));
}

// A negative length widened with its sign would look like a count near 2^64
// to the data check and to the pipe copy: the delivery is dropped before
// either sees it, and the link goes on.
TEST_F(Hooks, NegativeLengthDeliveryIsDropped) {
    start();
    session_t *s = connected_session(&handle_a);
    ASSERT_NE(s, nullptr);
    const Bytes answer = ovat_message(31, {7});
    ASSERT_TRUE(fakeorv::fire_recv(s->link, answer.data(), -1));
    {
        std::lock_guard<std::mutex> lk(core().m);
        EXPECT_EQ(core().data_checks, 0);
        EXPECT_TRUE(core().media.empty());
    }
    ASSERT_TRUE(fakeorv::fire_recv(s->link, answer.data(), static_cast<int32_t>(answer.size())));
    ASSERT_TRUE(core().wait_for([] { return !core().pipe_messages.empty(); }));
    std::lock_guard<std::mutex> lk(core().m);
    EXPECT_EQ(core().data_checks, 1);
    EXPECT_EQ(core().pipe_messages, std::vector<Bytes>{answer});
}

TEST_F(Hooks, WithoutADataSlotFramesAreDroppedAndAnswersStillArrive) {
    start(/*with_data=*/false);
    session_t *s = connected_session(&handle_a);
    ASSERT_NE(s, nullptr);
    const Bytes frame = marf_frame(30);
    const Bytes answer = ovat_message(31, {5});
    ASSERT_TRUE(fakeorv::fire_recv(s->link, frame.data(), static_cast<int32_t>(frame.size())));
    ASSERT_TRUE(fakeorv::fire_recv(s->link, answer.data(), static_cast<int32_t>(answer.size())));
    ASSERT_TRUE(core().wait_for([] { return !core().pipe_messages.empty(); }));
    std::lock_guard<std::mutex> lk(core().m);
    EXPECT_EQ(core().pipe_messages, std::vector<Bytes>{answer});
    EXPECT_TRUE(core().media.empty());
    EXPECT_TRUE(log.messages("ERROR").empty());
}

TEST_F(Hooks, EmptyCallbackSlotsAreSkipped) {
    proc_callbacks_t none{};
    ASSERT_EQ(session_manager_init(&none), 0);
    session_t *s = session_manager_create(&handle_a);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(session_manager_connect(s, &handle_a, "U", nullptr, 0, 10000), 0);
    orv_link_t *link = s->link;
    fakeorv::drain(link);
    ASSERT_NE(s->pipe, nullptr);  // the pipe exists even though no core was told
    const Bytes answer = ovat_message(31, {1});
    const Bytes frame = marf_frame(4);
    int32_t samples[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    EXPECT_TRUE(fakeorv::fire_recv(link, answer.data(), static_cast<int32_t>(answer.size())));
    EXPECT_TRUE(fakeorv::fire_recv(link, frame.data(), static_cast<int32_t>(frame.size())));
    EXPECT_TRUE(fakeorv::fire_bandwidth(link, samples));
    EXPECT_TRUE(fakeorv::fire_link_event(link, "e"));
    EXPECT_TRUE(fakeorv::fire_link_info(link, "i"));
    EXPECT_TRUE(fakeorv::fire_disconnect(link));
    EXPECT_EQ(s->pipe, nullptr);
    EXPECT_TRUE(log.messages("ERROR").empty());
}

TEST_F(Hooks, SecondConnectKeepsThePipeAndTheReceiveThread) {
    start();
    session_t *s = connected_session(&handle_a);
    ASSERT_NE(s, nullptr);
    pipe_t *pipe = s->pipe;
    log.clear();
    ASSERT_TRUE(fakeorv::fire_connect(s->link, 9));
    EXPECT_EQ(s->pipe, pipe);
    EXPECT_EQ(info(), std::vector<std::string>{"OnConnect: session " + ptr(s) +
                                               " already connected, pipe " + ptr(pipe) + " kept"});
    EXPECT_EQ(new_session_count(), 1u);

    // The first receive thread still reads the same pipe.
    const Bytes answer = ovat_message(31, {4, 2});
    ASSERT_TRUE(fakeorv::fire_recv(s->link, answer.data(), static_cast<int32_t>(answer.size())));
    ASSERT_TRUE(core().wait_for([] { return !core().pipe_messages.empty(); }));
    EXPECT_EQ(session_manager_close(s), 0);
    EXPECT_EQ(close_count(), 1u);
}

TEST_F(Hooks, BandwidthAveragesTheMeasuredSlots) {
    start();
    session_t *s = session_manager_create(&handle_a);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(session_manager_connect(s, &handle_a, "U", nullptr, 0, 10000), 0);
    constexpr int32_t M = 0x7FFFFFFF;
    struct Case {
        const char *label;
        std::array<int32_t, 11> samples;
        uint32_t rate;
    };
    const std::vector<Case> cases = {
        {"two measured", {100, 200, -1, -1, -1, -1, -1, -1, -1, -1, 999}, 150},
        {"none measured: the transport's average",
         {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 999},
         999},
        {"ten equal", {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 1}, 7},
        {"truncating division, any negative skipped", {-5, 3, -1, -1, 5, -1, -1, -1, -9, -1, 0}, 4},
        {"zero is a measurement", {0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 50}, 0},
        // The sum wraps modulo 2^32: 10 * 0x7FFFFFFF = 0xFFFFFFF6 (mod 2^32).
        {"32-bit sum wraps", {M, M, M, M, M, M, M, M, M, M, 1}, 0xFFFFFFF6u / 10},
        {"negative average taken as u32",
         {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -2},
         0xFFFFFFFEu},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        {
            std::lock_guard<std::mutex> lk(core().m);
            core().rates.clear();
        }
        ASSERT_TRUE(fakeorv::fire_bandwidth(s->link, c.samples.data()));
        std::lock_guard<std::mutex> lk(core().m);
        EXPECT_EQ(core().rates, std::vector<uint32_t>{c.rate});
    }
}

TEST_F(Hooks, LinkTextsReachTheCoreAndNullSessionsAreIgnored) {
    start();
    session_t *s = session_manager_create(&handle_a);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(session_manager_connect(s, &handle_a, "U", nullptr, 0, 10000), 0);
    fakeorv::fire_link_event_ctx(nullptr, "ignored");
    fakeorv::fire_link_info_ctx(nullptr, "ignored");
    ASSERT_TRUE(fakeorv::fire_link_event(s->link, "link up"));
    ASSERT_TRUE(fakeorv::fire_link_info(s->link, "mode=direct"));
    ASSERT_TRUE(fakeorv::fire_link_event(s->link, nullptr));
    std::lock_guard<std::mutex> lk(core().m);
    using Text = std::pair<std::string, uint64_t>;
    EXPECT_EQ(core().link_events, (std::vector<Text>{{"link up", 7}, {"(null)", 0}}));
    EXPECT_EQ(core().link_infos, (std::vector<Text>{{"mode=direct", 11}}));
}

// A disconnect that the transport is delivering while the handle is closed
// locally: the close must not wait for the lock across ORV_LINK_Close (the
// transport waits there for the running OnDisconnect, which waits for the
// lock), and the core hears of the end exactly once.
TEST_F(Hooks, DisconnectRacingCloseNeverDeadlocks) {
    start();
    constexpr int kRounds = 200;
    int dropped = 0;
    for (int i = 0; i < kRounds; ++i) {
        session_t *s = connected_session(&handle_a);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(fakeorv::fire_disconnect(s->link, /*wait=*/false));
        if (i % 2) std::this_thread::yield();
        run_or_abort([s] { EXPECT_EQ(session_manager_close(s), 0); }, std::chrono::seconds(60),
                     "session_manager_close racing OnDisconnect");
        std::lock_guard<std::mutex> lk(core().m);
        ASSERT_EQ(core().closes.size(), static_cast<size_t>(i + 1));
        int32_t reason = core().closes.back().reason;
        ASSERT_TRUE(reason == -10 || reason == -11) << reason;
        dropped += reason == -11;
    }
    RecordProperty("disconnect_first", dropped);
}

TEST_F(Hooks, CloseWaitsForADisconnectInProgress) {
    start();
    session_t *s = connected_session(&handle_a);
    ASSERT_NE(s, nullptr);
    Gate gate;
    core().before_close = [&](session_t *, int32_t) { gate.hold(); };
    ASSERT_TRUE(fakeorv::fire_disconnect(s->link, /*wait=*/false));
    ASSERT_TRUE(gate.wait_entered());
    // OnDisconnect holds the lock inside on_session_close; the close waits.
    std::thread closer([&] { EXPECT_EQ(session_manager_close(s), 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.open();
    closer.join();
    std::lock_guard<std::mutex> lk(core().m);
    ASSERT_EQ(core().closes.size(), 1u);
    EXPECT_EQ(core().closes[0].reason, -11);
    EXPECT_FALSE(log.contains_fragment("session_manager_close 1111"));
}

TEST_F(Hooks, DisconnectRacingShutDownNeverDeadlocks) {
    constexpr int kRounds = 100;
    for (int i = 0; i < kRounds; ++i) {
        core().clear();
        start();
        session_t *a = connected_session(&handle_a);
        session_t *b = connected_session(&handle_b);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        ASSERT_TRUE(fakeorv::fire_disconnect(a->link, /*wait=*/false));
        ASSERT_TRUE(fakeorv::fire_disconnect(b->link, /*wait=*/false));
        run_or_abort([] { EXPECT_EQ(session_manager_exit(), 0); }, std::chrono::seconds(60),
                     "session_manager_exit racing OnDisconnect");
        std::lock_guard<std::mutex> lk(core().m);
        ASSERT_EQ(core().closes.size(), 2u);
        EXPECT_NE(core().closes[0].session, core().closes[1].session);
    }
}

// The shut-down ends each session without the lock; a local close of a
// session it has taken returns at once and leaves the session to it (the
// caller's record is kept alive by the client core, not by this wait).
TEST_F(Hooks, CloseOfASessionTheShutDownTookReturnsAtOnce) {
    start();
    session_t *s = connected_session(&handle_a);
    ASSERT_NE(s, nullptr);
    Gate gate;
    core().before_close = [&](session_t *, int32_t) { gate.hold(); };
    std::thread exiter([] { EXPECT_EQ(session_manager_exit(), 0); });
    ASSERT_TRUE(gate.wait_entered());
    run_or_abort([&] { EXPECT_EQ(session_manager_close(s), 0); }, std::chrono::seconds(30),
                 "session_manager_close during the shut-down");
    gate.open();
    exiter.join();
    EXPECT_EQ(close_count(), 1u);
}

// A local close waits in ORV_LINK_Close without the lock (for a running
// hook of its link); a shut-down meanwhile must not end the transport under
// it.
TEST_F(Hooks, ShutDownWaitsForALinkCloseInProgress) {
    start();
    session_t *s = connected_session(&handle_a);
    ASSERT_NE(s, nullptr);
    Gate gate;
    core().before_link_event = [&] { gate.hold(); };
    ASSERT_TRUE(fakeorv::fire_link_event(s->link, "hold", /*wait=*/false));
    ASSERT_TRUE(gate.wait_entered());
    std::thread closer([&] { EXPECT_EQ(session_manager_close(s), 0); });
    ASSERT_TRUE(poll_until([] { return fakeorv::call_count("ORV_LINK_Close") == 1; }));
    std::thread exiter([] { EXPECT_EQ(session_manager_exit(), 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fakeorv::call_count("ORV_Deinit"), 0u);
    gate.open();
    closer.join();
    exiter.join();
    EXPECT_EQ(fakeorv::call_count("ORV_Deinit"), 1u);
    std::lock_guard<std::mutex> lk(core().m);
    ASSERT_EQ(core().closes.size(), 1u);
    EXPECT_EQ(core().closes[0].reason, -10);
}

}  // namespace
}  // namespace transport_test
