// libFuzzer target: hostile bytes from the device side of a connected handle.
//
// Each input starts the library on the fake transport, creates a handle and
// connects it (the fake fires OnConnect, which starts the receive thread),
// then splits the input into deliveries, each a 2-byte little-endian length
// followed by that many bytes (the last one takes what is left), and feeds
// them through the transport's receive hook: reassembly, the frame-order
// check, the pipe, the receive thread, the dispatcher and the answer and
// frame handlers all meet them. A record search and a legacy file search
// are registered on the handle, so that their answers reach their stores. A
// last answer of a code no service handles follows the input, and the handle
// is closed only once the receive thread has dispatched it, so every answer
// handler the input reaches has run. The handle is closed and the library
// stopped at the end of every input, so a leak shows per input.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

#include "services/file_find.h"
#include "support/fake_orvane.h"
#include "support/stub_callbacks.h"
#include "tavolib.h"

namespace {

// The answer that marks the end of an input, and the line the dispatcher
// writes for it.
constexpr uint32_t kMarkerCmd = 9999;
constexpr const char *kMarkerLine = "head->cmd 9999 unkown";
std::atomic<bool> g_marker_seen{false};

void log_sink(const char *line) {
    if (std::strstr(line, kMarkerLine)) g_marker_seen = true;
}

void put_u32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Feeds the marker and waits (bounded) until the receive thread has read it.
void wait_until_consumed(orv_link_t *link) {
    uint8_t marker[24] = {'O', 'V', 'A', 'T'};
    put_u32(marker + 4, 1);
    put_u32(marker + 12, kMarkerCmd);
    fakeorv::fire_recv(link, marker, sizeof marker, true);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!g_marker_seen.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void on_live(void *, void *, uint32_t, const uint8_t *data, uint64_t size, uint32_t, uint64_t,
             uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const char *codec) {
    // Touch what the callback is given, so a bad pointer or size shows.
    volatile uint8_t sink = 0;
    for (uint64_t i = 0; i < size; ++i) sink = sink ^ data[i];
    while (*codec) sink = sink ^ static_cast<uint8_t>(*codec++);
}
void on_replay(void *, void *, uint32_t type, const uint8_t *data, uint64_t size, uint32_t ch,
               uint64_t ts, uint32_t w, uint32_t h, uint32_t sr, uint32_t sw, uint32_t chs,
               uint32_t, const char *codec) {
    on_live(nullptr, nullptr, type, data, size, ch, ts, w, h, sr, sw, chs, codec);
}
void on_vcon(void *, void *, uint32_t, const uint8_t *data, uint64_t size) {
    volatile uint8_t sink = 0;
    for (uint64_t i = 0; i < size; ++i) sink = sink ^ data[i];
}
void on_setup(void *, void *, const char *text, uint32_t len) {
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < len; ++i) sink = sink ^ static_cast<uint8_t>(text[i]);
}

// Every slot set; those that are handed bytes read them all.
client_callbacks_t callbacks() {
    client_callbacks_t cb = tavotest::all_stub_callbacks();
    cb.on_live_frame = on_live;
    cb.on_replay_frame = on_replay;
    cb.on_vcon_data = on_vcon;
    cb.on_remote_setup = on_setup;
    return cb;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fakeorv::reset();
    g_marker_seen = false;
    tavo_set_log_func(log_sink);
    const client_callbacks_t cb = callbacks();
    if (tavo_init(&cb) != 0) return 0;
    void *handle = tavo_create(nullptr);
    void *search = nullptr;
    find_context_t *find = nullptr;
    if (handle && tavo_connect(handle, "FUZZ-UID", nullptr, 0) == 0) {
        orv_link_t *link = fakeorv::last_link();
        fakeorv::drain(link);
        const uint8_t channels[] = {0, 1};
        search = tavo_rec_find_file_start(handle, 2, channels, 0, 0xFFFFFFFFu, 0);
        find = find_ctx_create(handle);
        size_t pos = 0;
        while (pos + 2 <= size) {
            size_t n = static_cast<size_t>(data[pos]) | (static_cast<size_t>(data[pos + 1]) << 8);
            pos += 2;
            if (n > size - pos) n = size - pos;
            fakeorv::fire_recv(link, data + pos, static_cast<int32_t>(n), true);
            pos += n;
        }
        wait_until_consumed(link);
    }
    if (handle) tavo_close(handle);
    if (search) tavo_rec_find_file_stop(search);
    if (find) find_ctx_destroy(find);
    tavo_exit();
    return 0;
}
