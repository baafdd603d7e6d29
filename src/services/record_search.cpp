// Record search: a search sub-handle per handle, batches of up to 5000
// records asked for with command 40 (op 1) and read from answer 41, and the
// exports tavo_rec_find_file_*.
#include "services/record_search.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/api_guard.h"
#include "core/proc_context.h"
#include "core/proc_send.h"
#include "foundation/client_log.h"
#include "foundation/wire.h"
#include "tavolib.h"

namespace {

constexpr int32_t SEARCH_TIMEOUT_S = 30;
constexpr uint32_t SEARCH_SEND_PRIOR = 1;
constexpr uint32_t SEARCH_MAX_COUNT = TAVO_REPLAY_MAX_RECORDS;

// Guards replay_search_list (its existence, registration, lookups, removal)
// and the answer fields of every search. Taken inside proc_lock by start-up
// and shut-down only. It is never held while the pipe is read: the answer
// handler reads a batch first and then takes the lock to store it, so a
// device that sends its entries slowly or never holds up no export.
std::mutex replay_search_lock;
list_t *replay_search_list = nullptr;

// The first registered search of the handle; replay_search_lock held.
replay_search_t *find_locked(void *p2p_handle) {
    if (!replay_search_list) return nullptr;
    list_node_t *node = list_find(replay_search_list, p2p_handle);
    return node ? static_cast<replay_search_t *>(node->value) : nullptr;
}

// Reads and drops n bytes from the handle's pipe in bounded chunks; false
// when the pipe failed first.
bool discard(proc_context_t *ctx, uint64_t n) {
    uint8_t chunk[TAVO_REPLAY_DISCARD_CHUNK];
    while (n > 0) {
        const uint64_t step = std::min<uint64_t>(n, sizeof chunk);
        if (proc_recv(ctx, chunk, step) != static_cast<int32_t>(step)) return false;
        n -= step;
    }
    return true;
}

}  // namespace

uint32_t replay_req_put(uint8_t *msg, const replay_req_t &req) {
    std::memset(msg, 0, REPLAY_REQ_SIZE);
    const uint32_t seq = app_proto_request_head(msg, CMD_REPLAY_REQ, REPLAY_BODY_SIZE, req.version);
    uint8_t *body = msg + APP_HEAD_SIZE;
    put_u32le(body + REPLAY_BODY_OP, req.op);
    put_u32le(body + REPLAY_BODY_OPEN_TYPE, req.open_type);
    for (uint32_t w = 0; w < REPLAY_MASK_WORDS; ++w)
        put_u32le(body + REPLAY_BODY_MASK + 4 * w, req.chn_mask[w]);
    put_u32le(body + REPLAY_BODY_TYPE, req.type);
    put_u32le(body + REPLAY_BODY_START_TIME, req.start_time);
    put_u32le(body + REPLAY_BODY_END_TIME, req.end_time);
    put_u32le(body + REPLAY_BODY_QUALITY, req.quality);
    put_u32le(body + REPLAY_BODY_START_INDEX, req.start_index);
    put_u32le(body + REPLAY_BODY_MAX_COUNT, req.max_count);
    return seq;
}

int replay_chn_mask(uint32_t chn_cnt, const uint8_t *chn, uint32_t mask[REPLAY_MASK_WORDS],
                    uint32_t *bad) {
    for (uint32_t i = 0; i < chn_cnt; ++i) {
        const uint32_t c = chn[i];
        if (c >= REPLAY_MAX_CHANNELS) {
            *bad = c;
            return -1;
        }
        mask[c / 32] |= 1u << (c % 32);
    }
    return 0;
}

int replay_search_match(void *key, void *value) {
    return static_cast<replay_search_t *>(value)->p2p_handle == key ? 1 : 0;
}

int proc_replay_init(void) {
    std::lock_guard<std::mutex> lock(replay_search_lock);
    if (replay_search_list) return -1;
    replay_search_list = list_new();
    if (!replay_search_list) return -1;
    replay_search_list->match_fn = replay_search_match;
    return 0;
}

