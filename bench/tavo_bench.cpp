// Media throughput and latency of the library on the transport stand-in, each
// beside anchors that do the same work without it. The sending side (the
// device simulator and the raw TCP senders) runs in a child process, so that
// the CPU time this process spends is the receiving side's alone.
//
// Throughput, per message size and way of sending, four paths measured in
// turn (A B C D, B C D A, ...) over several repetitions, so that every ratio
// compares runs made side by side:
//   library  frames from the simulator to on_live_frame through libtavo.so
//   direct   the same frames on a link made directly on liborvane.so
//   framed   plain TCP carrying the same messages framed as the transport
//            frames them (8-byte header; one send per message; the receiver
//            reads large chunks and walks every message's header)
//   bulk     plain TCP in bulk (1 MiB sends and reads): the physical bound
// Each ratio is the median of the per-repetition ratios with their min-max
// spread; CPU is user + system seconds per GiB received, of this process
// (the receiver) and of the child (the sender).
// Beside them, memcpy through a working set four times the last-level cache.
//
// Latency: connect to on_connected, a synchronous request's round trip
// (tavo_login) and a non-blocking one's (tavo_login_nonblock to on_login),
// each beside the same step on a direct link (ORV_LINK_Connect to OnConnect;
// one request and its answer).
//
// Memory: resident bytes and threads per connected handle for N handles,
// beside as many idle threads and one TCP socket per handle.
//
//   tavo_bench [--reps=N] [--seconds=S] [--memory=N] [--only=throughput|latency|memory]
//   tavo_bench --profile=PATH[,PATH...] --size=BYTES [--piece=BYTES] [--seconds=S]
// The second form runs the given paths (library, direct, framed, bulk) in that
// order, S seconds each, for a profiler attached to this process or to the
// sending one, and prints each one's rate and CPU.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devsim.h"
#include "orvane.h"
#include "support/stub_callbacks.h"
#include "tavolib.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kPiece = 16 * 1024;
constexpr uint32_t kWhole = devsim::kMaxFrameSize + devsim::kNarfHeadSize;
constexpr uint32_t kBulk = 1024 * 1024;
constexpr auto kSetupWait = std::chrono::seconds(20);

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// User + system seconds of another process (from /proc/<pid>/stat).
double process_cpu_seconds(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return 0;
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char *p = std::strrchr(buf, ')');  // the command name may hold spaces
    unsigned long utime = 0, stime = 0;
    if (p == nullptr || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                                    &utime, &stime) != 2) {
        return 0;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The sizes of the sends that carry one frame of `total` bytes in pieces of
// at most `piece`, as the simulator cuts them (the last piece never below
// kMinLastPiece).
std::vector<uint32_t> piece_sizes(uint32_t total, uint32_t piece) {
    std::vector<uint32_t> out;
    for (uint32_t off = 0, n = 0; off < total; off += n) {
        n = std::min(piece, total - off);
        const uint32_t rest = total - off - n;
        if (rest > 0 && rest < devsim::kMinLastPiece) n -= devsim::kMinLastPiece - rest;
        out.push_back(n);
    }
    return out;
}

int listen_loopback(uint16_t *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(fd, 512) != 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int connect_loopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// ---- the child: the sending side ----

// Sends `stream` over and over on every connection accepted on lfd, with one
// send per message (msgs are the message sizes within the stream).
void serve_tcp(int lfd, std::vector<uint8_t> stream, std::vector<uint32_t> msgs) {
    for (;;) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([fd, &stream, &msgs] {
            for (bool ok = true; ok;) {
                size_t off = 0;
                for (uint32_t m : msgs) {
                    for (size_t done = 0; done < m && ok;) {
                        ssize_t w = send(fd, stream.data() + off + done, m - done, MSG_NOSIGNAL);
                        ok = w > 0;
                        done += w > 0 ? static_cast<size_t>(w) : 0;
                    }
                    off += m;
                    if (!ok) break;
                }
            }
            close(fd);
        }).detach();
    }
}

// Accepts connections and holds them open without a byte.
void serve_idle(int lfd) {
    std::vector<int> held;
    for (;;) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        held.push_back(fd);
    }
}

