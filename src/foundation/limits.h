// Limits the library applies to what a device sends. Each is listed in the
// README under "Limits".
#pragma once

#include <cstdint>

// Receive thread's message buffer (plus one byte for the zero that ends
// every body); a message whose body does not fit is consumed from the pipe,
// with the data it announces after its body, and dropped.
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
// Record search: entries a search's table holds (one batch). Entries beyond
// it that a device announces are read from the link in chunks of
// TAVO_REPLAY_DISCARD_CHUNK bytes and dropped.
constexpr uint32_t TAVO_REPLAY_MAX_RECORDS = 5000;
constexpr uint32_t TAVO_REPLAY_DISCARD_CHUNK = 4000;
// Shortest bodies of the answers whose body words the handlers read: 41
// (batch words at 40..51) and 101 (record words at 4..59).
constexpr uint32_t TAVO_REPLAY_RSP_MIN_BODY = 52;
constexpr uint32_t TAVO_FIND_NEXT_RSP_MIN_BODY = 60;
// Nonce answers parked for one handle and not yet fetched; a further one
// drops the oldest.
constexpr uint32_t TAVO_MAX_NONCES_PER_HANDLE = 8;
// Reply text of a remote-setup answer 151 and data block of a vcon message
// 51: each is allocated whole before it is read from the pipe, so a longer
// one is read in bounded chunks and dropped.
constexpr uint32_t TAVO_MAX_SETUP_TEXT = 1024u * 1024u;
constexpr uint32_t TAVO_MAX_VCON_BLOCK = TAVO_REASSEMBLY_MAX - 64u;
