/*
 * tavolib: client library for network video devices (cameras and recorders).
 *
 * Start the library once with tavo_init(), create one handle per device
 * connection with tavo_create(), connect it, log in, then use the device
 * services. Results, media frames and events come back through the callback
 * table given to tavo_init(); every callback receives the handle and the
 * context given to tavo_create() first.
 *
 * Pointers handed to a callback (texts, frames, data blocks) are valid only
 * during the call. A callback may call back into the library; see
 * client_callbacks_t for what a call from a callback does.
 *
 * This header is C89/C99 and C++ clean: it compiles with -std=c89
 * -pedantic-errors as well as in C++.
 */
#ifndef TAVOLIB_H
#define TAVOLIB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#define TAVO_API __attribute__((visibility("default")))
#else
#define TAVO_API
#endif

/* Result codes. */
#define TAVO_OK 0
#define TAVO_ERR_FAILED (-1)          /* bad argument, not started, unknown handle, local error */
#define TAVO_ERR_TIMEOUT (-2)         /* no answer within the time-out */
#define TAVO_REASON_CLOSED (-10)      /* on_disconnected: closed by tavo_close or tavo_exit */
#define TAVO_REASON_DROPPED (-11)     /* on_disconnected: dropped by the transport */
#define TAVO_ERR_CONNECT (-12)        /* connect failed: device unreachable */
#define TAVO_ERR_CONNECT_FAILED (-13) /* connect failed otherwise, or unknown handle on a connect path */
#define TAVO_ERR_SEND (-14)           /* the transport refused a send */

/* Frame types of on_live_frame / on_replay_frame. */
#define TAVO_FRAME_AUDIO 0u
#define TAVO_FRAME_VIDEO_I 1u
#define TAVO_FRAME_VIDEO_P 2u
#define TAVO_FRAME_NO_MEDIA 15u

/* The log hook: receives one finished line, NUL-terminated, without newline. */
typedef void (*client_log_func_t)(const char *line);

/* The caller's callback table, 21 slots in this order, copied by tavo_init.
 * Slots 0, 1, 3, 5, 6, 8, 12, 15 and 16 are required; the others may be
 * NULL. Every callback gets the handle (p2p_handle) and the context given to
 * tavo_create (user_ctx) first; pointers it receives are valid only during
 * the call, and its result is not used.
 *
 * Threads: "receive thread" is the handle's own receive thread, which runs
 * the answers of one handle one at a time, in order; "transport thread" is
 * the transport's thread for the handle's link, which runs that link's
 * events and media frames one at a time, in order. The two run at the same
 * time: frames of a stream may arrive before its open answer.
 *
 * What a callback may call: any export. No library lock is held while a
 * callback runs, so calls on other handles go on as usual, and calls on a
 * handle that is being closed fail cleanly, as for an unknown handle.
 * Three cases differ:
 *  - an export that waits for an answer from the handle's device
 *    (tavo_login, tavo_login2, tavo_get_nonce, tavo_remote_setup,
 *    tavo_vop2p_call, tavo_rec_find_file_next*, tavo_find_*,
 *    tavo_get_devversion_byp2p, tavo_ota_byp2p*, tavo_send_str with a
 *    time-out) returns -1 at once on that handle's receive thread or a
 *    transport thread of its link, since the answer would have to come
 *    through that very thread (a connect of the same handle fails there
 *    too);
 *  - tavo_close of the callback's own handle (or of a handle whose close
 *    would wait for this thread) returns at once with the handle
 *    unregistered; the rest of the close, and on_disconnected, follow on a
 *    thread of the library's own;
 *  - tavo_exit, tavo_init and tavo_init_v2 return -1 from a callback. */
