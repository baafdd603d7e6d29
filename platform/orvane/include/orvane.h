/*
 * Orvane: the link transport the client library is written against.
 *
 * A link carries whole messages between a client and a device: every
 * ORV_LINK_Send() arrives at the peer as exactly one receive delivery, in
 * order. Links are made to a device by address ("ip:port"), by device id
 * (resolved through the p2p server named by ORV_SetP2PSvr), or both (the
 * device must then answer with that id).
 *
 * Threading promises, relied on by every caller:
 *  - a link's hooks are called one at a time, on transport threads, never
 *    concurrently with each other; OnConnect comes first, data in order;
 *  - hooks only follow a connect call that returned 0;
 *  - no hook of a link runs once ORV_LINK_Close() of that link has returned
 *    (Close waits for a hook that is running);
 *  - ORV_LINK_Close() and ORV_Deinit() never run OnDisconnect on the calling
 *    thread;
 *  - ORV_LINK_Close() called from one of that link's own hooks marks the link
 *    closed and returns without waiting for itself; the transport frees the
 *    link once that hook has returned;
 *  - hooks may block (a full consumer, a thread join); each link has its own
 *    hook thread, so a blocked hook holds up only its own link (and, since
 *    that thread also reads the link's socket, slows the peer's sending);
 *  - hooks that have not started when ORV_LINK_Close() is called never run;
 *    one that is running is waited for, so the caller of ORV_LINK_Close()
 *    must not hold a lock that a running hook of that link may be waiting for;
 *  - ORV_LINK_Connect*() and ORV_Deinit() called from a hook of the link (or
 *    of a link of the instance) give ORV_ERR_BUSY: that thread cannot wait for
 *    itself.
 *
 * Link handles stay valid until ORV_LINK_Close() or ORV_Deinit(); a call with
 * a handle that is no longer valid gives ORV_ERR_INVALID_ARG, and a call that
 * races with the handle's close finishes on the still-live link (ORV_LINK_Send
 * then gives ORV_ERR_CLOSED).
 *
 * This implementation carries links over TCP (IPv4). Device ids are 1 to 63
 * characters of A-Z a-z 0-9 '.' '_' '-'. Log lines (level set by ORV_SetLog)
 * go to the hook of ORV_Log_CB; without one only errors go to standard error.
 *
 * All calls are C calls; every int result is 0 or a positive count on
 * success and one of the negative ORV_ERR_* codes below on failure.
 */
#ifndef ORVANE_H
#define ORVANE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#define ORV_API __attribute__((visibility("default")))
#else
#define ORV_API
#endif

/* ---- Result codes ----
 * Connects: ORV_ERR_NO_TARGET (no uid and no address; empty texts count as
 * absent), ORV_ERR_BAD_ADDRESS, ORV_ERR_INVALID_ARG (a malformed uid),
 * ORV_ERR_LINK_TYPE, ORV_ERR_NO_P2P_SERVER, ORV_ERR_P2P_SERVER,
 * ORV_ERR_UID_UNKNOWN, ORV_ERR_REFUSED (at once, for a closed port or an
 * unreachable host), ORV_ERR_TIMEOUT (no connection or no handshake answer
 * within the time-out), ORV_ERR_HANDSHAKE, ORV_ERR_UID_MISMATCH, ORV_ERR_BUSY,
 * ORV_ERR_CLOSED (the link was closed while connecting).
 * Sends: ORV_ERR_TOO_LARGE, ORV_ERR_NOT_CONNECTED, ORV_ERR_CLOSED,
 * ORV_ERR_SEND_TIMEOUT, ORV_ERR_UID_MISMATCH (ORV_LINK_Send_with_uid),
 * ORV_ERR_NO_MEMORY. */
#define ORV_OK 0
#define ORV_ERR_INVALID_ARG (-300)     /* a NULL or malformed argument */
#define ORV_ERR_NOT_INIT (-301)        /* no instance */
#define ORV_ERR_NO_TARGET (-302)       /* neither a device id nor an address was given */
#define ORV_ERR_BAD_ADDRESS (-303)     /* the address is not "a.b.c.d:port" */
#define ORV_ERR_NO_P2P_SERVER (-304)   /* a device id alone, and no p2p server is set */
#define ORV_ERR_P2P_SERVER (-305)      /* the p2p server could not be reached or answered badly */
#define ORV_ERR_HANDSHAKE (-306)       /* the peer did not complete the link handshake, or
                                          (OnDisconnect) sent a malformed frame */
