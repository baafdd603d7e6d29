/*
 * Drives the version query, the two firmware notices and the string send through the public calls,
 * and checks the exact bytes sent, the return codes, the log lines and the callbacks. Each call
 * blocks until its answer or time-out, so a test installs its reply with respond() or a send hook
 * first, or plays the device from a second thread. Answers repeat the seq of the request they
 * belong to. Time-outs are measured on a host clock that the tests speed up, so a wait of 10 s
 * takes a fraction of that.
 */
#include "services/dev_version.h"

#include <atomic>

#include "device_fixture.h"

namespace svctest {
namespace {

using tavotest::app_msg;
using tavotest::msg_cmd;
using tavotest::msg_seq;
using tavotest::text_bytes;
using DevVersionTest = DeviceTest;

// Stops at width when the field has no terminator, so an overfull field shows up as a text that is
// too long. The caller must have checked that m reaches off + width.
std::string field(const Bytes &m, size_t off, size_t width) {
    const auto *p = reinterpret_cast<const char *>(m.data() + off);
    return std::string(p, strnlen(p, width));
}

// Makes sure no stray bytes go out behind a text. For a 511-byte url in the 512-byte field at 24,
// the one byte checked is the terminator at 535. A field without a terminator passes, so the text
// itself is compared separately.
bool zero_after_text(const Bytes &m, size_t off, size_t width) {
    const size_t n = field(m, off, width).size();
    for (size_t i = off + n; i < off + width; ++i)
        if (m[i] != 0) return false;
    return true;
}

TEST_F(DevVersionTest, VersionRequestIsAHeaderAloneAndGetsThe304Body) {
    respond([](const Bytes &req) -> std::optional<Bytes> {
        // No answer is given to any other command, so a wrong command number would end in a
        // time-out instead of passing.
        if (msg_cmd(req) != 303) return std::nullopt;
        return app_msg(304, msg_seq(req), 0, text_bytes("FW 1.2.3"));
    });
    char rsp[1024] = {};
    // Starts at a value no answer can have, so a length left unwritten is noticed.
    int32_t rsp_len = -1;
    ASSERT_EQ(tavo_get_devversion_byp2p(handle, "DEV-1", rsp, &rsp_len), 0);
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_TRUE(s[0].with_uid);
    EXPECT_EQ(s[0].uid, "DEV-1");
    ASSERT_EQ(s[0].bytes.size(), 24u);
    // The length expected here is 24 although nothing follows the 24-byte header. For the other
    // requests in these tests it is the number of bytes behind the header, such as 600 - 24 = 576.
    expect_head(s[0].bytes, 303, 24);
    EXPECT_EQ(rsp_len, 8);
    EXPECT_EQ(std::string(rsp, 8), "FW 1.2.3");
    EXPECT_TRUE(log.contains("INFO", "proc_get_devversion_req(p2p_handle=" + ptr_text(handle) +
                                         ", uid=DEV-1 timeout=10) --> rc=0"));
    // Buffers that would be written are required.
    EXPECT_EQ(tavo_get_devversion_byp2p(handle, "DEV-1", nullptr, &rsp_len), -1);
    EXPECT_EQ(tavo_get_devversion_byp2p(handle, "DEV-1", rsp, nullptr), -1);
    // Still the one request from above: the two refused calls sent nothing.
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(DevVersionTest, VersionWaitsTenSecondsWithoutAnAnswer) {
    // At 100x the ten seconds pass in about 0.1 s of real time. No reply is installed, so only the
    // time-out can end the call.
    host_set_time_scale_for_test(100);
    char rsp[1024];
    int32_t rsp_len = 77;
    const int64_t t0 = host_wall_seconds();
    EXPECT_EQ(tavo_get_devversion_byp2p(handle, "DEV-1", rsp, &rsp_len), -2);
    EXPECT_GE(host_wall_seconds() - t0, 10);
    EXPECT_EQ(rsp_len, 77);  // not written
}

TEST_F(DevVersionTest, NoticesCarryTheirFieldsAtTheirOffsetsAndNoPasswordInTheLog) {
    respond([](const Bytes &req) -> std::optional<Bytes> { return app_msg(302, msg_seq(req), 0); });
    // Each text is one byte shorter than its field, the longest that still leaves room for the
    // terminator.
    const std::string url(511, 'u'), version(63, 'v'), md5(35, 'm'), user(31, 'n');
    const std::string pwd = "Secret-Pass";
    ASSERT_EQ(tavo_ota_byp2p(handle, "DEV-1", url.c_str(), version.c_str(), 5), 0);
    ASSERT_EQ(tavo_ota_byp2p_v2(handle, "DEV-1", "http://fw/x.bin", "2.0", md5.c_str(), 0x01020304,
                                user.c_str(), pwd.c_str(), 5),
              0);
    auto s = sent();
    ASSERT_EQ(s.size(), 2u);
    const Bytes &v1 = s[0].bytes, &v2 = s[1].bytes;
    // 24 bytes of header, 512 of url and 64 of version make 600. The second form adds a 4-byte
    // size, 36 bytes of md5 and 32 each for user and password, which makes 704.
    ASSERT_EQ(v1.size(), 600u);
    expect_head(v1, 300, 576);
    EXPECT_EQ(field(v1, 24, 512), url);
    EXPECT_EQ(field(v1, 536, 64), version);
    EXPECT_TRUE(zero_after_text(v1, 24, 512) && zero_after_text(v1, 536, 64));
    ASSERT_EQ(v2.size(), 704u);
    expect_head(v2, 305, 680);
    EXPECT_EQ(field(v2, 24, 512), "http://fw/x.bin");
    EXPECT_EQ(field(v2, 536, 64), "2.0");
    // Four different bytes, so a wrong byte order would show. The log prints the same value in
    // decimal, 16909060.
    EXPECT_EQ(get_u32le(v2.data() + 600), 0x01020304u);
    EXPECT_EQ(field(v2, 604, 36), md5);
    EXPECT_EQ(field(v2, 640, 32), user);
    EXPECT_EQ(field(v2, 672, 32), pwd);
    for (auto [off, width] : {std::pair{24, 512}, {536, 64}, {604, 36}, {640, 32}, {672, 32}})
        EXPECT_TRUE(zero_after_text(v2, off, width)) << off;
    EXPECT_TRUE(s[1].with_uid);

    EXPECT_TRUE(log.contains("INFO", "proc_ota_req(p2p_handle=" + ptr_text(handle) +
                                         ", uid=DEV-1 data.url=" + url +
                                         ",data.version=" + version + " timeout=5) --> rc=0"));
    EXPECT_TRUE(log.contains("INFO", "proc_ota_req(p2p_handle=" + ptr_text(handle) +
                                         ", uid=DEV-1 data.url=http://fw/x.bin,data.version=2.0, "
                                         "fw_md5=" +
                                         md5 + ", fw_size=16909060, fw_user=" + user +
                                         " timeout=5) --> rc=0"));
    // Looks through the captured lines of every level, not just the INFO line of the notice.
    for (const std::string &line : log.lines()) EXPECT_EQ(line.find(pwd), std::string::npos);
}

// Texts that do not fit their fields with a terminator, and missing texts,
// are refused before anything is sent.
TEST_F(DevVersionTest, NoticeTextsThatDoNotFitAreRefused) {
    // One character more than fits: 512 characters need 513 bytes with the terminator.
    const std::string u512(512, 'u'), v64(64, 'v'), m36(36, 'm'), n32(32, 'n');
    struct Case {
        const char *name;
        const char *url, *version, *md5, *user, *pwd;
        bool v2;
    };
    // v2 picks the call. The first form takes no md5, user or password, so those columns have no
    // effect where v2 is false.
    const Case cases[] = {
        {"url 512", u512.c_str(), "1", "m", "u", "p", false},
        {"version 64", "url", v64.c_str(), "m", "u", "p", false},
        {"NULL url", nullptr, "1", "m", "u", "p", false},
        {"NULL version", "url", nullptr, "m", "u", "p", true},
        {"md5 36", "url", "1", m36.c_str(), "u", "p", true},
        {"user 32", "url", "1", "m", n32.c_str(), "p", true},
        {"pwd 32", "url", "1", "m", "u", n32.c_str(), true},
        {"NULL md5", "url", "1", nullptr, "u", "p", true},
        {"NULL user", "url", "1", "m", nullptr, "p", true},
        {"NULL pwd", "url", "1", "m", "u", nullptr, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that exactly one ERROR line can be tied to this refusal.
        log.clear();
        const int rc =
            c.v2 ? tavo_ota_byp2p_v2(handle, "DEV-1", c.url, c.version, c.md5, 1, c.user, c.pwd, 5)
                 : tavo_ota_byp2p(handle, "DEV-1", c.url, c.version, 5);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(log.messages("ERROR").size(), 1u);
    }
    EXPECT_TRUE(sent().empty());
}

// Progress every 8 s keeps a 10 s wait alive; each reaches on_ota_percent;
// the result with the notice's seq ends it.
TEST_F(DevVersionTest, ProgressKeepsTheWaitAliveAndTheResultEndsIt) {
    // 5x: each gap of 8 s leaves 2 s (0.4 s real) before the wait would end.
    host_set_time_scale_for_test(5);
    std::atomic<uint32_t> seq{0};
    std::atomic<bool> sent_notice{false};
    // Only records the notice and answers nothing. seq is stored before sent_notice, so the device
    // thread cannot go on with a stale seq.
    fakeorv::set_on_send([&](orv_link_t *, const std::vector<uint8_t> &bytes) {
        seq = msg_seq(bytes);
        sent_notice = true;
    });
    // The notice call blocks the test's thread until the result, so the device has to speak from
    // another one.
    std::thread device([&] {
        while (!sent_notice) host_sleep_ms(10);
        int64_t last = host_wall_seconds();
        // With a 10 s time-out, progress at about 8 s moves the end to 18 s and progress at 16 s
        // moves it to 26 s, so the result at 24 s is still in time. Without the extension the call
        // would end at 10 s.
        for (int32_t percent : {40, 80}) {
            // Eight seconds of the wall clock after the last message; the
            // progress carries the notice's own seq and still ends nothing.
            while (host_wall_seconds() < last + 8) host_sleep_ms(20);
            Bytes m = app_msg(301, seq, percent);
            fakeorv::fire_recv(link, m.data(), static_cast<int32_t>(m.size()));
            last = host_wall_seconds();
        }
        while (host_wall_seconds() < last + 8) host_sleep_ms(20);
        Bytes r = app_msg(302, seq, 0);
        fakeorv::fire_recv(link, r.data(), static_cast<int32_t>(r.size()));
    });
    const int64_t t0 = host_wall_seconds();
    const int rc = tavo_ota_byp2p(handle, "DEV-1", "http://fw", "1.0", 10);
    device.join();
    EXPECT_EQ(rc, 0);
    // Three gaps of 8 s: a smaller figure would mean that a progress message had ended the wait.
    EXPECT_GE(host_wall_seconds() - t0, 24);
    std::lock_guard<std::mutex> g(drec().mu);
    EXPECT_EQ(drec().ota_percent, (std::vector<int32_t>{40, 80}));
    EXPECT_EQ(drec().ota_result, std::vector<int32_t>{0});
    EXPECT_EQ(lines_with("INFO", "proc_ota_percent_rsp rsp --> ").size(), 2u);
}

TEST_F(DevVersionTest, SilenceOfTheTimeOutEndsTheWaitAndLateMessagesStillReachCallbacks) {
    host_set_time_scale_for_test(100);
    const int64_t t0 = host_wall_seconds();
    EXPECT_EQ(tavo_ota_byp2p(handle, "DEV-1", "http://fw", "1.0", 10), -2);
    EXPECT_GE(host_wall_seconds() - t0, 10);
    // The call has already returned, so no one is waiting for these; the callbacks must get them
    // all the same.
    inject(app_msg(301, 1, 100));
    inject(app_msg(302, 1, -4));
    // The result was injected last, so its arrival is taken to mean that the progress before it
    // has been recorded too.
    ASSERT_TRUE(wait_for([] { return drec().size_of(drec().ota_result) == 1; }));
    EXPECT_EQ(drec().ota_percent, std::vector<int32_t>{100});
    EXPECT_EQ(drec().ota_result, std::vector<int32_t>{-4});
}

TEST_F(DevVersionTest, StringDataGoesAsItIsWithoutAnInfoLine) {
    respond([](const Bytes &req) -> std::optional<Bytes> {
        return app_msg(304, msg_seq(req), 0, text_bytes("pong"));
    });
    char rsp[1024] = {};
    int32_t rsp_len = 0;
    ASSERT_EQ(tavo_send_str(handle, "DEV-1", "hello", 5, rsp, &rsp_len, 5), 0);
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    // The 24-byte header and the five characters, with no terminator sent.
    ASSERT_EQ(s[0].bytes.size(), 29u);
    expect_head(s[0].bytes, 306, 5);
    EXPECT_EQ(std::string(s[0].bytes.begin() + 24, s[0].bytes.end()), "hello");
    EXPECT_EQ(rsp_len, 4);
    EXPECT_EQ(std::string(rsp, 4), "pong");
    EXPECT_TRUE(log.messages("INFO").empty());

    // Without a wait neither rsp nor rsp_len is written (and they may be NULL).
    fakeorv::set_on_send(nullptr);
    // Known contents, so that any write by the calls without a wait would show.
    char untouched[8] = "xxxxxxx";
    int32_t len = 99;
    EXPECT_EQ(tavo_send_str(handle, "DEV-1", "ab", 2, untouched, &len, 0), 0);
    EXPECT_EQ(tavo_send_str(handle, "DEV-1", "ab", 2, nullptr, nullptr, 0), 0);
    EXPECT_STREQ(untouched, "xxxxxxx");
    EXPECT_EQ(len, 99);

    // Refused before sending: missing buffers with a wait, NULL data, a size
    // past a signed 32-bit count.
    fakeorv::clear_sent();
    EXPECT_EQ(tavo_send_str(handle, "DEV-1", "ab", 2, nullptr, &len, 5), -1);
    EXPECT_EQ(tavo_send_str(handle, "DEV-1", nullptr, 2, rsp, &len, 0), -1);
    // 0x80000000 is one more than the largest signed 32-bit value. The buffer holds just two
    // characters, so the size must be refused before the data is read.
    EXPECT_EQ(tavo_send_str(handle, "DEV-1", "ab", 0x80000000ull, rsp, &len, 0), -1);
    EXPECT_TRUE(sent().empty());
    // The log was not cleared in this test, so three lines also mean that the successful sends
    // logged no error.
    EXPECT_EQ(log.messages("ERROR").size(), 3u);
}

}  // namespace
}  // namespace svctest
