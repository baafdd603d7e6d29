// Handle records, the handle list, the handle lookup and outgoing-message
// allocation.

#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>

#include "core/proc_context.h"
#include "core/proc_dispatch.h"
#include "foundation/client_log.h"
#include "foundation/host.h"
#include "foundation/limits.h"
#include "foundation/list.h"
#include "services/service_table.h"
#include "transport/session_manager.h"

std::mutex proc_lock;
list_t *handle_list = nullptr;
size_t headroom = 0;

namespace {

// Test seam: when set, the next list node of proc_create is not allocated.
bool fail_next_node = false;

// Source of proc_context_t::serial; guarded by proc_lock.
uint64_t next_serial = 0;

list_node_t *new_handle_node(proc_context_t *ctx) {
    if (fail_next_node) {
        fail_next_node = false;
        return nullptr;
    }
    return list_node_new(ctx);
}

// The record is calloc'ed (so an allocation failure is reported) and its C++
// members are constructed in place; proc_destroy undoes both.
proc_context_t *proc_record_new(void) {
    void *mem = calloc(1, sizeof(proc_context_t));
    if (!mem) return nullptr;
    return new (mem) proc_context_t();
}

void proc_destroy(proc_context_t *ctx) {
    free(ctx->cur_data_buf);
    ctx->~proc_context_t();
    free(ctx);
}

// Called once the record is unregistered, `closing` is set and the session
// is closed: wakes a synchronous request waiting on the handle and returns
// once it has left its wait (such a request holds req_mutex for its whole
// wait). A request that looked the handle up earlier but queues for
// req_mutex only now sees `closing` and does not start a wait.
void proc_wake_waiter(proc_context_t *ctx) {
    ctx->wait_done.store(1, std::memory_order_release);
    ctx->req_mutex.lock();
    ctx->req_mutex.unlock();
}

}  // namespace

void proc_fail_next_node_for_test(void) {
    std::lock_guard<std::mutex> lk(proc_lock);
    fail_next_node = true;
}

// ---- lookup and references ----

// The handle's memory is read only once list_find has found it registered
// (pointer comparison); the reference taken here keeps the record alive
// after proc_lock is released, even when another thread closes the handle.
proc_lookup_t proc_acquire(void *handle, proc_context_t **out, session_t **session) {
    std::lock_guard<std::mutex> lk(proc_lock);
    if (!handle_list) return PROC_NOT_STARTED;
    if (!list_find(handle_list, handle)) return PROC_UNKNOWN;
    proc_context_t *ctx = static_cast<proc_context_t *>(handle);
    ctx->refs.fetch_add(1, std::memory_order_relaxed);
    *out = ctx;
    if (session) *session = ctx->session;
    return PROC_FOUND;
}

void proc_release(proc_context_t *ctx) {
    if (ctx && ctx->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) proc_destroy(ctx);
}

// ---- message allocation ----

size_t proc_headroom_for(int64_t link_hdr_size) {
    // A negative size from the transport would make the headroom wrap; it is
    // taken as 0 (no link header).
    if (link_hdr_size < 0) link_hdr_size = 0;
    // The next multiple of 4 strictly above the size: 0->4, 8->12, 9->12.
    return static_cast<size_t>(link_hdr_size + (4 - link_hdr_size % 4));
}

void *proc_malloc(size_t n) {
    std::lock_guard<std::mutex> lk(proc_lock);
    if (headroom == 0) return nullptr;
    if (n > SIZE_MAX - headroom) return nullptr;  // headroom + n would wrap
    uint8_t *p = static_cast<uint8_t *>(malloc(headroom + n));
    return p ? p + headroom : nullptr;
}

void proc_free(void *p) {
    std::lock_guard<std::mutex> lk(proc_lock);
    if (headroom != 0 && p) free(static_cast<uint8_t *>(p) - headroom);
}

// ---- create ----