typedef struct client_callbacks_t {
    /* 0, required: the link came up after a successful connect; value is
     * the link mode (ORV_MODE_DIRECT 1, ORV_MODE_P2P 2). Transport thread,
     * before the handle's receive thread starts. */
    void (*on_connected)(void *p2p_handle, void *user_ctx, uint64_t value);
    /* 1, required: the link went down, once per connection; reason
     * TAVO_REASON_CLOSED (-10: tavo_close or tavo_exit, on that caller's
     * thread before the call returns, or on a library thread for a close
     * made from one of the handle's own callbacks) or TAVO_REASON_DROPPED
     * (-11: the device or the network, on a transport thread). Always
     * after the handle's receive thread has ended; the handle is still
     * valid after a drop (it may connect again), gone after a close. */
    void (*on_disconnected)(void *p2p_handle, void *user_ctx, int32_t reason);
    /* 2: never called. */
    void (*reserved_2)(void *p2p_handle, void *user_ctx);
    /* 3, required: the device's login verdict (0 logged in, else the
     * device's own value), for every login form. Receive thread. */
    void (*on_login)(void *p2p_handle, void *user_ctx, int32_t result);
    /* 4: the device's answer to tavo_ptz_ctrl. Receive thread. */
    void (*on_ptz_ctrl)(void *p2p_handle, void *user_ctx, int32_t result);
    /* 5, required: the answer to tavo_open_stream or tavo_change_stream;
     * result 0 opened, else the device's value; extra points behind the
     * first 12 bytes of the answer body (the device's data). Receive
     * thread. */
    void (*on_open_stream)(void *p2p_handle, void *user_ctx, uint32_t channel, uint32_t stream,
                           int32_t result, const uint8_t *extra);
    /* 6, required: the answer to tavo_close_stream. Receive thread. */
    void (*on_close_stream)(void *p2p_handle, void *user_ctx, uint32_t channel, uint32_t stream,
                            int32_t result);
    /* 7: never called. */
    void (*reserved_7)(void *p2p_handle, void *user_ctx);
    /* 8, required: one whole live media frame: frame_type TAVO_FRAME_*,
     * size bytes of payload at data, the channel, the device's time stamp;
     * width and height for video, sample_rate, sample_width and channels
     * for audio; codec a NUL-terminated name of up to 8 characters.
     * Transport thread; never after tavo_init_v2. Keep it short: it holds up
     * the link's further frames. */
    void (*on_live_frame)(void *p2p_handle, void *user_ctx, uint32_t frame_type, const uint8_t *data,
                          uint64_t size, uint32_t channel, uint64_t time_stamp, uint32_t width,
                          uint32_t height, uint32_t sample_rate, uint32_t sample_width,
                          uint32_t channels, const char *codec);
    /* 9, 10, 11: never called. */
    void (*reserved_9)(void *p2p_handle, void *user_ctx);
    void (*reserved_10)(void *p2p_handle, void *user_ctx);
    void (*reserved_11)(void *p2p_handle, void *user_ctx);
    /* 12, required: one whole playback media frame, as slot 8; reserved is
     * always 0. Transport thread; never after tavo_init_v2. */
    void (*on_replay_frame)(void *p2p_handle, void *user_ctx, uint32_t frame_type,
                            const uint8_t *data, uint64_t size, uint32_t channel,
                            uint64_t time_stamp, uint32_t width, uint32_t height,
                            uint32_t sample_rate, uint32_t sample_width, uint32_t channels,
                            uint32_t reserved, const char *codec);
    /* 13: the device's answer to tavo_vop2p_call. Receive thread. */
    void (*on_vop2p_call)(void *p2p_handle, void *user_ctx, int32_t result);
    /* 14: never called. */
    void (*on_vop2p_hangup)(void *p2p_handle, void *user_ctx, int32_t result);
    /* 15, required: one block of per-channel data from the device (size
     * bytes at data, opaque). Receive thread. */
    void (*on_vcon_data)(void *p2p_handle, void *user_ctx, uint32_t channel, const uint8_t *data,
                         uint64_t size);
    /* 16, required: the device's answer text to tavo_remote_setup (len
     * bytes; called only for a result of 0). Receive thread, before the
     * waiting tavo_remote_setup returns. */
    void (*on_remote_setup)(void *p2p_handle, void *user_ctx, const char *text, uint32_t len);
    /* 17: a text event of the link ("link up: ...", "link down: ..."), len
     * its length. Transport thread. */
    void (*on_link_event)(void *p2p_handle, void *user_ctx, const char *text, uint64_t len);
    /* 18: the link's information after it came up ("mode=... local=...
     * remote=... client=... client_info=... turn=... ngw=..."). Transport
     * thread. */
    void (*on_link_info)(void *p2p_handle, void *user_ctx, const char *text, uint64_t len);
    /* 19: firmware-upgrade progress, percent as the device reports it;
     * also after the waiting tavo_ota_byp2p* gave up. Receive thread. */
    void (*on_ota_percent)(void *p2p_handle, void *user_ctx, int32_t percent);
    /* 20: firmware-upgrade result (0 success, else the device's value).
     * Receive thread. */
    void (*on_ota_result)(void *p2p_handle, void *user_ctx, int32_t result);
} client_callbacks_t;

