// The handle record, the handle list and outgoing-message allocation.
//
// Lifetime: a record carries a reference count. Registration in handle_list
// holds one reference; every handle lookup (proc_acquire) adds one, which the
// caller drops with proc_release when its call has finished. proc_close
// unregisters the record, closes its session, wakes a waiting request and
// drops the registration's reference; the record is freed when the last
// reference is gone, so no export touches freed memory whichever threads
// call it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <pthread.h>

#include "foundation/limits.h"
#include "foundation/list.h"
#include "transport/session_manager.h"

struct proc_context_t {
    list_node_t *node;  // own node in handle_list
    session_t *session;
    void *user_ctx;
    std::atomic<uint32_t> running;  // receive thread loop flag
    pthread_t thread;
    std::atomic<uint8_t> has_thread;  // a receive thread was started and not yet joined
    std::mutex req_mutex;
    uint32_t wait_seq;
    std::atomic<uint8_t> wait_done;  // release on store, acquire on load
    int32_t wait_rc;
    uint32_t live_last_seq[TAVO_MAX_CHANNELS];
    std::atomic<uint8_t> live_need_iframe[TAVO_MAX_CHANNELS];
    uint32_t replay_last_seq[TAVO_MAX_CHANNELS];
    std::atomic<uint8_t> replay_need_iframe[TAVO_MAX_CHANNELS];
    // Bytes of the data announced after the current message's body that its
    // handler has not read yet (receive thread only).
    uint64_t rx_trailing;
    uint8_t *cur_data_buf;
    uint32_t capacity;
    uint32_t cur_len;
    uint32_t expected;
    uint32_t bw_last;
    int64_t bw_time;
    uint8_t bw_probing;
    std::atomic<uint32_t> frame_count;
    std::atomic<uint64_t> open_tick;
    std::atomic<uint32_t> wait_start;
    std::mutex rsp_mutex;  // guards rsp_body/rsp_body_len against a 304 during copy-out
    uint8_t rsp_body[TAVO_RSP_BODY_SIZE];
    uint32_t rsp_body_len;
    // lifetime
    // Set by proc_create, never equal for two handles of the process: it
    // tells a record left by a freed handle (kept by pointer, as the nonce
    // list keeps its records) from one of a new handle at the same address.
    uint64_t serial;
    std::atomic<int32_t> refs;
    std::atomic<uint8_t> closing;  // unregistered: new waits end at once
};

// ---- process-wide handle state ----
extern std::mutex proc_lock;
extern list_t *handle_list;
extern size_t headroom;

// Result of a lookup.
enum proc_lookup_t { PROC_FOUND = 0, PROC_NOT_STARTED = -1, PROC_UNKNOWN = 1 };

// Looks handle up under proc_lock; on PROC_FOUND *out holds a reference and
// *session the record's session (read under the lock).
proc_lookup_t proc_acquire(void *handle, proc_context_t **out, session_t **session);
void proc_release(proc_context_t *ctx);

// Allocation of outgoing messages with headroom in front (NULL before the
// first start).
void *proc_malloc(size_t n);
void proc_free(void *p);
size_t proc_headroom_for(int64_t link_hdr_size);

// ---- handle operations ----
proc_context_t *proc_create(void *context);
int proc_connect(void *handle, const char *uid, const char *ipaddr, uint32_t port,
                 uint32_t timeout);
int proc_connect_v2(void *handle, const char *uid, const char *ipaddr, uint32_t port,
                    uint32_t timeout);
int proc_connect_p2p(void *handle, const char *uid, uint32_t timeout);
int proc_connect_p2p_get_turn_info(void *handle, const char *uid, uint32_t timeout, void *info1,
                                   void *info2, void *info3);
int proc_close(void *handle);
proc_context_t *proc_create_kvs(void *context);
int proc_connect_kvs(void *handle, const char *uid, const char *ca_path, void *arg,
                     uint32_t value);
int proc_kvs_set_token(void *handle, const char *token);
int proc_close_kvs(void *handle);

// Used by proc_exit. Detach takes the whole handle list out under proc_lock
// (handle_list is NULL afterwards: the library counts as stopped, so calls
// from callbacks during the shut-down fail at once) and marks every record
// closing; free_all, once the session manager has stopped, releases the
// records and destroys the list.
struct proc_handles_t {
    list_t *list;
};
proc_handles_t proc_handles_detach(void);
void proc_handles_free_all(proc_handles_t handles);
// Returns once every close handed to a thread of its own has finished.
void proc_wait_background_closes(void);

// Test seam: the next proc_create fails to allocate its list node.
void proc_fail_next_node_for_test(void);
