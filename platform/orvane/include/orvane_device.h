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
 * Hooks of one device run on the device's transport threads; the hooks of
 * one link come one at a time (on_link_up first, on_link_down last).
 * ORVD_Send may be called from any thread.
 *
 * The p2p server keeps device id -> "ip:port" registrations and answers
 * resolve and list queries; ORVD_Register announces a device to it (and
 * renews the announcement while the device runs).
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

/* Starts a device with id uid listening on listen_addr ("ip:port"; port 0
 * picks a free port; NULL means "127.0.0.1:0"). The hooks get ctx first.
 * NULL on failure. */
ORV_API orvd_device_t *ORVD_Start(const char *uid, const char *listen_addr,
                                  const orvd_hooks_t *hooks, void *ctx);
/* The port the device listens on. */
ORV_API uint16_t ORVD_GetPort(const orvd_device_t *dev);
/* Registers the device's id and address with the p2p server "ip:port". */
ORV_API int ORVD_Register(orvd_device_t *dev, const char *p2p_server);
/* Sends one message to a client link: the bytes taken (all of them) or a
 * negative ORV_ERR_* code (ORV_ERR_CLOSED for a link that is gone). Blocks
 * while the link's queue is full, at most 5 s (then ORV_ERR_SEND_TIMEOUT). */
ORV_API int ORVD_Send(orvd_device_t *dev, uint64_t link_id, const void *data, uint32_t len);
/* Closes one client link; on_link_down follows (on a transport thread). */
ORV_API int ORVD_CloseLink(orvd_device_t *dev, uint64_t link_id);
/* Stops listening, closes every link (on_link_down for each) and frees the
 * device; *dev becomes NULL. No hook runs after it returns. */
ORV_API void ORVD_Stop(orvd_device_t **dev);

/* Starts a p2p server on listen_addr (NULL: "127.0.0.1:0"). */
ORV_API orvd_p2p_server_t *ORVD_P2PServerStart(const char *listen_addr);
ORV_API uint16_t ORVD_P2PServerPort(const orvd_p2p_server_t *srv);
ORV_API void ORVD_P2PServerStop(orvd_p2p_server_t **srv);

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_DEVICE_H */
