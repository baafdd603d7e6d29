// Bandwidth adaptation and the bandwidth sender.

#include "core/proc_bandwidth.h"

#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/app_proto.h"
#include "core/proc_context.h"
#include "core/proc_send.h"
#include "foundation/client_log.h"
#include "foundation/host.h"
#include "foundation/list.h"
#include "foundation/wire.h"

static_assert(BANDWIDTH_OFF_RATE == APP_HEAD_SIZE);
static_assert(BANDWIDTH_REQ_SIZE == BANDWIDTH_OFF_RESERVED + BANDWIDTH_RESERVED_SIZE);

namespace {

// A change is a ratio above the single-precision value nearest to 0.05; a
// probe multiplies by the single-precision value nearest to 1.05 (just
// below it, so some probes come out one lower than the exact product).
constexpr float BANDWIDTH_CHANGE_RATIO = 0.05f;
constexpr float BANDWIDTH_PROBE_FACTOR = 1.05f;
// A probe follows more than this many whole seconds without a change.
constexpr int64_t BANDWIDTH_STEADY_S = 5;

// Guards the job list, bandwidth_running and bandwidth_thread. A leaf: no
// other lock is taken under it, and it is never held across a send.
std::mutex bandwidth_lock;
std::condition_variable bandwidth_cond;  // a job was queued, or the worker is to stop
list_t *bandwidth_job_list = nullptr;    // oldest first; exists from init to exit
uint8_t bandwidth_running = 0;
pthread_t bandwidth_thread;
bool fail_next_start = false;  // test seam

// Builds and sends one report. The handle must still be the one the job was
// queued for: the reference taken here keeps its record (and so its
// address) from being reused until the send has returned.
void bandwidth_send_report(const bandwidth_job_t &job) {
    proc_context_t *ctx = nullptr;
    const proc_lookup_t found = proc_acquire(job.handle, &ctx, nullptr);
    if (found != PROC_FOUND || ctx->serial != job.serial) {
        if (found == PROC_FOUND) proc_release(ctx);
        // Closed since the job was queued (perhaps with a new handle at the
        // same address): dropped with the line a send to an unregistered
        // handle writes.
        if (found != PROC_NOT_STARTED) TAVO_LOG_ERROR("%s: session not found", "proc_send_req");
        return;
    }
    auto *msg = static_cast<uint8_t *>(proc_malloc(BANDWIDTH_REQ_SIZE));
    if (!msg) {
        TAVO_LOG_ERROR("%s: proc_malloc(sizeof(bandwidth_req_t)) --> req=%p",
                       "bandwidth_send_worker", static_cast<void *>(msg));
        proc_release(ctx);
        return;
    }
    app_proto_request_head(msg, CMD_BANDWIDTH_REQ, BANDWIDTH_REQ_SIZE - APP_HEAD_SIZE);
    put_u32le(msg + BANDWIDTH_OFF_RATE, job.rate);
    std::memset(msg + BANDWIDTH_OFF_RESERVED, 0, BANDWIDTH_RESERVED_SIZE);
    // No answer is waited for (time-out 0); a failed send is not retried.
    (void)proc_send_req(job.handle, msg, BANDWIDTH_REQ_SIZE, 0, BANDWIDTH_SEND_PRIOR);
    proc_free(msg);
    proc_release(ctx);
}

void *bandwidth_send_worker(void *) {
    TAVO_LOG_INFO("bandwidth_send_worker start");
    for (;;) {
        list_node_t *node = nullptr;
        {
            std::unique_lock<std::mutex> lk(bandwidth_lock);
            bandwidth_cond.wait(lk, [] {
                return !bandwidth_running || (bandwidth_job_list && bandwidth_job_list->len > 0);
            });
            if (!bandwidth_running) break;  // queued jobs stay unsent
            node = list_pop_front(bandwidth_job_list);
        }
        if (!node) continue;
        auto *job = static_cast<bandwidth_job_t *>(node->value);
        free(node);
        bandwidth_send_report(*job);
        free(job);
    }
    TAVO_LOG_INFO("bandwidth_send_worker end");
    return nullptr;
}

}  // namespace

