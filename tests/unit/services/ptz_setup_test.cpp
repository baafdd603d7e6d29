/*
 * Checks the device set-up calls from both sides: the request bytes they put on the fake link, and
 * what the callbacks get from the answers. PTZ control returns once its request is sent, and its
 * answer comes later through a callback. Remote setup waits for the answer, picks one of two
 * message forms by data size, and may repeat a request in the second form. Tests play the device
 * either with respond(), which answers requests as they are sent, or with inject(), which delivers
 * a message at any time. After inject() they wait before reading what the callbacks stored in
 * drec().
 */
#include "services/ptz_setup.h"

#include "device_fixture.h"
#include "foundation/limits.h"

namespace svctest {
namespace {

using tavotest::app_msg;
using tavotest::msg_cmd;
using tavotest::msg_seq;
using PtzSetupTest = DeviceTest;

TEST_F(PtzSetupTest, PtzRequestIsSentUnwaitedAndItsAnswerReachesOnPtzCtrl) {
    ASSERT_EQ(tavo_ptz_ctrl(handle, 3, -4, 5, 0x7fffffff), 0);
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].send_prior, 1u);
    const Bytes &m = s[0].bytes;
    // A head of 24 bytes and four signed 32-bit words in argument order: 24 + 16 = 40.
    ASSERT_EQ(m.size(), 40u);
    expect_head(m, 20, 16);
    EXPECT_EQ(get_i32le(m.data() + 24), 3);
    EXPECT_EQ(get_i32le(m.data() + 28), -4);
    EXPECT_EQ(get_i32le(m.data() + 32), 5);
    EXPECT_EQ(get_i32le(m.data() + 36), 0x7fffffff);
    EXPECT_TRUE(log.contains("INFO", "tavo_ptz_ctrl(p2p_handle=" + ptr_text(handle) +
                                         ", channel=3, action=-4, param1=5, param2=2147483647) "
                                         "--> rc=0"));

    // The call has already returned 0 for the send, so the device's own result of -5 can reach the
    // user only through the callback.
    inject(app_msg(21, msg_seq(m), -5));
    ASSERT_TRUE(wait_for([] { return drec().size_of(drec().ptz) == 1; }));
    EXPECT_EQ(drec().ptz[0], -5);
    EXPECT_TRUE(log.contains("INFO", "tavo_ptz_ctrl rsp --> p2p_handle=" + ptr_text(handle) +
                                         ", context=" + ptr_text(user_ctx) + ", rc=-5"));

    // A handle that is not registered makes the call return -1, yet the INFO line is still
    // written, once, with that result.
    int other = 0;
    EXPECT_EQ(tavo_ptz_ctrl(&other, 1, 2, 3, 4), -1);
    EXPECT_EQ(lines_with("INFO", "tavo_ptz_ctrl(p2p_handle=" + ptr_text(&other)).size(), 1u);
    EXPECT_TRUE(lines_with("INFO", "tavo_ptz_ctrl(p2p_handle=" + ptr_text(&other))[0].find(
                    "rc=-1") != std::string::npos);
}

// Runs with the optional callbacks left out. GoogleTest constructs the fixture before calling
// SetUp, so the flag is already false when SetUp runs.
class PtzWithoutCallbackTest : public DeviceTest {
protected:
    PtzWithoutCallbackTest() { optional_slots = false; }
};

TEST_F(PtzWithoutCallbackTest, AnswerIsOnlyLogged) {
    // No request was sent, so sequence number 9 belongs to nothing; the answer is handled all the
    // same.
    inject(app_msg(21, 9, 0));
    // Waiting for the log line shows that the answer was read. Without it, the check for an empty
    // list could pass before anything had happened.
    ASSERT_TRUE(wait_for([&] { return !lines_with("INFO", "tavo_ptz_ctrl rsp").empty(); }));
    EXPECT_TRUE(drec().ptz.empty());
}