#define ORV_ERR_BUSY (-307)            /* the link is already connecting or connected */
#define ORV_ERR_NO_MEMORY (-308)       /* out of memory or threads */
#define ORV_ERR_LINK_TYPE (-309)       /* the link mode needed is disabled by ORV_SetLinkType */
#define ORV_ERR_TIMEOUT (-310)         /* no answer from the device within the connect time-out */
#define ORV_ERR_REFUSED (-311)         /* the device's address refused the connection */
#define ORV_ERR_UID_MISMATCH (-321)    /* the device at that address has another device id */
#define ORV_ERR_UID_UNKNOWN (-334)     /* the p2p server does not know the device id */
#define ORV_ERR_CLOSED (-340)          /* the link is closed or was dropped; OnDisconnect:
                                          the peer closed it, or ORV_Reset */
#define ORV_ERR_SEND_TIMEOUT (-341)    /* the peer stopped reading: the send queue stayed full */
#define ORV_ERR_NOT_CONNECTED (-342)   /* the link was never connected */
#define ORV_ERR_TOO_LARGE (-343)       /* a message larger than ORV_MAX_MESSAGE; OnDisconnect:
                                          the peer announced one */
#define ORV_ERR_SYSTEM (-350)          /* a socket or thread call failed (OnDisconnect: a
                                          socket error) */

/* Largest message one send may carry. */
#define ORV_MAX_MESSAGE (64u * 1024u * 1024u)

/* Link modes for ORV_SetLinkType (a bit mask; 0 = all allowed; other bits
 * give ORV_ERR_INVALID_ARG). Without ORV_LINK_DIRECT every connect gives
 * ORV_ERR_LINK_TYPE. */
#define ORV_LINK_DIRECT 1u /* connect to the address given, or the one the p2p server gives */
#define ORV_LINK_RELAY 2u  /* reserved: this transport has no relay */

/* Value passed to OnConnect: the link mode that came up. */
#define ORV_MODE_DIRECT 1u
#define ORV_MODE_P2P 2u /* address resolved through the p2p server */

typedef struct orv_instance orv_t;
typedef struct orv_link orv_link_t;

/* Start-up record: 180 bytes, zeroed; version 1 at offset 0; the client's
 * name at offset 4, NUL-terminated. */
#define ORV_CLIENT_NAME_SIZE 64
typedef struct orv_init_info_t {
    uint32_t version;
    char client_name[ORV_CLIENT_NAME_SIZE];
    uint8_t reserved[180 - 4 - ORV_CLIENT_NAME_SIZE];
} orv_init_info_t;

/* Hooks: the first argument is the link's context (given to ORV_LINK_Create),
 * the second an unused pointer-sized value. */
typedef void (*orv_on_connect_t)(void *ctx, void *unused, void *link, uint32_t mode,
                                 uint64_t value);
typedef void (*orv_on_disconnect_t)(void *ctx, void *unused, uint32_t reason, void *link);
typedef void (*orv_on_link_event_t)(void *ctx, void *unused, uint32_t event, const char *text);
typedef void (*orv_on_recv_t)(void *ctx, void *unused, const void *data, int32_t len);
typedef void (*orv_on_bandwidth_t)(void *ctx, void *unused, const int32_t samples[11],
                                   uint32_t count);
typedef void (*orv_on_link_info_t)(void *ctx, void *unused, const char *text);