void on_bandwidth(session_t *session, void *context, uint32_t rate) {
    (void)session;
    // The hook's context is the handle's record, alive while the hook runs;
    // only this hook (one at a time per link) writes the three fields.
    auto *ctx = static_cast<proc_context_t *>(context);
    if (!ctx) return;
    // The difference modulo 2^32 taken as signed, then its magnitude; it is
    // computed without sign so that the magnitude of -2^31 is 2^31.
    uint32_t diff = rate - ctx->bw_last;
    if (static_cast<int32_t>(diff) < 0) diff = 0u - diff;
    // Single precision as the devices expect: from bw_last 0 any change is
    // +infinity and no change NaN, which is not greater than the threshold.
    const float ratio = static_cast<float>(diff) / static_cast<float>(ctx->bw_last);
    const int64_t now = host_wall_seconds();

    if (ratio > BANDWIDTH_CHANGE_RATIO) {
        if (!ctx->bw_probing) {
            ctx->bw_last = rate;
            proc_bandwidth_send(ctx, rate);
        } else {
            ctx->bw_probing = 0;  // the sample answering a probe is not reported
        }
        ctx->bw_time = now;
    } else if (now - ctx->bw_time > BANDWIDTH_STEADY_S) {
        if (!ctx->bw_probing) {
            const float probe = static_cast<float>(ctx->bw_last) * BANDWIDTH_PROBE_FACTOR;
            // Truncated toward zero through 64 bits, low 32 bits kept: a
            // product above 2^32 - 1 must not be converted to u32 directly.
            ctx->bw_last = static_cast<uint32_t>(static_cast<int64_t>(probe));
            proc_bandwidth_send(ctx, ctx->bw_last);
            ctx->bw_probing = 1;  // bw_time stays: the next steady sample ends the probe
        } else {
            ctx->bw_time = now;
            ctx->bw_probing = 0;
        }
    }
}

int proc_bandwidth_send_init(void) {
    std::lock_guard<std::mutex> lk(bandwidth_lock);
    if (bandwidth_job_list) return -1;
    bandwidth_job_list = list_new();
    if (!bandwidth_job_list) {
        TAVO_LOG_ERROR("%s: list_new failed", "proc_bandwidth_send_init");
        return -1;
    }
    int rc = 0;
    if (!bandwidth_running) {
        bandwidth_running = 1;
        if (fail_next_start) {
            fail_next_start = false;
            rc = EAGAIN;
        } else {
            rc = pthread_create(&bandwidth_thread, nullptr, bandwidth_send_worker, nullptr);
        }
        if (rc != 0) {
            TAVO_LOG_ERROR(
                "proc_bandwidth_send_init() -> pthread_create(bandwidth_send_worker) failed");
            bandwidth_running = 0;
        }
    }
    return rc;
}

int proc_bandwidth_send_exit(void) {
    std::unique_lock<std::mutex> lk(bandwidth_lock);
    if (!bandwidth_job_list) return -1;
    if (bandwidth_running) {
        bandwidth_running = 0;
        const pthread_t worker = bandwidth_thread;
        lk.unlock();
        bandwidth_cond.notify_all();
        // The worker finishes the report it is sending (which takes
        // proc_lock), so no caller of this may hold proc_lock.
        pthread_join(worker, nullptr);
        lk.lock();
        if (!bandwidth_job_list) return -1;
    }
    bandwidth_job_list->free_fn = free;  // queued jobs are discarded unsent
    list_destroy(bandwidth_job_list);
    bandwidth_job_list = nullptr;
    return 0;
}

int proc_bandwidth_send(void *handle, uint32_t rate) {
    auto *ctx = static_cast<proc_context_t *>(handle);
    {
        std::lock_guard<std::mutex> lk(bandwidth_lock);
        if (!bandwidth_job_list) return -1;
        auto *job = static_cast<bandwidth_job_t *>(malloc(sizeof(bandwidth_job_t)));
        list_node_t *node = job ? list_node_new(job) : nullptr;
        if (!node) {
            free(job);
            TAVO_LOG_ERROR("%s: malloc(sizeof(bandwidth_job_t)) failed", "proc_bandwidth_send");
            return -1;
        }
        job->handle = handle;
        job->serial = ctx->serial;
        job->rate = rate;
        list_push_back(bandwidth_job_list, node);
    }
    bandwidth_cond.notify_one();
    return 0;
}

void proc_bandwidth_fail_next_start_for_test(void) {
    std::lock_guard<std::mutex> lk(bandwidth_lock);
    fail_next_start = true;
}

bool proc_bandwidth_running_for_test(void) {
    std::lock_guard<std::mutex> lk(bandwidth_lock);
    return bandwidth_running != 0;
}
