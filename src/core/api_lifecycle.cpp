// Exports of start-up, shut-down, version, logging, transport settings,
// device search and reset.

#include <cstring>
#include <mutex>

#include "core/api_guard.h"
#include "core/proc_dispatch.h"
#include "core/proc_lifecycle.h"
#include "foundation/build_info.h"
#include "foundation/client_log.h"
#include "orvane.h"
#include "tavolib.h"
#include "transport/session_manager.h"

namespace {

// Start-up and shut-down from a callback would wait, under init_lock, for the
// calling thread itself (a hook, a receive thread, a close in progress).
bool on_callback_thread(const char *name) {
    if (!proc_on_library_thread() && !session_manager_in_hook_of(nullptr)) return false;
    TAVO_LOG_ERROR("%s: called from a callback", name);
    return true;
}

int init_common(const client_callbacks_t *callbacks, bool v2, void *arg) {
    if (on_callback_thread(v2 ? "tavo_init_v2" : "tavo_init")) return -1;
    std::lock_guard<std::mutex> lk(init_lock);
    if (!callbacks || inited) return -1;
    TAVO_LOG_INFO("TAVOSDK_Version=%s", tavo_version_text);
    TAVO_LOG_INFO("Commit_ID=%s", tavo_commit_id);
    TAVO_LOG_INFO("Build_Time: %s", tavo_build_time);
    // Copied, so the caller's table need not outlive the call; filled before
    // the session manager starts, so no hook finds it empty.
    client_callbacks = *callbacks;
    if (check_callbacks() != 0) {
        client_callbacks = client_callbacks_t{};
        return -1;
    }
    // The result is not looked at: a transport that failed to start shows
    // when tavo_create returns NULL.
    if (v2)
        proc_init_v2(arg);
    else
        proc_init();
    inited = 1;
    return 0;
}

}  // namespace

extern "C" {

TAVO_API int tavo_init(const client_callbacks_t *callbacks) {
    return no_throw([&] { return init_common(callbacks, false, nullptr); });
}

TAVO_API int tavo_init_v2(const client_callbacks_t *callbacks, void *arg) {
    return no_throw([&] { return init_common(callbacks, true, arg); });
}

TAVO_API int tavo_exit(void) {
    return no_throw([] {
        if (on_callback_thread("tavo_exit")) return -1;
        std::lock_guard<std::mutex> lk(init_lock);
        if (!inited) return -1;
        proc_exit();
        // Cleared only now that the session manager has stopped.
        client_callbacks = client_callbacks_t{};
        inited = 0;
        return 0;
    });
}

TAVO_API const char *tavo_get_version(void) {
    return tavo_version_text;
}

TAVO_API int tavo_set_log(uint32_t arg1, void *arg, uint32_t arg2) {
    return no_throw([&] { return session_manager_set_log(arg1, arg, arg2); });
}

// The hook stays installed across start-up and shut-down; NULL removes it.
TAVO_API int tavo_set_log_func(client_log_func_t func) {
    return no_throw([&] {
        client_set_log_func(func);
        return ORV_Log_CB(func);
    });
}

TAVO_API int tavo_set_connect_type(uint32_t link_type) {
    return no_throw([&] { return session_manager_set_link_type(link_type); });
}

TAVO_API int tavo_set_p2p_server(const char *server) {
    return no_throw([&] { return session_manager_set_p2p_server(server); });
}

TAVO_API int tavo_set_turn_server(const char *server) {
    return no_throw([&] { return session_manager_set_turn_server(server); });
}

TAVO_API int tavo_set_ngw_domain(const char *domain, uint32_t value) {
    return no_throw([&] { return session_manager_set_ngw_domain(domain, value); });
}

TAVO_API int tavo_set_client_info(void *client_info) {
    return no_throw([&] { return session_manager_set_client_info(client_info); });
}

TAVO_API int tavo_search_device_start(void *ctx) {
    return no_throw([&] { return session_manager_search_device_start(ctx); });
}

TAVO_API int tavo_search_device_stop(void) {
    return no_throw([] { return session_manager_search_device_stop(); });
}

TAVO_API int tavo_reset(void) {
    return no_throw([] { return proc_reset(); });
}

}  // extern "C"