[[noreturn]] void child_main(uint32_t size, uint32_t piece, uint32_t fps) {
    signal(SIGPIPE, SIG_IGN);
    devsim::DeviceConfig cfg;
    cfg.uid = "TAVOSIM-BENCH";
    cfg.stream.fps = fps;
    cfg.stream.frame_size = size;
    cfg.stream.piece_size = piece;
    auto dev = devsim::Device::start(cfg);
    if (!dev) std::exit(1);
    // The framed stream: one frame's messages, each behind the transport's
    // 8-byte header.
    const uint32_t total = devsim::kNarfHeadSize + size;
    std::vector<uint8_t> framed;
    std::vector<uint32_t> framed_msgs;
    for (uint32_t n : piece_sizes(total, piece)) {
        const uint8_t hdr[8] = {'O', 'V', 1, 3, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                                static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
        framed.insert(framed.end(), hdr, hdr + 8);
        framed.insert(framed.end(), n, 0x80);
        framed_msgs.push_back(8 + n);
    }
    uint16_t framed_port, bulk_port, idle_port;
    int framed_fd = listen_loopback(&framed_port);
    int bulk_fd = listen_loopback(&bulk_port);
    int idle_fd = listen_loopback(&idle_port);
    std::thread(serve_tcp, framed_fd, framed, framed_msgs).detach();
    std::thread(serve_tcp, bulk_fd, std::vector<uint8_t>(kBulk, 0x80), std::vector<uint32_t>{kBulk})
        .detach();
    std::thread(serve_idle, idle_fd).detach();
    std::printf("%u %u %u %u\n", dev->port(), framed_port, bulk_port, idle_port);
    std::fflush(stdout);
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    std::_Exit(0);  // the parent is gone or done
}

struct Child {
    pid_t pid = -1;
    int in = -1;  // the child's standard input: closing it ends the child
    uint16_t device = 0, framed = 0, bulk = 0, idle = 0;
};

Child spawn(const char *self, uint32_t size, uint32_t piece, uint32_t fps) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) std::exit(1);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(to[0], STDIN_FILENO);
        dup2(from[1], STDOUT_FILENO);
        const std::string a = std::to_string(size), b = std::to_string(piece),
                          f = std::to_string(fps);
        execl(self, self, "--serve", a.c_str(), b.c_str(), f.c_str(), static_cast<char *>(nullptr));
        std::_Exit(127);
    }
    close(to[0]);
    close(from[1]);
    c.in = to[1];
    FILE *out = fdopen(from[0], "r");
    unsigned d, fr, bu, id;
    if (out == nullptr || std::fscanf(out, "%u %u %u %u", &d, &fr, &bu, &id) != 4) {
        std::fprintf(stderr, "the sending process did not start\n");
        std::exit(1);
    }
    std::fclose(out);
    c.device = static_cast<uint16_t>(d);
    c.framed = static_cast<uint16_t>(fr);
    c.bulk = static_cast<uint16_t>(bu);
    c.idle = static_cast<uint16_t>(id);
    return c;
}

void finish(Child &c) {
    close(c.in);
    int st;
    waitpid(c.pid, &st, 0);
}

// ---- counting what arrives ----
std::mutex g_mu;
std::condition_variable g_cv;
std::atomic<uint64_t> g_bytes{0};   // frame bytes (header and payload) received
std::atomic<uint64_t> g_frames{0};  // frames or deliveries received
std::atomic<uint64_t> g_bad{0};

