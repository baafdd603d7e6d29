// Callback tables of do-nothing callbacks, for the fixtures, the fuzz target
// and the benchmark, which each record or check only a few slots and set the
// rest to stubs. Header-only and built on the public header alone, so the
// end-to-end tests and the benchmark, which link only the public library,
// can use it too.
#pragma once

#include <cstdint>

#include "tavolib.h"

namespace tavotest {

namespace stub {

inline void connected(void *, void *, uint64_t) {}
inline void disconnected(void *, void *, int32_t) {}
// Every slot that takes one result, percent or reason number.
inline void result(void *, void *, int32_t) {}
inline void open_stream(void *, void *, uint32_t, uint32_t, int32_t, const uint8_t *) {}
inline void close_stream(void *, void *, uint32_t, uint32_t, int32_t) {}
inline void live_frame(void *, void *, uint32_t, const uint8_t *, uint64_t, uint32_t, uint64_t,
                       uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const char *) {}
inline void replay_frame(void *, void *, uint32_t, const uint8_t *, uint64_t, uint32_t, uint64_t,
                         uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const char *) {
}
inline void vcon_data(void *, void *, uint32_t, const uint8_t *, uint64_t) {}
inline void remote_setup(void *, void *, const char *, uint32_t) {}
// on_link_event and on_link_info.
inline void text(void *, void *, const char *, uint64_t) {}
inline void reserved(void *, void *) {}

}  // namespace stub

// The slots tavo_init requires (0, 1, 3, 5, 6, 8, 12, 15, 16) set to stubs;
// every other slot NULL.
inline client_callbacks_t required_stub_callbacks() {
    client_callbacks_t cb{};
    cb.on_connected = stub::connected;
    cb.on_disconnected = stub::disconnected;
    cb.on_login = stub::result;
    cb.on_open_stream = stub::open_stream;
    cb.on_close_stream = stub::close_stream;
    cb.on_live_frame = stub::live_frame;
    cb.on_replay_frame = stub::replay_frame;
    cb.on_vcon_data = stub::vcon_data;
    cb.on_remote_setup = stub::remote_setup;
    return cb;
}

// Every slot set to a stub, the optional and reserved ones included.
inline client_callbacks_t all_stub_callbacks() {
    client_callbacks_t cb = required_stub_callbacks();
    cb.reserved_2 = stub::reserved;
    cb.on_ptz_ctrl = stub::result;
    cb.reserved_7 = stub::reserved;
    cb.reserved_9 = stub::reserved;
    cb.reserved_10 = stub::reserved;
    cb.reserved_11 = stub::reserved;
    cb.on_vop2p_call = stub::result;
    cb.on_vop2p_hangup = stub::result;
    cb.on_link_event = stub::text;
    cb.on_link_info = stub::text;
    cb.on_ota_percent = stub::result;
    cb.on_ota_result = stub::result;
    return cb;
}

}  // namespace tavotest
