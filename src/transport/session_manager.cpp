// Session manager: start-up and shut-down of the transport, transport
// settings and device search.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "foundation/build_info.h"
#include "foundation/client_log.h"
#include "foundation/host.h"
#include "foundation/pipe.h"
#include "transport/session_manager_state.h"

std::mutex session_manager_lock;
orv_t *orv = nullptr;
list_t *session_list = nullptr;
bool session_manager_exiting = false;
uint32_t session_manager_closing = 0;
proc_callbacks_t session_callbacks = {};

namespace {

constexpr uint32_t ORV_INIT_INFO_VERSION = 1;
constexpr const char *ORV_CLIENT_NAME = "TAVO Client";

}  // namespace

bool session_registered(session_t *session) {
    return session_list && session && list_find(session_list, session) != nullptr;
}

void session_detach_locked(session_t *session) {
    ++session_manager_closing;
    std::atomic_ref<uint8_t>(session->detached).store(1, std::memory_order_release);
    session->closing_pipe = nullptr;
    if (!session->pipe || session->pipe_busy) return;
    session->pipe_busy = 1;
    session->closing_pipe = session->pipe;
}

void session_close_pipe(pipe_t *pipe, const char *log_name) {
    if (log_name) TAVO_LOG_INFO("%s 1111 %p", log_name, static_cast<void *>(pipe));
    // A hook sleeping on the full pipe gives up at once, and a reader polling
    // it returns. (pipe_close writes to standard output: never under a lock.)
    pipe_close(pipe);
    if (log_name) TAVO_LOG_INFO("%s 2222", log_name);
}

void session_end_pipe(session_t *session, pipe_t *pipe, int32_t reason, const char *log_name) {
    if (session_callbacks.on_session_close)
        session_callbacks.on_session_close(session, session->context, reason);
    if (log_name) TAVO_LOG_INFO("%s 3333", log_name);
    pipe_destroy(pipe);
    if (log_name) TAVO_LOG_INFO("%s 4444", log_name);
    std::lock_guard<std::mutex> guard(session_manager_lock);
    session->pipe = nullptr;
    session->pipe_busy = 0;
}

void session_finish_close(session_t *session, const char *log_name) {
    // Closed before the link's hooks and the sends are waited for.
    if (session->closing_pipe) session_close_pipe(session->closing_pipe, log_name);
    {
        // A send that passed its registration check before the session was
        // unregistered still uses the link; the link handle must outlive it.
        // Each send returns within the transport's send bound.
        std::unique_lock<std::mutex> lock(session_manager_lock);
        while (session->sends > 0) {
            lock.unlock();
            host_sleep_ms(SESSION_MANAGER_POLL_MS);
            lock.lock();
        }
    }
    if (log_name) TAVO_LOG_INFO("ORV_LINK_Close(link=%p)", static_cast<void *>(session->link));
    // Waits for a running hook of the link; no hook runs once it has
    // returned, so the pipe and the session are ours alone from here.
    ORV_LINK_Close(&session->link);
    if (session->closing_pipe)
        session_end_pipe(session, session->closing_pipe, TAVO_REASON_CLOSED, log_name);
    free(session);
    std::lock_guard<std::mutex> guard(session_manager_lock);
    --session_manager_closing;
}

int session_manager_init(const proc_callbacks_t *cbs) {
    TAVO_LOG_INFO("%s === %s", tavo_version_text, ORV_GetVersion());

    std::lock_guard<std::mutex> guard(session_manager_lock);
    if (session_list || orv) return -1;

    // No table at all leaves every slot empty; each hook skips a NULL slot.
    session_callbacks = cbs ? *cbs : proc_callbacks_t{};

    session_list = list_new();
    if (!session_list) {
        TAVO_LOG_ERROR("Create session list failed");
        return -1;
    }

    orv_init_info_t info;
    memset(&info, 0, sizeof(info));
    info.version = ORV_INIT_INFO_VERSION;
    strncpy(info.client_name, ORV_CLIENT_NAME, sizeof(info.client_name) - 1);

    orv_hooks_t hooks;
    memset(&hooks, 0, sizeof(hooks));
    hooks.OnConnect = OnConnect;
    hooks.OnDisconnect = OnDisconnect;
    hooks.OnLinkEvent = OnLinkEvent;
    hooks.OnRecv = OnRecv;
    hooks.OnBandwidth = OnBandwidth;
    hooks.OnLinkInfo = OnLinkInfo;
    hooks.reserved = nullptr;

    orv = ORV_Init(0, 0, &info, &hooks);
    if (!orv) {
        TAVO_LOG_ERROR("ORV init failed");
        list_destroy(session_list);
        session_list = nullptr;
        return -1;
    }
    return 0;
}

int session_manager_init_v2(const proc_callbacks_t *cbs, void *arg) {
    (void)arg;
    return session_manager_init(cbs);
}

