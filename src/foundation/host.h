// Host services: the only place that reads a clock or sleeps.
#pragma once

#include <cstdint>

// Sleeps ms milliseconds (of the host's, possibly sped-up, time).
void host_sleep_ms(uint32_t ms);

// The host's 32-bit millisecond tick widened to 64 bits without sign: it
// wraps after 2^32 milliseconds and never reaches 2^32.
uint64_t get_tick_count(void);

// Wall-clock time in whole seconds.
int64_t host_wall_seconds(void);

// A number that identifies the calling thread (diagnostics only).
int host_thread_id(void);

// Test seam (not exported from the shared library): every clock runs
// `factor` times faster and every sleep is `factor` times shorter, so fixed
// time-outs of the library elapse quickly on the same code paths. 1 restores
// real time. Clocks stay monotonic across a change.
void host_set_time_scale_for_test(uint32_t factor);
// Test seam: while frozen the clocks stand still and move only by
// host_advance_for_test, so a test can put an event at an exact second.
// Sleeps still take (scaled) real time. Unfreezing resumes from where the
// clocks stand.
void host_freeze_for_test(bool frozen);
void host_advance_for_test(uint32_t ms);
// Test seam: offsets the tick so that wrap-around can be exercised.
void host_set_tick_offset_for_test(uint32_t offset_ms);
