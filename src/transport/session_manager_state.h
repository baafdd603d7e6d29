// State shared by the session manager's start-up and shut-down, the session
// operations and the transport hooks. Internal to src/transport.
#pragma once

#include <mutex>

#include "foundation/list.h"
#include "orvane.h"
#include "transport/session_manager.h"

// Guards orv, session_list, the registration of every session and the
// lifetime of each session's pipe (its creation in OnConnect excepted).
// Lock order: init_lock, proc_lock, this lock, then a pipe's lock.
extern std::mutex session_manager_lock;

// The transport instance and the registered sessions: both set while the
// transport is up, both NULL while it is down.
extern orv_t *orv;
extern list_t *session_list;

// Set while session_manager_exit runs: it releases the lock around each
// ORV_LINK_Close, and no session may be created or second shut-down begun
// in those windows.
extern bool session_manager_exiting;

// Count of begun closes not yet ended (they run without the lock); the
// shut-down ends the transport only once it is 0, so that no link close runs
// into ORV_Deinit.
extern uint32_t session_manager_closing;

// Sleep between two looks at the two fields above.
constexpr uint32_t SESSION_MANAGER_POLL_MS = 1;

// The client core's callbacks, copied at start-up; any slot may be NULL.
extern proc_callbacks_t session_callbacks;

// True when the session is in session_list. Caller holds the lock.
bool session_registered(session_t *session);

// Takes an unregistered session (its node already out of session_list) out
// of use: counts the close as begun, marks the session detached and takes
// its pipe over unless a disconnect is ending it. Caller holds the lock.
void session_detach_locked(session_t *session);
// Closes a pipe taken over by a close or a disconnect. Called without the
// lock. log_name: NULL writes no progress lines.
void session_close_pipe(pipe_t *pipe, const char *log_name);
// Ends a pipe taken over by a close or a disconnect once no hook can write
// it: reports the end to the client core (which joins the receive thread and
// calls on_disconnected), destroys it and clears the session's pipe. Called
// without the lock. log_name: NULL writes no progress lines.
void session_end_pipe(session_t *session, pipe_t *pipe, int32_t reason, const char *log_name);
// Finishes a close begun with session_detach_locked: closes the pipe taken
// over, waits for the sends in flight, closes the link, ends the pipe and
// frees the session. Called without the lock.
void session_finish_close(session_t *session, const char *log_name);