/* ---- Start-up, shut-down, version and logging ---- */
/* Starts the library: copies the callback table (the caller's table need
 * not outlive the call), starts the receive and bandwidth machinery and the
 * transport, and logs the version, commit and build time. Slots 0, 1, 3, 5,
 * 6, 8, 12, 15 and 16 are required.
 *   callbacks  the table; see client_callbacks_t.
 * Returns 0 started; -1 for a NULL table, a missing required slot (one
 * "assert failed" line) or a library that is already started. A transport
 * that cannot start is not reported here: tavo_create then returns NULL.
 * Does not block on the network. From a callback it returns -1.
 */
TAVO_API int tavo_init(const client_callbacks_t *callbacks);

/* As tavo_init, except that no media frame is delivered: on_live_frame and
 * on_replay_frame are never called, while answers are handled as usual.
 *   arg  kept for the caller; not used by the library.
 * Returns as tavo_init.
 */
TAVO_API int tavo_init_v2(const client_callbacks_t *callbacks, void *arg);

/* Stops the library: closes every handle's link (on_disconnected with
 * TAVO_REASON_CLOSED for each connected handle, on this thread, before the
 * call returns), stops the transport and forgets every handle. A later
 * tavo_init starts it again.
 * Returns 0 stopped; -1 not started, or called from a callback. Blocks
 * until the receive threads have ended (a close never waits on a device).
 */
TAVO_API int tavo_exit(void);

/* The library's version text: four dot-separated numbers fixed at build
 * time (e.g. "1.0.0.0"). Static storage; works at any time.
 */
TAVO_API const char *tavo_get_version(void);

/* Sets the transport's log level. Works at any time, started or not.
 *   arg1  not used (pass 0).
 *   arg   pointer to an int level: 0 quiet, 1 errors (the default), 2
 *         information; NULL restores the default.
 *   arg2  not used (pass 0).
 * Returns the transport's result: 0, or a negative transport code for a
 * bad argument.
 */
TAVO_API int tavo_set_log(uint32_t arg1, void *arg, uint32_t arg2);

/* Installs the log hook of the library and of the transport; NULL removes
 * it. Without a hook the library prints its lines to standard output and
 * the transport its errors to standard error. The hook stays installed
 * across tavo_init and tavo_exit and may be called on several threads at
 * once (it must take its own lock if it needs one). Works at any time.
 * Returns the transport's result (0).
 */
TAVO_API int tavo_set_log_func(client_log_func_t func);

/* ---- Transport settings, device search and reset ---- */
/* Chooses the link modes the transport may use: a bit mask, 0 all allowed,
 * ORV_LINK_DIRECT (1) direct links (to the address given or the one the
 * p2p server gives); ORV_LINK_RELAY (2) is reserved (no relay in this
 * transport). Without ORV_LINK_DIRECT every connect fails.
 * Returns 0; -1 not started; a negative transport code for other bits.
 */
TAVO_API int tavo_set_connect_type(uint32_t link_type);

/* Names the p2p server ("a.b.c.d:port") through which device ids are
 * resolved; NULL forgets it. The text is copied (at most 255 characters).
 * Returns 0; -1 not started; a negative transport code for a bad text.
 */
TAVO_API int tavo_set_p2p_server(const char *server);

/* Names a relay (turn) server: the text is kept by the transport and shown
 * in the link information (on_link_info); this transport makes no relayed
 * links. Copied, at most 255 characters.
 * Returns 0; -1 not started.
 */
TAVO_API int tavo_set_turn_server(const char *server);

/* Sets the network-gateway domain and a number shown with it in the link
 * information ("ngw=domain/value"). Works started or not.
 *   domain  text, copied (at most 255 characters); NULL clears it.
 *   value   a number the caller chooses.
 * Returns 0, or a negative transport code.
 */
TAVO_API int tavo_set_ngw_domain(const char *domain, uint32_t value);

/* Sets the client information that the transport shows in the link
 * information ("client_info=...").
 *   client_info  a NUL-terminated text (passed as void *), copied, at most
 *                255 characters; NULL clears it.
 * Returns 0; -1 not started.
 */
TAVO_API int tavo_set_client_info(void *client_info);