typedef struct orv_hooks_t {
    orv_on_connect_t OnConnect;       /* link up; value = ORV_MODE_* */
    orv_on_disconnect_t OnDisconnect; /* peer closed or link failed; reason = ORV_ERR_*
                                         (as u32); once per connection, after
                                         OnLinkEvent(ORV_EVENT_LINK_DOWN, "link down: "
                                         and the cause); never after a local close */
    orv_on_link_event_t OnLinkEvent;  /* text event: event = ORV_EVENT_* */
    orv_on_recv_t OnRecv;             /* one delivery per peer send; data valid during
                                         the call */
    /* About once a second on a connected link: samples[0..9] are the
     * receive rates of the last ten 100 ms slots (oldest first) in bytes per
     * second, frame headers included (-1: not measured, a slot that passed
     * while a hook of the link held its thread), samples[10] the average of
     * the measured slots (-1: none); count = 11. */
    orv_on_bandwidth_t OnBandwidth;
    /* After OnConnect and OnLinkEvent(ORV_EVENT_LINK_UP, "link up: mode=%s
     * remote=%s"): "mode=%s local=%s remote=%s client=%s client_info=%s
     * turn=%s ngw=%s/%u" (mode "direct" or "p2p"). */
    orv_on_link_info_t OnLinkInfo;
    void *reserved;
} orv_hooks_t;

#define ORV_EVENT_LINK_UP 1u
#define ORV_EVENT_LINK_DOWN 2u

/* Connection information: 96 bytes; session_id at offset 32 is unique per
 * link of the process and never 0. The byte counts are wire bytes (frame
 * headers included) over every connection of the link. */
typedef struct orv_conn_info_t {
    uint32_t mode;           /* ORV_MODE_* */
    uint32_t local_port;     /* offset 4 */
    uint32_t remote_port;    /* offset 8 */
    char remote_ip[20];      /* offset 12 */
    uint32_t session_id;     /* offset 32 */
    uint32_t reserved0;      /* offset 36 */
    uint64_t bytes_sent;     /* offset 40 */
    uint64_t bytes_received; /* offset 48 */
    uint8_t reserved[40];    /* offsets 56..95 */
} orv_conn_info_t;

typedef void (*orv_log_func_t)(const char *line);
typedef void (*orv_search_func_t)(const char *uid, void *ctx);

/* Size of the transport's own frame header in front of each message on the
 * wire (8); may be asked before ORV_Init. */
ORV_API int ORV_GetLinkHdrSize(void);
ORV_API const char *ORV_GetVersion(void);

/* Starts an instance and its threads; copies both records. arg1 and arg2
 * must be 0, info->version 1. Returns NULL on failure. Several instances may
 * run at once. */
ORV_API orv_t *ORV_Init(uint32_t arg1, uint32_t arg2, const orv_init_info_t *info,
                        const orv_hooks_t *hooks);
/* Closes every link (without running OnDisconnect on this thread; the link
 * handles become invalid), stops the search and the threads and sets *orv to
 * NULL. A later ORV_Init works again. Not from a hook (ORV_ERR_BUSY). */
ORV_API int ORV_Deinit(orv_t **orv);

/* Log level: arg1 must be 0; arg points to an int level (0 quiet, 1 errors,
 * 2 information; default 1), NULL resets it. Works at any time. */
ORV_API int ORV_SetLog(uint32_t arg1, void *arg);
/* Where the transport's own log lines go (NULL: standard error). Any time. */
ORV_API int ORV_Log_CB(orv_log_func_t func);
/* Kept and shown in link information. Any time. */
ORV_API int ORV_SetNgw_domain(const char *domain, uint32_t value);

ORV_API int ORV_SetLinkType(orv_t *orv, uint32_t link_type);       /* ORV_LINK_* mask */
ORV_API int ORV_SetP2PSvr(orv_t *orv, const char *server);         /* "ip:port" or NULL */
ORV_API int ORV_SetTurnSvr(orv_t *orv, const char *server);        /* kept, shown in link info */
ORV_API int ORV_SetClientInfo(orv_t *orv, void *client_info);      /* NUL-terminated text or NULL */
/* Texts given to the settings are copied (at most 255 characters). */

/* Asks the p2p server for its registered devices and calls func once per
 * device, on a transport thread (ORV_ERR_NO_P2P_SERVER without a server;
 * ORV_ERR_BUSY while a search runs). Stop ends a running search and waits for
 * it (not when called from func: the search then ends after func returns). */
ORV_API int ORV_SearchDeviceStart(orv_t *orv, orv_search_func_t func, void *ctx);
ORV_API int ORV_SearchDeviceStop(orv_t *orv);
/* Drops the connection of every connected link of the instance as a network
 * failure would (OnLinkEvent and OnDisconnect with ORV_ERR_CLOSED follow on
 * the link's thread); the links stay valid and may connect again. orv may be
 * NULL: then nothing happens and 0 is returned. */
