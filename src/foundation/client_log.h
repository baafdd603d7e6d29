// The one logger, the log hook and request sequence numbers.
#pragma once

#include <cstdint>

#include "tavolib.h"

// Logs one line: with a hook installed the hook receives "|%5s|API|" + the
// message; without one the message goes to standard output with "\n". Lines
// are cut at 1023 characters. The tag is not printed. Allocates nothing and
// takes no lock.
int client_log(const char *tag, const char *level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Installs (or, with NULL, removes) the log hook; read once per line.
void client_set_log_func(client_log_func_t func);

// Next request sequence number (0..32767) from the process-wide counter.
uint32_t client_next_seq(void);

// Test seam: the counter's current value and a way to set it.
uint32_t client_seq_counter_for_test(void);
void client_seq_counter_set_for_test(uint32_t value);

#define TAVO_TAG "TAVOC"
#define TAVO_LOG_INFO(...) client_log(TAVO_TAG, "INFO", __VA_ARGS__)
#define TAVO_LOG_ERROR(...) client_log(TAVO_TAG, "ERROR", __VA_ARGS__)
#define TAVO_LOG_DEBUG(...) client_log(TAVO_TAG, "DEBUG", __VA_ARGS__)
