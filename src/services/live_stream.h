// Live streams (request 30, answer 31) and the handlers of whole media
// frames ("MARF"): live frames go to on_live_frame, playback frames to
// on_replay_frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/app_proto.h"
#include "core/media_wire.h"

struct proc_context_t;

// ---- stream_req_t: command 30, 36 bytes (offsets from the message start) ----
constexpr uint32_t STREAM_REQ_SIZE = APP_HEAD_SIZE + STREAM_BODY_SIZE;
constexpr uint32_t STREAM_OFF_CHANNEL = APP_HEAD_SIZE + STREAM_BODY_CHANNEL,
                   STREAM_OFF_STREAM = APP_HEAD_SIZE + STREAM_BODY_STREAM,
                   STREAM_OFF_OP = APP_HEAD_SIZE + STREAM_BODY_OP;
// The answer 31 carries the same three words; extra follows them.
constexpr uint32_t STREAM_RSP_BODY_MIN = 12;

// ---- media_frame_head_t: the 64-byte "MARF" header, little-endian ----
// The first 32 bytes (the same in every frame) are in core/media_wire.h.
constexpr uint32_t MEDIA_CODEC_SIZE = 8;  // char[8], NUL-terminated within the field

// Live and talk layout of bytes 32..63.
constexpr uint32_t LIVE_OFF_CODEC = 32;
constexpr uint32_t LIVE_OFF_SAMPLE_RATE = 40;
constexpr uint32_t LIVE_OFF_SAMPLE_WIDTH = 44;  // video: width
constexpr uint32_t LIVE_OFF_WIDTH = 44;
constexpr uint32_t LIVE_OFF_CHANNELS = 48;  // video: height
constexpr uint32_t LIVE_OFF_HEIGHT = 48;
constexpr uint32_t LIVE_OFF_COMPRESS_RATIO = 52;  // f32, talk frames only

// Playback layout of bytes 32..63: the same fields 8 bytes further on.
constexpr uint32_t REPLAY_OFF_CODEC = 40;
constexpr uint32_t REPLAY_OFF_SAMPLE_RATE = 48;
constexpr uint32_t REPLAY_OFF_SAMPLE_WIDTH = 52;  // video: width
constexpr uint32_t REPLAY_OFF_WIDTH = 52;
constexpr uint32_t REPLAY_OFF_CHANNELS = 56;  // video: height
constexpr uint32_t REPLAY_OFF_HEIGHT = 56;

// The plain record of the header's fields (never cast onto a wire buffer).
struct media_frame_head_t {
    uint32_t magic;
    uint32_t word_4;
    uint32_t source;
    uint32_t size;
    uint64_t time_stamp;
    uint32_t frame_type;
    uint32_t channel;
    char codec[MEDIA_CODEC_SIZE + 1];  // NUL-terminated copy of the 8-byte field
    uint32_t sample_rate;              // video: 0
    uint32_t sample_width;             // video: width
    uint32_t channels;                 // video: height
};

// Reads a header in the live (replay == false) or playback layout.
media_frame_head_t media_frame_head_get(const uint8_t *frame, bool replay);

// ---- operations ----
// Sends a command 30 request (op 2 when open is not 0, else op 1) without
// waiting: 0, -14 or -1.
int32_t proc_stream_ctrl(proc_context_t *h, uint32_t channel, uint32_t stream, uint32_t open);
// Handler of answer 31 (receive thread); always 0.
int proc_stream_rsp(proc_context_t *h, void *context, const uint8_t *msg);
// Frame handlers (transport receive thread): frame is a whole "MARF" frame
// (64 + its size bytes); data = frame + 64, size = the header's size.
int proc_live_data(proc_context_t *h, void *context, const uint8_t *frame, const uint8_t *data,
                   uint64_t size);
int proc_replay_data(proc_context_t *h, void *context, const uint8_t *frame, const uint8_t *data,
                     uint64_t size);
