/*
 * Records what the library reports to its callbacks in one process-wide recorder, and lets a test
 * block until a condition on those records holds. Callbacks append under the recorder's mutex and
 * then wake the waiters; the test thread reads under the same mutex. The fixture empties the
 * recorder before each test, hooks the library's log into it, and shuts the library down
 * afterwards if it is marked as started. Devices and connections are made by helpers that report a
 * failure but still return, so callers check the pointer they get.
 */
#include "e2e_fixture.h"

#include <algorithm>
#include <cstring>

#include "support/stub_callbacks.h"

namespace e2e {

namespace {

// The context is a small number carried in a pointer, not an address to follow; events and frames
// are matched to handles by it.
uintptr_t id(void *ctx) {
    return reinterpret_cast<uintptr_t>(ctx);
}

// The list must belong to rec(), as it is that recorder's mutex which guards the append. For opens
// and closes a, b and c are channel, stream and result; the other events put their one value in a.
void push(std::vector<Event> &v, void *h, void *ctx, int64_t a = 0, int64_t b = 0, int64_t c = 0) {
    Recorder &r = rec();
    {
        std::lock_guard<std::mutex> g(r.mu);
        v.push_back(Event{id(ctx), h, a, b, c});
    }
    r.cv.notify_all();
}

void cb_connected(void *h, void *ctx, uint64_t value) {
    push(rec().connected, h, ctx, static_cast<int64_t>(value));
}
void cb_disconnected(void *h, void *ctx, int32_t reason) {
    push(rec().disconnected, h, ctx, reason);
}
void cb_login(void *h, void *ctx, int32_t result) {
    push(rec().logins, h, ctx, result);
}
void cb_open(void *h, void *ctx, uint32_t channel, uint32_t stream, int32_t result,
             const uint8_t *) {
    push(rec().opens, h, ctx, channel, stream, result);
}
void cb_close(void *h, void *ctx, uint32_t channel, uint32_t stream, int32_t result) {
    push(rec().closes, h, ctx, channel, stream, result);
}

Frame make_frame(void *ctx, uint32_t frame_type, const uint8_t *data, uint64_t size,
                 uint32_t channel, uint64_t time_stamp, uint32_t width, uint32_t height,
                 uint32_t sample_rate, uint32_t sample_width, uint32_t channels,
                 const char *codec) {
    Frame f;
    f.ctx = id(ctx);
    f.type = frame_type;
    f.size = size;
    f.channel = channel;
    f.time_stamp = time_stamp;
    f.width = width;
    f.height = height;
    f.sample_rate = sample_rate;
    f.sample_width = sample_width;
    f.channels = channels;
    // Reads at most 8 bytes, so a name filling 8 bytes needs no terminator; a null codec becomes
    // an empty string.
    f.codec = codec != nullptr ? std::string(codec, strnlen(codec, 8)) : std::string();
    // The payload is judged while the callback's data is at hand, and the results are stored in
    // the frame.
    f.index = devsim::payload_index(data, size);
    f.intact = devsim::payload_intact(data, size);
    return f;
}

void cb_replay(void *, void *ctx, uint32_t frame_type, const uint8_t *data, uint64_t size,
               uint32_t channel, uint64_t time_stamp, uint32_t width, uint32_t height,
               uint32_t sample_rate, uint32_t sample_width, uint32_t channels, uint32_t reserved,
               const char *codec) {
    // Built before the lock is taken, so checking a large payload does not hold up other callbacks
    // or a waiting test.
    Frame f = make_frame(ctx, frame_type, data, size, channel, time_stamp, width, height,
                         sample_rate, sample_width, channels, codec);
    f.reserved = reserved;
    Recorder &r = rec();
    {
        std::lock_guard<std::mutex> g(r.mu);
        r.replay_frames.push_back(std::move(f));
    }
    r.cv.notify_all();
}

void cb_live(void *, void *ctx, uint32_t frame_type, const uint8_t *data, uint64_t size,
             uint32_t channel, uint64_t time_stamp, uint32_t width, uint32_t height,
             uint32_t sample_rate, uint32_t sample_width, uint32_t channels, const char *codec) {
    Recorder &r = rec();
    {
        std::lock_guard<std::mutex> g(r.mu);
        // Counted in a separate locked step before the frame is stored, so frame_count can briefly
        // run ahead of frames. A test that goes on to read frames should wait on frames itself.
        ++r.frame_count;
        // With keep_frames off a frame is only counted, which spares a long stream the payload
        // check and the memory.
        if (!r.keep_frames) {
            r.cv.notify_all();
            return;
        }
    }
    Frame f = make_frame(ctx, frame_type, data, size, channel, time_stamp, width, height,
                         sample_rate, sample_width, channels, codec);
    {
        std::lock_guard<std::mutex> g(r.mu);
        r.frames.push_back(std::move(f));
    }
    r.cv.notify_all();
}

constexpr size_t kMaxLogLines = 200000;

}  // namespace

Recorder &rec() {
    static Recorder r;
    return r;
}

// The predicate runs with mu held and must not lock it again: it may use count, but not frames_of,
// log_count or reset. It is tested before the deadline, so even a timeout of 0 checks once, and a
// condition met during the last sleep still succeeds.
bool Recorder::wait(const std::function<bool()> &pred, int timeout_ms) {
    // Woken by every callback, and every 20 ms for conditions on the device.
    // The deadline is on the clock: a stream's callbacks wake this far more
    // often than every 20 ms, so counting wake-ups would end the wait early.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> g(mu);
    while (!pred()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Sleeps for the shorter of the time left and 20 ms: with 50 ms left and no callbacks,
        // about 20, 20 and 10.
        cv.wait_for(g, std::min<std::chrono::steady_clock::duration>(
                           deadline - now, std::chrono::milliseconds(20)));
    }
    return true;
}

// Takes no lock so that it can be used inside wait; elsewhere the caller holds mu while callbacks
// may still arrive.
size_t Recorder::count(const std::vector<Event> &v, uintptr_t ctx) {
    size_t n = 0;
    for (const Event &e : v) n += e.ctx == ctx ? 1 : 0;
    return n;
}

std::vector<Frame> Recorder::frames_of(uintptr_t ctx, bool video) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<Frame> out;
    for (const Frame &f : frames) {
        const bool is_video = f.type == TAVO_FRAME_VIDEO_I || f.type == TAVO_FRAME_VIDEO_P;
        if (f.ctx == ctx && is_video == video) out.push_back(f);
    }
    return out;
}

