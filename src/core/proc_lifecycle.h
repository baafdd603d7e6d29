// Start-up and shut-down of the client core, and the caller's callback table.
#pragma once

#include "tavolib.h"

extern client_callbacks_t client_callbacks;

int check_callbacks(void);
int proc_init(void);
int proc_init_v2(void *arg);
int proc_exit(void);
int proc_reset(void);
