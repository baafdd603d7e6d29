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
 * during the call. A callback that runs while its handle is being closed
 * (on_disconnected, and the callbacks of the handle's receive thread) must not
 * call back into the library.
 *
 * This header is C99 and C++ clean.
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

/* The caller's callback table, 21 slots in this order. Slots 0, 1, 3, 5, 6,
 * 8, 12, 15 and 16 are required; the others may be NULL. */
typedef struct client_callbacks_t {
    /* 0: link up; value as the transport reports it (the link mode). */
    void (*on_connected)(void *p2p_handle, void *user_ctx, uint64_t value);
    /* 1: link down; reason TAVO_REASON_CLOSED or TAVO_REASON_DROPPED. */
    void (*on_disconnected)(void *p2p_handle, void *user_ctx, int32_t reason);
    void (*reserved_2)(void *p2p_handle, void *user_ctx);
    /* 3: login answer. */
    void (*on_login)(void *p2p_handle, void *user_ctx, int32_t result);
    /* 4: PTZ answer. */
    void (*on_ptz_ctrl)(void *p2p_handle, void *user_ctx, int32_t result);
    /* 5: stream open answer; extra points behind the first 12 answer-body bytes. */
    void (*on_open_stream)(void *p2p_handle, void *user_ctx, uint32_t channel, uint32_t stream,
                           int32_t result, const uint8_t *extra);
    /* 6: stream close answer. */
    void (*on_close_stream)(void *p2p_handle, void *user_ctx, uint32_t channel, uint32_t stream,
                            int32_t result);
    void (*reserved_7)(void *p2p_handle, void *user_ctx);
    /* 8: live media frame (runs on a transport thread). */
    void (*on_live_frame)(void *p2p_handle, void *user_ctx, uint32_t frame_type, const uint8_t *data,
                          uint64_t size, uint32_t channel, uint64_t time_stamp, uint32_t width,
                          uint32_t height, uint32_t sample_rate, uint32_t sample_width,
                          uint32_t channels, const char *codec);
    void (*reserved_9)(void *p2p_handle, void *user_ctx);
    void (*reserved_10)(void *p2p_handle, void *user_ctx);
    void (*reserved_11)(void *p2p_handle, void *user_ctx);
    /* 12: playback media frame (runs on a transport thread); reserved is always 0. */
    void (*on_replay_frame)(void *p2p_handle, void *user_ctx, uint32_t frame_type,
                            const uint8_t *data, uint64_t size, uint32_t channel,
                            uint64_t time_stamp, uint32_t width, uint32_t height,
                            uint32_t sample_rate, uint32_t sample_width, uint32_t channels,
                            uint32_t reserved, const char *codec);
    /* 13: talk call answer. */
    void (*on_vop2p_call)(void *p2p_handle, void *user_ctx, int32_t result);
    /* 14: never called. */
    void (*on_vop2p_hangup)(void *p2p_handle, void *user_ctx, int32_t result);
    /* 15: per-channel data from the device. */
    void (*on_vcon_data)(void *p2p_handle, void *user_ctx, uint32_t channel, const uint8_t *data,
                         uint64_t size);
    /* 16: remote-setup answer text. */
    void (*on_remote_setup)(void *p2p_handle, void *user_ctx, const char *text, uint32_t len);
    /* 17, 18: transport texts (run on a transport thread). */
    void (*on_link_event)(void *p2p_handle, void *user_ctx, const char *text, uint64_t len);
    void (*on_link_info)(void *p2p_handle, void *user_ctx, const char *text, uint64_t len);
    /* 19, 20: firmware upgrade progress and result. */
    void (*on_ota_percent)(void *p2p_handle, void *user_ctx, int32_t percent);
    void (*on_ota_result)(void *p2p_handle, void *user_ctx, int32_t result);
} client_callbacks_t;

/* ---- Start-up, shut-down, version and logging ---- */
TAVO_API int tavo_init(const client_callbacks_t *callbacks);
TAVO_API int tavo_init_v2(const client_callbacks_t *callbacks, void *arg);
TAVO_API int tavo_exit(void);
TAVO_API const char *tavo_get_version(void);
TAVO_API int tavo_set_log(uint32_t arg1, void *arg, uint32_t arg2);
TAVO_API int tavo_set_log_func(client_log_func_t func);

/* ---- Transport settings, device search and reset ---- */
TAVO_API int tavo_set_connect_type(uint32_t link_type);
TAVO_API int tavo_set_p2p_server(const char *server);
TAVO_API int tavo_set_turn_server(const char *server);
TAVO_API int tavo_set_ngw_domain(const char *domain, uint32_t value);
TAVO_API int tavo_set_client_info(void *client_info);
TAVO_API int tavo_search_device_start(void *ctx);
TAVO_API int tavo_search_device_stop(void);
TAVO_API int tavo_reset(void);

/* ---- Handles and links ---- */
TAVO_API void *tavo_create(void *context);
TAVO_API int tavo_connect(void *p2p_handle, const char *uid, const char *ipaddr, uint32_t port);
TAVO_API int tavo_connect_v2(void *p2p_handle, const char *uid, const char *ipaddr, uint32_t port);
TAVO_API int tavo_connect2(void *p2p_handle, const char *uid, const char *ipaddr, uint32_t port,
                           const char *verify);
TAVO_API int tavo_connect_p2p(void *p2p_handle, const char *uid);
TAVO_API int tavo_connect_p2p_get_turn_info(void *p2p_handle, const char *uid, void *info1,
                                            void *info2, void *info3);
TAVO_API int tavo_close(void *p2p_handle);
TAVO_API int tavo_getsessionid(void *p2p_handle, uint32_t *session_id);
TAVO_API void *tavo_create_kvs(void *context);
TAVO_API int tavo_connect_kvs(void *p2p_handle, const char *uid, const char *ca_path, void *arg,
                              uint32_t value);
TAVO_API int tavo_set_token(void *p2p_handle, const char *token);
TAVO_API int tavo_close_kvs(void *p2p_handle);

/* ---- Login and nonce ---- */
TAVO_API int tavo_login(void *p2p_handle, const char *user, const char *passwd);
TAVO_API int tavo_login_nonblock(void *p2p_handle, const char *user, const char *passwd);
TAVO_API int tavo_login2(void *p2p_handle, const char *auth_info, size_t auth_info_len,
                         const char *signature, size_t signature_len);
TAVO_API int tavo_get_nonce(void *p2p_handle, char *nonce_buff, size_t buff_size);

/* ---- PTZ and remote setup ---- */
TAVO_API int tavo_ptz_ctrl(void *p2p_handle, int32_t channel, int32_t action, int32_t param1,
                           int32_t param2);
TAVO_API int tavo_remote_setup(void *p2p_handle, const char *data, size_t data_size);

/* ---- Live streams ---- */
TAVO_API int tavo_open_stream(void *p2p_handle, uint32_t channel, uint32_t stream);
TAVO_API int tavo_close_stream(void *p2p_handle, uint32_t channel, uint32_t stream);
TAVO_API int tavo_change_stream(void *p2p_handle, uint32_t channel, uint32_t stream);

/* ---- Record search ---- */
TAVO_API void *tavo_rec_find_file_start(void *p2p_handle, uint32_t chn_cnt, const uint8_t *chn,
                                        uint64_t start_time, uint64_t end_time, uint32_t type);
TAVO_API void *tavo_rec_find_file_start_by_quality(void *p2p_handle, uint32_t chn_cnt,
                                                   const uint8_t *chn, uint64_t start_time,
                                                   uint64_t end_time, uint32_t type,
                                                   uint8_t quality);
TAVO_API uint32_t tavo_rec_find_file_count(void *search_handle);
TAVO_API void *tavo_rec_find_file_next(void *search_handle);
TAVO_API void *tavo_rec_find_file_next_v2(void *search_handle);
TAVO_API int tavo_rec_find_file_stop(void *search_handle);

/* ---- Playback ----
 * A start sends the play request without waiting and returns a playback
 * context for pause, continue and stop (stop frees it); frames arrive at
 * on_replay_frame. The starts without a quality argument send quality 1,
 * as tavo_rec_find_file_start does. */
TAVO_API void *tavo_rec_play_start(void *p2p_handle, uint32_t chn_cnt, const uint8_t *chn,
                                   uint64_t start_time, uint64_t end_time, uint32_t type);
TAVO_API void *tavo_rec_play_start_by_quality(void *p2p_handle, uint32_t chn_cnt,
                                              const uint8_t *chn, uint64_t start_time,
                                              uint64_t end_time, uint32_t type, uint8_t quality);
TAVO_API void *tavo_rec_play_start2(void *p2p_handle, uint32_t chn_cnt, const uint8_t *chn,
                                    uint64_t start_time, uint64_t end_time, uint32_t type,
                                    uint32_t open_type);
TAVO_API void *tavo_rec_play_start2_by_quality(void *p2p_handle, uint32_t chn_cnt,
                                               const uint8_t *chn, uint64_t start_time,
                                               uint64_t end_time, uint32_t type,
                                               uint32_t open_type, uint8_t quality);
TAVO_API int tavo_rec_play_pause(void *play_context);
TAVO_API int tavo_rec_play_continue(void *play_context);
TAVO_API int tavo_rec_play_stop(void *play_context);

/* ---- Legacy record-file search ---- */
TAVO_API void *tavo_find_file(void *p2p_handle, const uint32_t cond[14], uint32_t timeout_s);
TAVO_API int tavo_find_next_file(void *find_ctx, void *record_out, uint32_t timeout_s);
TAVO_API int tavo_find_stop(void *find_ctx, uint32_t timeout_s);

/* ---- Per-channel data ---- */
TAVO_API int tavo_vcon_send(void *p2p_handle, uint32_t channel, const void *data,
                            uint64_t data_size);

/* ---- Voice talk ---- */
TAVO_API int tavo_vop2p_call(void *p2p_handle, uint32_t channel);
TAVO_API int tavo_vop2p_send(void *p2p_handle, const void *voice_data, uint64_t voice_data_size,
                             uint64_t time_stamp, const char *enc, uint32_t sample_rate,
                             uint32_t sample_width, uint32_t channels, float compress_ratio);
TAVO_API int tavo_vop2p_hangup(void *p2p_handle);

/* ---- Device version, firmware upgrade and string data ---- */
TAVO_API int tavo_get_devversion_byp2p(void *p2p_handle, const char *uid, void *rsp,
                                       int32_t *rsp_len);
TAVO_API int tavo_ota_byp2p(void *p2p_handle, const char *uid, const char *url,
                            const char *version, uint32_t timeout_s);
TAVO_API int tavo_ota_byp2p_v2(void *p2p_handle, const char *uid, const char *url,
                               const char *version, const char *fw_md5, uint32_t fw_size,
                               const char *fw_user, const char *fw_pwd, uint32_t timeout_s);
TAVO_API int tavo_send_str(void *p2p_handle, const char *uid, const void *data, uint64_t data_size,
                           void *rsp, int32_t *rsp_len, uint32_t timeout_s);

#ifdef __cplusplus
}
#endif

#endif /* TAVOLIB_H */
