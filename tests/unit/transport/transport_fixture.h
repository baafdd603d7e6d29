// A stand-in client core for the transport tests: its proc_callbacks_t table
// records every call, and on_new_session / on_session_close start and join a
// receive thread that reads whole application messages from the session's
// pipe, as the real receive thread does.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/wire.h"
#include "support/fake_orvane.h"
#include "support/log_capture.h"
#include "transport/session_manager.h"

namespace transport_test {

using Bytes = std::vector<uint8_t>;

constexpr size_t HEAD_SIZE = 24;
constexpr uint32_t MAX_TEST_BODY = 65536;

// An application message: header with magic "OVAT" and the body.
inline Bytes ovat_message(uint32_t cmd, const Bytes &body) {
    Bytes m(HEAD_SIZE + body.size());
    put_u32le(m.data(), MAGIC_OVAT);
    put_u32le(m.data() + 4, 1);
    put_u32le(m.data() + 8, 0x1234);
    put_u32le(m.data() + 12, cmd);
    put_u32le(m.data() + 16, 0);
    put_u32le(m.data() + 20, static_cast<uint32_t>(body.size()));
    std::copy(body.begin(), body.end(), m.begin() + HEAD_SIZE);
    return m;
}

// A media frame: anything whose first word is not "OVAT".
inline Bytes marf_frame(size_t payload) {
    Bytes m(64 + payload, 0xAB);
    put_u32le(m.data(), MAGIC_MARF);
    return m;
}

struct Reader {
    std::thread thread;
    std::atomic<bool> running{true};
};

struct CloseRecord {
    session_t *session;
    void *context;
    int32_t reason;
    bool pipe_was_closed;     // the pipe was closed before the callback ran
    bool reader_was_running;  // a receive thread existed to be joined
    bool link_was_closed;     // ORV_LINK_Close had returned (it clears the link)
};

// Everything the stand-in core saw. All members are guarded by m.
struct Core {
    std::mutex m;
    std::condition_variable cv;

    std::vector<std::pair<session_t *, uint64_t>> new_sessions;
    std::vector<CloseRecord> closes;
    std::vector<Bytes> pipe_messages;  // read from the pipe by the receive threads
    std::vector<Bytes> media;          // given to on_session_data
    std::vector<uint32_t> rates;
    std::vector<std::pair<std::string, uint64_t>> link_events;
    std::vector<std::pair<std::string, uint64_t>> link_infos;
    std::map<session_t *, std::unique_ptr<Reader>> readers;
    std::vector<std::unique_ptr<Reader>> orphans;

    // Scripting of session_data_check: its answer, and a buffer it may hand
    // back in place of the chunk (as reassembly does).
    int data_check_result = 0;
    bool data_check_replaces = false;
    Bytes replacement;
    int data_checks = 0;

    // Runs at the start of on_session_close, outside m (e.g. to block).
    std::function<void(session_t *, int32_t)> before_close;
    // Runs at the start of on_session_link_event, outside m (e.g. to hold a
    // hook of the link running).
    std::function<void()> before_link_event;

    void clear();

    // Waits with a generous deadline until pred holds (pred runs under m).
    template <typename Pred>
    bool wait_for(Pred pred, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, deadline, pred);
    }
};

Core &core();

// The stand-in core's table; with_data = false leaves on_session_data NULL,
// as the second start-up form does.
proc_callbacks_t core_callbacks(bool with_data = true);

// Polls pred (taking no lock of the fixture) until it holds or the deadline
// passes.
bool poll_until(const std::function<bool()> &pred,
                std::chrono::milliseconds deadline = std::chrono::seconds(30));

// Runs fn on a thread of its own; aborts the whole test program when it has
// not finished within the deadline, so that a deadlock fails loudly instead
// of hanging until the test runner's time-out.
void run_or_abort(const std::function<void()> &fn, std::chrono::seconds deadline, const char *what);

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void start(bool with_data = true);
    // A registered session whose link is up: OnConnect has run.
    session_t *connected_session(void *context, uint64_t value = ORV_MODE_DIRECT);
    // The stand-in core's records, copied under its lock.
    size_t close_count();
    size_t new_session_count();

    std::vector<std::string> info() const { return log.messages("INFO"); }
    std::vector<std::string> errors() const { return log.messages("ERROR"); }
    std::vector<fakeorv::Call> calls_named(const std::string &name) const;

    tavotest::LogCapture log;
    int handle_a = 0;  // contexts: any distinct addresses will do
    int handle_b = 0;
};

std::string ptr(const void *p);

}  // namespace transport_test
