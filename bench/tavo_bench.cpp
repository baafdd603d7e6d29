// Media throughput: frames per second and bytes per second from the device's
// sends to the caller's on_live_frame over the real transport on loopback,
// for 1 KiB, 64 KiB and 1 MiB frames, whole and in 16 KiB pieces; beside it
// the same bytes through a plain TCP socket pair on loopback and through
// memcpy, with the ratios printed at the end.
//
//   build-dir/bench/tavo_bench [--benchmark_min_time=2] [--benchmark_filter=transport]
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devsim.h"
#include "support/stub_callbacks.h"
#include "tavolib.h"

namespace {

constexpr uint32_t kPiece = 16 * 1024;
constexpr uint64_t kBytesPerIteration = 4u * 1024u * 1024u;
const uint32_t kSizes[] = {1024, 64 * 1024, 1024 * 1024};

uint64_t frames_per_iteration(uint32_t size) {
    const uint64_t n = kBytesPerIteration / size;
    return n > 0 ? n : 1;
}

// What one iteration moves, by benchmark name, for the summary.
struct PerIteration {
    uint64_t frames = 0;
    uint64_t bytes = 0;
};
std::map<std::string, PerIteration> g_per_iteration;

// ---- the library's side ----
std::mutex g_mu;
std::condition_variable g_cv;
std::atomic<uint64_t> g_frames{0};
std::atomic<uint64_t> g_target{UINT64_MAX};
std::atomic<uint64_t> g_bad_size{0};
std::atomic<uint64_t> g_expected_size{0};

void on_live_frame(void *, void *, uint32_t type, const uint8_t *, uint64_t size, uint32_t,
                   uint64_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const char *) {
    if (type != TAVO_FRAME_VIDEO_I && type != TAVO_FRAME_VIDEO_P) return;
    if (size != g_expected_size.load(std::memory_order_relaxed)) g_bad_size.fetch_add(1);
    const uint64_t n = g_frames.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n >= g_target.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> g(g_mu);
        g_cv.notify_all();
    }
}

void quiet_log(const char *) {}

// False when the frames stopped coming (the link is gone).
bool wait_frames(uint64_t target) {
    g_target.store(target);
    std::unique_lock<std::mutex> g(g_mu);
    return g_cv.wait_for(g, std::chrono::seconds(30), [&] { return g_frames.load() >= target; });
}

void BM_Transport(benchmark::State &state, uint32_t size, uint32_t piece) {
    devsim::DeviceConfig cfg;
    cfg.uid = "TAVOSIM-BENCH";
    cfg.stream.fps = 0;  // as fast as the link takes them
    cfg.stream.gop = 25;
    cfg.stream.frame_size = size;
    cfg.stream.piece_size = piece;
    auto dev = devsim::Device::start(cfg);
    void *h = dev ? tavo_create(nullptr) : nullptr;
    if (h == nullptr || tavo_connect(h, nullptr, "127.0.0.1", dev->port()) != 0 ||
        tavo_login(h, cfg.user.c_str(), cfg.password.c_str()) != 0) {
        state.SkipWithError("no device link");
        if (h != nullptr) tavo_close(h);
        return;
    }
    g_expected_size.store(size);
    g_frames.store(0);
    g_bad_size.store(0);
    tavo_open_stream(h, 0, 0);
    const uint64_t batch = frames_per_iteration(size);
    bool ok = wait_frames(batch);  // the stream runs before the clock starts
    if (!ok) state.SkipWithError("no frames arrived");
    for (auto _ : state) {
        if (!wait_frames(g_frames.load() + batch)) {
            state.SkipWithError("the frames stopped");
            break;
        }
    }
    g_target.store(UINT64_MAX);
    tavo_close_stream(h, 0, 0);
    tavo_close(h);
    if (g_bad_size.load() != 0) state.SkipWithError("a frame of the wrong size arrived");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * size));
}

// ---- a plain TCP socket pair on loopback ----
bool tcp_pair(int *client, int *server) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    if (lfd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bool ok = bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(lfd, 1) == 0 &&
              getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len) == 0;
    *client = ok ? socket(AF_INET, SOCK_STREAM, 0) : -1;
    ok = ok && *client >= 0 && connect(*client, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    *server = ok ? accept(lfd, nullptr, nullptr) : -1;
    close(lfd);
    if (*server < 0) {
        if (*client >= 0) close(*client);
        return false;
    }
    return true;  // default socket options
}

