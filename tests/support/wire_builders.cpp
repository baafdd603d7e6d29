/*
 * Assembles wire messages in zero-filled byte vectors, so a field that is not written reads as 0.
 * The request builders and vcon51 pass their bodies through app_msg for the common header, while
 * narf wraps a frame made by marf. Length fields can be set apart from the real size, and split
 * cuts a finished message into pieces for delivery in parts.
 */
#include "support/wire_builders.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "foundation/wire.h"

namespace tavotest {

Bytes app_msg(uint32_t cmd, uint32_t seq, int32_t result, const Bytes &body, int64_t body_len,
              uint32_t version) {
    Bytes m(24 + body.size());
    if (!body.empty()) std::memcpy(m.data() + 24, body.data(), body.size());
    put_u32le(m.data(), MAGIC_OVAT);
    put_u32le(m.data() + 4, version);
    put_u32le(m.data() + 8, seq);
    put_u32le(m.data() + 12, cmd);
    put_i32le(m.data() + 16, result);
    // Any negative body_len means the real size, so only lengths from 0 up can be forced.
    put_u32le(m.data() + 20,
              body_len < 0 ? static_cast<uint32_t>(body.size()) : static_cast<uint32_t>(body_len));
    return m;
}

Bytes words(std::initializer_list<uint32_t> w) {
    Bytes b(4 * w.size());
    size_t i = 0;
    for (uint32_t v : w) put_u32le(b.data() + 4 * i++, v);
    return b;
}

Bytes text_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Needs the whole field, bytes 8 to 11; a shorter message gives 0, the same as a real 0.
uint32_t msg_seq(const Bytes &msg) { return msg.size() >= 12 ? get_u32le(msg.data() + 8) : 0; }
uint32_t msg_cmd(const Bytes &msg) { return msg.size() >= 16 ? get_u32le(msg.data() + 12) : 0; }

Bytes marf(const MarfSpec &s) {
    // Widened before the addition, so that a payload size near 2^32 does not wrap where size_t is
    // 64 bits.
    Bytes f(64 + static_cast<size_t>(s.payload_size));
    put_u32le(f.data(), MAGIC_MARF);
    put_u32le(f.data() + 8, s.source);
    // Only the header field changes; the frame still carries payload_size bytes.
    put_u32le(f.data() + 12,
              s.size_field < 0 ? s.payload_size : static_cast<uint32_t>(s.size_field));
    put_u64le(f.data() + 16, s.time_stamp);
    put_u32le(f.data() + 24, s.frame_type);
    put_u32le(f.data() + 28, s.channel);
    for (size_t i = 0; i < s.payload_size; ++i) f[64 + i] = static_cast<uint8_t>(i);
    return f;
}

Bytes narf(uint32_t frame_num, const MarfSpec &spec) {
    const Bytes inner = marf(spec);
    Bytes f(40 + inner.size());
    std::memcpy(f.data() + 40, inner.data(), inner.size());
    put_u32le(f.data(), MAGIC_NARF);
    put_u32le(f.data() + 4, frame_num);
    return f;
}

Bytes vcon51(uint32_t seq, uint32_t data_size, uint32_t channel) {
    Bytes body(40);
    put_u32le(body.data(), channel);
    put_u32le(body.data() + 36, data_size);
    // The data is appended after the header is built, so body_len stays 40 and does not count it.
    Bytes m = app_msg(51, seq, 0, body);
    for (uint32_t i = 0; i < data_size; ++i) m.push_back(static_cast<uint8_t>(i * 7));
    return m;
}

Bytes stream_req(uint32_t seq, uint32_t channel, uint32_t stream, uint32_t op) {
    return app_msg(30, seq, 0, words({channel, stream, op}));
}

Bytes replay_req(uint32_t seq, uint32_t op, const uint32_t mask[4]) {
    // op, a word the send path does not read, the 16-byte mask, two more words.
    return app_msg(40, seq, 0, words({op, 0, mask[0], mask[1], mask[2], mask[3], 0, 0}));
}

std::vector<Bytes> split(const Bytes &bytes, std::initializer_list<size_t> sizes) {
    std::vector<Bytes> out;
    size_t pos = 0;
    size_t left = sizes.size();
    for (size_t n : sizes) {
        --left;
        // The last piece ignores its size, and earlier ones stop at the end: 10 bytes cut as {4,
        // 20, 1} give 4, 6 and 0. An empty list gives no pieces.
        size_t take = left == 0 ? bytes.size() - pos : std::min(n, bytes.size() - pos);
        out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                         bytes.begin() + static_cast<std::ptrdiff_t>(pos + take));
        pos += take;
    }
    return out;
}

}  // namespace tavotest
