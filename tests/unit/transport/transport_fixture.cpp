/*
 * Records the callbacks that a session manager makes while a test drives it over a fake link
 * library. Callbacks run on whatever thread calls them and write into the single Core under its
 * mutex, then most wake its condition variable, on which tests wait. A new session also gets a
 * reader thread that moves whole messages from the session's pipe into Core, and the close
 * callback joins it. SetUp must clear the records before a test starts the manager, and TearDown
 * must shut the manager down before it collects leftover readers.
 */
#include "transport_fixture.h"

#include <cstdio>
#include <cstdlib>

#include "foundation/host.h"

namespace transport_test {

namespace {

bool pipe_is_closed(pipe_t *pipe) {
    if (!pipe) return false;
    std::lock_guard<std::mutex> lk(pipe->mutex);
    return pipe->closed != 0;
}

// The receive thread: whole application messages, read as the real one does
// (header, then the body it announces).
void reader_main(session_t *session, Reader *reader) {
    Core &c = core();
    while (reader->running.load()) {
        // The buffer starts at header size and grows only once the header is accepted, so a
        // message is published complete or not at all.
        Bytes msg(HEAD_SIZE);
        if (session_manager_recv(session, msg.data(), HEAD_SIZE) !=
            static_cast<int32_t>(HEAD_SIZE)) {
            // Anything but a full header counts as nothing to read yet. The short sleep keeps the
            // loop from spinning and leads back to the check of running, which is how the thread
            // ends.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        uint32_t body_len = get_u32le(msg.data() + 20);
        // The length is checked before the resize, so a bad header cannot ask for a huge buffer.
        // Only the header has been consumed at this point, and the next read goes on right behind
        // it.
        if (get_u32le(msg.data()) != MAGIC_OVAT || body_len > MAX_TEST_BODY) continue;
        msg.resize(HEAD_SIZE + body_len);
        if (body_len > 0 && session_manager_recv(session, msg.data() + HEAD_SIZE, body_len) !=
                                static_cast<int32_t>(body_len))
            continue;
        std::lock_guard<std::mutex> lk(c.m);
        c.pipe_messages.push_back(std::move(msg));
        c.cv.notify_all();
    }
}

void on_new_session(session_t *session, void *, uint64_t value) {
    Core &c = core();
    std::lock_guard<std::mutex> lk(c.m);
    c.new_sessions.emplace_back(session, value);
    auto reader = std::make_unique<Reader>();
    // The raw pointer stays valid when the unique_ptr moves into the map or the orphan list,
    // because the Reader itself does not move.
    Reader *raw = reader.get();
    raw->thread = std::thread(reader_main, session, raw);
    // A session connected again after a disconnect gets a new reader; the
    // old one was joined by on_session_close. A reader still running here
    // is a fault of the code under test: keep it to be joined at the end.
    auto &slot = c.readers[session];
    if (slot) c.orphans.push_back(std::move(slot));
    slot = std::move(reader);
    c.cv.notify_all();
}

void on_session_close(session_t *session, void *context, int32_t reason) {
    Core &c = core();
    std::function<void(session_t *, int32_t)> before;
    {
        std::lock_guard<std::mutex> lk(c.m);
        before = c.before_close;
    }
    // Runs without the lock, so a hook that blocks does not stop the other callbacks or the test
    // from using Core.
    if (before) before(session, reason);
    // Pipe and link are sampled before the reader is joined, so the record shows their state as
    // the callback found it.
    bool closed = pipe_is_closed(session->pipe);
    bool link_closed = session->link == nullptr;
    std::unique_ptr<Reader> reader;
    {
        std::lock_guard<std::mutex> lk(c.m);
        auto it = c.readers.find(session);
        if (it != c.readers.end()) {
            reader = std::move(it->second);
            c.readers.erase(it);
        }
    }
    if (reader) {
        reader->running = false;
        // The join must happen outside the lock: the reader takes the same mutex to store a
        // message, and holding it here could deadlock. The pointer stays set afterwards, which is
        // what the record's reader_was_running relies on.
        reader->thread.join();
    }
    std::lock_guard<std::mutex> lk(c.m);
    c.closes.push_back(
        CloseRecord{session, context, reason, closed, reader != nullptr, link_closed});
    c.cv.notify_all();
}

void on_session_link_event(session_t *, void *, const char *text, uint64_t len) {
    Core &c = core();
    std::function<void()> before;
    {
        std::lock_guard<std::mutex> lk(c.m);
        before = c.before_link_event;
    }
    if (before) before();
    std::lock_guard<std::mutex> lk(c.m);
    c.link_events.emplace_back(text ? text : "(null)", len);
    c.cv.notify_all();
}

void on_session_link_info(session_t *, void *, const char *text, uint64_t len) {
    Core &c = core();
    std::lock_guard<std::mutex> lk(c.m);
    c.link_infos.emplace_back(text ? text : "(null)", len);
    c.cv.notify_all();
}

int session_data_check(session_t *, void *, const uint8_t *, uint64_t, uint8_t **write_buf,
                       uint64_t *write_buf_size) {
    Core &c = core();
    std::lock_guard<std::mutex> lk(c.m);
    ++c.data_checks;
    // The caller is handed a pointer into Core's own buffer, so a test must leave replacement
    // alone while the chunk is in use.
    if (c.data_check_replaces) {
        *write_buf = c.replacement.data();
        *write_buf_size = c.replacement.size();
    }
    return c.data_check_result;
}

void on_bandwidth(session_t *, void *, uint32_t rate) {
    Core &c = core();
    std::lock_guard<std::mutex> lk(c.m);
    c.rates.push_back(rate);
    c.cv.notify_all();
}

void on_session_data(session_t *, void *, const uint8_t *data, uint32_t len) {
    Core &c = core();
    std::lock_guard<std::mutex> lk(c.m);
    c.media.emplace_back(data, data + len);
    c.cv.notify_all();
}

}  // namespace

// Readers and orphans are left out on purpose: they own running threads, and destroying a joinable
// std::thread ends the program. TearDown joins them first.
void Core::clear() {
    std::lock_guard<std::mutex> lk(m);
    new_sessions.clear();
    closes.clear();
    pipe_messages.clear();
    media.clear();
    rates.clear();
    link_events.clear();
    link_infos.clear();
    data_check_result = 0;
    data_check_replaces = false;
    replacement.clear();
    data_checks = 0;
    before_close = nullptr;
    before_link_event = nullptr;
}

Core &core() {
    static Core c;
    return c;
}

proc_callbacks_t core_callbacks(bool with_data) {
    proc_callbacks_t cbs{};
    cbs.on_new_session = on_new_session;
    cbs.on_session_close = on_session_close;
    cbs.on_session_link_event = on_session_link_event;
    cbs.session_data_check = session_data_check;
    cbs.on_bandwidth = on_bandwidth;
    cbs.on_session_link_info = on_session_link_info;
    cbs.on_session_data = with_data ? on_session_data : nullptr;
    return cbs;
}

void run_or_abort(const std::function<void()> &fn, std::chrono::seconds deadline,
                  const char *what) {
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared ownership lets the worker use the mutex and flag for as long as it needs them,
    // whatever this frame does. An exception that escapes fn ends the program through
    // std::terminate.
    auto done = std::make_shared<Done>();
    std::thread t([fn, done] {
        fn();
        std::lock_guard<std::mutex> lk(done->m);
        done->done = true;
        done->cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(done->m);
    if (!done->cv.wait_for(lk, deadline, [&] { return done->done; })) {
        fprintf(stderr, "deadlock: %s did not finish\n", what);
        std::abort();
    }
    lk.unlock();
    t.join();
}

bool poll_until(const std::function<bool()> &pred, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    // The predicate is tried before the clock, so it runs at least once even with a zero deadline,
    // and once more after a sleep that passes the end.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string ptr(const void *p) {
    char buf[32];
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

void TransportTest::SetUp() {
    fakeorv::reset();
    core().clear();
}

void TransportTest::TearDown() {
    session_manager_exit();
    fakeorv::reset();
    // Readers of sessions that a test left connected were joined by exit;
    // drop whatever a failed test may have left behind.
    std::map<session_t *, std::unique_ptr<Reader>> left;
    std::vector<std::unique_ptr<Reader>> orphans;
    {
        std::lock_guard<std::mutex> lk(core().m);
        // Swapping the containers out lets the joins below run without the lock, which a reader
        // may need to finish its last message.
        left.swap(core().readers);
        orphans.swap(core().orphans);
    }
    for (auto &entry : left) orphans.push_back(std::move(entry.second));
    for (auto &reader : orphans) {
        reader->running = false;
        reader->thread.join();
    }
    core().clear();
    // The time scale is process-wide, so a test that changed it would otherwise affect the next
    // one.
    host_set_time_scale_for_test(1);
}

void TransportTest::start(bool with_data) {
    proc_callbacks_t cbs = core_callbacks(with_data);
    ASSERT_EQ(session_manager_init(&cbs), 0);
}

session_t *TransportTest::connected_session(void *context, uint64_t value) {
    fakeorv::set_auto_on_connect(true, value);
    session_t *s = session_manager_create(context);
    EXPECT_NE(s, nullptr);
    if (!s) return nullptr;
    // Counted before connecting, because on_new_session may already run during the connect call.
    // With 2 sessions recorded, the wait below ends at the third.
    size_t before = new_session_count();
    EXPECT_EQ(session_manager_connect(s, context, "UID-1", nullptr, 0, SESSION_CONNECT_TIMEOUT), 0);
    // The predicate runs with the mutex held, so it reads the vector directly; new_session_count()
    // would lock the same non-recursive mutex again.
    EXPECT_TRUE(core().wait_for([&] { return core().new_sessions.size() > before; }));
    return s;
}

size_t TransportTest::close_count() {
    std::lock_guard<std::mutex> lk(core().m);
    return core().closes.size();
}

size_t TransportTest::new_session_count() {
    std::lock_guard<std::mutex> lk(core().m);
    return core().new_sessions.size();
}

std::vector<fakeorv::Call> TransportTest::calls_named(const std::string &name) const {
    std::vector<fakeorv::Call> out;
    for (auto &c : fakeorv::calls())
        if (c.name == name) out.push_back(c);
    return out;
}

}  // namespace transport_test
