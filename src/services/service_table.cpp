#include "services/service_table.h"

proc_rsp_handler_t service_rsp_handler(uint32_t cmd) {
    switch (cmd) {
        default:
            return nullptr;
    }
}

proc_frame_handler_t service_live_frame_handler(void) { return nullptr; }
proc_frame_handler_t service_replay_frame_handler(void) { return nullptr; }
