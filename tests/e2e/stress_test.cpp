// Many threads create, connect, log in, open, use and close handles while
// the devices drop links at random. A watchdog fails the run when it stops
// making progress; the sanitizer builds check races and leaks.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "e2e_fixture.h"
#include "foundation/host.h"

namespace e2e {
namespace {

class StressTest : public E2ETest {};

constexpr int kThreads = 8;
constexpr uint32_t kRunMs = 6000;
constexpr int kWatchdogSeconds = 120;

TEST_F(StressTest, RandomLinkDropsNeitherDeadlockNorLoseACallback) {
    start_library();
    auto p2p = devsim::P2PServer::start();
    ASSERT_NE(p2p, nullptr);
    ASSERT_EQ(tavo_set_p2p_server(p2p->address().c_str()), 0);
    std::unique_ptr<devsim::Device> devs[2];
    for (int i = 0; i < 2; ++i) {
        devsim::DeviceConfig cfg;
        cfg.uid = "TAVOSIM-STRESS" + std::to_string(i);
        cfg.stream.fps = 300;
        cfg.stream.gop = 10;
        cfg.stream.frame_size = 2000;
        cfg.stream.piece_size = 512;  // every video frame in five pieces
        cfg.stream.audio_fps = 25;
        devs[i] = start_device(cfg);
        ASSERT_NE(devs[i], nullptr);
        ASSERT_EQ(devs[i]->register_with(p2p->address()), 0);
    }
    {
        std::lock_guard<std::mutex> g(rec().mu);
        rec().keep_frames = false;
    }

    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> g(done_mu);
        if (!done_cv.wait_for(g, std::chrono::seconds(kWatchdogSeconds), [&] { return done; })) {
            std::fprintf(stderr, "watchdog: the stress run made no progress for %d s\n",
                         kWatchdogSeconds);
            std::abort();
        }
    });

    std::atomic<bool> stop{false};
    std::atomic<uintptr_t> next_ctx{1};
    std::atomic<int> connects{0};
    std::mutex pool_mu;
    std::vector<void *> pool;  // handles seen lately, closed ones included

    auto worker = [&](int seed) {
        std::mt19937 rng(static_cast<uint32_t>(seed));
        for (uint32_t round = 0; !stop.load(); ++round) {
            const uintptr_t ctx = next_ctx.fetch_add(1);
            void *h = tavo_create(ctx_ptr(ctx));
            ASSERT_NE(h, nullptr);
            {
                std::lock_guard<std::mutex> g(pool_mu);
                if (pool.size() < 64) {
                    pool.push_back(h);
                } else {
                    pool[rng() % pool.size()] = h;
                }
            }
            devsim::Device &dev = *devs[rng() % 2];
            const int rc = rng() % 2 ? tavo_connect(h, nullptr, "127.0.0.1", dev.port())
                                     : tavo_connect_p2p(h, dev.uid().c_str());
            if (rc == 0) {
                connects.fetch_add(1);
                // A waiting request whose link drops waits out its 10 s, so
                // only a few rounds wait.
                if (round % 16 == 3) {
                    tavo_login(h, "admin", "admin123");
                } else {
                    tavo_login_nonblock(h, "admin", "admin123");
                }
                tavo_open_stream(h, rng() % 4, 0);
                if (round % 16 == 11) {
                    char nonce[64];
                    tavo_get_nonce(h, nonce, sizeof nonce);
                }
                host_sleep_ms(rng() % 40);
            }
            // Calls on other threads' handles, which may be closing or gone.
            void *other = nullptr;
            {
                std::lock_guard<std::mutex> g(pool_mu);
                other = pool[rng() % pool.size()];
            }
            uint32_t sid = 0;
            tavo_getsessionid(other, &sid);
            tavo_open_stream(other, 1, 1);
            tavo_close_stream(other, 1, 1);
            tavo_close_stream(h, 0, 0);
            EXPECT_EQ(tavo_close(h), 0);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, i + 1);
    std::thread dropper([&] {
        std::mt19937 rng(99);
        while (!stop.load()) {
            host_sleep_ms(10 + rng() % 40);
            devs[rng() % 2]->drop_one_link(static_cast<uint32_t>(rng()));
        }
    });

    host_sleep_ms(kRunMs);
    stop.store(true);
    for (auto &t : threads) t.join();
    dropper.join();
    EXPECT_EQ(tavo_exit(), 0);
    started_ = false;
    {
        std::lock_guard<std::mutex> g(done_mu);
        done = true;
    }
    done_cv.notify_all();
    watchdog.join();

    EXPECT_GT(connects.load(), 20);
    EXPECT_GT(devs[0]->links_down() + devs[1]->links_down(), 0u);
    // Each link that came up went down exactly once, with a known reason.
    Recorder &r = rec();
    std::lock_guard<std::mutex> g(r.mu);
    std::map<uintptr_t, int> up, down;
    for (const Event &e : r.connected) ++up[e.ctx];
    for (const Event &e : r.disconnected) {
        ++down[e.ctx];
        EXPECT_TRUE(e.a == TAVO_REASON_CLOSED || e.a == TAVO_REASON_DROPPED) << e.a;
    }
    // A handle closed right after its connect returned may be closed before
    // the transport's connect hook ran: then neither callback comes.
    EXPECT_LE(up.size(), static_cast<size_t>(connects.load()));
    EXPECT_GT(up.size(), static_cast<size_t>(connects.load()) / 2);
    for (const auto &[ctx, n] : up) {
        EXPECT_EQ(n, 1) << "ctx " << ctx;
        EXPECT_EQ(down[ctx], 1) << "ctx " << ctx;
    }
    EXPECT_EQ(down.size(), up.size());  // no on_disconnected without on_connected
    std::fprintf(stderr, "stress: %d connects, %llu links down, %llu frames\n", connects.load(),
                 static_cast<unsigned long long>(devs[0]->links_down() + devs[1]->links_down()),
                 static_cast<unsigned long long>(r.frame_count));
}

}  // namespace
}  // namespace e2e
