// Wire layouts shared by the client core and the media services: the
// 64-byte "MARF" media frame header (the part common to every frame), the
// 104-byte "NARF" extended frame around it, and the bodies of the stream
// and playback requests that the send path reads before sending.
#pragma once

#include <cstdint>

// ---- media_frame_head_t: 64 bytes, little-endian; payload at offset 64 ----
constexpr uint32_t MEDIA_HEAD_SIZE = 64;
constexpr uint32_t MEDIA_OFF_MAGIC = 0;
constexpr uint32_t MEDIA_OFF_WORD_4 = 4;  // 0x01000000 in talk frames
constexpr uint32_t MEDIA_OFF_SOURCE = 8;
constexpr uint32_t MEDIA_OFF_SIZE = 12;
constexpr uint32_t MEDIA_OFF_TIME_STAMP = 16;  // u64
constexpr uint32_t MEDIA_OFF_FRAME_TYPE = 24;
constexpr uint32_t MEDIA_OFF_CHANNEL = 28;

constexpr uint32_t MEDIA_SOURCE_LIVE = 0, MEDIA_SOURCE_REPLAY = 1, MEDIA_SOURCE_TALK = 2;
constexpr uint32_t MEDIA_TYPE_AUDIO = 0, MEDIA_TYPE_VIDEO_I = 1, MEDIA_TYPE_VIDEO_P = 2,
                   MEDIA_TYPE_NO_MEDIA = 15;

// ---- media_frame_ext_head_t: a 40-byte prefix, then a whole MARF header ----
constexpr uint32_t MEDIA_EXT_HEAD_SIZE = 104;
constexpr uint32_t MEDIA_EXT_INNER_OFFSET = 40;

// ---- request bodies the send path peeks at (offsets from the body start) ----
constexpr uint32_t CMD_STREAM_REQ = 30;  // stream_req_t
constexpr uint32_t STREAM_BODY_CHANNEL = 0, STREAM_BODY_STREAM = 4, STREAM_BODY_OP = 8,
                   STREAM_BODY_SIZE = 12;
constexpr uint32_t STREAM_OP_CLOSE = 1, STREAM_OP_OPEN = 2;
constexpr uint32_t CMD_REPLAY_REQ = 40;  // replay_req_t
constexpr uint32_t REPLAY_OP_PLAY = 3;
constexpr uint32_t REPLAY_BODY_OP = 0, REPLAY_BODY_MASK = 8, REPLAY_MASK_WORDS = 4;
