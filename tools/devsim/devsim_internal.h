// Internal state of the device simulator, shared by its feature files:
// devsim_core (devices, links, message framing, answers), devsim_login,
// devsim_nonce, devsim_stream, devsim_records, devsim_bandwidth,
// devsim_ptz_setup, devsim_dev_info, devsim_vcon and devsim_talk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "devsim.h"
#include "foundation/wire.h"
#include "orvane_device.h"

namespace devsim {

constexpr uint32_t kAppHeadSize = 24;
// Largest request the simulator accepts (header, body and trailing data);
// longer ones are dropped whole. A vcon block of 16 MiB fits.
constexpr uint32_t kMaxRequest = 16u * 1024u * 1024u + 64u;

// Header offsets of app_proto_head_t.
constexpr uint32_t kHeadMagic = 0;
constexpr uint32_t kHeadVersion = 4;
constexpr uint32_t kHeadSeq = 8;
constexpr uint32_t kHeadCmd = 12;
constexpr uint32_t kHeadResult = 16;
constexpr uint32_t kHeadBodyLen = 20;

struct Link;
struct LinkRecords;

// One open live stream of a link.
struct ChannelStream {
    uint32_t channel = 0;
    uint32_t stream = 0;
    uint32_t start_ms = 0;     // link clock of the first frame
    uint64_t video_index = 0;  // next video frame's index in this stream
    uint64_t audio_index = 0;
    int64_t skip_at = -1;  // knobs as they stood at the open
    int64_t repeat_at = -1;
};

// An answer waiting for its delay to pass.
struct PendingAnswer {
    uint32_t due_ms = 0;  // link clock
    std::vector<uint8_t> bytes;
    std::function<void(int32_t)> after;
    int32_t result = 0;
};

struct DeviceState {
    DeviceConfig cfg;
    orvd_device_t *orvd = nullptr;

    mutable std::mutex mu;  // links, retired, knobs, request counters, rng
    std::map<uint64_t, std::shared_ptr<Link>> links;
    std::vector<std::shared_ptr<Link>> retired;  // links gone down whose worker is to be joined
    bool stopping = false;
    std::map<uint32_t, uint32_t> delay_ms;
    std::set<uint32_t> withheld;
    std::map<uint32_t, int32_t> result_override;
    std::map<uint32_t, uint64_t> request_count;
    std::vector<BandwidthReport> bandwidth_reports;
    std::mt19937 rng{std::random_device{}()};

    std::atomic<int64_t> skip_at{-1};
    std::atomic<int64_t> repeat_at{-1};
    std::atomic<uint64_t> drop_after{0};
    std::atomic<bool> withhold_record_entries{false};
    std::atomic<uint64_t> replay_frames{0};
    std::atomic<uint64_t> replay_controls{0};
    std::vector<Recording> recordings;  // made at the start, then only read

    std::atomic<uint64_t> links_up{0};
    std::atomic<uint64_t> links_down{0};
    std::atomic<uint64_t> video_frames{0};
    std::atomic<uint64_t> audio_frames{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> streams{0};

    TalkStats talk;  // under mu
};

struct Link {
    DeviceState *dev = nullptr;
    uint64_t id = 0;
    uint32_t clock_base = 0;  // tick at link up; the link clock counts from it

    // Held for the whole of one message on the wire (every piece of a frame),
    // so that nothing is sent between the pieces. Taken before `mu`.
    std::mutex send_mu;
    std::vector<uint8_t> frame_buf;  // under send_mu

    std::mutex mu;  // streams, frame numbers, pending answers, wake-up
    std::map<uint32_t, ChannelStream> streams;
    std::map<uint32_t, uint32_t> next_frame_num;  // per channel, continued across opens
    std::deque<PendingAnswer> pending;
    std::shared_ptr<LinkRecords> records;  // playback and legacy search, made on first use
    // The worker sleeps until its next frame or answer is due, or until one
    // of these wakes it: a stream opened, an answer queued, the link stopped.
    std::condition_variable wake;
    bool woken = false;

    std::vector<uint8_t> rx;  // a request being collected; only the link's hooks touch it