proc_context_t *proc_create(void *context) {
    static const char *const name = "proc_create";
    proc_context_t *ctx = nullptr;
    {
        // Every step runs under proc_lock, so the handle is complete before
        // anyone can find it.
        std::lock_guard<std::mutex> lk(proc_lock);
        if (!handle_list) return nullptr;

        ctx = proc_record_new();
        if (!ctx) {
            TAVO_LOG_ERROR("%s: malloc(sizeof(proc_context_t)) --> ctx=%p", name,
                           static_cast<void *>(ctx));
            return nullptr;
        }
        session_t *session = session_manager_create(ctx);
        if (!session) {
            TAVO_LOG_ERROR("%s: session_manager_create(ctx=%p) --> session=%p", name,
                           static_cast<void *>(ctx), static_cast<void *>(session));
            proc_destroy(ctx);
            return nullptr;
        }
        ctx->capacity = TAVO_REASSEMBLY_INITIAL;
        ctx->cur_data_buf = static_cast<uint8_t *>(calloc(1, ctx->capacity));  // zeroed
        if (!ctx->cur_data_buf) {
            TAVO_LOG_ERROR("%s: ctx->cur_data_buf -->=%p", name,
                           static_cast<void *>(ctx->cur_data_buf));
            session_manager_close(session);
            proc_destroy(ctx);
            return nullptr;
        }
        ctx->session = session;
        ctx->user_ctx = context;
        ctx->bw_time = host_wall_seconds();
        ctx->serial = ++next_serial;
        ctx->refs.store(1, std::memory_order_relaxed);  // the registration's reference

        list_node_t *node = new_handle_node(ctx);
        if (!node) {
            // Nothing else knows the record yet: undo everything (the session
            // first, so that no hook can reach the record afterwards).
            TAVO_LOG_ERROR("%s: list_node_new failed", name);
            session_manager_close(session);
            proc_destroy(ctx);
            return nullptr;
        }
        ctx->node = node;
        list_push_back(handle_list, node);
    }
    TAVO_LOG_INFO("tavo_create(context=%p) --> p2p_handle=%p", context, static_cast<void *>(ctx));
    return ctx;
}

// ---- connect ----

namespace {

// The connect operations share one shape: -13 preset, lookup (not started:
// -1 without a line), the session operation outside proc_lock, one INFO line.
template <typename Fn>
int proc_with_session(void *handle, int *rc, Fn fn) {
    proc_context_t *ctx = nullptr;
    session_t *session = nullptr;
    proc_lookup_t r = proc_acquire(handle, &ctx, &session);
    if (r == PROC_NOT_STARTED) return -1;
    if (r == PROC_FOUND) {
        *rc = fn(ctx, session);
        proc_release(ctx);
    }
    return 0;
}

const char *text_or_null(const char *s) {
    return s ? s : "null";
}

}  // namespace

int proc_connect(void *handle, const char *uid, const char *ipaddr, uint32_t port,
                 uint32_t timeout) {
    int rc = -13;
    if (proc_with_session(handle, &rc, [&](proc_context_t *ctx, session_t *session) {
            return session_manager_connect(session, ctx, uid, ipaddr, port, timeout);
        }) < 0)
        return -1;
    TAVO_LOG_INFO("tavo_connect(p2p_handle=%p, uid=%s, ipaddr=%s, port=%d) --> rc=%d", handle, uid,
                  text_or_null(ipaddr), static_cast<int>(port), rc);
    return rc;
}

int proc_connect_v2(void *handle, const char *uid, const char *ipaddr, uint32_t port,
                    uint32_t timeout) {
    int rc = -13;
    if (proc_with_session(handle, &rc, [&](proc_context_t *ctx, session_t *session) {
            return session_manager_connect_v2(session, ctx, uid, ipaddr, port, timeout);
        }) < 0)
        return -1;
    // Both forms log the same text.
    TAVO_LOG_INFO("tavo_connect(p2p_handle=%p, uid=%s, ipaddr=%s, port=%d) --> rc=%d", handle, uid,
                  text_or_null(ipaddr), static_cast<int>(port), rc);
    return rc;
}

