// The older record-file search and its exports tavo_find_file,
// tavo_find_next_file and tavo_find_stop.
#include "services/file_find.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/api_guard.h"
#include "core/proc_context.h"
#include "core/proc_send.h"
#include "foundation/client_log.h"
#include "foundation/limits.h"
#include "foundation/wire.h"
#include "tavolib.h"

namespace {

constexpr uint32_t FIND_SEND_PRIOR = 1;

// Guards find_list (its existence, registration, lookups, removal and the
// free of contexts) and the answer fields of every context. Taken inside
// proc_lock by start-up and shut-down only; nothing is taken under it.
std::mutex find_list_lock;
list_t *find_list = nullptr;

// The first registered context of the handle; find_list_lock held.
find_context_t *lookup_locked(void *p2p_handle) {
    if (!find_list) return nullptr;
    list_node_t *node = list_find(find_list, p2p_handle);
    return node ? static_cast<find_context_t *>(node->value) : nullptr;
}

// The caller's whole seconds as the send's time-out (a value above INT32_MAX
// would turn negative and send without waiting).
int32_t timeout_of(uint32_t timeout_s) {
    return static_cast<int32_t>(std::min<uint32_t>(timeout_s, INT32_MAX));
}

// Sends the 28-byte next or stop request of the context and waits; false
// when no message could be allocated.
bool send_ctrl(find_context_t *find_ctx, uint32_t cmd, uint32_t timeout_s) {
    auto *msg = static_cast<uint8_t *>(proc_malloc(FIND_CTRL_SIZE));
    if (!msg) return false;
    app_proto_request_head(msg, cmd, FIND_CTRL_BODY);
    put_u32le(msg + APP_HEAD_SIZE, 0);
    proc_send_req(find_ctx->p2p_handle, msg, FIND_CTRL_SIZE, timeout_of(timeout_s),
                  FIND_SEND_PRIOR);
    proc_free(msg);
    return true;
}

// Stores an answer's result (and for 101 its record) in the handle's first
// context and marks it done.
int store_answer(proc_context_t *ctx, const uint8_t *msg, bool with_record) {
    const int32_t result = get_i32le(msg + APP_OFF_RESULT);
    std::lock_guard<std::mutex> lock(find_list_lock);
    find_context_t *f = lookup_locked(ctx);
    if (!f) return -1;
    if (with_record && result == 0) {
        const uint8_t *body = msg + APP_HEAD_SIZE;
        find_copy_time(f->record.first, body + FIND_RSP_FIRST);
        find_copy_time(f->record.second, body + FIND_RSP_SECOND);
        // The two words change places.
        f->record.word_8 = get_u32le(body + FIND_RSP_WORD_8);
        f->record.word_4 = get_u32le(body + FIND_RSP_WORD_4);
    }
    f->result = result;
    f->done = 1;
    return 0;
}

}  // namespace

int find_ctx_match(void *key, void *value) {
    return static_cast<find_context_t *>(value)->p2p_handle == key ? 1 : 0;
}

int find_list_init(void) {
    std::lock_guard<std::mutex> lock(find_list_lock);
    if (find_list) return -1;
    find_list = list_new();
    if (!find_list) return -1;
    find_list->match_fn = find_ctx_match;
    return 0;
}

int find_list_exit(void) {
    std::lock_guard<std::mutex> lock(find_list_lock);
    if (!find_list) return -1;
    // The contexts stay with their callers; they forget their nodes so that
    // their destroy does not reach the gone list.
    for (list_node_t *n = find_list->head; n; n = n->next)
        static_cast<find_context_t *>(n->value)->node = nullptr;
    list_destroy(find_list);
    find_list = nullptr;
    return 0;
}

void find_forget_handle(proc_context_t *ctx) {
    std::lock_guard<std::mutex> lock(find_list_lock);
    while (find_context_t *f = lookup_locked(ctx)) {
        list_remove(find_list, f->node);
        f->node = nullptr;
    }
}

find_context_t *find_ctx_create(void *p2p_handle) {
    auto *f = static_cast<find_context_t *>(calloc(1, sizeof(find_context_t)));
    list_node_t *node = f ? list_node_new(f) : nullptr;
    if (!node) {
        free(f);
        return nullptr;
    }
    f->p2p_handle = p2p_handle;
    std::lock_guard<std::mutex> lock(find_list_lock);
    if (!find_list) {  // not started: nothing to register in
        free(node);
        free(f);
        return nullptr;
    }
    f->node = node;
    list_push_back(find_list, node);
    return f;
}

find_context_t *find_ctx_lookup(void *p2p_handle) {
    std::lock_guard<std::mutex> lock(find_list_lock);
    return lookup_locked(p2p_handle);
}

int find_ctx_destroy(find_context_t *find_ctx) {
    std::lock_guard<std::mutex> lock(find_list_lock);
    // A node is only set while its list exists (shut-down clears it); a
    // context left over from before a shut-down is freed all the same.
    if (find_ctx->node) list_remove(find_list, find_ctx->node);  // frees the node
    free(find_ctx);
    return 0;
}