int proc_replay_exit(void) {
    std::lock_guard<std::mutex> lock(replay_search_lock);
    if (!replay_search_list) return -1;
    // The searches stay with their callers, whose stop frees them; they
    // forget their nodes here so that stop does not reach the gone list.
    for (list_node_t *n = replay_search_list->head; n; n = n->next)
        static_cast<replay_search_t *>(n->value)->node = nullptr;
    list_destroy(replay_search_list);
    replay_search_list = nullptr;
    return 0;
}

void replay_search_forget_handle(proc_context_t *ctx) {
    std::lock_guard<std::mutex> lock(replay_search_lock);
    while (replay_search_t *search = find_locked(ctx)) {
        list_remove(replay_search_list, search->node);
        search->node = nullptr;
    }
}

replay_search_t *proc_replay_search_start_by_quality(void *p2p_handle, uint32_t chn_cnt,
                                                     const uint8_t *chn, uint64_t start_time,
                                                     uint64_t end_time, uint32_t type,
                                                     uint8_t quality) {
    static const char fn[] = "proc_replay_search_start_by_quality";
    if (chn_cnt >= REPLAY_MAX_CHANNELS) {
        TAVO_LOG_ERROR("%s: channel count is too much", fn);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(replay_search_lock);
        // Not started (or shut down): nothing to register the search in.
        if (!replay_search_list) {
            TAVO_LOG_ERROR("%s: record search not started", fn);
            return nullptr;
        }
        if (find_locked(p2p_handle)) return nullptr;  // one search per handle, no line
    }
    if (chn_cnt > 0 && !chn) {
        TAVO_LOG_ERROR("%s: channel list is NULL", fn);
        return nullptr;
    }
    uint32_t mask[REPLAY_MASK_WORDS] = {};
    uint32_t bad = 0;
    if (replay_chn_mask(chn_cnt, chn, mask, &bad) != 0) {
        TAVO_LOG_ERROR("%s: channel number error %d", fn, static_cast<int>(bad));
        return nullptr;
    }
    auto *search = static_cast<replay_search_t *>(calloc(1, sizeof(replay_search_t)));
    list_node_t *node = search ? list_node_new(search) : nullptr;
    if (!node) {
        free(search);
        TAVO_LOG_ERROR("%s: malloc for replay_search_t failed", fn);
        return nullptr;
    }
    search->p2p_handle = p2p_handle;
    std::memcpy(search->chn_mask, mask, sizeof mask);
    search->start_time = start_time;
    search->end_time = end_time;
    search->type = static_cast<uint8_t>(type);
    search->quality = quality;
    search->result = -1;
    {
        // The check for a search of this handle and the registration under
        // one hold, so that two concurrent starts cannot both register.
        std::lock_guard<std::mutex> lock(replay_search_lock);
        if (!replay_search_list || find_locked(p2p_handle)) {
            free(node);
            free(search);
            return nullptr;
        }
        search->node = node;
        list_push_back(replay_search_list, node);
    }
    TAVO_LOG_INFO(
        "tavo_rec_find_file_start(p2p_handle=%p, chn_cnt=%u, start_time=%u, end_time=%u, "
        "type=%u) --> search_handle=%p",
        p2p_handle, chn_cnt, static_cast<uint32_t>(start_time), static_cast<uint32_t>(end_time),
        type, static_cast<void *>(search));
    return search;
}

uint32_t proc_replay_search_count(replay_search_t *search) {
    if (!search) return 0;
    std::lock_guard<std::mutex> lock(replay_search_lock);
    return search->total;
}