int proc_connect_p2p(void *handle, const char *uid, uint32_t timeout) {
    int rc = -13;
    if (proc_with_session(handle, &rc, [&](proc_context_t *ctx, session_t *session) {
            return session_manager_connect_p2p(session, ctx, uid, timeout);
        }) < 0)
        return -1;
    TAVO_LOG_INFO("tavo_connect(p2p_handle=%p, uid=%s) --> rc=%d", handle, uid, rc);
    return rc;
}

// The three pointers mean what the transport gives them; they are passed
// through untouched.
int proc_connect_p2p_get_turn_info(void *handle, const char *uid, uint32_t timeout, void *info1,
                                   void *info2, void *info3) {
    int rc = -13;
    if (proc_with_session(handle, &rc, [&](proc_context_t *ctx, session_t *session) {
            return session_manager_connect_p2p_get_turn_info(session, ctx, uid, timeout, info1,
                                                             info2, info3);
        }) < 0)
        return -1;
    TAVO_LOG_INFO("tavo_connect(p2p_handle=%p, uid=%s) --> rc=%d", handle, uid, rc);
    return rc;
}

// ---- close ----

namespace {

// Closes that were handed to a thread of their own and have not finished;
// the shut-down waits for them.
std::atomic<uint32_t> background_closes{0};

// The part of a close that waits: for the session's sends in flight, the
// link's running hook and the receive thread. Runs without any library lock.
// name: NULL writes no progress lines.
void proc_close_finish(proc_context_t *ctx, bool session_begun, const char *name) {
    if (session_begun) session_manager_close_end(ctx->session);
    if (name) TAVO_LOG_INFO("%s context %p 2222", name, static_cast<void *>(ctx));
    // No answer can arrive any more: the handle's parked records go now.
    service_handle_closed(ctx);
    proc_wake_waiter(ctx);
    if (name) TAVO_LOG_INFO("%s context %p 3333", name, static_cast<void *>(ctx));
    // Drop the registration's reference; the record and its buffer go when
    // the last call still using the handle has released it.
    proc_release(ctx);
    if (name) TAVO_LOG_INFO("%s context %p 4444", name, static_cast<void *>(ctx));
}

// Shared body of tavo_close and tavo_close_kvs: unregister under proc_lock,
// then close and join with no library lock held. Called from a callback (a
// transport hook or a receive thread), the waiting part would wait for the
// calling thread itself or for threads that may be waiting for it, so it
// runs on a thread of its own: the handle is unusable when the call returns
// and on_disconnected follows from that thread.
// name: the progress lines' name (NULL: none, as for the kvs close).
int proc_close_common(void *handle, const char *name, bool kvs) {
    if (name) TAVO_LOG_INFO("%s context %p", name, handle);
    proc_context_t *ctx = nullptr;
    bool session_begun = false;
    {
        std::lock_guard<std::mutex> lk(proc_lock);
        if (!handle_list) return -1;
        if (name) TAVO_LOG_INFO("%s context %p 1111", name, handle);
        list_node_t *node = list_find(handle_list, handle);
        if (node) {
            ctx = static_cast<proc_context_t *>(handle);
            list_remove(handle_list, node);  // frees the node
            ctx->node = nullptr;
            // Set before anything else, so that a call that looked the handle
            // up earlier starts no new wait from here on.
            ctx->closing.store(1, std::memory_order_release);
            if (kvs) session_manager_close_kvs(ctx->session);
            // Taken out together with the handle, so that a shut-down that
            // starts now finds neither.
            session_begun = session_manager_close_begin(ctx->session) > 0;
        }
    }
    if (ctx) {
        if (proc_on_library_thread() || session_manager_in_hook_of(nullptr)) {
            background_closes.fetch_add(1);
            try {
                std::thread([ctx, session_begun, name] {
                    proc_mark_library_thread();
                    proc_close_finish(ctx, session_begun, name);
                    background_closes.fetch_sub(1);
                }).detach();
            } catch (...) {
                // No thread to be had: the close is finished here, which
                // costs the caller a wait (the receive thread is not joined
                // from itself).
                TAVO_LOG_ERROR("%s: no thread for the close, finished in place",
                               kvs ? "tavo_close_kvs" : "tavo_close");
                background_closes.fetch_sub(1);
                proc_close_finish(ctx, session_begun, name);
            }
        } else {
            proc_close_finish(ctx, session_begun, name);
        }
    }
    TAVO_LOG_INFO("%s(p2p_handle=%p)", kvs ? "tavo_close_kvs" : "tavo_close", handle);
    return 0;
}

}  // namespace