void BM_Tcp(benchmark::State &state, uint32_t size, uint32_t piece) {
    int rfd = -1, sfd = -1;
    if (!tcp_pair(&rfd, &sfd)) {
        state.SkipWithError("no loopback socket pair");
        return;
    }
    const uint32_t total = devsim::kNarfHeadSize + size;  // the same bytes as a frame
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        std::vector<uint8_t> frame(total, 0x80);
        while (!stop.load(std::memory_order_relaxed)) {
            for (uint32_t off = 0; off < total;) {
                const uint32_t n = std::min(piece, total - off);
                const ssize_t w = send(sfd, frame.data() + off, n, MSG_NOSIGNAL);
                if (w <= 0) return;
                off += static_cast<uint32_t>(w);
            }
        }
    });
    // The receiver reads whatever has arrived, in large reads, and counts
    // the frames' bytes: the socket pair's best case.
    std::vector<uint8_t> buf(1024 * 1024);
    const uint64_t batch = frames_per_iteration(size);
    const uint64_t per_iteration = batch * total;
    uint64_t carry = 0;  // bytes received beyond the last iteration's share
    bool failed = false;
    for (auto _ : state) {
        uint64_t got = carry;
        while (got < per_iteration && !failed) {
            const ssize_t r = recv(rfd, buf.data(), buf.size(), 0);
            if (r <= 0) {
                failed = true;
                break;
            }
            got += static_cast<uint64_t>(r);
        }
        carry = got - per_iteration;
        benchmark::DoNotOptimize(buf.data());
    }
    stop.store(true);
    shutdown(rfd, SHUT_RDWR);
    shutdown(sfd, SHUT_RDWR);
    sender.join();
    close(rfd);
    close(sfd);
    if (failed) state.SkipWithError("the socket pair broke");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * size));
}

// ---- memcpy ----
void BM_Memcpy(benchmark::State &state, uint32_t size) {
    const uint32_t total = devsim::kNarfHeadSize + size;
    std::vector<uint8_t> src(total, 0x80), dst(total);
    const uint64_t batch = frames_per_iteration(size);
    for (auto _ : state) {
        for (uint64_t f = 0; f < batch; ++f) {
            std::memcpy(dst.data(), src.data(), total);
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * size));
}

// Prints the usual table, keeps each run's rates, and prints the ratios.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    struct Rate {
        double frames = 0, bytes = 0;
    };
    std::map<std::string, Rate> rates;

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.error_occurred || r.real_accumulated_time <= 0) continue;
            const std::string name = r.benchmark_name();
            auto it = g_per_iteration.find(name.substr(0, name.find("/real_time")));
            if (it == g_per_iteration.end()) continue;
            const double its = static_cast<double>(r.iterations);
            rates[it->first] = {it->second.frames * its / r.real_accumulated_time,
                                it->second.bytes * its / r.real_accumulated_time};
        }
    }

    void print_summary() const {
        std::printf("\n%-10s %-6s %14s %12s %12s %12s %9s %9s\n", "frame", "pieces", "frames/s",
                    "MiB/s", "tcp MiB/s", "memcpy MiB/s", "vs tcp", "vs memcpy");
        for (uint32_t size : kSizes) {
            for (const char *kind : {"whole", "16k"}) {
                const std::string suffix = std::to_string(size) + "/" + kind;
                const auto t = rates.find("transport/" + suffix);
                const auto c = rates.find("tcp/" + suffix);
                const auto m = rates.find("memcpy/" + std::to_string(size));
                if (t == rates.end()) continue;
                const double mib = 1024.0 * 1024.0;
                const double tcp = c != rates.end() ? c->second.bytes : 0;
                const double mem = m != rates.end() ? m->second.bytes : 0;
                std::printf("%-10u %-6s %14.0f %12.1f %12.1f %12.1f %8.3fx %8.4fx\n", size, kind,
                            t->second.frames, t->second.bytes / mib, tcp / mib, mem / mib,
                            tcp > 0 ? t->second.bytes / tcp : 0.0,
                            mem > 0 ? t->second.bytes / mem : 0.0);
            }
        }
    }
};

void add(const std::string &name, uint32_t size, benchmark::internal::Benchmark *b) {
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
    g_per_iteration[name] = {frames_per_iteration(size), frames_per_iteration(size) * size};
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    tavo_set_log_func(quiet_log);
    client_callbacks_t cb = tavotest::required_stub_callbacks();
    cb.on_live_frame = on_live_frame;
    if (tavo_init(&cb) != 0) {
        std::fprintf(stderr, "tavo_init failed\n");
        return 1;
    }

    for (uint32_t size : kSizes) {
        for (bool pieces : {false, true}) {
            const uint32_t piece = pieces ? kPiece : devsim::kMaxFrameSize + devsim::kNarfHeadSize;
            const std::string suffix = std::to_string(size) + (pieces ? "/16k" : "/whole");
            add("transport/" + suffix, size,
                benchmark::RegisterBenchmark(("transport/" + suffix).c_str(), BM_Transport, size,
                                             piece));
            add("tcp/" + suffix, size,
                benchmark::RegisterBenchmark(("tcp/" + suffix).c_str(), BM_Tcp, size,
                                             pieces ? kPiece : devsim::kNarfHeadSize + size));
        }
        const std::string name = "memcpy/" + std::to_string(size);
        add(name, size, benchmark::RegisterBenchmark(name.c_str(), BM_Memcpy, size));
    }

    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_summary();
    benchmark::Shutdown();
    tavo_exit();
    return 0;
}