void bump(uint64_t bytes) {
    g_bytes.fetch_add(bytes, std::memory_order_relaxed);
    if (g_frames.fetch_add(1, std::memory_order_relaxed) == 0) {
        std::lock_guard<std::mutex> g(g_mu);
        g_cv.notify_all();
    }
}

bool wait_first() {
    std::unique_lock<std::mutex> g(g_mu);
    return g_cv.wait_for(g, kSetupWait, [] { return g_frames.load() > 0; });
}

std::atomic<uint64_t> g_expected{0};
void on_live_frame(void *, void *, uint32_t type, const uint8_t *, uint64_t size, uint32_t,
                   uint64_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const char *) {
    if (type != TAVO_FRAME_VIDEO_I && type != TAVO_FRAME_VIDEO_P) return;
    if (size != g_expected.load(std::memory_order_relaxed)) g_bad.fetch_add(1);
    bump(devsim::kNarfHeadSize + size);
}

struct Sample {
    double bytes_per_s = 0;
    double cpu_per_gib = 0;         // this process: the receiving side
    double sender_cpu_per_gib = 0;  // the child process: the sending side
};

pid_t g_sender = -1;  // the child process of the case being measured

// Runs the window once the first frame came: rate and CPU of both sides.
Sample window(double secs) {
    const uint64_t b0 = g_bytes.load();
    const double c0 = cpu_seconds(), s0 = process_cpu_seconds(g_sender);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    const double dt = seconds_since(t0);
    const double cpu = cpu_seconds() - c0, sender = process_cpu_seconds(g_sender) - s0;
    const double gib = static_cast<double>(g_bytes.load() - b0) / (1024.0 * 1024.0 * 1024.0);
    Sample s;
    s.bytes_per_s = gib * 1024.0 * 1024.0 * 1024.0 / dt;
    s.cpu_per_gib = gib > 0 ? cpu / gib : 0;
    s.sender_cpu_per_gib = gib > 0 ? sender / gib : 0;
    return s;
}

void reset_counts() {
    g_bytes.store(0);
    g_frames.store(0);
}

// ---- the four paths ----
Sample run_library(const Child &c, uint32_t size, double secs) {
    reset_counts();
    g_expected.store(size);
    void *h = tavo_create(nullptr);
    if (h == nullptr || tavo_connect(h, nullptr, "127.0.0.1", c.device) != 0 ||
        tavo_open_stream(h, 0, 0) != 0 || !wait_first()) {
        std::fprintf(stderr, "library path: no frames\n");
        std::exit(1);
    }
    Sample s = window(secs);
    tavo_close(h);
    return s;
}

// A direct link's hooks.
std::atomic<int> g_connects{0};
std::atomic<int64_t> g_answer_ns{0};  // when the last answer arrived (direct link)
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}
void d_connect(void *, void *, void *, uint32_t, uint64_t) {
    g_connects.fetch_add(1);
    std::lock_guard<std::mutex> g(g_mu);
    g_cv.notify_all();
}
void d_disconnect(void *, void *, uint32_t, void *) {}
void d_event(void *, void *, uint32_t, const char *) {}
void d_recv(void *ctx, void *, const void *data, int32_t len) {
    if (ctx != nullptr) {  // the latency link: an answer
        (void)data;
        g_answer_ns.store(now_ns());
        std::lock_guard<std::mutex> g(g_mu);
        g_cv.notify_all();
        return;
    }
    bump(static_cast<uint64_t>(len));
}
void d_bandwidth(void *, void *, const int32_t *, uint32_t) {}
void d_info(void *, void *, const char *) {}

orv_t *g_orv = nullptr;

// Request 30 (a live-stream request) with op: 2 opens channel 0, 1 closes it.
std::vector<uint8_t> stream_request(uint32_t op, uint32_t seq) {
    std::vector<uint8_t> m(24 + 12, 0);
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) m[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    std::memcpy(m.data(), "OVAT", 4);  // the application header's magic word
    put(4, 1);
    put(8, seq);
    put(12, 30);
    put(20, 12);
    put(32, op);
    return m;
}