// Data below 2048 bytes go in the fixed 2076-byte request, from 2048 on in
// the variable one; either answer's text reaches on_remote_setup before the
// call returns.
TEST_F(PtzSetupTest, DataSizeChoosesTheFormAndTheAnswerTextIsDelivered) {
    // Each answer repeats the request's sequence number, and each form has its own text, so the
    // delivered text tells which form was answered.
    respond([](const Bytes &req) -> std::optional<Bytes> {
        if (msg_cmd(req) == 80) return setup_answer(msg_seq(req), 0, "fixed-ok");
        if (msg_cmd(req) == 150) return setup2_answer(msg_seq(req), 0, "variable-ok");
        return std::nullopt;
    });
    // 2047 is the largest size for the fixed form and 2048 the smallest for the variable one; 0
    // checks that empty data is still sent.
    for (size_t size : {size_t{0}, size_t{2047}, size_t{2048}, size_t{5000}}) {
        SCOPED_TRACE(size);
        fakeorv::clear_sent();
        drec().clear();
        std::string data(size, 'd');
        // A running alphabet exposes bytes that were moved or repeated, which a single repeated
        // letter would hide.
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
        ASSERT_EQ(tavo_remote_setup(handle, data.data(), size), 0);
        auto s = sent();
        ASSERT_EQ(s.size(), 1u);
        const Bytes &m = s[0].bytes;
        if (size < 2048) {
            // 24 bytes of head, a 4-byte length and a 2048-byte data area make 2076; the body
            // length leaves out the head, so it is 2052.
            ASSERT_EQ(m.size(), 2076u);
            expect_head(m, 80, 2052);
            EXPECT_EQ(get_u32le(m.data() + 24), size);
            // The unused part of the data area must be zero. With 2047 bytes of data, exactly one
            // zero byte is left at the end.
            Bytes want(2048, 0);
            std::memcpy(want.data(), data.data(), size);
            EXPECT_EQ(Bytes(m.begin() + 28, m.end()), want);
        } else {
            // 24 bytes of head, 32 zero bytes and a 4-byte length come before the data. The head's
            // body length counts only those 36 bytes and not the data: for 5000 bytes the message
            // is 5060 long and the body length is still 36.
            ASSERT_EQ(m.size(), 60 + size);
            expect_head(m, 150, 36);
            EXPECT_EQ(Bytes(m.begin() + 24, m.begin() + 56), Bytes(32, 0));
            EXPECT_EQ(get_u32le(m.data() + 56), size);
            EXPECT_EQ(std::string(m.begin() + 60, m.end()), data);
        }
        std::lock_guard<std::mutex> g(drec().mu);
        ASSERT_EQ(drec().setup_texts.size(), 1u);
        EXPECT_EQ(drec().setup_texts[0], size < 2048 ? "fixed-ok" : "variable-ok");
    }
}

TEST_F(PtzSetupTest, FixedAnsweredMinus70IsRepeatedInTheVariableFormWithANewSeq) {
    respond([](const Bytes &req) -> std::optional<Bytes> {
        // The text sent along with -70 must not be delivered; the final check accepts only the
        // text of the second answer.
        if (msg_cmd(req) == 80) return setup_answer(msg_seq(req), -70, "ignored");
        if (msg_cmd(req) == 150) return setup2_answer(msg_seq(req), 0, "from-variable");
        return std::nullopt;
    });
    // Nine bytes are far below 2048, so only the -70 can lead to the variable form.
    const std::string data = "key=value";
    ASSERT_EQ(tavo_remote_setup(handle, data.data(), data.size()), 0);
    auto s = sent();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(msg_cmd(s[0].bytes), 80u);
    EXPECT_EQ(msg_cmd(s[1].bytes), 150u);
    EXPECT_NE(msg_seq(s[0].bytes), msg_seq(s[1].bytes));
    EXPECT_EQ(std::string(s[1].bytes.begin() + 60, s[1].bytes.end()), data);
    std::lock_guard<std::mutex> g(drec().mu);
    EXPECT_EQ(drec().setup_texts, std::vector<std::string>{"from-variable"});
}

TEST_F(PtzSetupTest, OtherDeviceResultIsFinalWithoutCallback) {
    respond([](const Bytes &req) -> std::optional<Bytes> {
        return setup_answer(msg_seq(req), -9, "no");
    });
    EXPECT_EQ(tavo_remote_setup(handle, "abc", 3), -9);
    // Unlike -70, a result of -9 does not bring a second request.
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_TRUE(drec().setup_texts.empty());
    EXPECT_TRUE(log.contains("INFO", "tavo_remote_setup(p2p_handle=" + ptr_text(handle) +
                                         ", data=abc, data_size=3) "
                                         "--> rc=-9"));
}

