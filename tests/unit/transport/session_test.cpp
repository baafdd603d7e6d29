// Sessions: create, connect, close, send, receive and the session id.
#include <cstring>

#include "transport_fixture.h"

namespace transport_test {
namespace {

using Sessions = TransportTest;

// The session's own address is handed to the transport as the link context, which is how a hook of
// that link finds its session. The pipe stays null until a connection exists.
TEST_F(Sessions, CreateRegistersASessionAsTheLinkContext) {
    start();
    log.clear();
    session_t *s = session_manager_create(&handle_a);
    ASSERT_NE(s, nullptr);
    orv_link_t *link = fakeorv::last_link();
    EXPECT_EQ(s->link, link);
    EXPECT_EQ(s->context, &handle_a);
    EXPECT_EQ(s->pipe, nullptr);
    EXPECT_EQ(fakeorv::link_ctx(link), s);
    // The order matters: the transport's line comes first, then the library's own, which reports
    // the finished session.
    EXPECT_EQ(info(), (std::vector<std::string>{"ORV_LINK_Create(orv=" + ptr(fakeorv::instance()) +
                                                    ", ctx=" + ptr(s) + ") --> link=" + ptr(link),
                                                "session_manager_create(context=" + ptr(&handle_a) +
                                                    ") --> session=" + ptr(s)}));
}

TEST_F(Sessions, CreateFailsWhenTheTransportGivesNoLink) {
    start();
    fakeorv::set_link_create_returns_null(true);
    log.clear();
    EXPECT_EQ(session_manager_create(&handle_a), nullptr);
    ASSERT_EQ(errors().size(), 1u);
    // The session address is not returned on failure, so the text after "ctx=" is unknown. rfind
    // with position 0 tests for the prefix, and the tail is searched for separately.
    EXPECT_EQ(errors()[0].rfind("session_manager_create: ORV_LINK_Create(orv=" +
                                    ptr(fakeorv::instance()) + ", ctx=",
                                0),
              0u);
    EXPECT_NE(errors()[0].find(") --> link=(nil)"), std::string::npos);
    // Nothing stayed registered: shut-down finds no session to close.
    EXPECT_EQ(session_manager_exit(), 0);
    EXPECT_EQ(fakeorv::call_count("ORV_LINK_Close"), 0u);
}

// Gives a string of n ones. It is not a real address; the cases use it for its length, with 47 as
// the longest accepted and 48 as the first refused.
std::string ip_of(size_t n) {
    return std::string(n, '1');
}

struct AddressCase {
    const char *label;
    const char *uid;
    std::string ip;
    // A std::string cannot hold a null pointer, so this flag makes the call pass nullptr in place
    // of ip.c_str().
    bool ip_null;
    uint32_t port;
    int rc;  // the transport's code (scripted)
    int result;
    bool reaches_transport;
    std::string addr_arg;  // as the fake records it
    // "null" is the log's spelling for no address, whereas the fake records "(null)". The value
    // also tells the test not to expect the separate device_addr line.
    std::string log_addr;  // as the connect line shows it
    std::string error;     // the ERROR line, when refused
};

TEST_F(Sessions, ConnectArgumentsAndAddress) {
    start();
    // With the automatic hook off, a successful connect queues no OnConnect, so no hook runs
    // beside the exact log comparisons and one session can serve all cases.
    fakeorv::set_auto_on_connect(false);
    session_t *s = session_manager_create(&handle_a);
    ASSERT_NE(s, nullptr);
    const std::string link = ptr(s->link);
    const std::vector<AddressCase> cases = {
        {"ip and port", "U1", "10.0.0.2", false, 554, 0, 0, true, "10.0.0.2:554", "10.0.0.2:554",
         ""},
        {"empty ip: by id alone", "U1", "", false, 80, 0, 0, true, "(null)", "null", ""},
        {"no uid: by address alone", nullptr, "10.0.0.3", false, 1, 0, 0, true, "10.0.0.3:1",
         "10.0.0.3:1", ""},
        {"47-character ip", "U1", ip_of(47), false, 65535, 0, 0, true, ip_of(47) + ":65535",
         ip_of(47) + ":65535", ""},
        {"48-character ip", "U1", ip_of(48), false, 1, 0, -1, false, "", "",
         "session_manager_connect: invalid ip address"},
        {"neither", nullptr, "", true, 1, 0, -1, false, "", "",
         "session_manager_connect: invalid device id and ip address"},
        // Empty ip and no uid pass the check; the transport finds no target.
        {"empty ip, no uid", nullptr, "", false, 1, ORV_ERR_NO_TARGET, -13, true, "(null)", "null",
         ""},
    };
    for (const AddressCase &c : cases) {
        SCOPED_TRACE(c.label);
        log.clear();
        // The fake's call record grows over the whole test while the log is cleared per case, so
        // calls are compared with the count taken before.
        size_t before = fakeorv::call_count("ORV_LINK_Connect");
        // A result is queued only when the transport will be reached. Queued for a refused case,
        // it would stay behind and be taken by the next case's connect.
        if (c.reaches_transport) fakeorv::push_connect_result(c.rc);
        EXPECT_EQ(session_manager_connect(s, &handle_a, c.uid, c.ip_null ? nullptr : c.ip.c_str(),
                                          c.port, SESSION_CONNECT_TIMEOUT),
                  c.result);
        auto connects = calls_named("ORV_LINK_Connect");
        if (!c.reaches_transport) {
            // A refused address stops before the transport: no further call, one ERROR line and no
            // INFO line.
            EXPECT_EQ(connects.size(), before);
            EXPECT_EQ(errors(), std::vector<std::string>{c.error});
            EXPECT_TRUE(info().empty());
            continue;
        }
        ASSERT_EQ(connects.size(), before + 1);
        // SESSION_CONNECT_TIMEOUT reaches the transport as 10000.
        EXPECT_EQ(connects.back().args,
                  (std::vector<std::string>{link, c.uid ? c.uid : "(null)", c.addr_arg, "10000"}));
        std::vector<std::string> want;
        if (c.log_addr != "null")
            want.push_back("session_manager_connect: device_addr=" + c.log_addr);
        want.push_back("ORV_LINK_Connect(link=" + link + ", uid=" + (c.uid ? c.uid : "(null)") +
                       ", device_addr=" + c.log_addr +
                       ", timeout=10000) --> rc=" + std::to_string(c.rc));
        EXPECT_EQ(info(), want);
        // A failure reported by the transport is not logged as an ERROR. In the last case the code
        // appears in the INFO line and the caller gets -13.
        EXPECT_TRUE(errors().empty());
    }
}

// Runs four connect forms through the same list of transport codes. connect and connect_p2p
// translate the code, while connect_v2 and the turn-info form hand it back as it came.
TEST_F(Sessions, ConnectCodesAreMappedOnlyByTheMappingForms) {
    start();
    fakeorv::set_auto_on_connect(false);
    session_t *s = session_manager_create(&handle_a);
    ASSERT_NE(s, nullptr);
    const std::string link = ptr(s->link);
    // Only the addresses of these matter: they are expected to arrive at the transport unchanged.
    int i1 = 0, i2 = 0, i3 = 0;

    struct Form {
        const char *name;
        bool maps;
        std::function<int()> call;
        std::function<std::string(int)> line;
    };
    // The lambdas capture locals by reference, so this table cannot be moved out of the test as
    // settings() was.
    const std::vector<Form> forms = {
        {"connect", true,
         [&] { return session_manager_connect(s, &handle_a, "U", nullptr, 0, 10000); },
         [&](int rc) {
             return "ORV_LINK_Connect(link=" + link +
                    ", uid=U, device_addr=null, timeout=10000) --> rc=" + std::to_string(rc);
         }},
        {"connect_v2", false,
         [&] { return session_manager_connect_v2(s, &handle_a, "U", nullptr, 0, 10000); },
         [&](int rc) {
             return "ORV_LINK_Connect(link=" + link +
                    ", uid=U, device_addr=null, timeout=10000) --> rc=" + std::to_string(rc);
         }},
        {"connect_p2p", true, [&] { return session_manager_connect_p2p(s, &handle_a, "U", 10000); },
         [&](int rc) {
             return "ORV_LINK_Connect_p2p(link=" + link +
                    ", uid=U, timeout=10000) --> rc=" + std::to_string(rc);
         }},
        {"turn_info", false,
         [&] {
             return session_manager_connect_p2p_get_turn_info(s, &handle_a, "U", 10000, &i1, &i2,
                                                              &i3);
         },
         [&](int rc) {
             // The comparison is exact, including the name ORV_LINK_Connect and the two spaces
             // before "timeout", so a change to the log format has to be made here too.
             return "ORV_LINK_Connect(link=" + link +
                    ", uid=U,  timeout=10000) --> rc=" + std::to_string(rc);
         }},
    };
    // transport code -> mapped result
    const std::vector<std::pair<int, int>> codes = {
        {0, 0},      {-334, -12}, {-321, -12}, {-311, -12}, {-310, -12}, {-312, -13},
        {-320, -13}, {-335, -13}, {-309, -13}, {-1, -13},   {1, -13},    {-302, -13},
    };
    for (const Form &f : forms) {
        for (auto [code, mapped] : codes) {
            SCOPED_TRACE(std::string(f.name) + " code " + std::to_string(code));
            log.clear();
            fakeorv::push_connect_result(code);
            // For code -334, connect and connect_p2p give -12 and the other two give -334. Four of
            // the codes map to -12, 0 stays 0, and the rest, the positive 1 among them, become
            // -13.
            EXPECT_EQ(f.call(), f.maps ? mapped : code);
            // The line shows the transport's code, not the mapped one.
            ASSERT_FALSE(info().empty());
            EXPECT_EQ(info().back(), f.line(code));
        }
    }
    // This form has a transport function of its own, although its log line reads like that of a
    // plain connect, so the recorded name is what tells them apart.
    auto turn = calls_named("ORV_LINK_Connect_p2p_get_turn_info");
    ASSERT_FALSE(turn.empty());
    EXPECT_EQ(turn[0].args,
              (std::vector<std::string>{link, "U", "10000", ptr(&i1), ptr(&i2), ptr(&i3)}));

    // The id-only forms refuse a missing id without a transport call.
    size_t calls_before = fakeorv::calls().size();
    log.clear();
    // A missing id gives -1, which differs from the -13 for a session that cannot be used.
    EXPECT_EQ(session_manager_connect_p2p(s, &handle_a, nullptr, 10000), -1);
    EXPECT_EQ(session_manager_connect_p2p_get_turn_info(s, &handle_a, nullptr, 10000, nullptr,
                                                        nullptr, nullptr),
              -1);
    EXPECT_EQ(errors(),
              (std::vector<std::string>{
                  "session_manager_connect_p2p: invalid device id ",
                  "session_manager_connect_p2p_get_turn_info: invalid device id and ip address"}));
    EXPECT_EQ(fakeorv::calls().size(), calls_before);
}

// Every operation reached from a handle lookup, with the result it gives for
// a session it must not act on.
struct Op {
    const char *name;
    // Valid while the library is started. Before start-up the result is -1 for all of them, the
    // connect forms included.
    int refused;
    // Session and context are separate arguments so that a test can pair a session with a handle
    // that does not own it.
    std::function<int(session_t *, void *)> call;
};

std::vector<Op> lookup_ops() {
    // Static because the captureless lambdas use them and are called after lookup_ops() has
    // returned.
    static uint8_t data[4] = {1, 2, 3, 4};
    static uint32_t id = 0;
    return {
        {"connect", -13,
         [](session_t *s, void *c) {
             return session_manager_connect(s, c, "U", nullptr, 0, 10000);
         }},
        {"connect_v2", -13,
         [](session_t *s, void *c) {
             return session_manager_connect_v2(s, c, "U", nullptr, 0, 10000);
         }},
        {"connect_p2p", -13,
         [](session_t *s, void *c) { return session_manager_connect_p2p(s, c, "U", 10000); }},
        {"turn_info", -13,
         [](session_t *s, void *c) {
             return session_manager_connect_p2p_get_turn_info(s, c, "U", 10000, nullptr, nullptr,
                                                              nullptr);
         }},
        {"send", -1, [](session_t *s, void *c) { return session_manager_send(s, c, 0, data, 4); }},
        {"send_with_uid", -1,
         [](session_t *s, void *c) { return session_manager_send_with_uid(s, c, "U", data, 4); }},
        {"get_session_id", -1,
         [](session_t *s, void *c) { return session_manager_get_session_id(s, c, &id); }},
    };
}

// The prefix test takes in the longer names too, such as ORV_LINK_Connect_p2p and
// ORV_LINK_Send_with_uid. Creating or closing a link does not count.
bool reaches_transport(const fakeorv::Call &c) {
    return c.name.rfind("ORV_LINK_Connect", 0) == 0 || c.name.rfind("ORV_LINK_Send", 0) == 0 ||
           c.name == "ORV_LINK_GetConnInfo";
}

TEST_F(Sessions, UnregisteredOrForeignSessionsAreNeverTouched) {
    start();
    session_t *owned = connected_session(&handle_a);
    ASSERT_NE(owned, nullptr);
    // A record that was never registered (the address of a freed session
    // could point at anything), owned by the context it claims.
    session_t stray{};
    stray.context = &handle_a;
    stray.link = owned->link;

    // connected_session has already made a connect, so a starting count is needed. The bool adds 1
    // for a match and 0 otherwise.
    size_t transport_calls = 0;
    for (auto &c : fakeorv::calls()) transport_calls += reaches_transport(c);
    log.clear();
    for (const Op &op : lookup_ops()) {
        SCOPED_TRACE(op.name);
        // Registered, but the caller's handle does not own it.
        EXPECT_EQ(op.call(owned, &handle_b), op.refused);
        EXPECT_EQ(op.call(&stray, &handle_a), op.refused);
        EXPECT_EQ(op.call(nullptr, &handle_a), op.refused);
    }
    size_t after = 0;
    for (auto &c : fakeorv::calls()) after += reaches_transport(c);
    EXPECT_EQ(after, transport_calls);
    EXPECT_TRUE(log.lines().empty());

    // Closing an unregistered session frees and closes nothing, and still
    // writes its final line.
    EXPECT_EQ(session_manager_close(&stray), 0);
    EXPECT_EQ(info(),
              std::vector<std::string>{"session_manager_close(session=" + ptr(&stray) + ")"});
    EXPECT_EQ(fakeorv::call_count("ORV_LINK_Close"), 0u);
    EXPECT_EQ(close_count(), 0u);

    // The owner itself still gets through.
    uint32_t id = 0;
    EXPECT_EQ(session_manager_get_session_id(owned, &handle_a, &id), 0);
}

TEST_F(Sessions, EverySessionOperationFailsBeforeStartUp) {
    session_t stray{};
    stray.context = &handle_a;
    EXPECT_EQ(session_manager_create(&handle_a), nullptr);
    for (const Op &op : lookup_ops()) {
        SCOPED_TRACE(op.name);
        // The expected value is -1 and not op.refused: the started check comes before the lookup,
        // so even the connect forms do not give their -13.
        EXPECT_EQ(op.call(&stray, &handle_a), -1);
    }
    EXPECT_EQ(session_manager_close(&stray), -1);
    // Even close writes nothing here, though it logs its final line for an unknown session once
    // the library is up.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(fakeorv::calls().empty());
}

TEST_F(Sessions, CloseOfASessionThatNeverConnected) {
    start();
    session_t *s = session_manager_create(&handle_a);
    ASSERT_NE(s, nullptr);
    // Copied out beforehand, because the session must not be read after the close.
    orv_link_t *link = s->link;
    log.clear();
    EXPECT_EQ(session_manager_close(s), 0);
    EXPECT_EQ(info(), (std::vector<std::string>{"ORV_LINK_Close(link=" + ptr(link) + ")",
                                                "session_manager_close(session=" + ptr(s) + ")"}));
    EXPECT_TRUE(fakeorv::link_closed(link));
    // Without a pipe there is no connection to report, so the core gets no close callback and the
    // numbered pipe lines are absent from the log.
    EXPECT_EQ(close_count(), 0u);
    // Unregistered now: a second close finds nothing.
    EXPECT_EQ(session_manager_close(s), 0);
    EXPECT_EQ(fakeorv::call_count("ORV_LINK_Close"), 1u);
}

TEST_F(Sessions, CloseOfAConnectedSession) {
    start();
    session_t *s = connected_session(&handle_a);
    ASSERT_NE(s, nullptr);
    orv_link_t *link = s->link;
    // Link and pipe addresses are needed for the expected log text and cannot be read from the
    // session once it is closed.
    pipe_t *pipe = s->pipe;
    ASSERT_NE(pipe, nullptr);
    log.clear();
    EXPECT_EQ(session_manager_close(s), 0);
    EXPECT_EQ(info(), (std::vector<std::string>{
                          // The pipe is closed first, so that a hook waiting
                          // for room in it does not hold up the link close.
                          "session_manager_close 1111 " + ptr(pipe),
                          "session_manager_close 2222",
                          "ORV_LINK_Close(link=" + ptr(link) + ")",
                          "session_manager_close 3333",
                          "session_manager_close 4444",
                          "session_manager_close(session=" + ptr(s) + ")",
                      }));
    std::lock_guard<std::mutex> lk(core().m);
    ASSERT_EQ(core().closes.size(), 1u);
    const CloseRecord &rec = core().closes[0];
    EXPECT_EQ(rec.session, s);
    EXPECT_EQ(rec.context, &handle_a);
    // -10 is the reason reported for a close asked for by the library's user, as it is for a close
    // made by session_manager_exit.
    EXPECT_EQ(rec.reason, -10);
    EXPECT_TRUE(rec.link_was_closed);
    EXPECT_TRUE(rec.pipe_was_closed);
    EXPECT_TRUE(rec.reader_was_running);
}

// One row for each way to send, so that both go through the same loop and refusal checks. The
// error function builds the ERROR line from the transport's code.
struct SendForm {
    const char *name;
    const char *transport_call;
    std::function<int32_t(session_t *, const void *, uint64_t)> call;
    std::function<std::string(session_t *, const void *, int)> error;
};

std::vector<SendForm> send_forms() {
    return {
        {"send", "ORV_LINK_Send",
         [](session_t *s, const void *d, uint64_t n) {
             // Passing the session's own context satisfies the ownership check, so these tests
             // reach the send loop itself.
             return session_manager_send(s, s->context, 1, d, n);
         },
         [](session_t *s, const void *d, int rc) {
             // The line reports the caller's buffer start and full size of 10, even when part of
             // it was taken before the refusal. The trailing space belongs to the text.
             return "session_manager_send(session=" + ptr(s) + ", send_prior=1, data=" + ptr(d) +
                    ", data_size=10) --> link=" + ptr(s->link) + ", rc=" + std::to_string(rc) + " ";
         }},
        {"send_with_uid", "ORV_LINK_Send_with_uid",
         [](session_t *s, const void *d, uint64_t n) {
             return session_manager_send_with_uid(s, s->context, "U9", d, n);
         },
         [](session_t *s, const void *d, int rc) {
             return "session_manager_send_with_uid(session=" + ptr(s) + ", data=" + ptr(d) +
                    ", data_size=10) --> link=" + ptr(s->link) + ", rc=" + std::to_string(rc) + " ";
         }},
    };
}

TEST_F(Sessions, SendsLoopUntilEveryByteIsTakenAndReportRefusals) {
    start();
    session_t *s = session_manager_create(&handle_a);
    ASSERT_NE(s, nullptr);
    const Bytes data = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (const SendForm &f : send_forms()) {
        SCOPED_TRACE(f.name);
        // Without this, the second form would find the pieces sent by the first one.
        fakeorv::clear_sent();
        size_t calls_before = fakeorv::call_count(f.transport_call);
        // Zero bytes succeed with 0 and never reach the transport.
        EXPECT_EQ(f.call(s, data.data(), 0), 0);
        EXPECT_EQ(fakeorv::call_count(f.transport_call), calls_before);

        // Taken in three pieces, one of them empty: the rest is offered again.
        fakeorv::push_send_result(4);
        fakeorv::push_send_result(0);
        fakeorv::push_send_result(3);
        EXPECT_EQ(f.call(s, data.data(), data.size()), 10);
        auto sent = fakeorv::sent();
        ASSERT_EQ(sent.size(), 4u);  // the rest (3 bytes) in a fourth call
        Bytes joined;
        for (auto &piece : sent)
            joined.insert(joined.end(), piece.bytes.begin(), piece.bytes.end());
        // Equality shows that each call resumed exactly where the previous take ended, with no
        // byte skipped or repeated.
        EXPECT_EQ(joined, data);
        EXPECT_EQ(sent[0].with_uid, std::string(f.name) == "send_with_uid");
        // The form with a uid has no priority argument, so the fake records 0 for it, against the
        // 1 passed by the plain form.
        EXPECT_EQ(sent[0].send_prior, sent[0].with_uid ? 0u : 1u);
        if (sent[0].with_uid) {
            EXPECT_EQ(sent[0].uid, "U9");
        }

        log.clear();
        // Two bytes are taken before the link reports closed. The caller gets -1 and not the
        // partial count of 2.
        fakeorv::push_send_result(2);
        fakeorv::push_send_result(ORV_ERR_CLOSED);
        EXPECT_EQ(f.call(s, data.data(), data.size()), -1);
        EXPECT_EQ(errors(), std::vector<std::string>{f.error(s, data.data(), ORV_ERR_CLOSED)});
    }
}

TEST_F(Sessions, SessionIdAndReceiveWithoutAPipe) {
    start();
    session_t *s = session_manager_create(&handle_a);
    ASSERT_NE(s, nullptr);
    uint32_t id = 5;
    fakeorv::set_conn_info(0, 77);
    EXPECT_EQ(session_manager_get_session_id(s, &handle_a, &id), 0);
    EXPECT_EQ(id, 77u);
    // The fake now offers 88 along with a failure. The output must keep its earlier 77, and the
    // caller sees -1 instead of the transport's code.
    fakeorv::set_conn_info(ORV_ERR_NOT_CONNECTED, 88);
    EXPECT_EQ(session_manager_get_session_id(s, &handle_a, &id), -1);
    EXPECT_EQ(id, 77u);

    uint8_t buf[8];
    // A zero size returns 0 before anything else matters; the next call asks for 8 bytes and also
    // gets 0.
    EXPECT_EQ(session_manager_recv(s, buf, 0), 0);
    EXPECT_EQ(session_manager_recv(s, buf, sizeof buf), 0);  // no pipe: nothing to read
    EXPECT_TRUE(log.messages("ERROR").empty());
}

}  // namespace
}  // namespace transport_test