orv_link_t *direct_link(uint16_t port, void *ctx) {
    orv_link_t *l = ORV_LINK_Create(g_orv, ctx);
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    if (l == nullptr || ORV_LINK_Connect(l, nullptr, addr.c_str(), 10000) != 0) {
        std::fprintf(stderr, "direct link: no connection\n");
        std::exit(1);
    }
    return l;
}

Sample run_direct(const Child &c, double secs) {
    reset_counts();
    orv_link_t *l = direct_link(c.device, nullptr);
    const auto open = stream_request(2, 1);
    if (ORV_LINK_Send(l, open.data(), static_cast<uint32_t>(open.size()), 0) < 0 || !wait_first()) {
        std::fprintf(stderr, "direct path: no frames\n");
        std::exit(1);
    }
    Sample s = window(secs);
    ORV_LINK_Close(&l);
    return s;
}

// Reads a TCP stream in large chunks on a thread of its own; with framing,
// walks every message's header and counts its payload as the transport's
// receiver would hand it out.
Sample run_tcp(uint16_t port, bool framed, double secs) {
    reset_counts();
    int fd = connect_loopback(port);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<uint8_t> buf(framed ? 256 * 1024 : kBulk);
        size_t filled = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            ssize_t r = recv(fd, buf.data() + filled, buf.size() - filled, 0);
            if (r <= 0) return;
            if (!framed) {
                bump(static_cast<uint64_t>(r));
                continue;
            }
            filled += static_cast<size_t>(r);
            size_t pos = 0;
            for (;;) {
                if (filled - pos < 8) break;
                const uint32_t len = static_cast<uint32_t>(buf[pos + 4]) |
                                     static_cast<uint32_t>(buf[pos + 5]) << 8 |
                                     static_cast<uint32_t>(buf[pos + 6]) << 16 |
                                     static_cast<uint32_t>(buf[pos + 7]) << 24;
                if (buf[pos] != 'O' || buf[pos + 1] != 'V') {
                    g_bad.fetch_add(1);
                    return;
                }
                if (8 + static_cast<size_t>(len) > buf.size()) buf.resize(8 + len);
                if (filled - pos < 8 + static_cast<size_t>(len)) break;
                bump(len);
                pos += 8 + len;
            }
            std::memmove(buf.data(), buf.data() + pos, filled - pos);
            filled -= pos;
        }
    });
    if (!wait_first()) {
        std::fprintf(stderr, "tcp path: no bytes\n");
        std::exit(1);
    }
    Sample s = window(secs);
    stop.store(true);
    shutdown(fd, SHUT_RDWR);
    reader.join();
    close(fd);
    return s;
}

// memcpy of frame-sized blocks through a working set larger than the cache.
double memcpy_rate(uint32_t size, double secs) {
    long llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
    if (llc <= 0) llc = 32L << 20;
    const size_t set = std::max<size_t>(4 * static_cast<size_t>(llc), 64u << 20);
    const size_t total = devsim::kNarfHeadSize + size;
    const size_t blocks = std::max<size_t>(1, set / total);
    std::vector<uint8_t> src(blocks * total, 0x80), dst(blocks * total, 0);
    size_t i = 0;
    uint64_t bytes = 0;
    const auto t0 = Clock::now();
    while (seconds_since(t0) < secs) {
        for (int k = 0; k < 64; k++) {
            std::memcpy(dst.data() + i * total, src.data() + i * total, total);
            i = (i + 1) % blocks;
            bytes += total;
        }
    }
    volatile uint8_t sink = dst[blocks * total / 2];
    (void)sink;
    return static_cast<double>(bytes) / seconds_since(t0);
}

