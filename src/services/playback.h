// Playback control: starts a device's playback of recordings (command 40,
// op 3) and pauses (op 4), continues (op 5) or stops it (op 2) through the
// playback context `replay_context_t`. No playback request waits for an
// answer; the frames arrive as playback "MARF" frames at on_replay_frame.
//
// The starts without a quality argument store and send quality 1, as the
// record search does.
#pragma once

#include <cstdint>

struct replay_context_t {
    void *p2p_handle;  // taken from the caller without validation
    uint8_t quality;   // sent by the start and by every control request
};

// The quality of tavo_rec_play_start and tavo_rec_play_start2.
constexpr uint8_t PLAY_DEFAULT_QUALITY = 1;

replay_context_t *proc_replay_start(void *p2p_handle, uint32_t chn_cnt, const uint8_t *chn,
                                    uint64_t start_time, uint64_t end_time, uint32_t type,
                                    uint32_t open_type);
replay_context_t *proc_replay_start_by_quality(void *p2p_handle, uint32_t chn_cnt,
                                               const uint8_t *chn, uint64_t start_time,
                                               uint64_t end_time, uint32_t type, uint32_t open_type,
                                               uint8_t quality);
// op 4 pause, 5 continue, 2 stop (which frees the context). -1 for a NULL
// context or a message that could not be allocated, else 0.
int32_t proc_replay_ctrl(replay_context_t *play_context, uint32_t op);