int proc_close(void *handle) {
    return proc_close_common(handle, "proc_close", false);
}

void proc_wait_background_closes(void) {
    while (background_closes.load() > 0) host_sleep_ms(1);
}

// ---- the kvs family ----

proc_context_t *proc_create_kvs(void *context) {
    static const char *const name = "proc_create_kvs";
    (void)context;  // the kvs session layer never yields a session, so no handle is made
    std::lock_guard<std::mutex> lk(proc_lock);
    if (!handle_list) return nullptr;
    proc_context_t *ctx = proc_record_new();
    if (!ctx) {
        TAVO_LOG_ERROR("%s: malloc(sizeof(proc_context_t)) --> ctx=%p", name,
                       static_cast<void *>(ctx));
        return nullptr;
    }
    session_t *session = session_manager_create_kvs(ctx);
    if (!session) {
        TAVO_LOG_ERROR("%s: session_manager_create(ctx=%p) --> session=%p", name,
                       static_cast<void *>(ctx), static_cast<void *>(session));
    } else {
        session_manager_close_kvs(session);
    }
    proc_destroy(ctx);
    return nullptr;
}

// The meaning of the last three arguments is the transport's; they are
// passed through as given.
int proc_connect_kvs(void *handle, const char *uid, const char *ca_path, void *arg,
                     uint32_t value) {
    int rc = -13;
    if (proc_with_session(handle, &rc, [&](proc_context_t *, session_t *session) {
            return session_manager_connect_kvs(session, uid, ca_path, arg, value);
        }) < 0)
        return -1;
    TAVO_LOG_INFO("proc_connect_kvs(p2p_handle=%p, uid=%s, ca_path=%s) --> rc=%d", handle, uid,
                  ca_path, rc);
    return rc;
}

int proc_kvs_set_token(void *handle, const char *token) {
    int rc = -13;
    if (proc_with_session(handle, &rc, [&](proc_context_t *, session_t *session) {
            return session_manager_kvs_set_token(session, token);
        }) < 0)
        return -1;
    // The token itself is never logged.
    TAVO_LOG_INFO("session_manager_kvs_set_token(p2p_handle=%p) --> rc=%d", handle, rc);
    return rc;
}

// The kvs close does nothing, and a handle made by tavo_create still has a
// live session naming this record: it is closed as by tavo_close, so no hook
// can reach the released record.
int proc_close_kvs(void *handle) {
    return proc_close_common(handle, nullptr, true);
}

// ---- shut-down ----

proc_handles_t proc_handles_detach(void) {
    std::lock_guard<std::mutex> lk(proc_lock);
    list_t *list = handle_list;
    handle_list = nullptr;
    if (list)
        for (list_node_t *n = list->head; n; n = n->next)
            static_cast<proc_context_t *>(n->value)->closing.store(1, std::memory_order_release);
    return proc_handles_t{list};
}

// Called by proc_exit after session_manager_exit has returned (the sessions
// are gone, so no hook can reach a record any more).
void proc_handles_free_all(proc_handles_t handles) {
    list_t *list = handles.list;
    if (!list) return;
    while (list_node_t *node = list_pop_front(list)) {
        proc_context_t *ctx = static_cast<proc_context_t *>(node->value);
        free(node);
        ctx->node = nullptr;
        service_handle_closed(ctx);
        proc_wake_waiter(ctx);
        proc_release(ctx);
    }
    list_destroy(list);
}