/* Asks the p2p server for its registered devices. Each device found is
 * reported as one "uid: <id>" log line (on a transport thread); nothing
 * else reaches the caller.
 *   ctx  not read by the library.
 * Returns 0 started; -1 not started; a negative transport code without a
 * p2p server or while a search runs. Does not wait for the answer.
 */
TAVO_API int tavo_search_device_start(void *ctx);

/* Ends a running device search and waits for it to stop.
 * Returns 0; -1 not started; a negative transport code.
 */
TAVO_API int tavo_search_device_stop(void);

/* Drops the connection of every connected link as a network failure would:
 * each connected handle gets on_disconnected with TAVO_REASON_DROPPED on a
 * transport thread, and its handle stays valid and may connect again.
 * Returns 0, also when the library is not started (nothing happens then).
 */
TAVO_API int tavo_reset(void);

/* ---- Handles and links ---- */
/* Creates a handle for one device connection; connect it next.
 *   context  the caller's value, handed back to every callback of the
 *            handle as user_ctx.
 * Returns the handle, or NULL when the library or its transport is not
 * started or memory runs out. Does not block.
 */
TAVO_API void *tavo_create(void *context);

/* Connects the handle to a device by id, by address, or both; blocks until
 * the link is up or has failed, at most 10 s. When it returns 0,
 * on_connected has been or is being called on a transport thread and the
 * handle's receive thread starts.
 *   uid     device id, or NULL to connect by address alone; given with an
 *           address, the device there must have that id.
 *   ipaddr  IPv4 address text (shorter than 48 characters), or NULL or ""
 *           to resolve uid through the p2p server.
 *   port    the device's port, with ipaddr.
 * Returns 0 link up; TAVO_ERR_CONNECT (-12) device unreachable, unknown,
 * refused, timed out or with another id; TAVO_ERR_CONNECT_FAILED (-13) any
 * other connect failure (e.g. the link is already up or connecting), or
 * an unknown handle; -1 not started, neither uid nor ipaddr, or an ipaddr
 * of 48 characters or more.
 */
TAVO_API int tavo_connect(void *p2p_handle, const char *uid, const char *ipaddr, uint32_t port);

/* As tavo_connect, but a failed connect returns the transport's own
 * negative code (for this transport one of the ORV_ERR_* values of
 * orvane.h) instead of -12/-13.
 */
TAVO_API int tavo_connect_v2(void *p2p_handle, const char *uid, const char *ipaddr, uint32_t port);

/* Connects and logs in with a credential token: decodes the user name and
 * password from verify, then runs tavo_connect and tavo_login. Blocks up to
 * 10 s for the connect and up to 10 s for the login answer.
 *   uid, ipaddr, port  as tavo_connect.
 *   verify             the token text (base64 of AES-128 ciphertext under
 *                      the build's TAVO_TOKEN_KEY); NULL is refused.
 * Returns 0 connected and logged in; -1 the token does not decode; else the
 * first failing result of tavo_connect or tavo_login (a refused login is
 * the device's value). The link stays up after a failed login.
 */
TAVO_API int tavo_connect2(void *p2p_handle, const char *uid, const char *ipaddr, uint32_t port,
                           const char *verify);

/* Connects the handle to a device by id through the p2p server; as
 * tavo_connect with ipaddr NULL. Blocks at most 10 s.
 *   uid  device id; NULL is refused (-1).
 * Returns as tavo_connect.
 */
TAVO_API int tavo_connect_p2p(void *p2p_handle, const char *uid);

/* As tavo_connect_p2p, and on success fills, where not NULL:
 *   info1  a char[64]: the device's "ip:port";
 *   info2  a uint32_t: the link mode that came up (ORV_MODE_*);
 *   info3  a uint32_t: the handshake's round-trip time in milliseconds.
 * Returns 0, the transport's own negative code on failure, -13 unknown
 * handle, -1 not started or NULL uid.
 */
TAVO_API int tavo_connect_p2p_get_turn_info(void *p2p_handle, const char *uid, void *info1,
                                            void *info2, void *info3);

/* Closes the handle: ends its link, stops its receive thread and, for a
 * connected handle, calls on_disconnected with TAVO_REASON_CLOSED on this
 * thread before returning; then frees the handle. A synchronous request
 * waiting on the handle in another thread returns -1. The handle value is
 * unknown to every call afterwards. Never waits on a device: it waits only
 * for the handle's own callbacks and sends in flight to finish. From a
 * callback that the close would have to wait for (one of the handle's own),
 * it returns at once and the close finishes, with on_disconnected, on a
 * thread of the library's own.
 * Returns 0, also for an unknown or already closed handle; -1 not started.
 */