    std::atomic<bool> stop{false};     // the worker ends
    std::atomic<bool> closing{false};  // the device dropped the link: send nothing more
    std::atomic<bool> exited{false};   // the worker has ended
    std::atomic<uint64_t> video_sent{0};
    std::thread worker;
};

// ---- core ----
uint32_t link_clock(const Link &link);
// Wakes the link's worker; the caller holds link.mu.
void wake_worker_locked(Link &link);
void log_line(const DeviceState &dev, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Sends one whole message on the link; the transport's result.
int link_send(Link &link, const uint8_t *data, uint32_t len);
// Sends under send_mu already held by the caller.
int link_send_locked(Link &link, const uint8_t *data, uint32_t len);
// Answers the request whose 24-byte header is `req` with command cmd + 1,
// the request's seq, `result` (unless a knob overrides it) and the body.
// A delay knob queues it; a withhold knob drops it. `after` runs with the
// result once the answer is sent (or dropped by the withhold knob).
void send_answer(Link &link, const uint8_t *req, int32_t result, const uint8_t *body,
                 uint32_t body_len, std::function<void(int32_t)> after = {});
// The same with `data` behind the body, outside body_len (the entries of an
// answer 41); an answer whose result ends up other than 0 carries no data.
void send_answer_data(Link &link, const uint8_t *req, int32_t result, const uint8_t *body,
                      uint32_t body_len, const uint8_t *data, uint32_t data_len,
                      std::function<void(int32_t)> after = {});
// The same with an answer command of the caller's choice and `data` sent
// behind the body, outside body_len, whatever the result.
void send_answer_as(Link &link, const uint8_t *req, uint32_t answer_cmd, int32_t result,
                    const uint8_t *body, uint32_t body_len, const uint8_t *data = nullptr,
                    uint32_t data_len = 0, std::function<void(int32_t)> after = {});
// A whole message (header, body, data behind it), no knob applied.
std::vector<uint8_t> build_message(uint32_t cmd, uint32_t seq, int32_t result, const uint8_t *body,
                                   uint32_t body_len, const uint8_t *data = nullptr,
                                   uint32_t data_len = 0);
// Sends a message in pieces of the configured piece size (the last one
// never below kMinLastPiece), under send_mu already held; false when a send
// failed.
bool send_in_pieces_locked(Link &link, const uint8_t *data, uint32_t total);
// Closes the link from the device side (the drop knob).
void drop_link(Link &link);

// ---- features ----
// Login requests 10, 130 and 140; `msg` is the whole request.
void login_request(Link &link, const uint8_t *msg, uint32_t len);
// Nonce request 120.
void nonce_request(Link &link, const uint8_t *msg, uint32_t len);
// Live-stream request 30 (op 2 open, op 1 close).
void stream_request(Link &link, const uint8_t *msg, uint32_t len);
// Sends the frames that are due on every open channel of the link; returns
// the milliseconds until the next one is due (0: send again at once).
uint32_t stream_service(Link &link);
// Bandwidth report 160 (no answer): recorded for the tests.
void bandwidth_request(Link &link, const uint8_t *msg, uint32_t len);
// PTZ request 20 and remote setup 80 and 150.
void ptz_request(Link &link, const uint8_t *msg, uint32_t len);
void setup_request(Link &link, const uint8_t *msg, uint32_t len);
// Device version 303, string data 306 and the firmware-upgrade notices 300
// and 305.
void dev_info_request(Link &link, const uint8_t *msg, uint32_t len);
// Vcon request 50: echoed as 51.
void vcon_request(Link &link, const uint8_t *msg, uint32_t len);
// Talk request 60 and talk frames ("MARF", whole).
void talk_request(Link &link, const uint8_t *msg, uint32_t len);
void talk_frame(Link &link, const uint8_t *frame, uint32_t len);
// Fills a payload as payload_index / payload_intact expect.
void fill_payload(uint8_t *payload, uint32_t size, uint64_t index);
// Drops the link's open streams (the link went down).
void stream_clear(Link &link);
// The recordings of a configuration (at most kMaxRecordings).
std::vector<Recording> make_recordings(const RecordsConfig &cfg);
// Record requests 40: search (op 1), play (3), pause (4), continue (5),
// stop (2).
void records_request(Link &link, const uint8_t *msg, uint32_t len);
// Legacy file search requests 90 (open), 100 (next) and 110 (stop).
void find_request(Link &link, const uint8_t *msg, uint32_t len);
// Sends the playback frames that are due on the link; returns the
// milliseconds until the next one is due.
uint32_t records_service(Link &link);

}  // namespace devsim
