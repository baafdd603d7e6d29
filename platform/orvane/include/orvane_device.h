/*
 * Orvane device side: what a device (or a device simulator) uses to accept
 * client links, and a small p2p server that resolves device ids.
 *
 * A device listens on an IPv4 address under its device id. Every client
 * ORV_LINK_Send() arrives as one on_recv delivery; every ORVD_Send() arrives
 * at the client as one OnRecv delivery. Links are named by a 64-bit id that
 * is never reused within the process, so a send to a link that went down
 * fails cleanly instead of reaching another link.
 *
 * Hooks of one device run on the device's transport threads (one per client
 * link); the hooks of one link come one at a time (on_link_up first,
 * on_link_down last); a hook may block, which holds up only its own link.
 * A client that asks for another device id is refused in the handshake and
 * never becomes a link. ORVD_Send and ORVD_CloseLink may be called from any
 * thread, hooks included; ORVD_Stop not from a hook of that device.
 *
 * The p2p server keeps device id -> "ip:port" registrations and answers
 * resolve and list queries; ORVD_Register announces a device to it. The
 * registration lasts while the device's connection to the server stays open
 * (until ORVD_Stop); the server drops it when that connection closes, so no
 * stale entry stays behind.
 *
 * p2p line protocol (TCP; every line ends with "\n", a "\r" before it is
 * ignored; lines longer than 256 bytes close the connection):
 *   "REGISTER <uid> <ip>:<port>"  -> "OK" | "ERR <reason>"; one per
 *                                    connection, which then stays open; a
 *                                    newer registration of the same id wins
 *   "RESOLVE <uid>"               -> "ADDR <ip>:<port>" | "UNKNOWN"
 *   "LIST"                        -> "DEV <uid>" per registration, then "END"
 *   anything else                 -> "ERR bad request"
 * The server keeps at most 1024 registrations and serves at most 256
 * connections at once; a client reads at most 1024 "DEV" lines.
 */
#ifndef ORVANE_DEVICE_H
#define ORVANE_DEVICE_H

#include <stdint.h>

#include "orvane.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct orvd_device orvd_device_t;
typedef struct orvd_p2p_server orvd_p2p_server_t;

typedef struct orvd_hooks_t {
    void (*on_link_up)(void *ctx, uint64_t link_id);
    void (*on_recv)(void *ctx, uint64_t link_id, const void *data, uint32_t len);
    void (*on_link_down)(void *ctx, uint64_t link_id);
} orvd_hooks_t;

/* Starts a device with id uid (1 to 63 of A-Z a-z 0-9 '.' '_' '-') listening
 * on listen_addr ("ip:port"; port 0 picks a free port; NULL means
 * "127.0.0.1:0"). The hooks (each may be NULL) get ctx first. NULL on
 * failure. */
ORV_API orvd_device_t *ORVD_Start(const char *uid, const char *listen_addr,
                                  const orvd_hooks_t *hooks, void *ctx);
/* The port the device listens on. */
ORV_API uint16_t ORVD_GetPort(const orvd_device_t *dev);
/* Registers the device's id and address with the p2p server "ip:port": 0,
 * ORV_ERR_BAD_ADDRESS, or ORV_ERR_P2P_SERVER (unreachable or refused). A
 * device listening on 0.0.0.0 announces the address it reaches the server
 * from. */
ORV_API int ORVD_Register(orvd_device_t *dev, const char *p2p_server);
/* Sends one message to a client link: the bytes taken (all of them) or a
 * negative ORV_ERR_* code (ORV_ERR_CLOSED for a link that is gone,
 * ORV_ERR_TOO_LARGE above ORV_MAX_MESSAGE). Blocks while the link's queue is
 * full, at most 5 s (then ORV_ERR_SEND_TIMEOUT); same queue rules as
 * ORV_LINK_Send. */
ORV_API int ORVD_Send(orvd_device_t *dev, uint64_t link_id, const void *data, uint32_t len);
/* Closes one client link (queued messages are dropped, no on_recv follows);
 * on_link_down follows (on the link's thread) and the client sees
 * OnDisconnect. ORV_ERR_CLOSED for a link that is gone. */
ORV_API int ORVD_CloseLink(orvd_device_t *dev, uint64_t link_id);
/* Stops listening, closes every link (on_link_down for each) and frees the
 * device; *dev becomes NULL. No hook runs after it returns. */
ORV_API void ORVD_Stop(orvd_device_t **dev);

/* Starts a p2p server on listen_addr (NULL: "127.0.0.1:0"); one thread
 * serves every connection. Stop closes every connection, which ends every
 * registration, and joins that thread. */
ORV_API orvd_p2p_server_t *ORVD_P2PServerStart(const char *listen_addr);
ORV_API uint16_t ORVD_P2PServerPort(const orvd_p2p_server_t *srv);
ORV_API void ORVD_P2PServerStop(orvd_p2p_server_t **srv);

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_DEVICE_H */
