// Callbacks that call back into the library while the handle closes, the
// library shuts down or the device drops the link: no deadlock (a watchdog
// aborts the run), no sanitizer report, and the calls made on a closing
// handle fail cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "support/fake_orvane.h"
#include "support/log_capture.h"
#include "support/stub_callbacks.h"
#include "support/wire_builders.h"
#include "tavolib.h"

namespace {

using tavotest::Bytes;

// The order of the enumerators is also the index into the text tables of the name() overloads, so
// an enumerator and its text must be added or moved together.
enum class Cb { connected, live_frame, link_event, link_info, login, open_stream, disconnected };
enum class Call { session_id, open_stream, close_stream, close_own, create_close_other };
enum class Race { close, exit, drop };

const char *name(Cb c) {
    static const char *const n[] = {"on_connected", "on_live_frame", "on_link_event",
                                    "on_link_info", "on_login",      "on_open_stream",
                                    "on_disconnected"};
    return n[static_cast<int>(c)];
}
const char *name(Call c) {
    static const char *const n[] = {"getsessionid", "open_stream", "close_stream", "close_own",
                                    "create_close_other"};
    return n[static_cast<int>(c)];
}
const char *name(Race r) {
    static const char *const n[] = {"close", "exit", "drop"};
    return n[static_cast<int>(r)];
}

// How long one wait_until may take. The watchdog allows twice this, 40 s, so a single flag that
// never comes fails its own assertion before the run is aborted.
constexpr auto kBound = std::chrono::seconds(20);

// What one round's armed callback does; read by the callbacks.
struct Round {
    // cb and call are plain fields because they are written before tavo_init and stay unchanged
    // while callbacks can run; everything shared during the race is atomic.
    Cb cb;
    Call call;
    // Taken by the first matching callback, so a round makes one reentrant call even if the same
    // callback fires again.
    std::atomic<bool> armed{false};
    // Tells the test that the callback is running, so the race can start while it is still on the
    // stack.
    std::atomic<bool> entered{false};
    // Set just before the racing operation; the held callback makes its call after this.
    std::atomic<bool> race_started{false};
    std::atomic<bool> called{false};
    std::atomic<int> rc{0};
    // Counts each on_disconnected, whether or not that callback is the armed one.
    std::atomic<int> disconnects{0};
};
// Points at a Round on the test's stack, so it must be null again before that object goes away.
Round *g_round = nullptr;

// Gives up with false after kBound instead of spinning forever, so the caller can fail with a
// message.
bool wait_until(const std::atomic<bool> &flag) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// The armed callback's call, made once the racing operation has started.
void reenter(Cb which, void *h) {
    Round *r = g_round;
    // The exchange comes last on purpose: a callback of another kind returns before it and leaves
    // the round armed for the right one.
    if (!r || r->cb != which || r->armed.exchange(false) == false) return;
    // This has to precede the wait below. The test starts the racer only after it sees entered, so
    // in the reverse order each side would wait for the other until the bound ran out.
    r->entered = true;
    // on_disconnected is brought about by the race itself.
    if (which != Cb::disconnected) wait_until(r->race_started);
    int rc = 0;
    switch (r->call) {
        case Call::session_id: {
            uint32_t id = 0;
            rc = tavo_getsessionid(h, &id);
            break;
        }
        case Call::open_stream:
            rc = tavo_open_stream(h, 1, 0);
            break;
        case Call::close_stream:
            rc = tavo_close_stream(h, 1, 0);
            break;
        // Closes the handle from inside its own callback, possibly while the racer is closing the
        // same handle.
        case Call::close_own:
            rc = tavo_close(h);
            break;
        case Call::create_close_other: {
            void *other = tavo_create(nullptr);
            // Creation may be refused while tavo_exit runs; a null handle then counts as -1, which
            // the test accepts.
            rc = other ? tavo_close(other) : -1;
            break;
        }
    }
    // rc is stored before called, so whoever sees called also reads the final rc.
    r->rc = rc;
    r->called = true;
}

void cb_connected(void *h, void *, uint64_t) {
    reenter(Cb::connected, h);
}
void cb_disconnected(void *h, void *, int32_t) {
    if (g_round) ++g_round->disconnects;
    reenter(Cb::disconnected, h);
}
void cb_login(void *h, void *, int32_t) {
    reenter(Cb::login, h);
}
void cb_open(void *h, void *, uint32_t, uint32_t, int32_t, const uint8_t *) {
    reenter(Cb::open_stream, h);
}
void cb_live(void *h, void *, uint32_t, const uint8_t *, uint64_t, uint32_t, uint64_t, uint32_t,
             uint32_t, uint32_t, uint32_t, uint32_t, const char *) {
    reenter(Cb::live_frame, h);
}
void cb_link_event(void *h, void *, const char *, uint64_t) {
    reenter(Cb::link_event, h);
}
void cb_link_info(void *h, void *, const char *, uint64_t) {
    reenter(Cb::link_info, h);
}

// Aborts the whole run when fn has not returned within the bound: a deadlock
// must fail loudly, not hang the suite.
void with_watchdog(const std::string &what, const std::function<void()> &fn) {
    // fn runs on the calling thread and only the timer on the second one, so a failed ASSERT
    // inside fn returns here normally and still stops the watchdog.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread dog([&] {
        std::unique_lock<std::mutex> lk(mu);
        // The result is false only if done is still unset after 40 s; a spurious wake-up goes back
        // to waiting.
        if (!cv.wait_for(lk, kBound * 2, [&] { return done; })) {
            std::fprintf(stderr, "deadlock: %s\n", what.c_str());
            std::abort();
        }
    });
    fn();
    {
        // Setting done under the mutex keeps the notification from falling between the watchdog's
        // check and its sleep, which would leave join() waiting for the full bound.
        std::lock_guard<std::mutex> lk(mu);
        done = true;
    }
    cv.notify_all();
    dog.join();
}