// Counts lines, not occurrences: a line holding the fragment twice adds 1.
size_t Recorder::log_count(const std::string &fragment) {
    std::lock_guard<std::mutex> g(mu);
    size_t n = 0;
    for (const std::string &l : log_lines) n += l.find(fragment) != std::string::npos ? 1 : 0;
    return n;
}

void Recorder::reset() {
    std::lock_guard<std::mutex> g(mu);
    connected.clear();
    disconnected.clear();
    logins.clear();
    opens.clear();
    closes.clear();
    frames.clear();
    replay_frames.clear();
    log_lines.clear();
    // A test that turned frame storage off does not affect the next one.
    keep_frames = true;
    frame_count = 0;
}

void log_hook(const char *line) {
    Recorder &r = rec();
    std::lock_guard<std::mutex> g(r.mu);
    // Lines beyond the limit are dropped, so log_count covers only the first 200000 since the last
    // reset.
    if (r.log_lines.size() < kMaxLogLines) r.log_lines.emplace_back(line);
}

// Starts from stubs for the required slots and replaces those recorded here. The copy belongs to
// the caller, who can set more slots before passing it to tavo_init.
client_callbacks_t callbacks() {
    client_callbacks_t cb = tavotest::required_stub_callbacks();
    cb.on_connected = cb_connected;
    cb.on_disconnected = cb_disconnected;
    cb.on_login = cb_login;
    cb.on_open_stream = cb_open;
    cb.on_close_stream = cb_close;
    cb.on_live_frame = cb_live;
    cb.on_replay_frame = cb_replay;
    return cb;
}

void E2ETest::SetUp() {
    rec().reset();
    tavo_set_log_func(log_hook);
}

void E2ETest::TearDown() {
    // Stopped before the hook is removed, so the log lines of the shut-down are still recorded.
    stop_library();
    tavo_set_log_func(nullptr);
}

void E2ETest::start_library(bool v2) {
    const client_callbacks_t cb = callbacks();
    // A failed assertion leaves only this function, not the calling test; started_ then stays
    // false and TearDown skips tavo_exit.
    ASSERT_EQ(v2 ? tavo_init_v2(&cb, nullptr) : tavo_init(&cb), 0);
    started_ = true;
}

void E2ETest::stop_library() {
    if (started_) {
        EXPECT_EQ(tavo_exit(), 0);
    }
    // Cleared even when tavo_exit fails, so it is not called twice. A test that calls tavo_exit
    // itself must clear the flag too.
    started_ = false;
}

std::unique_ptr<devsim::Device> E2ETest::start_device(devsim::DeviceConfig cfg) {
    auto dev = devsim::Device::start(cfg);
    EXPECT_NE(dev, nullptr) << "device " << cfg.uid << " did not start";
    return dev;
}

void *E2ETest::connect_by_address(const devsim::Device &dev, uintptr_t ctx) {
    void *h = tavo_create(ctx_ptr(ctx));
    EXPECT_NE(h, nullptr);
    if (h == nullptr) return nullptr;
    EXPECT_EQ(tavo_connect(h, nullptr, "127.0.0.1", dev.port()), 0);
    Recorder &r = rec();
    // Waits because on_connected need not have run when tavo_connect returns. The count must be
    // exactly 1, so each context can be used once between resets. After a failed connect the
    // handle is still returned, with the failure recorded.
    EXPECT_TRUE(r.wait([&] { return r.count(r.connected, ctx) == 1; }));
    return h;
}

}  // namespace e2e
