// Close latency figures over the real transport on loopback:
//  - how long one tavo_getsessionid on an idle handle takes while another
//    thread closes 64 connected handles one after the other;
//  - how long tavo_close takes while the receive thread is still skipping an
//    oversized message (256 KiB and 1 MiB) that the device sent, and how long
//    a tavo_getsessionid on another handle takes meanwhile.
//
//   build-dir/bench/close_bench
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "devsim.h"
#include "support/stub_callbacks.h"
#include "tavolib.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::mutex g_mu;
std::condition_variable g_cv;
int g_connected = 0;

void on_connected(void *, void *, uint64_t) {
    std::lock_guard<std::mutex> lk(g_mu);
    ++g_connected;
    g_cv.notify_all();
}

void quiet_log(const char *) {}

double us_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
}

void *connect_one(const devsim::Device &dev) {
    void *h = tavo_create(nullptr);
    int before;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        before = g_connected;
    }
    if (!h || tavo_connect(h, nullptr, "127.0.0.1", dev.port()) != 0) return nullptr;
    std::unique_lock<std::mutex> lk(g_mu);
    g_cv.wait_for(lk, std::chrono::seconds(10), [&] { return g_connected > before; });
    return h;
}

struct Latency {
    double median = 0, max = 0;
    size_t calls = 0;
};

// Calls tavo_getsessionid on probe until done is set.
Latency probe_while(void *probe, const std::atomic<bool> &done) {
    std::vector<double> v;
    while (!done.load()) {
        uint32_t id = 0;
        const auto t0 = clock_type::now();
        tavo_getsessionid(probe, &id);
        v.push_back(us_since(t0));
    }
    Latency l;
    if (v.empty()) return l;
    std::sort(v.begin(), v.end());
    l.median = v[v.size() / 2];
    l.max = v.back();
    l.calls = v.size();
    return l;
}

void close_loop(const devsim::Device &dev) {
    std::vector<void *> handles;
    for (int i = 0; i < 64; ++i) handles.push_back(connect_one(dev));
    void *probe = connect_one(dev);
    std::atomic<bool> done{false};
    Latency l;
    std::thread prober([&] { l = probe_while(probe, done); });
    const auto t0 = clock_type::now();
    for (void *h : handles) tavo_close(h);
    const double loop_ms = us_since(t0) / 1000.0;
    done = true;
    prober.join();
    std::printf("64-handle close loop: %.1f ms; tavo_getsessionid meanwhile: %zu calls, "
                "median %.2f us, max %.1f us\n",
                loop_ms, l.calls, l.median, l.max);
    tavo_close(probe);
}

// stepped: a header announcing no body followed by size - 24 bytes that the
// receive thread steps through in 4-byte reads; else one body too large for
// the message buffer, which it reads and drops.
void close_behind_skip(devsim::Device &dev, uint32_t size, bool stepped) {
    void *h = connect_one(dev);
    void *other = connect_one(dev);
    // Sent to both links: the close below is on h only.
    std::vector<uint8_t> msg(size, 0);
    const uint32_t words[6] = {0x5441564Fu, 1, 1, 999, 0, stepped ? 0 : size - 24};  // "OVAT", cmd 999
    std::memcpy(msg.data(), words, sizeof words);
    dev.send_raw(msg.data(), size);
    // Let the library's hook thread start feeding the pipe.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::atomic<bool> done{false};
    Latency l;
    std::thread prober([&] { l = probe_while(other, done); });
    const auto t0 = clock_type::now();
    tavo_close(h);
    const double close_ms = us_since(t0) / 1000.0;
    done = true;
    prober.join();
    std::printf("tavo_close behind a %u KiB skipped message (%s): %.1f ms; tavo_getsessionid "
                "on another handle meanwhile: max %.1f us\n",
                size / 1024, stepped ? "unannounced bytes" : "oversized body", close_ms, l.max);
    tavo_close(other);
}

}  // namespace

int main() {
    tavo_set_log_func(quiet_log);
    client_callbacks_t cb = tavotest::all_stub_callbacks();
    cb.on_connected = on_connected;
    if (tavo_init(&cb) != 0) return 1;
    devsim::DeviceConfig cfg;
    auto dev = devsim::Device::start(cfg);
    if (!dev) return 1;
    close_loop(*dev);
    for (bool stepped : {false, true}) {
        close_behind_skip(*dev, 256 * 1024, stepped);
        close_behind_skip(*dev, 1024 * 1024, stepped);
    }
    dev.reset();
    tavo_exit();
    return 0;
}
