// Builders of application messages and media frames for tests. Every field
// is written little-endian at its wire offset.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace tavotest {

using Bytes = std::vector<uint8_t>;

// A 24-byte "OVAT" header followed by body. body_len defaults to body.size();
// pass another value to build a header that lies about its body.
Bytes app_msg(uint32_t cmd, uint32_t seq, int32_t result, const Bytes &body = {},
              int64_t body_len = -1, uint32_t version = 1);
// A body of little-endian u32 words.
Bytes words(std::initializer_list<uint32_t> w);
Bytes text_bytes(const std::string &s);

// The sequence number (offset 8) and command (offset 12) of a request.
uint32_t msg_seq(const Bytes &msg);
uint32_t msg_cmd(const Bytes &msg);

// A "MARF" media frame: 64-byte header, then `payload_size` bytes (value
// i & 0xFF at payload offset i). size_field overrides the header's size.
struct MarfSpec {
    uint32_t source = 0;
    uint32_t payload_size = 0;
    uint64_t time_stamp = 0;
    uint32_t frame_type = 1;
    uint32_t channel = 0;
    int64_t size_field = -1;
};
Bytes marf(const MarfSpec &spec);

// A "NARF" extended frame: 40-byte prefix with frame_num, then the inner
// "MARF" frame of spec.
Bytes narf(uint32_t frame_num, const MarfSpec &spec);

// A 51 vcon message: header (cmd 51, body_len 40), a 40-byte body whose last
// word (message offset 60) is data_size, then data_size bytes.
Bytes vcon51(uint32_t seq, uint32_t data_size, uint32_t channel = 0);

// Requests whose need-I-frame marks the send path sets.
Bytes stream_req(uint32_t seq, uint32_t channel, uint32_t stream, uint32_t op);
Bytes replay_req(uint32_t seq, uint32_t op, const uint32_t mask[4]);

// Cuts bytes into consecutive pieces of the given sizes (the last piece takes
// whatever is left when the sizes do not add up).
std::vector<Bytes> split(const Bytes &bytes, std::initializer_list<size_t> sizes);

}  // namespace tavotest
