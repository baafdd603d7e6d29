#include "services/nonce.h"

#include <string>

#include "core/proc_context.h"
#include "foundation/limits.h"
#include "foundation/wire.h"
#include "services_fixture.h"

namespace svctest {
namespace {

using NonceTest = ServicesTest;

TEST_F(NonceTest, BufferOfSixtyFourSendsTheRequestAndGetsTheNonce) {
    char small[63];
    EXPECT_EQ(tavo_get_nonce(handle, small, sizeof small), -1);
    EXPECT_EQ(tavo_get_nonce(handle, nullptr, 64), -1);
    EXPECT_EQ(log.count("ERROR", "proc_get_nonce_req: parameters error"), 2u);
    EXPECT_TRUE(sent().empty());

    answer(120, 121, 0, tavotest::text_bytes(std::string("abc") + '\0'));
    char buf[64];
    std::memset(buf, 'x', sizeof buf);
    ASSERT_EQ(tavo_get_nonce(handle, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "abc");
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].send_prior, 1u);
    Bytes want = tavotest::app_msg(120, tavotest::msg_seq(s[0].bytes), 0, tavotest::words({0}));
    EXPECT_EQ(s[0].bytes, want);
    char line[160];
    std::snprintf(line, sizeof line,
                  "tavo_get_nonce(p2p_handle=%p, nonce_buff=%p, buff_size=64) --> rc=0", handle,
                  static_cast<void *>(buf));
    EXPECT_TRUE(log.contains("INFO", line));
}

// Unasked answers are kept in order (the next fetch takes the oldest), at
// most TAVO_MAX_NONCES_PER_HANDLE of them, and go with the handle's close.
TEST_F(NonceTest, UnaskedAnswersAreBoundedAndFreedAtClose) {
    constexpr uint32_t kSent = TAVO_MAX_NONCES_PER_HANDLE + 5;
    for (uint32_t i = 0; i < kSent; ++i)
        inject(tavotest::app_msg(121, 1000 + i, 0, tavotest::text_bytes(std::to_string(i))));
    auto dropped = [&] {
        size_t n = 0;
        for (const auto &m : log.messages("ERROR"))
            if (m.find("the oldest dropped") != std::string::npos) ++n;
        return n;
    };
    ASSERT_TRUE(wait_for([&] { return dropped() == 5u; }));
    EXPECT_EQ(nonce_records(), TAVO_MAX_NONCES_PER_HANDLE);

    answer(120, 121, 0, tavotest::text_bytes("fresh"));
    char buf[64] = {};
    ASSERT_EQ(tavo_get_nonce(handle, buf, sizeof buf), 0);
    // "fresh" pushed out one more and waits behind the rest; the fetch took
    // the oldest kept.
    EXPECT_STREQ(buf, "6");
    EXPECT_EQ(dropped(), 6u);
    EXPECT_EQ(nonce_records(), TAVO_MAX_NONCES_PER_HANDLE - 1);

    EXPECT_EQ(tavo_close(handle), 0);
    EXPECT_EQ(nonce_records(), 0u);
}

TEST_F(NonceTest, FailedAnswerOrNoAnswerGivesMinusOne) {
    answer(120, 121, 5, tavotest::text_bytes(std::string("abc") + '\0'));
    char buf[64] = {};
    EXPECT_EQ(tavo_get_nonce(handle, buf, sizeof buf), -1);
    EXPECT_TRUE(log.contains("ERROR", "nonce rsp result 5"));
    EXPECT_EQ(log.count("ERROR", "proc_get_nonce_req: proc_send_req failed"), 1u);

    fakeorv::set_on_send(nullptr);
    host_set_time_scale_for_test(100);
    EXPECT_EQ(tavo_get_nonce(handle, buf, sizeof buf), -1);
    EXPECT_EQ(log.count("ERROR", "proc_get_nonce_req: proc_send_req failed"), 2u);
    EXPECT_STREQ(buf, "");  // nothing was stored by the failed answer
}

// The copy stops at the first NUL, at body_len and after 63 characters.
TEST_F(NonceTest, StoredTextIsBoundedByNulBodyLenAndSixtyThree) {
    struct Case {
        const char *name;
        Bytes body;
        std::string want;
    };
    const std::string c63(63, 'n'), c64(64, 'm'), c200(200, 'k');
    const Case cases[] = {
        {"63 characters", tavotest::text_bytes(c63 + '\0'), c63},
        {"64 characters", tavotest::text_bytes(c64 + '\0'), std::string(63, 'm')},
        {"200 without NUL", tavotest::text_bytes(c200), std::string(63, 'k')},
        {"body_len ends the text", tavotest::text_bytes("ab"), "ab"},
        {"empty body", {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A larger earlier message leaves its bytes in the receive buffer.
        inject(tavotest::app_msg(999, 0, 0, Bytes(300, 'Z')));
        answer(120, 121, 0, c.body);
        char buf[80];
        std::memset(buf, 'x', sizeof buf);
        ASSERT_EQ(tavo_get_nonce(handle, buf, sizeof buf), 0);
        EXPECT_EQ(std::string(buf), c.want);
    }
}

TEST_F(NonceTest, LateAnswerIsFetchedFirstAndHandlerNeverReadsPastTheMessage) {
    // An exact-size message block: a read past body_len would leave it.
    Bytes late = tavotest::app_msg(121, 1, 0, tavotest::text_bytes("old"));
    ASSERT_EQ(proc_get_nonce_rsp(static_cast<proc_context_t *>(handle), user_ctx, late.data()), 0);

    answer(120, 121, 0, tavotest::text_bytes(std::string("new") + '\0'));
    char buf[64];
    ASSERT_EQ(tavo_get_nonce(handle, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "old");
    ASSERT_EQ(tavo_get_nonce(handle, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "new");
}

// A nonce left unfetched by a closed handle belongs to that handle's device:
// a new handle that the allocator places at the same address must not get it.
// Whether malloc reuses the address is up to the allocator, so the test first
// tries the real sequence and otherwise stands in for the reuse by giving the
// record the identity a new handle at that address would have.
TEST_F(NonceTest, NewHandleAtAClosedHandlesAddressGetsItsOwnNonce) {
    Bytes stale = tavotest::app_msg(121, 1, 0, tavotest::text_bytes("stale"));
    ASSERT_EQ(proc_get_nonce_rsp(static_cast<proc_context_t *>(handle), user_ctx, stale.data()), 0);
    void *old_handle = handle;
    const uint64_t old_serial = static_cast<proc_context_t *>(handle)->serial;
    ASSERT_EQ(tavo_close(handle), 0);
    handle = tavo_create(user_ctx);
    ASSERT_NE(handle, nullptr);
    auto *now = static_cast<proc_context_t *>(handle);
    EXPECT_NE(now->serial, old_serial);
    if (handle != old_handle) {
        // No reuse: park the stale record under the new handle's address with
        // the closed handle's identity, which is what reuse amounts to.
        const uint64_t fresh = now->serial;
        now->serial = old_serial;
        ASSERT_EQ(proc_get_nonce_rsp(now, user_ctx, stale.data()), 0);
        now->serial = fresh;
    }
    ASSERT_EQ(tavo_connect(handle, "TEST-UID", "10.0.0.2", 8000), 0);
    link = fakeorv::last_link();
    fakeorv::drain(link);

    answer(120, 121, 0, tavotest::text_bytes(std::string("fresh") + '\0'));
    char buf[64];
    ASSERT_EQ(tavo_get_nonce(handle, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "fresh");
    // The stale record was dropped, not left for the next fetch.
    fakeorv::set_on_send(nullptr);
    host_set_time_scale_for_test(100);
    EXPECT_EQ(tavo_get_nonce(handle, buf, sizeof buf), -1);
}

TEST_F(NonceTest, ListExistsFromStartUpToShutDown) {
    EXPECT_EQ(nonce_list_init(), -1);  // created by tavo_init
    // A nonce nobody fetched is freed with the list (the leak checker sees it otherwise).
    Bytes unfetched = tavotest::app_msg(121, 1, 0, tavotest::text_bytes("left"));
    ASSERT_EQ(proc_get_nonce_rsp(static_cast<proc_context_t *>(handle), user_ctx, unfetched.data()),
              0);
    EXPECT_EQ(tavo_exit(), 0);
    EXPECT_EQ(nonce_list_exit(), -1);  // destroyed by tavo_exit
    Bytes m = tavotest::app_msg(121, 1, 0, tavotest::text_bytes("abc"));
    EXPECT_EQ(proc_get_nonce_rsp(nullptr, nullptr, m.data()), -1);
    char buf[64];
    EXPECT_EQ(tavo_get_nonce(handle, buf, sizeof buf), -1);  // not started
}

}  // namespace
}  // namespace svctest
