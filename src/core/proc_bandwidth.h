// Bandwidth adaptation and the bandwidth sender.
#pragma once

#include <cstdint>

#include "transport/session_manager.h"

void on_bandwidth(session_t *session, void *context, uint32_t rate);
int proc_bandwidth_send_init(void);
int proc_bandwidth_send_exit(void);
int proc_bandwidth_send(void *handle, uint32_t rate);
