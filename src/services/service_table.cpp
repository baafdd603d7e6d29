/*
 * Maps the command code of a device answer to the service function that handles it, and passes
 * start, stop and handle-close on to the nonce, file-find and record-search services. The lookup
 * is a plain switch without state: the dispatcher gets a function pointer and makes the call
 * itself. The list functions have an order: init has to run before handlers use the lists, and the
 * close of a handle has to come before exit destroys them.
 */
#include "services/service_table.h"

#include "services/dev_version.h"
#include "services/file_find.h"
#include "services/live_stream.h"
#include "services/login.h"
#include "services/nonce.h"
#include "services/record_search.h"
#include "services/ptz_setup.h"
#include "services/talk.h"
#include "services/vcon.h"

proc_rsp_handler_t service_rsp_handler(uint32_t cmd) {
    switch (cmd) {
        case 11:
            return proc_auth_rsp;
        case 21:
            return proc_ptz_control_rsp;
        case 31:
            return proc_stream_rsp;
        case 41:
            // This handler takes no context, so a lambda drops that argument to fit the table's
            // signature. It must stay without captures, or it no longer converts to a plain
            // function pointer.
            return [](proc_context_t *ctx, void *, const uint8_t *msg) {
                return proc_replay_search_rsp(ctx, msg);
            };
        case 51:
            return proc_vcon_rsp;
        case 61:
            return proc_vop2p_rsp;
        case 81:
            return proc_setup_rsp;
        case 91:
            return [](proc_context_t *ctx, void *, const uint8_t *msg) {
                return proc_find_file_rsp(ctx, msg);
            };
        case 101:
            return [](proc_context_t *ctx, void *, const uint8_t *msg) {
                return proc_find_next_file_rsp(ctx, msg);
            };
        case 111:
            return [](proc_context_t *ctx, void *, const uint8_t *msg) {
                return proc_find_stop_rsp(ctx, msg);
            };
        case 121:
            return proc_get_nonce_rsp;
        case 131:
            return proc_auth2_rsp;
        case 141:
            return proc_auth3_rsp;
        case 151:
            return proc_setup2_rsp;
        case 301:
            return proc_ota_percent_rsp;
        case 302:
            return proc_ota_rsp;
        // Request codes such as 40 or 60 end here too, so the caller has to test the pointer
        // before calling it.
        default:
            return nullptr;
    }
}

proc_frame_handler_t service_live_frame_handler(void) {
    return proc_live_data;
}
proc_frame_handler_t service_replay_frame_handler(void) {
    return proc_replay_data;
}

void service_lists_init(void) {
    nonce_list_init();
    find_list_init();
    proc_replay_init();
}

void service_lists_exit(void) {
    find_list_exit();
    proc_replay_exit();
    nonce_list_exit();
}

// A service that keeps state per handle needs its own call here.
void service_handle_closed(proc_context_t *ctx) {
    nonce_forget_handle(ctx);
    find_forget_handle(ctx);
    replay_search_forget_handle(ctx);
}