struct Spread {
    double median = 0, min = 0, max = 0;
};
Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    Spread s;
    if (v.empty()) return s;
    s.min = v.front();
    s.max = v.back();
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return s;
}
std::string ratio_text(const Spread &s) {
    char b[64];
    std::snprintf(b, sizeof b, "%.2f (%.2f-%.2f)", s.median, s.min, s.max);
    return b;
}

// The four paths, in the order of kPathNames.
constexpr int kPaths = 4;
const char *const kPathNames[kPaths] = {"library", "direct", "framed", "bulk"};
Sample run_path(const Child &c, int path, uint32_t size, double secs) {
    switch (path) {
        case 0: return run_library(c, size, secs);
        case 1: return run_direct(c, secs);
        case 2: return run_tcp(c.framed, true, secs);
        default: return run_tcp(c.bulk, false, secs);
    }
}

void throughput(const char *self, int reps, double secs) {
    const uint32_t sizes[] = {1024, 64 * 1024, 1024 * 1024};
    std::printf("\n| message | sent as | library MiB/s | direct MiB/s | framed TCP MiB/s | bulk TCP "
                "MiB/s | direct / framed | library / direct | library / framed | CPU s/GiB "
                "library, direct, framed | library's CPU share | sender CPU s/GiB direct, framed "
                "| memcpy GiB/s |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (uint32_t size : sizes) {
        for (bool pieces : {false, true}) {
            if (pieces && size <= kPiece) continue;  // one piece: the same as whole
            Child c = spawn(self, size, pieces ? kPiece : kWhole, 0);
            g_sender = c.pid;
            std::vector<double> lib, dir, frm, blk, r_df, r_ld, r_lf, c_l, c_d, c_f, share, s_d,
                s_f;
            for (int r = 0; r < reps; r++) {
                // Each repetition starts at another path (A B C D, B C D A, ...),
                // so that no path always runs just after the same other one.
                Sample runs[kPaths];
                for (int k = 0; k < kPaths; k++) {
                    const int path = (r + k) % kPaths;
                    runs[path] = run_path(c, path, size, secs);
                }
                const Sample &l = runs[0], &d = runs[1], &f = runs[2], &b = runs[3];
                lib.push_back(l.bytes_per_s);
                dir.push_back(d.bytes_per_s);
                frm.push_back(f.bytes_per_s);
                blk.push_back(b.bytes_per_s);
                r_df.push_back(d.bytes_per_s / f.bytes_per_s);
                r_ld.push_back(l.bytes_per_s / d.bytes_per_s);
                r_lf.push_back(l.bytes_per_s / f.bytes_per_s);
                c_l.push_back(l.cpu_per_gib);
                c_d.push_back(d.cpu_per_gib);
                c_f.push_back(f.cpu_per_gib);
                s_d.push_back(d.sender_cpu_per_gib);
                s_f.push_back(f.sender_cpu_per_gib);
                share.push_back(l.cpu_per_gib > 0 ? (l.cpu_per_gib - d.cpu_per_gib) / l.cpu_per_gib
                                                  : 0);
            }
            finish(c);
            const double mib = 1024.0 * 1024.0;
            std::printf("| %u KiB | %s | %.0f | %.0f | %.0f | %.0f | %s | %s | %s | %.2f, %.2f, "
                        "%.2f | %.0f %% | %.2f, %.2f | %.1f |\n",
                        size / 1024, pieces ? "16 KiB pieces" : "whole", spread(lib).median / mib,
                        spread(dir).median / mib, spread(frm).median / mib,
                        spread(blk).median / mib, ratio_text(spread(r_df)).c_str(),
                        ratio_text(spread(r_ld)).c_str(), ratio_text(spread(r_lf)).c_str(),
                        spread(c_l).median, spread(c_d).median, spread(c_f).median,
                        100 * spread(share).median, spread(s_d).median, spread(s_f).median,
                        memcpy_rate(size, secs) / (mib * 1024));
            std::fflush(stdout);
        }
    }
    if (g_bad.load() != 0) std::printf("\nWRONG: %llu frames of the wrong size or framing\n",
                                       static_cast<unsigned long long>(g_bad.load()));
}