void *proc_replay_search_next(replay_search_t *search, uint32_t version) {
    if (!search) return nullptr;
    replay_req_t req = {};
    {
        std::lock_guard<std::mutex> lock(replay_search_lock);
        const uint32_t total = search->total;
        const uint32_t batch_count = search->batch_count;
        if (total != 0 && search->batch_start + batch_count >= total) return nullptr;  // exhausted
        // The batch rule: the difference is taken from batch_count, not from
        // start_index; the device sends no more than are left.
        req.start_index = total == 0 ? 0 : search->batch_start + batch_count;
        req.max_count = total == 0 || total - batch_count > SEARCH_MAX_COUNT ? SEARCH_MAX_COUNT
                                                                             : total - batch_count;
        ++search->users;
    }
    req.version = version;
    req.op = REPLAY_OP_SEARCH;
    std::memcpy(req.chn_mask, search->chn_mask, sizeof req.chn_mask);
    req.type = search->type;
    req.start_time = static_cast<uint32_t>(search->start_time);
    req.end_time = static_cast<uint32_t>(search->end_time);
    req.quality = search->quality;

    int32_t rc = PROC_FAILED;
    auto *msg = static_cast<uint8_t *>(proc_malloc(REPLAY_REQ_SIZE));
    if (msg) {
        replay_req_put(msg, req);
        rc = proc_send_req(search->p2p_handle, msg, REPLAY_REQ_SIZE, SEARCH_TIMEOUT_S,
                           SEARCH_SEND_PRIOR);
        proc_free(msg);
    } else {
        TAVO_LOG_ERROR("%s: proc_malloc(sizeof(replay_req_t)) failed", "proc_replay_search_next");
    }
    if (version == 2)
        TAVO_LOG_INFO("proc_replay_search_next_v2(search_handle=%p) --> rc=%d",
                      static_cast<void *>(search), rc);
    else
        TAVO_LOG_INFO("tavo_rec_find_file_next(search_handle=%p) --> rc=%d",
                      static_cast<void *>(search), rc);

    bool ok = false;
    bool last_user_of_stopped = false;
    {
        std::lock_guard<std::mutex> lock(replay_search_lock);
        --search->users;
        if (search->stopped) {
            last_user_of_stopped = search->users == 0;
        } else {
            ok = rc == 0 && search->result == 0;
        }
    }
    if (last_user_of_stopped) free(search);
    return ok ? static_cast<void *>(&search->count) : nullptr;
}

int32_t proc_replay_search_stop(replay_search_t *search) {
    if (!search) return 0;
    bool free_now;
    {
        std::lock_guard<std::mutex> lock(replay_search_lock);
        // A node is only set while its list exists (shut-down clears it).
        if (search->node) {
            list_remove(replay_search_list, search->node);  // frees the node
            search->node = nullptr;
        }
        search->stopped = 1;
        free_now = search->users == 0;
    }
    if (free_now) free(search);
    TAVO_LOG_INFO("tavo_rec_find_file_stop(search_handle=%p) --> rc=0",
                  static_cast<void *>(search));
    return 0;
}