ORV_API int ORV_Reset(orv_t *orv);

/* A new, unconnected link whose hooks get ctx first. NULL on failure. */
ORV_API orv_link_t *ORV_LINK_Create(orv_t *orv, void *ctx);
/* Connects and returns once the link is up (0) or has failed (< 0), within
 * timeout milliseconds (0: 10 s). uid NULL: address alone; addr NULL: uid
 * through the p2p server; both: the device at addr must have that uid. The
 * hooks of the link follow a 0, OnConnect first. A link that went down may be
 * connected again; one that is connecting or up gives ORV_ERR_BUSY. */
ORV_API int ORV_LINK_Connect(orv_link_t *link, const char *uid, const char *addr,
                             uint32_t timeout);
ORV_API int ORV_LINK_Connect_p2p(orv_link_t *link, const char *uid, uint32_t timeout);
/* As ORV_LINK_Connect_p2p; on success fills, where not NULL: info1 a char[64]
 * "ip:port" of the device, info2 a uint32_t link mode, info3 a uint32_t
 * round-trip time of the handshake in milliseconds. */
ORV_API int ORV_LINK_Connect_p2p_get_turn_info(orv_link_t *link, const char *uid,
                                               uint32_t timeout, void *info1, void *info2,
                                               void *info3);
/* Queues one whole message (send_prior 1 goes ahead of queued 0 messages,
 * never into the middle of one). Returns len: a message is never split. While
 * the link's bounded queue (2 MiB) has no room the call waits, at most 5 s,
 * then gives ORV_ERR_SEND_TIMEOUT (a message larger than the queue goes in
 * once the queue is empty); ORV_ERR_CLOSED for a closed or dropped link,
 * ORV_ERR_NOT_CONNECTED before the first connect, ORV_ERR_TOO_LARGE above
 * ORV_MAX_MESSAGE. A len of 0 sends nothing and returns 0. The receiver gets
 * one delivery per message. A message of 16 KiB or more (priority 0) is not
 * copied while the peer keeps reading: the call writes it from the caller's
 * bytes after the messages queued ahead of it, and returns once it is
 * written or, at the latest, 20 ms after it began (the rest is then queued
 * as above). */
ORV_API int ORV_LINK_Send(orv_link_t *link, const void *data, uint32_t len, uint32_t send_prior);
/* As ORV_LINK_Send with priority 0; uid must be NULL or the link's device id. */
ORV_API int ORV_LINK_Send_with_uid(orv_link_t *link, const char *uid, const void *data,
                                   uint32_t len);
/* 0 with the record filled (the last connection's, if the link is down);
 * ORV_ERR_NOT_CONNECTED before the first connect. */
ORV_API int ORV_LINK_GetConnInfo(orv_link_t *link, orv_conn_info_t *info);
/* Ends the link (queued messages are dropped), waits for a running hook
 * (unless called from one of the link's hooks: the link is then freed once
 * that hook has returned) and sets *link to NULL. No OnDisconnect follows. */
ORV_API int ORV_LINK_Close(orv_link_t **link);

#ifdef __cplusplus
}
static_assert(sizeof(orv_init_info_t) == 180, "orv_init_info_t is 180 bytes");
static_assert(offsetof(orv_init_info_t, client_name) == 4, "client_name at offset 4");
static_assert(sizeof(orv_conn_info_t) == 96, "orv_conn_info_t is 96 bytes");
static_assert(offsetof(orv_conn_info_t, session_id) == 32, "session_id at offset 32");
static_assert(sizeof(orv_hooks_t) == 7 * sizeof(void *), "seven hook slots");
#else
_Static_assert(sizeof(orv_init_info_t) == 180, "orv_init_info_t is 180 bytes");
_Static_assert(offsetof(orv_init_info_t, client_name) == 4, "client_name at offset 4");
_Static_assert(sizeof(orv_conn_info_t) == 96, "orv_conn_info_t is 96 bytes");
_Static_assert(offsetof(orv_conn_info_t, session_id) == 32, "session_id at offset 32");
#endif

#endif /* ORVANE_H */
