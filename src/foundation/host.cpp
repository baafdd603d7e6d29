#include "foundation/host.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace {

constexpr int64_t NS_PER_SEC = 1000000000;
constexpr int64_t NS_PER_MS = 1000000;

int64_t read_clock_ns(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * NS_PER_SEC + ts.tv_nsec;
}

// The host's time as the library sees it. With a factor other than 1 the
// library's clocks advance factor times faster than real time. On every
// change of factor the clocks are rebased at the current reading, so they
// never step back. The wall clock is the real wall time at the first reading
// plus the (scaled) monotonic time elapsed since then.
struct host_clock_t {
    bool started = false;
    uint32_t factor = 1;
    int64_t real_base_ns = 0;     // CLOCK_MONOTONIC at the last rebase
    int64_t virtual_base_ns = 0;  // the library's monotonic time then
    int64_t wall_origin_ns = 0;   // CLOCK_REALTIME at the first reading
    int64_t mono_origin_ns = 0;   // the library's monotonic time at that reading
    uint32_t tick_offset_ms = 0;
    bool frozen = false;  // the library's monotonic time stays at virtual_base_ns
};

std::mutex g_clock_lock;
host_clock_t g_clock;

void start_locked() {
    if (g_clock.started) return;
    g_clock.started = true;
    g_clock.real_base_ns = read_clock_ns(CLOCK_MONOTONIC);
    g_clock.virtual_base_ns = g_clock.real_base_ns;
    g_clock.wall_origin_ns = read_clock_ns(CLOCK_REALTIME);
    g_clock.mono_origin_ns = g_clock.virtual_base_ns;
}

int64_t virtual_now_locked() {
    start_locked();
    if (g_clock.frozen) return g_clock.virtual_base_ns;
    int64_t real = read_clock_ns(CLOCK_MONOTONIC);
    return g_clock.virtual_base_ns + (real - g_clock.real_base_ns) * g_clock.factor;
}

// Moves the base to the current reading, so that a change of factor or of
// the frozen state never makes the clocks step.
void rebase_locked() {
    g_clock.virtual_base_ns = virtual_now_locked();
    g_clock.real_base_ns = read_clock_ns(CLOCK_MONOTONIC);
}

}  // namespace

void host_sleep_ms(uint32_t ms) {
    uint32_t factor;
    {
        std::lock_guard<std::mutex> lk(g_clock_lock);
        factor = g_clock.factor;
    }
    int64_t ns = static_cast<int64_t>(ms) * NS_PER_MS / factor;
    timespec ts{static_cast<time_t>(ns / NS_PER_SEC), static_cast<long>(ns % NS_PER_SEC)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint64_t get_tick_count(void) {
    std::lock_guard<std::mutex> lk(g_clock_lock);
    uint64_t ms = static_cast<uint64_t>(virtual_now_locked() / NS_PER_MS);
    // The host's tick is a 32-bit count: widened without sign, it wraps.
    return static_cast<uint32_t>(ms + g_clock.tick_offset_ms);
}

int64_t host_wall_seconds(void) {
    std::lock_guard<std::mutex> lk(g_clock_lock);
    int64_t now = virtual_now_locked();
    return (g_clock.wall_origin_ns + (now - g_clock.mono_origin_ns)) / NS_PER_SEC;
}

int host_thread_id(void) {
    return static_cast<int>(syscall(SYS_gettid));
}

void host_set_time_scale_for_test(uint32_t factor) {
    if (factor == 0) factor = 1;
    std::lock_guard<std::mutex> lk(g_clock_lock);
    rebase_locked();
    g_clock.factor = factor;
}

void host_freeze_for_test(bool frozen) {
    std::lock_guard<std::mutex> lk(g_clock_lock);
    rebase_locked();
    g_clock.frozen = frozen;
}

void host_advance_for_test(uint32_t ms) {
    std::lock_guard<std::mutex> lk(g_clock_lock);
    rebase_locked();
    g_clock.virtual_base_ns += static_cast<int64_t>(ms) * NS_PER_MS;
}

void host_set_tick_offset_for_test(uint32_t offset_ms) {
    std::lock_guard<std::mutex> lk(g_clock_lock);
    g_clock.tick_offset_ms = offset_ms;
}
