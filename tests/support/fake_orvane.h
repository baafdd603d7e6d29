// A scriptable fake of the transport ABI (orvane.h) for unit tests.
//
// It records every call and every sent message (bytes copied), scripts the
// result of every call, and fires any hook with any arguments from a thread
// of its own, keeping the transport's threading promises: one hook worker
// thread per link runs that link's hooks one at a time, in the order fired;
// ORV_LINK_Close waits for a running hook of the link (unless called from
// that hook) and drops the hooks still queued; no hook of a link runs after
// ORV_LINK_Close returned; ORV_LINK_Close and ORV_Deinit never run a hook on
// the calling thread.
//
// Call fakeorv::reset() in each test's SetUp (the library must be stopped).
// reset() also closes whatever is still live and joins every thread the fake
// started, so nothing outlives a test.
//
// Details tests may rely on:
//  - One live instance: ORV_Init while one is live returns NULL. ORV_Init
//    with NULL records copies zeroes.
//  - Hooks get the link's context and NULL as the unused value; OnConnect
//    gets the link, (uint32_t)value and value; OnDisconnect the reason
//    ORV_ERR_CLOSED; OnLinkEvent the event ORV_EVENT_LINK_UP; OnBandwidth the
//    count 11. Data and texts are copied when fired (NULL stays NULL). A NULL
//    slot of the copied hook table is skipped.
//  - A fire_* with wait = true called from that link's own hook does not
//    wait (it would wait for itself). drain() from the own hook returns.
//  - ORV_LINK_Close from the link's own hook returns 0 at once; that link's
//    worker leaves after the hook and is joined by a later ORV_LINK_Close,
//    ORV_Deinit or reset(). Closing a closed (recorded) link again returns 0.
//  - A send or connect on a closed link returns ORV_ERR_CLOSED without
//    popping a scripted result; an unknown link gives ORV_ERR_INVALID_ARG.
//  - ORV_Reset only records the call and returns the setting result.
//  - ORV_LINK_Connect_p2p_get_turn_info never writes through its three
//    pointers (it cannot know the buffers' sizes).
//  - ORV_LINK_GetConnInfo without set_conn_info returns 0 and the session id
//    1000 + the link's index since reset (so each link has its own id); after
//    set_conn_info(rc, id), rc != 0 leaves the record untouched.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "orvane.h"

namespace fakeorv {

// ---- scripting ----
void reset();                       // clears every record and script
void set_init_returns_null(bool v); // ORV_Init returns NULL
void set_link_hdr_size(int size);   // ORV_GetLinkHdrSize (default 8)
void set_version(const char *text); // ORV_GetVersion (default "fake-orvane 1.0")
// Connect results: the next connect calls pop this queue; when it is empty
// they return the default (0 unless changed).
void push_connect_result(int rc);
void set_default_connect_result(int rc);
// After a connect that returns 0, fire OnConnect(value) on the link's hook
// thread (default: on, value ORV_MODE_DIRECT).
void set_auto_on_connect(bool on, uint64_t value = ORV_MODE_DIRECT);
// Send results: each ORV_LINK_Send / ORV_LINK_Send_with_uid call pops one
// entry; n >= 0 takes min(n, len) bytes, n < 0 is returned as an error.
// With the queue empty a send takes everything. Only the bytes taken are
// recorded, as one record per call.
void push_send_result(int n);
void set_link_create_returns_null(bool v);
// ORV_LINK_GetConnInfo: result and the session id it fills.
void set_conn_info(int rc, uint32_t session_id);
// Plain results of the setting and search calls (default 0).
void set_setting_result(int rc);
// Runs inside ORV_LINK_Send before it returns (e.g. to answer a request).
void set_on_send(std::function<void(orv_link_t *link, const std::vector<uint8_t> &bytes)> fn);

// ---- observation ----
struct Call {
    std::string name;  // e.g. "ORV_LINK_Connect"
    // Texts as given, numbers in decimal, pointers as "%p" text; any NULL
    // (text or pointer) is "(null)". ORV_SetLog records the level *arg points
    // to; ORV_SetClientInfo records its argument as a pointer.
    std::vector<std::string> args;
};
std::vector<Call> calls();
size_t call_count(const std::string &name);
struct Sent {
    orv_link_t *link;
    std::vector<uint8_t> bytes;
    uint32_t send_prior;  // 0 for the with-uid form
    bool with_uid;
    std::string uid;  // the with-uid form's uid ("(null)" for NULL), else empty
};
std::vector<Sent> sent();
void clear_sent();
orv_t *instance();                 // the live instance or NULL
const orv_init_info_t &init_info();  // the copy ORV_Init took
const orv_hooks_t &hooks();          // the copy ORV_Init took
std::vector<orv_link_t *> links();   // every link created since reset (closed ones too)
orv_link_t *last_link();
void *link_ctx(orv_link_t *link);
bool link_closed(orv_link_t *link);
orv_search_func_t search_func();
void *search_ctx();

// ---- firing hooks ----
// Each queues the hook on the link's hook thread. With wait = true the call
// returns after the hook has returned (or after the link was closed and the
// hook dropped); with wait = false it returns at once. Returns false when the
// link is closed or unknown (nothing fired).
bool fire_connect(orv_link_t *link, uint64_t value, bool wait = true);
bool fire_disconnect(orv_link_t *link, bool wait = true);
bool fire_recv(orv_link_t *link, const void *data, int32_t len, bool wait = true);
bool fire_bandwidth(orv_link_t *link, const int32_t samples[11], bool wait = true);
bool fire_link_event(orv_link_t *link, const char *text, bool wait = true);
bool fire_link_info(orv_link_t *link, const char *text, bool wait = true);
// Hooks with an arbitrary context (e.g. NULL), run on a fake thread.
void fire_link_event_ctx(void *ctx, const char *text);
void fire_link_info_ctx(void *ctx, const char *text);
// Waits until every hook queued so far on the link has run.
void drain(orv_link_t *link);
// Calls the search callback given to ORV_SearchDeviceStart, on a fake thread,
// once per uid, and waits for it.
void fire_search_results(const std::vector<std::string> &uids);

}  // namespace fakeorv
