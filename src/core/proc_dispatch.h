// The receive thread, the dispatcher, the media router and the client
// core's session callbacks.
#pragma once

#include <cstdint>

#include "core/proc_context.h"

void *proc_thread(void *handle);
int32_t proc_app_proto_rsp(proc_context_t *ctx, uint8_t *buf);
int32_t proc_media_data(proc_context_t *ctx, const uint8_t *frame, uint64_t size);
void proc_hex_dump(const uint8_t *data, int32_t len);

void on_new_session(session_t *session, void *context, uint64_t value);
void on_session_close(session_t *session, void *context, int32_t reason);
void on_session_link_event(session_t *session, void *context, const char *text, uint64_t len);
void on_session_link_info(session_t *session, void *context, const char *text, uint64_t len);

// True on the handle's own receive thread.
bool proc_on_receive_thread(const proc_context_t *ctx);
// True on a thread the library runs callbacks on (a receive thread, or a
// thread finishing a close from a callback); see also
// session_manager_in_hook_of for the transport's hook threads.
bool proc_on_library_thread(void);
void proc_mark_library_thread(void);