// Paths alone or in a given order (comma-separated), for a profiler.
int profile(const char *self, const std::string &paths, uint32_t size, uint32_t piece, double secs) {
    Child c = spawn(self, size, piece, 0);
    g_sender = c.pid;
    std::printf("sending process %d\n", static_cast<int>(c.pid));
    std::fflush(stdout);
    int rc = 0;
    for (size_t at = 0; at <= paths.size() && rc == 0;) {
        size_t end = paths.find(',', at);
        if (end == std::string::npos) end = paths.size();
        const std::string path = paths.substr(at, end - at);
        at = end + 1;
        const auto *name = std::find(kPathNames, kPathNames + kPaths, path);
        if (name == kPathNames + kPaths) {
            std::fprintf(stderr, "unknown path %s\n", path.c_str());
            rc = 2;
            break;
        }
        const Sample s = run_path(c, static_cast<int>(name - kPathNames), size, secs);
        std::printf("%s, %u-byte frames in %u-byte pieces: %.0f MiB/s, CPU s/GiB %.2f receiving, "
                    "%.2f sending\n",
                    path.c_str(), size, std::min(piece, size + devsim::kNarfHeadSize),
                    s.bytes_per_s / (1024.0 * 1024.0), s.cpu_per_gib, s.sender_cpu_per_gib);
        std::fflush(stdout);
    }
    finish(c);
    return rc;
}

// ---- latency ----
std::atomic<int64_t> g_event_ns{0};
void on_connected(void *, void *, uint64_t) {
    g_event_ns.store(now_ns());
    std::lock_guard<std::mutex> g(g_mu);
    g_cv.notify_all();
}
void on_login(void *, void *, int32_t) {
    g_event_ns.store(now_ns());
    std::lock_guard<std::mutex> g(g_mu);
    g_cv.notify_all();
}
bool wait_ns(std::atomic<int64_t> &v) {
    std::unique_lock<std::mutex> g(g_mu);
    return g_cv.wait_for(g, kSetupWait, [&] { return v.load() != 0; });
}

void latency(const char *self, int reps) {
    Child c = spawn(self, 1024, kWhole, 25);
    std::vector<double> conn, conn_d, sync, nonblock, rtt_d;
    int marker = 1;
    for (int r = 0; r < reps * 3; r++) {
        // connect to on_connected
        void *h = tavo_create(nullptr);
        g_event_ns.store(0);
        int64_t t0 = now_ns();
        if (tavo_connect(h, nullptr, "127.0.0.1", c.device) != 0 || !wait_ns(g_event_ns)) {
            std::fprintf(stderr, "latency: no connection\n");
            std::exit(1);
        }
        conn.push_back((g_event_ns.load() - t0) / 1e6);
        // a synchronous request
        t0 = now_ns();
        tavo_login(h, "admin", "admin123");
        sync.push_back((now_ns() - t0) / 1e6);
        // a non-blocking one, to its callback
        g_event_ns.store(0);
        t0 = now_ns();
        if (tavo_login_nonblock(h, "admin", "admin123") != 0 || !wait_ns(g_event_ns)) {
            std::fprintf(stderr, "latency: no on_login\n");
            std::exit(1);
        }
        nonblock.push_back((g_event_ns.load() - t0) / 1e6);
        tavo_close(h);

        // The same steps on a direct link.
        const int before = g_connects.load();
        t0 = now_ns();
        orv_link_t *l = direct_link(c.device, &marker);
        {
            std::unique_lock<std::mutex> g(g_mu);
            g_cv.wait_for(g, kSetupWait, [&] { return g_connects.load() > before; });
        }
        conn_d.push_back((now_ns() - t0) / 1e6);
        const auto req = stream_request(1, 7);  // a close: answered, no stream starts
        g_answer_ns.store(0);
        t0 = now_ns();
        ORV_LINK_Send(l, req.data(), static_cast<uint32_t>(req.size()), 0);
        if (!wait_ns(g_answer_ns)) {
            std::fprintf(stderr, "latency: no answer on the direct link\n");
            std::exit(1);
        }
        rtt_d.push_back((g_answer_ns.load() - t0) / 1e6);
        ORV_LINK_Close(&l);
    }
    finish(c);
    auto row = [](const char *what, const std::vector<double> &v, const char *anchor,
                  const std::vector<double> &a) {
        const Spread s = spread(v), t = spread(a);
        std::printf("| %s | %.2f (%.2f-%.2f) | %s | %.3f (%.3f-%.3f) |\n", what, s.median, s.min,
                    s.max, anchor, t.median, t.min, t.max);
    };
    std::printf("\n| step (ms) | library: median (min-max) | direct-link anchor | anchor: median "
                "(min-max) |\n|---|---|---|---|\n");
    row("tavo_connect to on_connected", conn, "ORV_LINK_Connect to OnConnect", conn_d);
    row("tavo_login round trip", sync, "request to its answer", rtt_d);
    row("tavo_login_nonblock to on_login", nonblock, "request to its answer", rtt_d);
}

