// Nonce: the request 120, the answer 121 and the process-wide list in which
// the answer handler parks a nonce until the waiting call fetches it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/list.h"

struct proc_context_t;

constexpr uint32_t CMD_NONCE_REQ = 120;
constexpr uint32_t NONCE_REQ_SIZE = 28;  // nonce_req_t: header and one zero word
constexpr uint32_t NONCE_SIZE = 64;      // nonce text and its NUL: at most 63 characters
constexpr int32_t NONCE_TIMEOUT_S = 10;

struct nonce_context_t {
    list_node_t *node;       // own node in nonce_list
    proc_context_t *handle;  // the handle whose receive thread got the answer
    uint64_t handle_serial;  // that handle's serial: a later handle at the same address differs
    char nonce[NONCE_SIZE];
};

int nonce_list_init(void);
int nonce_list_exit(void);
int nonce_ctx_match(void *key, void *value);
// Frees every record parked for the handle (its close or the shut-down).
void nonce_forget_handle(proc_context_t *ctx);
// Records parked in the list (for tests and diagnostics).
uint32_t nonce_records(void);

// Sends 120, waits up to 10 s and copies the stored nonce (with its NUL)
// into nonce_buff, which must hold at least 64 bytes. 0 or -1.
int32_t proc_get_nonce_req(void *p2p_handle, char *nonce_buff, size_t buff_size);
// Handler of answer 121 (receive thread): stores the nonce; 0 or -1.
int proc_get_nonce_rsp(proc_context_t *ctx, void *context, const uint8_t *msg);