TAVO_API int tavo_close(void *p2p_handle);

/* Reads the transport's session id of the handle's link (unique per link in
 * the process, never 0; the last connection's once the link is down).
 *   session_id  where the id is written; untouched on failure.
 * Returns 0; -1 not started, unknown handle or never connected. Does not
 * block.
 */
TAVO_API int tavo_getsessionid(void *p2p_handle, uint32_t *session_id);

/* Reserved: this library has no kvs transport. Always returns NULL. */
TAVO_API void *tavo_create_kvs(void *context);

/* Reserved (kvs transport): does nothing.
 *   uid, ca_path, arg, value  not used.
 * Returns 0; -13 unknown handle; -1 not started.
 */
TAVO_API int tavo_connect_kvs(void *p2p_handle, const char *uid, const char *ca_path, void *arg,
                              uint32_t value);

/* Reserved (kvs transport): does nothing; the token is not kept or logged.
 * Returns 0; -13 unknown handle; -1 not started.
 */
TAVO_API int tavo_set_token(void *p2p_handle, const char *token);

/* Closes a handle as tavo_close does (kvs handles are never made).
 * Returns 0, also for an unknown handle; -1 not started.
 */
TAVO_API int tavo_close_kvs(void *p2p_handle);

/* ---- Login and nonce ---- */
/* Logs in with a user name and password and waits up to 10 s for the
 * device's verdict; when it comes, on_login is called with it on the
 * receive thread before this returns. A user name and password both
 * shorter than 32 characters travel enciphered under the build's
 * TAVO_LOGIN_KEY; longer ones (up to 1023) in the long form. The password
 * is never logged.
 *   user, passwd  NUL-terminated, shorter than 1024 characters; NULL is
 *                 refused.
 * Returns 0 logged in; the device's own result for a refused login (any
 * value, and it may equal -1 or -2); TAVO_ERR_TIMEOUT (-2) no answer in
 * 10 s; TAVO_ERR_SEND (-14) the transport refused the request; -1 bad
 * argument, not started or unknown handle. Waits behind another waiting
 * request of the same handle. Called on the handle's receive thread or a
 * transport thread of its link it returns -1 at once.
 */
TAVO_API int tavo_login(void *p2p_handle, const char *user, const char *passwd);

/* As tavo_login, but does not wait: the verdict comes only through
 * on_login on the receive thread.
 * Returns 0 the request went out; -14; -1 as tavo_login. Safe from a
 * callback.
 */
TAVO_API int tavo_login_nonblock(void *p2p_handle, const char *user, const char *passwd);

/* Logs in with an authentication text and a signature the caller prepared;
 * waits up to 10 s for the answer (on_login is called with it first).
 *   auth_info, signature          the texts; NULL is refused.
 *   auth_info_len, signature_len  their lengths, at most 64 each.
 * Returns as tavo_login.
 */
TAVO_API int tavo_login2(void *p2p_handle, const char *auth_info, size_t auth_info_len,
                         const char *signature, size_t signature_len);

/* Asks the device for its nonce (a short text it makes) and waits up to
 * 10 s for it.
 *   nonce_buff  receives the nonce, NUL-terminated (a device nonce longer
 *               than 63 characters is cut to 63).
 *   buff_size   size of nonce_buff, at least 64 (smaller is refused).
 * Returns 0 with the nonce copied; -1 for every failure (bad argument,
 * refused or unanswered request, the device's error, no nonce). Waits
 * behind another waiting request of the same handle; on the handle's
 * receive thread or a transport thread of its link it returns -1 at once.
 */
TAVO_API int tavo_get_nonce(void *p2p_handle, char *nonce_buff, size_t buff_size);

/* ---- PTZ and remote setup ---- */
/* Sends one pan-tilt-zoom command and does not wait; the device's answer
 * comes through on_ptz_ctrl (if set) on the receive thread.
 *   channel, action, param1, param2  the device's codes, passed through.
 * Returns 0 the request went out; -14 the transport refused it; -1 not
 * started, unknown handle or no memory. Safe from a callback.
 */
TAVO_API int tavo_ptz_ctrl(void *p2p_handle, int32_t channel, int32_t action, int32_t param1,
                           int32_t param2);

