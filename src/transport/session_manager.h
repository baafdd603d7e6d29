// The session manager: owns the transport instance, the session list and
// session_manager_lock; one session_t per handle carries its transport link
// and, while connected, its pipe.
//
// The client core is reached only through the proc_callbacks_t table given
// at start-up. Every callback gets the session and its context (the owning
// handle record) first.
#pragma once

#include <cstdint>

#include "foundation/list.h"
#include "foundation/pipe.h"
#include "orvane.h"

struct session_t {
    list_node_t *node;  // own node in session_list
    orv_link_t *link;
    void *context;  // the owning handle record
    pipe_t *pipe;   // NULL while not connected
    // Sends between their registration check and their return; a close
    // waits for them before it closes the link, since a link handle used
    // after its close may already name another link. Guarded by the lock.
    uint32_t sends;
    // Set (atomically) once the session is unregistered: a send in flight
    // offers no further piece.
    uint8_t detached;
    // A disconnect or a close is ending the pipe; the other leaves it alone.
    // Guarded by the lock.
    uint8_t pipe_busy;
    // The pipe a begun close took over, ended by session_manager_close_end.
    pipe_t *closing_pipe;
};

struct proc_callbacks_t {
    void (*on_new_session)(session_t *session, void *context, uint64_t value);
    void (*on_session_close)(session_t *session, void *context, int32_t reason);
    void (*on_session_link_event)(session_t *session, void *context, const char *text,
                                  uint64_t len);
    int (*session_data_check)(session_t *session, void *context, const uint8_t *data,
                              uint64_t size, uint8_t **write_buf, uint64_t *write_buf_size);
    void (*on_bandwidth)(session_t *session, void *context, uint32_t rate);
    void (*on_session_link_info)(session_t *session, void *context, const char *text,
                                 uint64_t len);
    void (*on_session_data)(session_t *session, void *context, const uint8_t *data,
                            uint32_t len);  // may be NULL
};

constexpr uint32_t SESSION_CONNECT_TIMEOUT = 10000;

// ---- start-up, shut-down, settings, search ----
int session_manager_init(const proc_callbacks_t *cbs);
int session_manager_init_v2(const proc_callbacks_t *cbs, void *arg);
int session_manager_exit(void);
int64_t session_manager_get_link_hdr_size(void);
int session_manager_set_log(uint32_t arg1, void *arg, uint32_t arg2);
int session_manager_set_link_type(uint32_t link_type);
int session_manager_set_p2p_server(const char *server);
int session_manager_set_turn_server(const char *server);
int session_manager_set_ngw_domain(const char *domain, uint32_t value);
int session_manager_set_client_info(void *client_info);
int session_manager_search_device_start(void *ctx);
int session_manager_search_device_stop(void);
int session_manager_reset(void);
void OnSearchDevice(const char *uid, void *ctx);

// ---- sessions ----
// The operations reached from a handle lookup take the owning context too:
// under session_manager_lock they act only on a session that is registered
// *and* owned by that context, because the address of a session freed by a
// concurrent close may already belong to another handle's new session.
session_t *session_manager_create(void *context);
int session_manager_connect(session_t *session, void *context, const char *uid, const char *ip,
                            uint32_t port, uint32_t timeout);
int session_manager_connect_v2(session_t *session, void *context, const char *uid,
                               const char *ip, uint32_t port, uint32_t timeout);
int session_manager_connect_p2p(session_t *session, void *context, const char *uid,
                                uint32_t timeout);
int session_manager_connect_p2p_get_turn_info(session_t *session, void *context,
                                              const char *uid, uint32_t timeout, void *info1,
                                              void *info2, void *info3);
int session_manager_close(session_t *session);
// session_manager_close in two steps, for a closer that must not wait where
// it is (the client core hands the second step to a thread of its own when
// the close is called from a callback). Begin never blocks and may run under
// proc_lock: it unregisters the session and takes its pipe over. 1: begun,
// end must follow; 0: the session was not registered; -1: the transport is
// not started.
int session_manager_close_begin(session_t *session);
// Closes the pipe (a hook waiting for room in it gives up at once), waits for
// the session's sends in flight (each ends within the transport's send
// bound), closes the link, reports the end of a connection to the
// client core (which joins the receive thread), destroys the pipe and frees
// the session. No library lock may be held.
void session_manager_close_end(session_t *session);
// True while the calling thread runs a transport hook of this session's
// link (any link for NULL).
bool session_manager_in_hook_of(const session_t *session);
int32_t session_manager_send(session_t *session, void *context, uint32_t send_prior,
                             const void *data, uint64_t size);
int32_t session_manager_send_with_uid(session_t *session, void *context, const char *uid,
                                      const void *data, uint64_t size);
// Only on the handle's receive thread, while the session's pipe exists.
int32_t session_manager_recv(session_t *session, void *buf, uint64_t n);
int32_t session_manager_recv2(session_t *session, void *buf, uint64_t n);
int session_manager_get_session_id(session_t *session, void *context, uint32_t *session_id);
int session_manager_reset_pipe(session_t *session);
session_t *session_manager_create_kvs(void *context);
int session_manager_connect_kvs(session_t *session, const char *uid, const char *ca_path,
                                void *arg, uint32_t value);
int session_manager_kvs_set_token(session_t *session, const char *token);
int session_manager_close_kvs(session_t *session);

// ---- transport hooks (installed by session_manager_init) ----
void OnConnect(void *ctx, void *unused, void *link, uint32_t mode, uint64_t value);
void OnDisconnect(void *ctx, void *unused, uint32_t reason, void *link);
void OnLinkEvent(void *ctx, void *unused, uint32_t event, const char *text);
void OnRecv(void *ctx, void *unused, const void *data, int32_t len);
void OnBandwidth(void *ctx, void *unused, const int32_t samples[11], uint32_t count);
void OnLinkInfo(void *ctx, void *unused, const char *text);
