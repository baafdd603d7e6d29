#include "services/nonce.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/app_proto.h"
#include "core/proc_context.h"
#include "core/proc_send.h"
#include "foundation/client_log.h"
#include "foundation/limits.h"
#include "foundation/wire.h"

namespace {

constexpr uint32_t NONCE_SEND_PRIOR = 1;

// Guards nonce_list: its existence and every change or search of it. Taken
// inside proc_lock by start-up and shut-down; nothing is taken under it.
std::mutex nonce_lock;
list_t *nonce_list = nullptr;

}  // namespace

int nonce_ctx_match(void *key, void *value) {
    return static_cast<nonce_context_t *>(value)->handle == key ? 1 : 0;
}

int nonce_list_init(void) {
    std::lock_guard<std::mutex> lock(nonce_lock);
    if (nonce_list) return -1;
    nonce_list = list_new();
    if (!nonce_list) return -1;
    nonce_list->match_fn = nonce_ctx_match;
    return 0;
}

int nonce_list_exit(void) {
    std::lock_guard<std::mutex> lock(nonce_lock);
    if (!nonce_list) return -1;
    // Records never fetched (answers after a time-out) are freed with the
    // list rather than leaked.
    nonce_list->free_fn = free;
    list_destroy(nonce_list);
    nonce_list = nullptr;
    return 0;
}

void nonce_forget_handle(proc_context_t *ctx) {
    std::lock_guard<std::mutex> lock(nonce_lock);
    if (!nonce_list) return;
    while (list_node_t *node = list_find(nonce_list, ctx)) {
        free(node->value);
        list_remove(nonce_list, node);
    }
}

uint32_t nonce_records(void) {
    std::lock_guard<std::mutex> lock(nonce_lock);
    return nonce_list ? nonce_list->len : 0;
}

int32_t proc_get_nonce_req(void *p2p_handle, char *nonce_buff, size_t buff_size) {
    if (!nonce_buff || buff_size < NONCE_SIZE) {
        TAVO_LOG_ERROR("%s: parameters error", "proc_get_nonce_req");
        return -1;
    }
    auto *msg = static_cast<uint8_t *>(proc_malloc(NONCE_REQ_SIZE));
    if (!msg) {
        TAVO_LOG_ERROR("%s: proc_malloc(sizeof(nonce_req_t)) --> req=%p", "proc_get_nonce_req",
                       static_cast<void *>(msg));
        return -1;
    }
    app_proto_request_head(msg, CMD_NONCE_REQ, NONCE_REQ_SIZE - APP_HEAD_SIZE);
    put_u32le(msg + APP_HEAD_SIZE, 0);
    int32_t rc = proc_send_req(p2p_handle, msg, NONCE_REQ_SIZE, NONCE_TIMEOUT_S, NONCE_SEND_PRIOR);
    proc_free(msg);
    if (rc != 0) {
        TAVO_LOG_ERROR("%s: proc_send_req failed", "proc_get_nonce_req");
        return -1;
    }
    // Records are kept by handle pointer and outlive their handle; a record
    // of a closed handle whose address this handle now has is another
    // device's nonce. The serial tells them apart.
    proc_context_t *ctx = nullptr;
    switch (proc_acquire(p2p_handle, &ctx, nullptr)) {
        case PROC_NOT_STARTED:
            return -1;
        case PROC_UNKNOWN:  // closed since the answer: nothing of it may be handed out
            TAVO_LOG_ERROR("%s: context not found", "proc_get_nonce_req");
            return -1;
        case PROC_FOUND:
            break;
    }
    const uint64_t serial = ctx->serial;
    proc_release(ctx);
    {
        std::lock_guard<std::mutex> lock(nonce_lock);
        if (!nonce_list) return -1;
        list_node_t *node;
        while ((node = list_find(nonce_list, p2p_handle)) != nullptr) {
            auto *rec = static_cast<nonce_context_t *>(node->value);
            if (rec->handle_serial == serial) break;
            list_remove(nonce_list, node);  // left by an earlier handle at this address
            free(rec);
        }
        if (!node) {
            TAVO_LOG_ERROR("%s: context not found", "proc_get_nonce_req");
            return -1;
        }
        auto *rec = static_cast<nonce_context_t *>(node->value);
        std::memcpy(nonce_buff, rec->nonce, strnlen(rec->nonce, NONCE_SIZE - 1) + 1);
        list_remove(nonce_list, node);  // frees the node, not the record
        free(rec);
    }
    TAVO_LOG_INFO("tavo_get_nonce(p2p_handle=%p, nonce_buff=%p, buff_size=%u) --> rc=0", p2p_handle,
                  static_cast<void *>(nonce_buff), static_cast<unsigned>(buff_size));
    return 0;
}

int proc_get_nonce_rsp(proc_context_t *ctx, void *context, const uint8_t *msg) {
    (void)context;
    int32_t result = get_i32le(msg + APP_OFF_RESULT);
    if (result != 0) {
        TAVO_LOG_ERROR("nonce rsp result %d", result);
        return -1;
    }
    // The text ends at its first NUL, at body_len (never beyond the message
    // buffer) or, for a text that does not fit, after 63 characters: a longer
    // nonce is cut rather than refused.
    uint32_t body_len = get_u32le(msg + APP_OFF_BODY_LEN);
    size_t avail = body_len < TAVO_MAX_BODY ? body_len : TAVO_MAX_BODY;
    if (avail > NONCE_SIZE - 1) avail = NONCE_SIZE - 1;
    const char *text = reinterpret_cast<const char *>(msg + APP_HEAD_SIZE);
    size_t len = strnlen(text, avail);

    std::lock_guard<std::mutex> lock(nonce_lock);
    if (!nonce_list) return -1;
    // Answers nobody fetches (sent unasked, or after a time-out) are kept in
    // order, since the next fetch takes the oldest, but only so many: the
    // oldest goes first.
    uint32_t kept = 0;
    list_node_t *oldest = nullptr;
    for (list_node_t *n = nonce_list->head; n; n = n->next) {
        if (static_cast<nonce_context_t *>(n->value)->handle != ctx) continue;
        if (!oldest) oldest = n;
        ++kept;
    }
    if (kept >= TAVO_MAX_NONCES_PER_HANDLE && oldest) {
        TAVO_LOG_ERROR("%s: %u nonces kept for p2p_handle=%p, the oldest dropped",
                       "proc_get_nonce_rsp", kept, static_cast<void *>(ctx));
        free(oldest->value);
        list_remove(nonce_list, oldest);
    }
    auto *rec = static_cast<nonce_context_t *>(calloc(1, sizeof(nonce_context_t)));
    list_node_t *node = rec ? list_node_new(rec) : nullptr;
    if (!node) {
        free(rec);
        TAVO_LOG_ERROR("malloc for nonce_context_t failed");
        return -1;
    }
    rec->node = node;
    rec->handle = ctx;
    rec->handle_serial = ctx->serial;
    std::memcpy(rec->nonce, text, len);
    rec->nonce[len] = '\0';
    list_push_back(nonce_list, node);
    return 0;
}