// ---- memory ----

long rss_bytes() {
    long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}
long thread_count() {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    long n = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "Threads: %ld", &n) == 1) break;
    }
    std::fclose(f);
    return n;
}

void memory(const char *self, int n) {
    Child c = spawn(self, 1024, kWhole, 25);
    const long rss0 = rss_bytes(), th0 = thread_count();
    std::vector<void *> hs;
    for (int i = 0; i < n; i++) {
        void *h = tavo_create(nullptr);
        if (h == nullptr || tavo_connect(h, nullptr, "127.0.0.1", c.device) != 0) {
            std::fprintf(stderr, "memory: connect %d failed\n", i);
            break;
        }
        tavo_login(h, "admin", "admin123");
        hs.push_back(h);
    }
    const long rss1 = rss_bytes(), th1 = thread_count();
    // What the simulator spends on links that carry nothing.
    const double idle0 = process_cpu_seconds(c.pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idle_share = (process_cpu_seconds(c.pid) - idle0) / seconds_since(t0);
    for (void *h : hs) tavo_close(h);
    const double per = static_cast<double>(rss1 - rss0) / static_cast<double>(hs.size());
    const long threads = (th1 - th0) / static_cast<long>(hs.size());
    // The transport's share: as many links made directly on liborvane.so.
    int marker = 0;
    const long rss4 = rss_bytes(), th4 = thread_count();
    std::vector<orv_link_t *> links;
    for (size_t i = 0; i < hs.size(); i++) links.push_back(direct_link(c.device, &marker));
    const long rss5 = rss_bytes(), th5 = thread_count();
    for (auto *&l : links) ORV_LINK_Close(&l);
    // The reference: as many idle threads and one socket per handle.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    const long rss2 = rss_bytes();
    std::vector<std::thread> ts;
    std::vector<int> fds;
    for (size_t i = 0; i < hs.size(); i++) {
        for (long k = 0; k < threads; k++) {
            ts.emplace_back([&] {
                std::unique_lock<std::mutex> g(mu);
                cv.wait(g, [&] { return done; });
            });
        }
        fds.push_back(connect_loopback(c.idle));
    }
    const long rss3 = rss_bytes();
    {
        std::lock_guard<std::mutex> g(mu);
        done = true;
        cv.notify_all();
    }
    for (auto &t : ts) t.join();
    for (int fd : fds) close(fd);
    finish(c);
    const double count = static_cast<double>(hs.size());
    std::printf("\n| per connected handle, %zu handles | resident KB | threads |\n|---|---|---|\n"
                "| library handle | %.1f | %ld |\n| direct transport link | %.1f | %ld |\n"
                "| idle threads (as many as a handle has) and a TCP socket | %.1f | %ld |\n",
                hs.size(), per / 1024, threads, static_cast<double>(rss5 - rss4) / count / 1024,
                (th5 - th4) / static_cast<long>(hs.size()),
                static_cast<double>(rss3 - rss2) / count / 1024, threads);
    std::printf("\nThe simulator with %zu idle links: %.1f %% of a core.\n", hs.size(),
                100 * idle_share);
}

void quiet_log(const char *) {}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && std::strcmp(argv[1], "--serve") == 0) {
        child_main(static_cast<uint32_t>(std::atoi(argv[2])), static_cast<uint32_t>(std::atoi(argv[3])),
                   static_cast<uint32_t>(std::atoi(argv[4])));
    }
    int reps = 7, mem_handles = 256;
    double secs = 0.5;
    std::string only, path;
    uint32_t size = 1024, piece = kWhole;
    for (int i = 1; i < argc; i++) {
        if (std::sscanf(argv[i], "--size=%u", &size) == 1) continue;
        if (std::sscanf(argv[i], "--piece=%u", &piece) == 1) continue;
        if (std::strncmp(argv[i], "--profile=", 10) == 0) {
            path = argv[i] + 10;
            continue;
        }
        if (std::sscanf(argv[i], "--reps=%d", &reps) == 1) continue;
        if (std::sscanf(argv[i], "--seconds=%lf", &secs) == 1) continue;
        if (std::sscanf(argv[i], "--memory=%d", &mem_handles) == 1) continue;
        if (std::strncmp(argv[i], "--only=", 7) == 0) {
            only = argv[i] + 7;
            continue;
        }
        std::fprintf(stderr,
                     "usage: %s [--reps=N] [--seconds=S] [--memory=N] "
                     "[--only=throughput|latency|memory]\n"
                     "       %s --profile=PATH[,PATH...] --size=BYTES [--piece=BYTES] "
                     "[--seconds=S]\n",
                     argv[0], argv[0]);
        return 2;
    }
    reps = std::max(reps, 1);
    mem_handles = std::clamp(mem_handles, 1, 250);  // a simulated device serves 256 links
    signal(SIGPIPE, SIG_IGN);
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';

    tavo_set_log_func(quiet_log);
    client_callbacks_t cb = tavotest::required_stub_callbacks();
    cb.on_live_frame = on_live_frame;
    cb.on_connected = on_connected;
    cb.on_login = on_login;
    if (tavo_init(&cb) != 0) {
        std::fprintf(stderr, "tavo_init failed\n");
        return 1;
    }
    orv_init_info_t info{};
    info.version = 1;
    const orv_hooks_t hooks = {d_connect, d_disconnect, d_event, d_recv, d_bandwidth, d_info, nullptr};
    g_orv = ORV_Init(0, 0, &info, &hooks);
    if (g_orv == nullptr) return 1;

    if (!path.empty()) {
        const int rc = profile(self, path, size, std::max<uint32_t>(piece, devsim::kMinLastPiece), secs);
        ORV_Deinit(&g_orv);
        tavo_exit();
        return rc;
    }
    utsname u{};
    uname(&u);
    char date[32];
    const time_t now = time(nullptr);
    strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", gmtime(&now));
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("%s, %ld cores, %s %s; load average %.1f at the start; %d repetitions of %.2f s "
                "per path\n",
                date, sysconf(_SC_NPROCESSORS_ONLN), u.sysname, u.release, load[0], reps, secs);
    // Memory first, while the allocator holds nothing of earlier runs.
    if (only.empty() || only == "memory") memory(self, mem_handles);
    if (only.empty() || only == "latency") latency(self, reps);
    if (only.empty() || only == "throughput") throughput(self, reps, secs);

    ORV_Deinit(&g_orv);
    tavo_exit();
    return 0;
}
