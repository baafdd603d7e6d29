// The older record-file search: command 90 opens a search with 14 condition
// words (answer 91), 100 fetches the next file record (answer 101), 110 ends
// the search (answer 111). A find context per open search, registered by
// handle in the process-wide find_list. The library interprets none of the
// condition or record words. This feature writes no log lines, except for
// an answer 101 too short to hold its record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/app_proto.h"
#include "foundation/list.h"

struct proc_context_t;

constexpr uint32_t FIND_COND_WORDS = 14;
constexpr uint32_t CMD_FIND_FILE_REQ = 90, CMD_FIND_NEXT_REQ = 100, CMD_FIND_STOP_REQ = 110;
// find_req_t: the header and the 14 condition words.
constexpr uint32_t FIND_REQ_BODY = 4 * FIND_COND_WORDS;
constexpr uint32_t FIND_REQ_SIZE = APP_HEAD_SIZE + FIND_REQ_BODY;  // 80
// The next and stop requests: the header and one zero word.
constexpr uint32_t FIND_CTRL_BODY = 4;
constexpr uint32_t FIND_CTRL_SIZE = APP_HEAD_SIZE + FIND_CTRL_BODY;  // 28

// find_file_record_t, 56 bytes, copied whole into the caller's buffer.
constexpr uint32_t FIND_TIME_WORDS = 6;
struct find_file_record_t {
    uint32_t first[FIND_TIME_WORDS];   // answer body offsets 12..35
    uint32_t second[FIND_TIME_WORDS];  // answer body offsets 36..59
    uint32_t word_8;                   // answer body offset 8
    uint32_t word_4;                   // answer body offset 4
};
constexpr uint32_t FIND_RECORD_SIZE = 56;
static_assert(sizeof(find_file_record_t) == FIND_RECORD_SIZE);
static_assert(offsetof(find_file_record_t, second) == 24 &&
              offsetof(find_file_record_t, word_8) == 48 &&
              offsetof(find_file_record_t, word_4) == 52);
// Answer 101 body offsets of the record's words.
constexpr uint32_t FIND_RSP_WORD_4 = 4, FIND_RSP_WORD_8 = 8, FIND_RSP_FIRST = 12,
                   FIND_RSP_SECOND = 36;

// One open search. `done`, `result` and `record` are written by the answer
// handlers and read by the exports, both under find_list_lock.
struct find_context_t {
    list_node_t *node;          // own node in find_list; NULL once unregistered
    void *p2p_handle;           // taken from the caller without validation
    uint8_t done;               // an answer arrived and no export has accepted it yet
    int32_t result;             // of the last answer 91, 101 or 111
    find_file_record_t record;  // of the last answer 101 with result 0
};

int find_list_init(void);
int find_list_exit(void);
int find_ctx_match(void *key, void *value);
// The handle has closed: its contexts leave the list (their stop still frees
// them), so that a new handle at the same address starts afresh.
void find_forget_handle(proc_context_t *ctx);
find_context_t *find_ctx_create(void *p2p_handle);
find_context_t *find_ctx_lookup(void *p2p_handle);
int find_ctx_destroy(find_context_t *find_ctx);
void find_copy_time(uint32_t dst[FIND_TIME_WORDS], const uint8_t *src);

find_context_t *proc_find_file(void *p2p_handle, const uint32_t cond[FIND_COND_WORDS],
                               uint32_t timeout_s);
int32_t proc_find_next_file(find_context_t *find_ctx, void *record_out, uint32_t timeout_s);
int32_t proc_find_stop(find_context_t *find_ctx, uint32_t timeout_s);

// Handlers of the answers 91, 101 and 111 (receive thread).
int proc_find_file_rsp(proc_context_t *ctx, const uint8_t *msg);
int proc_find_next_file_rsp(proc_context_t *ctx, const uint8_t *msg);
int proc_find_stop_rsp(proc_context_t *ctx, const uint8_t *msg);
