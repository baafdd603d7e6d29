// Bandwidth adaptation and the bandwidth sender.
//
// The transport's bandwidth samples reach on_bandwidth on the link's hook
// thread; a value worth telling the device is queued as a job, and one
// worker thread (from proc_bandwidth_send_init to proc_bandwidth_send_exit)
// builds and sends the report message 160, which has no answer.
#pragma once

#include <cstdint>

#include "transport/session_manager.h"

// bandwidth_req_t: the 24-byte header and a 36-byte body.
constexpr uint32_t CMD_BANDWIDTH_REQ = 160;
constexpr uint32_t BANDWIDTH_REQ_SIZE = 60;
constexpr uint32_t BANDWIDTH_OFF_RATE = 24;      // u32, the transport's unit
constexpr uint32_t BANDWIDTH_OFF_RESERVED = 28;  // 32 zero bytes
constexpr uint32_t BANDWIDTH_RESERVED_SIZE = 32;
constexpr uint32_t BANDWIDTH_SEND_PRIOR = 1;

// One queued report. The handle is kept by pointer together with its
// serial: by the time the worker takes the job the handle may be closed and
// another one created at the same address, and the serial tells them apart.
struct bandwidth_job_t {
    void *handle;
    uint64_t serial;
    uint32_t rate;
};

void on_bandwidth(session_t *session, void *context, uint32_t rate);
int proc_bandwidth_send_init(void);
int proc_bandwidth_send_exit(void);
// Queues one report for a registered handle (the hook's context).
int proc_bandwidth_send(void *handle, uint32_t rate);

// Test seams: the next worker start fails as if the thread could not be
// created; and whether the worker is still told to run.
void proc_bandwidth_fail_next_start_for_test(void);
bool proc_bandwidth_running_for_test(void);
