// Record search: the command 40 body `replay_req_t` (also sent by playback),
// the 20-byte record entry that follows an answer 41, the search sub-handle
// `replay_search_t` and the process-wide list of registered searches.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/app_proto.h"
#include "core/media_wire.h"
#include "foundation/limits.h"
#include "foundation/list.h"

struct proc_context_t;

// ---- replay_req_t: command 40, a 24-byte header and a 52-byte body ----
constexpr uint32_t REPLAY_BODY_SIZE = 52;
constexpr uint32_t REPLAY_REQ_SIZE = APP_HEAD_SIZE + REPLAY_BODY_SIZE;  // 76
// Body offsets (op at 0 and the mask at 8 are in core/media_wire.h).
constexpr uint32_t REPLAY_BODY_OPEN_TYPE = 4, REPLAY_BODY_TYPE = 24, REPLAY_BODY_RESERVED = 28,
                   REPLAY_BODY_START_TIME = 32, REPLAY_BODY_END_TIME = 36, REPLAY_BODY_QUALITY = 40,
                   REPLAY_BODY_START_INDEX = 44, REPLAY_BODY_MAX_COUNT = 48;
static_assert(REPLAY_BODY_MASK + 4 * REPLAY_MASK_WORDS == REPLAY_BODY_TYPE, "mask is 16 bytes");
static_assert(REPLAY_BODY_MAX_COUNT + 4 == REPLAY_BODY_SIZE, "body is 52 bytes");
constexpr uint32_t REPLAY_OP_SEARCH = 1, REPLAY_OP_STOP = 2, REPLAY_OP_PAUSE = 4,
                   REPLAY_OP_CONTINUE = 5;     // REPLAY_OP_PLAY (3) is in core/media_wire.h
constexpr uint32_t REPLAY_MAX_CHANNELS = 128;  // the mask holds channels 0..127

// The plain record of the request; replay_req_put writes it to the wire.
struct replay_req_t {
    uint32_t version;  // header version: 1, or 2 for the second search form
    uint32_t op;
    uint32_t open_type;
    uint32_t chn_mask[REPLAY_MASK_WORDS];
    uint32_t type;
    uint32_t start_time;
    uint32_t end_time;
    uint32_t quality;
    uint32_t start_index;
    uint32_t max_count;
};
// Writes the whole 76-byte message (fresh sequence number, result 0,
// reserved 0) to msg and returns its sequence number.
uint32_t replay_req_put(uint8_t *msg, const replay_req_t &req);

// Sets the bit of every channel of chn[0..chn_cnt) in mask (which is not
// cleared first). 0, or -1 with *bad the first channel of 128 or more.
int replay_chn_mask(uint32_t chn_cnt, const uint8_t *chn, uint32_t mask[REPLAY_MASK_WORDS],
                    uint32_t *bad);

// ---- answer 41: the body words read, then batch_count entries ----
constexpr uint32_t REPLAY_RSP_BATCH_START = 40, REPLAY_RSP_BATCH_COUNT = 44, REPLAY_RSP_TOTAL = 48;
static_assert(REPLAY_RSP_TOTAL + 4 == TAVO_REPLAY_RSP_MIN_BODY, "answer 41 reads 52 body bytes");

// One record; the same layout on the wire and in the search's table.
struct replay_record_t {
    uint32_t channel;
    uint32_t type;
    uint32_t begin_time;
    uint32_t end_time;
    uint32_t reserved;  // not read from the wire, not filled in the table
};
constexpr uint32_t REPLAY_RECORD_SIZE = 20;
constexpr uint32_t REPLAY_REC_CHANNEL = 0, REPLAY_REC_TYPE = 4, REPLAY_REC_BEGIN = 8,
                   REPLAY_REC_END = 12;
static_assert(sizeof(replay_record_t) == REPLAY_RECORD_SIZE);
static_assert(offsetof(replay_record_t, channel) == REPLAY_REC_CHANNEL &&
              offsetof(replay_record_t, type) == REPLAY_REC_TYPE &&
              offsetof(replay_record_t, begin_time) == REPLAY_REC_BEGIN &&
              offsetof(replay_record_t, end_time) == REPLAY_REC_END);

// One search, one allocation holding the whole table. The search is
// registered in replay_search_list while `node` is set; the fields from
// `batch_start` on are written by the answer handler and read by the exports,
// both under replay_search_lock (`total` is also read without it, by count).
struct replay_search_t {
    list_node_t *node;  // own node in replay_search_list; NULL once unregistered
    void *p2p_handle;   // taken from the caller without validation
    uint32_t chn_mask[REPLAY_MASK_WORDS];
    uint64_t start_time;
    uint64_t end_time;
    uint8_t type;  // the low 8 bits of the caller's type
    uint8_t quality;
    // Nexts of this search in progress, and whether its stop has run: a stop
    // during a next leaves the free to that next, which still reads the
    // search after its wait.
    uint32_t users;
    uint8_t stopped;
    uint32_t batch_start, batch_count, total;  // of the last answer with result 0
    int32_t result;                            // of the last answer; -1 before the first
    uint32_t count;                            // valid entries in records
    replay_record_t records[TAVO_REPLAY_MAX_RECORDS];
};
// The result block of next: count at offset 0, entry i at 4 + 20 * i.
static_assert(offsetof(replay_search_t, records) == offsetof(replay_search_t, count) + 4);

// The search's starts without a quality argument use quality 1.
constexpr uint8_t REPLAY_DEFAULT_QUALITY = 1;

int proc_replay_init(void);
int proc_replay_exit(void);
int replay_search_match(void *key, void *value);
// The handle has closed: its searches leave the list (their stop still frees
// them), so that a new handle at the same address may start one.
void replay_search_forget_handle(proc_context_t *ctx);

replay_search_t *proc_replay_search_start_by_quality(void *p2p_handle, uint32_t chn_cnt,
                                                     const uint8_t *chn, uint64_t start_time,
                                                     uint64_t end_time, uint32_t type,
                                                     uint8_t quality);
uint32_t proc_replay_search_count(replay_search_t *search);
// The address of the search's count (the result block), or NULL.
void *proc_replay_search_next(replay_search_t *search, uint32_t version);
int32_t proc_replay_search_stop(replay_search_t *search);

// Handler of answer 41 (receive thread): the message is header and body.
int proc_replay_search_rsp(proc_context_t *ctx, const uint8_t *msg);