int session_manager_exit(void) {
    std::unique_lock<std::mutex> lock(session_manager_lock);
    if (!orv || !session_list || session_manager_exiting) return -1;
    session_manager_exiting = true;

    while (list_node_t *node = list_pop_front(session_list)) {
        auto *session = static_cast<session_t *>(node->value);
        free(node);
        session->node = nullptr;
        // Unregistered now: a disconnect finds it so and leaves it alone. The
        // rest runs without the lock (the link close waits for a running
        // hook, which may need the lock; the receive thread is joined).
        session_detach_locked(session);
        lock.unlock();
        session_finish_close(session, nullptr);
        lock.lock();
    }

    while (session_manager_closing > 0) {
        lock.unlock();
        host_sleep_ms(SESSION_MANAGER_POLL_MS);
        lock.lock();
    }
    ORV_Deinit(&orv);
    orv = nullptr;
    list_destroy(session_list);
    session_list = nullptr;
    session_manager_exiting = false;
    return 0;
}

int64_t session_manager_get_link_hdr_size(void) {
    return static_cast<int64_t>(ORV_GetLinkHdrSize());
}

int session_manager_set_log(uint32_t arg1, void *arg, uint32_t arg2) {
    (void)arg1;
    (void)arg2;
    return ORV_SetLog(0, arg);
}

int session_manager_set_link_type(uint32_t link_type) {
    orv_t *instance;
    int rc;
    {
        std::lock_guard<std::mutex> guard(session_manager_lock);
        if (!orv) return -1;
        instance = orv;
        rc = ORV_SetLinkType(orv, link_type);
    }
    TAVO_LOG_INFO("ORV_SetLinkType(orv=%p, link_type=%d) --> rc=%d", static_cast<void *>(instance),
                  static_cast<int>(link_type), rc);
    return rc;
}

int session_manager_set_p2p_server(const char *server) {
    orv_t *instance;
    int rc;
    {
        std::lock_guard<std::mutex> guard(session_manager_lock);
        if (!orv) return -1;
        instance = orv;
        rc = ORV_SetP2PSvr(orv, server);
    }
    TAVO_LOG_INFO("ORV_SetP2PSvr(orv=%p, turnsvr=%s) --> rc=%d", static_cast<void *>(instance),
                  server ? server : "(null)", rc);
    return rc;
}

int session_manager_set_turn_server(const char *server) {
    orv_t *instance;
    int rc;
    {
        std::lock_guard<std::mutex> guard(session_manager_lock);
        if (!orv) return -1;
        instance = orv;
        rc = ORV_SetTurnSvr(orv, server);
    }
    TAVO_LOG_INFO("ORV_LINK_SetTurnSvr(orv=%p, turnsvr=%s) --> rc=%d",
                  static_cast<void *>(instance), server ? server : "(null)", rc);
    return rc;
}

int session_manager_set_ngw_domain(const char *domain, uint32_t value) {
    return ORV_SetNgw_domain(domain, value);
}

int session_manager_set_client_info(void *client_info) {
    orv_t *instance;
    int rc;
    {
        std::lock_guard<std::mutex> guard(session_manager_lock);
        if (!orv) return -1;
        instance = orv;
        rc = ORV_SetClientInfo(orv, client_info);
    }
    TAVO_LOG_INFO("ORV_SetClientInfo(orv=%p, client_info=%p) --> rc=%d",
                  static_cast<void *>(instance), client_info, rc);
    return rc;
}

int session_manager_search_device_start(void *ctx) {
    orv_t *instance;
    int rc;
    {
        std::lock_guard<std::mutex> guard(session_manager_lock);
        if (!orv) return -1;
        instance = orv;
        rc = ORV_SearchDeviceStart(orv, OnSearchDevice, ctx);
    }
    TAVO_LOG_INFO("ORV_LINK_SearchDeviceStart(orv=%p, OnSearchDevice=%p, ctx=%p) --> rc=%d",
                  static_cast<void *>(instance), reinterpret_cast<void *>(&OnSearchDevice), ctx,
                  rc);
    return rc;
}

int session_manager_search_device_stop(void) {
    int rc;
    {
        std::lock_guard<std::mutex> guard(session_manager_lock);
        if (!orv) return -1;
        rc = ORV_SearchDeviceStop(orv);
    }
    TAVO_LOG_INFO("ORV_LINK_SearchDeviceStop() --> rc=%d", rc);
    return rc;
}

int session_manager_reset(void) {
    // Passed on in either state: with the transport down the handle is NULL.
    // The handle is read under the lock, the transport is called without it.
    orv_t *instance;
    {
        std::lock_guard<std::mutex> guard(session_manager_lock);
        instance = orv;
    }
    return ORV_Reset(instance);
}

void OnSearchDevice(const char *uid, void *ctx) {
    (void)ctx;
    TAVO_LOG_INFO("uid: %s", uid ? uid : "(null)");
}
