// Limits the library applies to what a device sends. Each is listed in the
// README under "Limits".
#pragma once

#include <cstdint>

// Receive thread's message buffer; a message whose body does not fit is
// consumed from the pipe and dropped.
constexpr uint32_t TAVO_MSG_BUF_SIZE = 65536;
constexpr uint32_t TAVO_APP_HEAD_SIZE = 24;
constexpr uint32_t TAVO_MAX_BODY = TAVO_MSG_BUF_SIZE - TAVO_APP_HEAD_SIZE;
// Stored body of a 304 answer.
constexpr uint32_t TAVO_RSP_BODY_SIZE = 1024;
// Channels with frame-order state (0..127).
constexpr uint32_t TAVO_MAX_CHANNELS = 128;
// Initial size of a handle's reassembly buffer and the largest fragmented
// message it may grow to.
constexpr uint32_t TAVO_REASSEMBLY_INITIAL = 1048576;
constexpr uint32_t TAVO_REASSEMBLY_MAX = 16u * 1024u * 1024u;
// A 306 string body also needs room for its terminator.
constexpr uint32_t TAVO_MAX_BODY_306 = TAVO_MAX_BODY - 1;