/* Sends remote-setup data and waits up to 10 s for the answer. On success
 * on_remote_setup has been called with the device's answer text (receive
 * thread) before this returns. A device that refuses the short form
 * (result -70) is asked again in the long form.
 *   data       data_size bytes, not necessarily NUL-terminated.
 *   data_size  their count (below 2048 the short form is used).
 * Returns 0; the device's own result; -2 no answer in 10 s; -14; -1 as
 * tavo_ptz_ctrl. Waiting rules as tavo_login.
 */
TAVO_API int tavo_remote_setup(void *p2p_handle, const char *data, size_t data_size);

/* ---- Live streams ---- */
/* Asks the device to open a live stream and does not wait: the answer comes
 * through on_open_stream on the receive thread, the frames through
 * on_live_frame on a transport thread (frames may come before the answer).
 * Until its next I frame the channel's P frames are dropped.
 *   channel  the device's channel (frame-order checks cover 0 to 127).
 *   stream   the device's stream number (e.g. main or sub stream).
 * Returns 0 the request went out; -14 the transport refused it; -1 not
 * started, unknown handle or no memory. Safe from a callback.
 */
TAVO_API int tavo_open_stream(void *p2p_handle, uint32_t channel, uint32_t stream);

/* Asks the device to close a live stream; does not wait (the answer comes
 * through on_close_stream). Frames already sent may still arrive.
 * Returns as tavo_open_stream.
 */
TAVO_API int tavo_close_stream(void *p2p_handle, uint32_t channel, uint32_t stream);

/* Switches a channel to another stream number; the same request as
 * tavo_open_stream (the device takes the new stream for the channel), with
 * the same answer and results.
 */
TAVO_API int tavo_change_stream(void *p2p_handle, uint32_t channel, uint32_t stream);

/* ---- Record search ---- */
/* Starts a search of the device's recordings; nothing is sent yet (each
 * tavo_rec_find_file_next asks for one batch). One search per handle at a
 * time. Asks with quality 1.
 *   chn_cnt     number of channel numbers in chn, at most 127.
 *   chn         the channel numbers, each below 128.
 *   start_time, end_time, type  the device's units and codes, passed
 *               through (the times as 32-bit values, type as one byte).
 * Returns the search handle; NULL for a bad channel count or number, a
 * NULL chn, a search already running on the handle, the library not
 * started, or no memory. An unknown handle still gets a search, whose next
 * returns NULL. Does not block.
 */
TAVO_API void *tavo_rec_find_file_start(void *p2p_handle, uint32_t chn_cnt, const uint8_t *chn,
                                        uint64_t start_time, uint64_t end_time, uint32_t type);

/* As tavo_rec_find_file_start with the quality the device should report on.
 *   quality  the device's code.
 */
TAVO_API void *tavo_rec_find_file_start_by_quality(void *p2p_handle, uint32_t chn_cnt,
                                                   const uint8_t *chn, uint64_t start_time,
                                                   uint64_t end_time, uint32_t type,
                                                   uint8_t quality);

/* The number of records the device reported for the whole search; 0 before
 * its first answer. Does not block or send.
 */
TAVO_API uint32_t tavo_rec_find_file_count(void *search_handle);

/* Asks the device for the next batch of at most 5000 records and waits up
 * to 30 s for it.
 * Returns a pointer to library memory: a uint32_t count at offset 0, then
 * count 20-byte records from offset 4 (uint32_t channel, type, begin
 * time, end time, then 4 unused bytes), valid until the next call or the
 * stop; NULL when every record was fetched (nothing is sent then), on
 * time-out, refusal or a device error (the next call asks for the same
 * batch again). Waiting rules as tavo_login.
 */
TAVO_API void *tavo_rec_find_file_next(void *search_handle);

/* As tavo_rec_find_file_next, asking with the second (version 2) form of
 * the request.
 */
TAVO_API void *tavo_rec_find_file_next_v2(void *search_handle);

/* Ends the search and frees it; the search handle and its result block are
 * invalid afterwards. Sends nothing. Returns 0.
 */
TAVO_API int tavo_rec_find_file_stop(void *search_handle);

/* ---- Playback ----
 * A start sends the play request without waiting and returns a playback
 * context for pause, continue and stop (stop frees it); frames arrive at
 * on_replay_frame. The starts without a quality argument send quality 1,
 * as tavo_rec_find_file_start does. */

