// Start-up and shut-down of the client core, and the caller's callback table.
#pragma once

#include <cstdint>
#include <mutex>

#include "tavolib.h"

extern client_callbacks_t client_callbacks;
// Serialises tavo_init, tavo_init_v2 and tavo_exit; guards `inited`, which is
// 1 from a successful start until tavo_exit.
extern std::mutex init_lock;
extern uint8_t inited;

int check_callbacks(void);
int proc_init(void);
int proc_init_v2(void *arg);
int proc_exit(void);
int proc_reset(void);