// Brings the armed callback about.
void trigger(Cb cb, orv_link_t *link) {
    switch (cb) {
        case Cb::connected:
        case Cb::disconnected:
            break;  // the connect and the race bring these about
        case Cb::live_frame: {
            tavotest::MarfSpec spec;
            spec.payload_size = 16;
            Bytes f = tavotest::marf(spec);
            fakeorv::fire_recv(link, f.data(), static_cast<int32_t>(f.size()), false);
            break;
        }
        case Cb::link_event:
            fakeorv::fire_link_event(link, "up", false);
            break;
        case Cb::link_info:
            fakeorv::fire_link_info(link, "info", false);
            break;
        // The test sends no login itself; an injected message 11 with seq 7 and result 0 is enough
        // to bring on_login about.
        case Cb::login: {
            Bytes m = tavotest::app_msg(11, 7, 0);
            fakeorv::fire_recv(link, m.data(), static_cast<int32_t>(m.size()), false);
            break;
        }
        case Cb::open_stream: {
            Bytes m = tavotest::app_msg(31, 7, 0, tavotest::words({1, 0, 2, 0}));
            fakeorv::fire_recv(link, m.data(), static_cast<int32_t>(m.size()), false);
            break;
        }
    }
}

class CallbackReentry : public ::testing::TestWithParam<std::tuple<Cb, Race>> {
protected:
    // Also covers a test left early by a failed ASSERT, which skips the reset at the end of the
    // round.
    void TearDown() override {
        g_round = nullptr;
        tavo_set_log_func(nullptr);
    }
};

void quiet(const char *) {}

