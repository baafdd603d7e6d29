// Requests addressed to a device by its id over a handle's link: the
// device's version (303), the firmware-upgrade notices (300 and the
// extended 305), string data (306); and the handlers of the upgrade's
// progress (301) and result (302).
#pragma once

#include <cstdint>

#include "core/app_proto.h"

struct proc_context_t;

constexpr uint32_t CMD_OTA_REQ = 300, CMD_OTA_PERCENT_RSP = 301, CMD_OTA_RSP = 302;
constexpr uint32_t CMD_DEV_VERSION_REQ = 303, CMD_OTA_V2_REQ = 305, CMD_STRING_REQ = 306;

// dev_version_req_t: a header alone, whose body_len is the whole size.
constexpr uint32_t DEV_VERSION_REQ_SIZE = 24;

// ota_notify_t (body of 300) and ota_notify_v2_t (body of 305); offsets from
// the start of the notice (message offset = APP_HEAD_SIZE + these).
constexpr uint32_t OTA_URL_SIZE = 512, OTA_VERSION_SIZE = 64, OTA_MD5_SIZE = 36, OTA_USER_SIZE = 32,
                   OTA_PWD_SIZE = 32;
constexpr uint32_t OTA_OFF_URL = 0, OTA_OFF_VERSION = 512;
constexpr uint32_t OTA_NOTIFY_SIZE = 576;
constexpr uint32_t OTA_OFF_FW_SIZE = 576, OTA_OFF_FW_MD5 = 580, OTA_OFF_FW_USER = 616,
                   OTA_OFF_FW_PWD = 648;
constexpr uint32_t OTA_NOTIFY_V2_SIZE = 680;

// The version export takes no time-out of its own: it waits this long.
constexpr int32_t DEV_VERSION_TIMEOUT_S = 10;

int32_t proc_ota_req(void *p2p_handle, const char *uid, const char *url, const char *version,
                     uint32_t timeout_s);
int32_t proc_ota_req_v2(void *p2p_handle, const char *uid, const char *url, const char *version,
                        const char *fw_md5, uint32_t fw_size, const char *fw_user,
                        const char *fw_pwd, uint32_t timeout_s);
int32_t proc_get_devversion_req(void *p2p_handle, const char *uid, void *rsp, int32_t *rsp_len,
                                uint32_t timeout_s);
int32_t proc_send_str(void *p2p_handle, const char *uid, const void *data, uint64_t data_size,
                      void *rsp, int32_t *rsp_len, uint32_t timeout_s);

// Answer handlers (receive thread): 0 when the callback was called, -1 when
// its slot is empty.
int proc_ota_percent_rsp(proc_context_t *ctx, void *context, const uint8_t *msg);
int proc_ota_rsp(proc_context_t *ctx, void *context, const uint8_t *msg);