TEST_F(PtzSetupTest, TimeOutIsFinalAndALateAnswerStillCallsOnRemoteSetup) {
    // Makes the wait for an answer run out sooner in real time.
    host_set_time_scale_for_test(100);
    // No responder is set, so nothing answers and the call gives up with -2.
    EXPECT_EQ(tavo_remote_setup(handle, "abc", 3), -2);
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);  // no variable request after a time-out
    // Nobody waits for this sequence number any more, but the text is still handed to the
    // callback.
    inject(setup_answer(msg_seq(s[0].bytes), 0, "late"));
    ASSERT_TRUE(wait_for([] {
        std::lock_guard<std::mutex> g(drec().mu);
        return drec().setup_texts.size() == 1;
    }));
    EXPECT_EQ(drec().setup_texts[0], "late");
}

// The log line shows at most data_size characters of data that need not
// end in a zero byte; NULL data with a size is refused.
TEST_F(PtzSetupTest, LogLineReadsNoMoreThanDataSize) {
    respond(
        [](const Bytes &req) -> std::optional<Bytes> { return setup_answer(msg_seq(req), 0, ""); });
    // Four characters without a zero byte, of which two are passed: the log must show "wx" and
    // stop before "y".
    const char unterminated[4] = {'w', 'x', 'y', 'z'};
    ASSERT_EQ(tavo_remote_setup(handle, unterminated, 2), 0);
    EXPECT_TRUE(log.contains_fragment("data=wx, data_size=2) --> rc=0"));
    fakeorv::clear_sent();
    EXPECT_EQ(tavo_remote_setup(handle, nullptr, 5), -1);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(log.contains("ERROR", "proc_remote_setup: data is NULL"));
}

// What a device sends in an answer 81 or 151, and what reaches the callback:
// nothing outside the message is read; a short body is dropped, a length
// past the body is cut, an overlong 151 text is read, dropped and the stream
// stays in step (the answer behind it is still delivered).
TEST_F(PtzSetupTest, MalformedAnswersAreCutOrDropped) {
    struct Case {
        const char *name;
        Bytes msg;
        std::vector<std::string> texts;  // what on_remote_setup saw, the "next" answer included
        const char *error;               // an ERROR line fragment, or nullptr
    };
    // One byte more than the limit, the smallest text that must be dropped.
    const std::string big(TAVO_MAX_SETUP_TEXT + 1, 'b');
    // None of these messages answers a request. In the second case the length says 1000 but only
    // six characters follow, so "abcdef" is what gets through.
    const Case cases[] = {
        {"151 with length 0", setup2_answer(1, 0, ""), {"", "next"}, nullptr},
        {"81 length past its body",
         setup_answer(1, 0, "abcdef", 1000),
         {"abcdef", "next"},
         nullptr},
        {"81 body shorter than 4", app_msg(81, 1, 0, Bytes{1, 2}), {"next"}, "too short"},
        {"151 body shorter than 36", app_msg(151, 1, 0, Bytes(20, 0)), {"next"}, nullptr},
        {"151 text above the limit", setup2_answer(1, 0, big), {"next"}, "above"},
        {"151 text with a failure result", setup2_answer(1, -3, "not-for-you"), {"next"}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        drec().clear();
        log.clear();
        inject(c.msg);
        // This good answer is the marker. Once its text arrives, the message before it has been
        // dealt with and the stream is still in step.
        inject(setup2_answer(2, 0, "next"));
        ASSERT_TRUE(wait_for(
            [&] {
                std::lock_guard<std::mutex> g(drec().mu);
                return !drec().setup_texts.empty() && drec().setup_texts.back() == "next";
            },
            20000));
        // The guard inside the wait was released when its check returned, so taking the same mutex
        // here cannot deadlock.
        std::lock_guard<std::mutex> g(drec().mu);
        EXPECT_EQ(drec().setup_texts, c.texts);
        // A nullptr only means that no error line is required; it does not assert that none was
        // logged.
        if (c.error) {
            EXPECT_TRUE(log.contains_fragment(c.error));
        }
    }
}

// Here the body length equals the whole message, 24 bytes of head plus two 4-byte words, whereas
// the set-up requests above leave the head out of theirs.
TEST_F(PtzSetupTest, Cmd170IsThirtyTwoBytesWithBodyLenThirtyTwo) {
    // 0xfffffffe has its top bit set and must arrive unchanged as an unsigned word.
    ASSERT_EQ(proc_cmd170_req(handle, 7, 0xfffffffe), 0);
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    ASSERT_EQ(s[0].bytes.size(), 32u);
    expect_head(s[0].bytes, 170, 32);
    EXPECT_EQ(get_u32le(s[0].bytes.data() + 24), 7u);
    EXPECT_EQ(get_u32le(s[0].bytes.data() + 28), 0xfffffffeu);
}

}  // namespace
}  // namespace svctest