TEST_P(CallbackReentry, NoDeadlockAndCleanFailures) {
    const Cb cb = std::get<0>(GetParam());
    const Race race = std::get<1>(GetParam());
    // The interleaving of callback and race differs from run to run, so each combination is
    // repeated.
    constexpr int kRounds = 8;
    tavo_set_log_func(quiet);
    for (Call call : {Call::session_id, Call::open_stream, Call::close_stream, Call::close_own,
                      Call::create_close_other}) {
        for (int i = 0; i < kRounds; ++i) {
            // Used for the trace and for the watchdog's message, because an abort prints no test
            // trace.
            const std::string what = std::string(name(cb)) + " calls " + name(call) +
                                     " racing " + name(race) + ", round " + std::to_string(i);
            SCOPED_TRACE(what);
            fakeorv::reset();
            Round round;
            round.cb = cb;
            round.call = call;
            g_round = &round;
            client_callbacks_t t = tavotest::all_stub_callbacks();
            t.on_connected = cb_connected;
            t.on_disconnected = cb_disconnected;
            t.on_login = cb_login;
            t.on_open_stream = cb_open;
            t.on_live_frame = cb_live;
            t.on_link_event = cb_link_event;
            t.on_link_info = cb_link_info;
            // Each round initialises the library anew, since the previous one ended with
            // tavo_exit.
            ASSERT_EQ(tavo_init(&t), 0);
            with_watchdog(what, [&] {
                void *h = tavo_create(nullptr);
                ASSERT_NE(h, nullptr);
                orv_link_t *link = fakeorv::last_link();
                // Armed before the connect, as on_connected may come before tavo_connect has
                // returned.
                round.armed = true;
                ASSERT_EQ(tavo_connect(h, "UID", "10.0.0.2", 8000), 0);
                if (cb != Cb::connected) {
                    // The receive thread is up before anything else arrives.
                    fakeorv::drain(link);
                    trigger(cb, link);
                }
                // on_disconnected comes from the race itself, so waiting for it here, before the
                // racer exists, would only run out the bound.
                if (cb != Cb::disconnected) {
                    ASSERT_TRUE(wait_until(round.entered));
                }
                // If the operation waits for the callback while the callback's call waits for the
                // operation, this join never returns and the watchdog ends the run.
                std::thread racer([&] {
                    round.race_started = true;
                    switch (race) {
                        case Race::close:
                            EXPECT_EQ(tavo_close(h), 0);
                            break;
                        case Race::exit:
                            EXPECT_EQ(tavo_exit(), 0);
                            break;
                        // A drop leaves the handle open; the tavo_close after the join is what
                        // closes it.
                        case Race::drop:
                            fakeorv::fire_disconnect(link, false);
                            break;
                    }
                });
                racer.join();
                // The racing operation can be over before the callback's own call has returned, so
                // rc is not ready until this flag is set.
                ASSERT_TRUE(wait_until(round.called));
                tavo_close(h);  // 0, or -1 once the library has stopped
                tavo_exit();
            });
            // The handle was closing, so the calls fail cleanly or succeed;
            // none reports anything else.
            static const std::set<int> clean = {0, -1, -14};
            EXPECT_TRUE(clean.count(round.rc.load())) << "rc " << round.rc.load();
            // The connection's end was reported once, whichever way it ended.
            EXPECT_EQ(round.disconnects.load(), 1);
            g_round = nullptr;
        }
    }
}

// Seven callbacks times three races give 21 tests, each running 5 calls for 8 rounds, that is 40
// rounds.
INSTANTIATE_TEST_SUITE_P(
    Table, CallbackReentry,
    ::testing::Combine(::testing::Values(Cb::connected, Cb::live_frame, Cb::link_event,
                                         Cb::link_info, Cb::login, Cb::open_stream,
                                         Cb::disconnected),
                       ::testing::Values(Race::close, Race::exit, Race::drop)),
    [](const ::testing::TestParamInfo<std::tuple<Cb, Race>> &info) {
        // Gives names such as on_login_exit. The framework accepts only letters, digits and
        // underscores here, and the names must be unique.
        return std::string(name(std::get<0>(info.param))) + "_" + name(std::get<1>(info.param));
    });

}  // namespace