int proc_replay_search_rsp(proc_context_t *ctx, const uint8_t *msg) {
    static const char fn[] = "proc_replay_search_rsp";
    const uint32_t body_len = get_u32le(msg + APP_OFF_BODY_LEN);
    if (body_len < TAVO_REPLAY_RSP_MIN_BODY) {
        // The batch words lie outside such a message: it is dropped, and any
        // entries behind it are skipped by the receive loop.
        TAVO_LOG_ERROR("%s: body of %u bytes, %u needed", fn, body_len, TAVO_REPLAY_RSP_MIN_BODY);
        return -1;
    }
    const int32_t result = get_i32le(msg + APP_OFF_RESULT);
    if (result != 0) {
        // A failed batch carries no entries; the previous batch and total stay.
        std::lock_guard<std::mutex> lock(replay_search_lock);
        replay_search_t *search = find_locked(ctx);
        if (!search) return -1;
        search->result = result;
        return -1;
    }
    const uint8_t *body = msg + APP_HEAD_SIZE;
    const uint32_t batch_start = get_u32le(body + REPLAY_RSP_BATCH_START);
    const uint32_t batch_count = get_u32le(body + REPLAY_RSP_BATCH_COUNT);
    const uint32_t total = get_u32le(body + REPLAY_RSP_TOTAL);

    // The whole batch is taken from the pipe before the lock, whether or not
    // a search waits for it, so that the stream stays in step: the first
    // 5000 entries into a buffer, the rest read and dropped.
    const uint32_t keep = std::min(batch_count, TAVO_REPLAY_MAX_RECORDS);
    const uint64_t keep_bytes = static_cast<uint64_t>(keep) * REPLAY_RECORD_SIZE;
    uint8_t *entries = nullptr;
    if (keep > 0) {
        entries = static_cast<uint8_t *>(malloc(keep_bytes));
        if (!entries) {
            TAVO_LOG_ERROR("%s: malloc for %u entries failed", fn, keep);
            discard(ctx, static_cast<uint64_t>(batch_count) * REPLAY_RECORD_SIZE);
            return -1;
        }
        if (proc_recv(ctx, entries, keep_bytes) != static_cast<int32_t>(keep_bytes)) {
            free(entries);
            TAVO_LOG_ERROR("%s: batch of %u entries cut short", fn, batch_count);
            return -1;
        }
    }
    if (!discard(ctx, static_cast<uint64_t>(batch_count - keep) * REPLAY_RECORD_SIZE)) {
        free(entries);
        TAVO_LOG_ERROR("%s: batch of %u entries cut short", fn, batch_count);
        return -1;
    }

    {
        std::lock_guard<std::mutex> lock(replay_search_lock);
        replay_search_t *search = find_locked(ctx);
        if (!search) {
            free(entries);
            return -1;
        }
        search->result = result;
        search->batch_start = batch_start;
        // Cut to what is stored: the next batch then starts right after the
        // last entry kept, so the entries dropped are asked for again.
        search->batch_count = keep;
        search->total = total;
        search->count = keep;
        for (uint32_t i = 0; i < keep; ++i) {
            const uint8_t *e = entries + static_cast<size_t>(i) * REPLAY_RECORD_SIZE;
            replay_record_t &r = search->records[i];
            r.channel = get_u32le(e + REPLAY_REC_CHANNEL);
            r.type = get_u32le(e + REPLAY_REC_TYPE);
            r.begin_time = get_u32le(e + REPLAY_REC_BEGIN);
            r.end_time = get_u32le(e + REPLAY_REC_END);
        }
    }
    // Logged from the batch read, outside the lock.
    for (uint32_t i = 0; i < keep; ++i) {
        const uint8_t *e = entries + static_cast<size_t>(i) * REPLAY_RECORD_SIZE;
        TAVO_LOG_INFO("replay_record(channel=%u, begin_time=%u, end_time=%u, type=%d)",
                      get_u32le(e + REPLAY_REC_CHANNEL), get_u32le(e + REPLAY_REC_BEGIN),
                      get_u32le(e + REPLAY_REC_END), get_i32le(e + REPLAY_REC_TYPE));
    }
    free(entries);
    return 0;
}

extern "C" {

TAVO_API void *tavo_rec_find_file_start(void *p2p_handle, uint32_t chn_cnt, const uint8_t *chn,
                                        uint64_t start_time, uint64_t end_time, uint32_t type) {
    return no_throw(static_cast<void *>(nullptr), [&]() -> void * {
        return proc_replay_search_start_by_quality(p2p_handle, chn_cnt, chn, start_time, end_time,
                                                   type, REPLAY_DEFAULT_QUALITY);
    });
}

TAVO_API void *tavo_rec_find_file_start_by_quality(void *p2p_handle, uint32_t chn_cnt,
                                                   const uint8_t *chn, uint64_t start_time,
                                                   uint64_t end_time, uint32_t type,
                                                   uint8_t quality) {
    return no_throw(static_cast<void *>(nullptr), [&]() -> void * {
        return proc_replay_search_start_by_quality(p2p_handle, chn_cnt, chn, start_time, end_time,
                                                   type, quality);
    });
}

TAVO_API uint32_t tavo_rec_find_file_count(void *search_handle) {
    return no_throw(0u, [&] {
        return proc_replay_search_count(static_cast<replay_search_t *>(search_handle));
    });
}

TAVO_API void *tavo_rec_find_file_next(void *search_handle) {
    return no_throw(static_cast<void *>(nullptr), [&] {
        return proc_replay_search_next(static_cast<replay_search_t *>(search_handle), 1);
    });
}

TAVO_API void *tavo_rec_find_file_next_v2(void *search_handle) {
    return no_throw(static_cast<void *>(nullptr), [&] {
        return proc_replay_search_next(static_cast<replay_search_t *>(search_handle), 2);
    });
}

TAVO_API int tavo_rec_find_file_stop(void *search_handle) {
    return no_throw(
        [&] { return proc_replay_search_stop(static_cast<replay_search_t *>(search_handle)); });
}

}  // extern "C"