/* Asks the device to play recordings back and does not wait; frames come
 * through on_replay_frame on a transport thread. Asks with quality 1 (as
 * the record search does).
 *   chn_cnt, chn                channel numbers as for the record search
 *                               (1 to 127 of them, each below 128).
 *   start_time, end_time, type  the device's units and codes, passed
 *                               through.
 * Returns the playback context for pause, continue and stop; NULL for a
 * bad channel count or number, a NULL chn, or no memory (also before the
 * first tavo_init, which gives no message buffer). A failed send is not
 * reported here (the context is still returned). Safe from a callback.
 */
TAVO_API void *tavo_rec_play_start(void *p2p_handle, uint32_t chn_cnt, const uint8_t *chn,
                                   uint64_t start_time, uint64_t end_time, uint32_t type);

/* As tavo_rec_play_start with the quality to play at.
 *   quality  the device's code.
 */
TAVO_API void *tavo_rec_play_start_by_quality(void *p2p_handle, uint32_t chn_cnt,
                                              const uint8_t *chn, uint64_t start_time,
                                              uint64_t end_time, uint32_t type, uint8_t quality);

/* As tavo_rec_play_start with an open type.
 *   open_type  the device's code, passed through.
 */
TAVO_API void *tavo_rec_play_start2(void *p2p_handle, uint32_t chn_cnt, const uint8_t *chn,
                                    uint64_t start_time, uint64_t end_time, uint32_t type,
                                    uint32_t open_type);

/* As tavo_rec_play_start2 with the quality to play at. */
TAVO_API void *tavo_rec_play_start2_by_quality(void *p2p_handle, uint32_t chn_cnt,
                                               const uint8_t *chn, uint64_t start_time,
                                               uint64_t end_time, uint32_t type,
                                               uint32_t open_type, uint8_t quality);

/* Asks the device to pause the playback; does not wait.
 * Returns 0 (whether or not the request went out); -1 for a NULL context.
 */
TAVO_API int tavo_rec_play_pause(void *play_context);

/* Asks the device to continue a paused playback; does not wait.
 * Returns 0; -1 for a NULL context.
 */
TAVO_API int tavo_rec_play_continue(void *play_context);

/* Asks the device to stop the playback and frees the context (also when
 * the request could not be sent). Frames already sent may still arrive.
 * Returns 0; -1 for a NULL context.
 */
TAVO_API int tavo_rec_play_stop(void *play_context);

/* ---- Legacy record-file search ---- */
/* Starts a record-file search of the older form and waits up to timeout_s
 * seconds for the device to accept it.
 *   cond       14 condition words, the device's, passed through.
 *   timeout_s  whole seconds to wait.
 * Returns the find context, or NULL when no answer came in time or the
 * device refused. Waiting rules as tavo_login.
 */
TAVO_API void *tavo_find_file(void *p2p_handle, const uint32_t cond[14], uint32_t timeout_s);

/* Asks for the next record of a search started by tavo_find_file and
 * waits up to timeout_s seconds.
 *   record_out  receives the 56-byte record (the device's layout).
 * Returns 0 with the record copied; -1 no answer in time or the device's
 * non-zero result (e.g. no further record).
 */
TAVO_API int tavo_find_next_file(void *find_ctx, void *record_out, uint32_t timeout_s);

/* Ends a search started by tavo_find_file, waiting up to timeout_s seconds
 * for the device's answer.
 * Returns 0 with the context freed; -1 no answer in time (the context is
 * kept: call again).
 */
TAVO_API int tavo_find_stop(void *find_ctx, uint32_t timeout_s);

/* ---- Per-channel data ---- */
/* Sends one block of per-channel data to the device and does not wait.
 * Blocks from the device come through on_vcon_data.
 *   channel            the device's channel.
 *   data, data_size    the block, opaque to the library.
 * Returns 0 the block went out; -14 the transport refused it; -1 not
 * started, unknown handle, no memory, NULL data with a size, or a size that
 * does not fit one message (4 GiB or more).
 * Safe from a callback.
 */
TAVO_API int tavo_vcon_send(void *p2p_handle, uint32_t channel, const void *data,
                            uint64_t data_size);

/* ---- Voice talk ---- */
/* Opens a talk (voice) call to the device and waits up to 10 s for its
 * answer; on_vop2p_call (if set) is called with it first.
 *   channel  the device's channel.
 * Returns 0; the device's own result; -2 no answer in 10 s; -14; -1 not
 * started, unknown handle or no memory. Waiting rules as tavo_login.
 */