void find_copy_time(uint32_t dst[FIND_TIME_WORDS], const uint8_t *src) {
    for (uint32_t i = 0; i < FIND_TIME_WORDS; ++i) dst[i] = get_u32le(src + 4 * i);
}

find_context_t *proc_find_file(void *p2p_handle, const uint32_t cond[FIND_COND_WORDS],
                               uint32_t timeout_s) {
    if (!cond) return nullptr;
    find_context_t *f = find_ctx_create(p2p_handle);
    if (!f) return nullptr;
    auto *msg = static_cast<uint8_t *>(proc_malloc(FIND_REQ_SIZE));
    if (!msg) {
        find_ctx_destroy(f);
        return nullptr;
    }
    app_proto_request_head(msg, CMD_FIND_FILE_REQ, FIND_REQ_BODY);
    for (uint32_t i = 0; i < FIND_COND_WORDS; ++i) put_u32le(msg + APP_HEAD_SIZE + 4 * i, cond[i]);
    // The send's result is not looked at: the context decides.
    proc_send_req(p2p_handle, msg, FIND_REQ_SIZE, timeout_of(timeout_s), FIND_SEND_PRIOR);
    proc_free(msg);
    bool ok;
    {
        std::lock_guard<std::mutex> lock(find_list_lock);
        ok = f->done != 0;
        if (ok) {
            f->done = 0;
            ok = f->result >= 0;
        }
    }
    if (!ok) {
        find_ctx_destroy(f);
        return nullptr;
    }
    return f;
}

int32_t proc_find_next_file(find_context_t *find_ctx, void *record_out, uint32_t timeout_s) {
    if (!find_ctx || !record_out) return -1;
    if (!send_ctrl(find_ctx, CMD_FIND_NEXT_REQ, timeout_s)) return -1;
    std::lock_guard<std::mutex> lock(find_list_lock);
    // `done` stays set when the answer is not accepted.
    if (!find_ctx->done || find_ctx->result != 0) return -1;
    find_ctx->done = 0;
    auto *out = static_cast<uint8_t *>(record_out);
    const find_file_record_t &r = find_ctx->record;
    for (uint32_t i = 0; i < FIND_TIME_WORDS; ++i) {
        put_u32le(out + 4 * i, r.first[i]);
        put_u32le(out + 24 + 4 * i, r.second[i]);
    }
    put_u32le(out + offsetof(find_file_record_t, word_8), r.word_8);
    put_u32le(out + offsetof(find_file_record_t, word_4), r.word_4);
    return 0;
}

int32_t proc_find_stop(find_context_t *find_ctx, uint32_t timeout_s) {
    if (!find_ctx) return -1;
    if (!send_ctrl(find_ctx, CMD_FIND_STOP_REQ, timeout_s)) return -1;
    {
        std::lock_guard<std::mutex> lock(find_list_lock);
        // Kept, so that the caller may stop again; but a context no longer
        // registered (its handle closed, or the library shut down) can never
        // get an answer and is freed now.
        if (!find_ctx->done && find_ctx->node) return -1;
        find_ctx->done = 0;
    }
    find_ctx_destroy(find_ctx);  // whatever the answer's result
    return 0;
}

int proc_find_file_rsp(proc_context_t *ctx, const uint8_t *msg) {
    return store_answer(ctx, msg, false);
}

int proc_find_next_file_rsp(proc_context_t *ctx, const uint8_t *msg) {
    const uint32_t body_len = get_u32le(msg + APP_OFF_BODY_LEN);
    if (get_i32le(msg + APP_OFF_RESULT) == 0 && body_len < TAVO_FIND_NEXT_RSP_MIN_BODY) {
        // The record's words would lie outside the message.
        TAVO_LOG_ERROR("%s: body of %u bytes, %u needed", "proc_find_next_file_rsp", body_len,
                       TAVO_FIND_NEXT_RSP_MIN_BODY);
        return -1;
    }
    return store_answer(ctx, msg, true);
}

int proc_find_stop_rsp(proc_context_t *ctx, const uint8_t *msg) {
    // Never frees the context: only the export does, after its wait.
    return store_answer(ctx, msg, false);
}

extern "C" {

TAVO_API void *tavo_find_file(void *p2p_handle, const uint32_t cond[14], uint32_t timeout_s) {
    return no_throw(static_cast<void *>(nullptr),
                    [&]() -> void * { return proc_find_file(p2p_handle, cond, timeout_s); });
}

TAVO_API int tavo_find_next_file(void *find_ctx, void *record_out, uint32_t timeout_s) {
    return no_throw([&] {
        return proc_find_next_file(static_cast<find_context_t *>(find_ctx), record_out, timeout_s);
    });
}

TAVO_API int tavo_find_stop(void *find_ctx, uint32_t timeout_s) {
    return no_throw(
        [&] { return proc_find_stop(static_cast<find_context_t *>(find_ctx), timeout_s); });
}

}  // extern "C"
