// Start-up and shut-down of the client core, and the caller's callback table.

#include "core/proc_lifecycle.h"

#include <mutex>

#include "core/proc_bandwidth.h"
#include "core/proc_context.h"
#include "core/proc_dispatch.h"
#include "core/proc_reassembly.h"
#include "foundation/client_log.h"
#include "foundation/list.h"
#include "services/service_table.h"
#include "transport/session_manager.h"

client_callbacks_t client_callbacks = {};

std::mutex init_lock;
uint8_t inited = 0;

int check_callbacks(void) {
    const client_callbacks_t &cb = client_callbacks;
    // Tested in this order (16 before 15); the first missing slot ends the test.
    const bool set[] = {
        cb.on_connected != nullptr,    cb.on_disconnected != nullptr, cb.on_login != nullptr,
        cb.on_open_stream != nullptr,  cb.on_close_stream != nullptr, cb.on_live_frame != nullptr,
        cb.on_replay_frame != nullptr, cb.on_remote_setup != nullptr, cb.on_vcon_data != nullptr};
    for (bool s : set) {
        if (!s) {
            TAVO_LOG_ERROR("assert failed");
            return -1;
        }
    }
    return 0;
}

namespace {

// Shared body of proc_init and proc_init_v2; the v2 form registers no media
// callback and starts the session manager with session_manager_init_v2.
int proc_init_common(bool v2, void *arg) {
    std::lock_guard<std::mutex> lk(proc_lock);
    if (handle_list) return -1;

    handle_list = list_new();
    if (!handle_list) {
        // Without the handle list the client core cannot work: start nothing
        // else, so the library behaves as not started and tavo_exit has
        // nothing left running to stop.
        TAVO_LOG_ERROR("%s: list_new failed", "proc_init");
        return -1;
    }
    // Asked before the transport is started.
    headroom = proc_headroom_for(session_manager_get_link_hdr_size());

    proc_bandwidth_send_init();
    service_lists_init();  // the nonce, file-find and record-search lists

    proc_callbacks_t cbs = {};
    cbs.on_new_session = on_new_session;
    cbs.on_session_close = on_session_close;
    cbs.on_session_link_event = on_session_link_event;
    cbs.session_data_check = session_data_check;
    cbs.on_bandwidth = on_bandwidth;
    cbs.on_session_link_info = on_session_link_info;
    cbs.on_session_data = v2 ? nullptr : on_session_data;
    if (v2)
        session_manager_init_v2(&cbs, arg);
    else
        session_manager_init(&cbs);
    return 0;
}

}  // namespace

int proc_init(void) {
    return proc_init_common(false, nullptr);
}

int proc_init_v2(void *arg) {
    return proc_init_common(true, arg);
}

int proc_exit(void) {
    // Stopped first and before proc_lock is taken: the worker takes
    // proc_lock for each report, and stopping it waits for that report.
    proc_bandwidth_send_exit();
    // The handle list is taken out next, under proc_lock alone: from here
    // on every handle call fails at once, also from callbacks that run while
    // the sessions close below with no library lock held.
    proc_handles_t handles = proc_handles_detach();
    if (!handles.list) return -1;
    // Closes every session (on_disconnected -10 for each connected handle)
    // and stops the transport; no hook runs once it has returned.
    session_manager_exit();
    proc_wait_background_closes();
    service_lists_exit();  // the file-find, record-search and nonce lists
    // Only now may the records of handles still registered be released:
    // closing a session still calls into its record.
    proc_handles_free_all(handles);
    return 0;  // headroom keeps its value
}

int proc_reset(void) {
    return session_manager_reset();
}