TAVO_API int tavo_vop2p_call(void *p2p_handle, uint32_t channel);

/* Sends one frame of talk audio to the device and does not wait.
 *   voice_data, voice_data_size  the encoded audio (below 4 GiB).
 *   time_stamp                   the frame's time stamp, the caller's unit.
 *   enc                          codec name, at most 7 characters (longer
 *                                or NULL is refused with -1).
 *   sample_rate, sample_width, channels  the audio format.
 *   compress_ratio               passed through to the device.
 * Returns 0 the frame went out; -14; -1 as tavo_vop2p_call. Safe from a
 * callback.
 */
TAVO_API int tavo_vop2p_send(void *p2p_handle, const void *voice_data, uint64_t voice_data_size,
                             uint64_t time_stamp, const char *enc, uint32_t sample_rate,
                             uint32_t sample_width, uint32_t channels, float compress_ratio);

/* Ends the talk call; does not wait (on_vop2p_hangup is never called).
 * Returns 0; -14; -1 as tavo_vop2p_call.
 */
TAVO_API int tavo_vop2p_hangup(void *p2p_handle);

/* ---- Device version, firmware upgrade and string data ---- */
/* Asks the device named uid (over this handle's link) for its version and
 * waits up to 10 s (a fixed time-out; the call takes none).
 *   uid      the device's id.
 *   rsp      receives the device's answer bytes (up to 1024; the device's
 *            format); must have room for 1024 bytes; NULL is refused.
 *   rsp_len  receives their count; NULL is refused.
 * Returns 0 with rsp and rsp_len written; the device's own result; -2 no
 * answer in 10 s (rsp and rsp_len untouched); -14; -1 as tavo_vop2p_call.
 * Waiting rules as tavo_login.
 */
TAVO_API int tavo_get_devversion_byp2p(void *p2p_handle, const char *uid, void *rsp,
                                       int32_t *rsp_len);

/* Tells the device named uid to upgrade its firmware from url, and waits
 * while it works: every progress message (on_ota_percent, receive thread)
 * restarts the time-out; the result message (on_ota_result) ends it.
 *   uid        the device's id.
 *   url        at most 511 characters.
 *   version    the firmware's version, at most 63 characters.
 *   (A longer or NULL text is refused with -1; nothing is sent.)
 *   timeout_s  whole seconds without a message before giving up; 0 sends
 *              without waiting.
 * Returns the device's result (0 upgraded); -2 no message for timeout_s;
 * 0 when sent without waiting; -14; -1 bad argument, not started, unknown
 * handle or no memory. Later messages still reach the callbacks. Waiting
 * rules as tavo_login.
 */
TAVO_API int tavo_ota_byp2p(void *p2p_handle, const char *uid, const char *url,
                            const char *version, uint32_t timeout_s);

/* As tavo_ota_byp2p with the firmware's checksum, size and download
 * credentials (the credentials are never logged).
 *   fw_md5            checksum text, at most 35 characters.
 *   fw_size           the firmware's size in bytes.
 *   fw_user, fw_pwd   at most 31 characters each.
 */
TAVO_API int tavo_ota_byp2p_v2(void *p2p_handle, const char *uid, const char *url,
                               const char *version, const char *fw_md5, uint32_t fw_size,
                               const char *fw_user, const char *fw_pwd, uint32_t timeout_s);

/* Sends a string (opaque bytes) to the device named uid and waits up to
 * timeout_s seconds for an answer.
 *   data, data_size  the bytes.
 *   rsp, rsp_len     receive the device's answer bytes (up to 1024) and
 *                    their count; rsp must have room for 1024 bytes (both
 *                    must be set when a time-out is given).
 *   timeout_s        whole seconds; 0 sends without waiting (rsp and
 *                    rsp_len untouched).
 * Returns the device's result; 0 when sent without waiting; -2 no answer in
 * time; -14; -1 as tavo_vop2p_call. Waiting rules as tavo_login.
 */
TAVO_API int tavo_send_str(void *p2p_handle, const char *uid, const void *data, uint64_t data_size,
                           void *rsp, int32_t *rsp_len, uint32_t timeout_s);

#ifdef __cplusplus
}
#endif

#endif /* TAVOLIB_H */
