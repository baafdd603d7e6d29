// Device simulator: devices on the device side of the transport that speak
// the application protocol (login, nonce, live streams with "NARF" video and
// "MARF" audio frames, record search, playback, legacy file search,
// bandwidth reports, PTZ, remote setup, device version, string data, firmware
// upgrade, vcon data and voice talk). Tests start devices in-process with
// this interface; the tavo-devsim command wraps the same code.
//
// Synthetic payloads carry only bytes >= 0x80, so that a continuation piece
// of a split frame never begins with a magic word. The first four payload
// bytes of every frame hold the frame's index within its stream (video and
// audio counted apart, from 0) seven bits per byte, low bits first; every
// further byte i of the payload is 0x80 | ((index + i) & 0x7F). See
// payload_index() and payload_intact().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace devsim {

constexpr uint32_t kNarfHeadSize = 104;
constexpr uint32_t kMarfHeadSize = 64;
// The piece size is never below this, so the header of a split frame always
// lies whole inside its first piece.
constexpr uint32_t kMinPieceSize = 128;
// The last piece of a split frame has at least this many bytes (a client
// refuses shorter deliveries); the piece before it is shortened to make up.
constexpr uint32_t kMinLastPiece = 4;
// Largest payload the simulator makes for one frame: a whole video frame,
// header included, stays within the 16 MiB that a client reassembles.
constexpr uint32_t kMaxFrameSize = 16u * 1024u * 1024u - kNarfHeadSize;

struct StreamConfig {
    uint32_t fps =
        25;  // video frames per second on each open channel; 0: as fast as the link takes them
    uint32_t gop =
        25;  // an I frame every gop video frames (the first of a stream too), P frames between
    uint32_t frame_size = 4096;  // payload bytes of each video frame (1 .. kMaxFrameSize)
    uint32_t width = 1280;
    uint32_t height = 720;
    uint32_t audio_fps = 0;     // audio frames per second on each open channel; 0: no audio
    uint32_t audio_size = 320;  // payload bytes of each audio frame
    uint32_t sample_rate = 8000;
    uint32_t sample_width = 16;
    uint32_t audio_channels = 1;
    // A frame whose whole size (header and payload) exceeds piece_size goes
    // out in several sends of piece_size bytes (the last one shorter, but
    // never below kMinLastPiece: the one before it is shortened instead).
    uint32_t piece_size = 65536;
};

// The recordings a device holds: every channel 0 .. channels - 1 holds
// per_channel recordings of span_s seconds each, one after the other from
// first_begin (seconds), all of the given type.
struct RecordsConfig {
    uint32_t per_channel = 0;
    uint32_t channels = 1;
    uint32_t first_begin = 1700000000;
    uint32_t span_s = 60;
    uint32_t type = 1;
    // Playback of a time range: this many "NARF" video frames per second on
    // each channel played (payload, gop and picture size as the live
    // stream's), until the range ends or the playback stops.
    uint32_t play_fps = 25;
};
// At most this many recordings over all channels.
constexpr uint64_t kMaxRecordings = 1000000;

struct Recording {
    uint32_t channel = 0;
    uint32_t type = 0;
    uint32_t begin_time = 0;
    uint32_t end_time = 0;
};

// PTZ, remote setup, device version, string data, firmware upgrade, vcon
// and talk.
struct ServicesConfig {
    std::string version_text = "TAVOSIM 1.0.0";  // body of the 304 answering a version request
    uint32_t ota_interval_ms = 100;              // between the progress messages 301 of an upgrade
    uint32_t ota_step = 10;                      // percent per progress message: 0, step, ..., 100
    int32_t ota_result = 0;                      // result of the 302 that ends an upgrade
    // The fixed remote-setup request (80) is answered with -70, so that the
    // client repeats it in the variable form (150).
    bool setup_fixed_unsupported = false;
};

// What the device saw of voice talk.
struct TalkStats {
    uint64_t calls = 0;    // requests 60 op 1 (each answered 61)
    uint64_t hangups = 0;  // requests 60 op 2 (not answered)
    uint64_t frames = 0;   // talk frames received
    uint64_t bytes = 0;    // their audio bytes
    std::string codec;     // of the last frame
    uint32_t last_size = 0, sample_rate = 0, sample_width = 0, channels = 0;
    float compress_ratio = 0;
    bool all_intact = true;  // every frame's size field matched its delivery
};

struct DeviceConfig {
    std::string uid = "TAVOSIM-000001";
    std::string listen = "127.0.0.1:0";  // port 0 picks a free port
    std::string user = "admin";
    std::string password = "admin123";
    // The authentication text and signature that command 130 accepts (their
    // first 64 bytes are compared); with an empty auth_info it accepts none.
    std::string auth_info;
    std::string signature;
    // The nonce text of every answer 121 (at most 63 characters are sent);
    // empty: a fresh random text per request.
    std::string nonce;
    int32_t login_fail_result = -1;  // result of a login with wrong credentials
    StreamConfig stream;
    RecordsConfig records;
    ServicesConfig services;
    bool verbose = false;  // one line per link event and request on standard error
};

// One bandwidth report (command 160) a client sent to a device.
struct BandwidthReport {
    uint64_t link = 0;   // the link it came on
    uint32_t rate = 0;   // the reported value
    uint32_t at_ms = 0;  // the link clock (milliseconds since the link came up)
};

struct DeviceState;

class Device {
public:
    // Starts listening; nullptr when the transport refuses (address in use...).
    static std::unique_ptr<Device> start(const DeviceConfig &config);
    ~Device();  // stops the device: every link is closed
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    uint16_t port() const;
    const std::string &uid() const;
    // Announces the device to a p2p server "ip:port"; the transport's result.
    int register_with(const std::string &p2p_server);

    // Knobs; each takes effect for the next request or frame.
    // Answers to request `cmd` (10, 30, 120 ...) go out ms milliseconds late.
    void set_answer_delay(uint32_t cmd, uint32_t ms);
    // Answers to request `cmd` are not sent at all (a stream still starts).
    void set_withhold(uint32_t cmd, bool withhold);
    // Answers to request `cmd` carry `result` whatever the request held.
    void set_answer_result(uint32_t cmd, int32_t result);
    void clear_answer_result(uint32_t cmd);
    // In every stream opened from now on, the video frame with this index
    // gets a frame number one higher than consecutive (a gap), or the number
    // of the frame before it (a repeat); later frames count on from there.
    // -1 turns the knob off.
    void set_skip_frame_at(int64_t index);
    void set_repeat_frame_at(int64_t index);
    // Each link is closed by the device once it has sent n video frames; 0 off.
    void set_drop_after_frames(uint64_t n);
    // Answers 41 announce their batch of record entries but carry none.
    void set_withhold_record_entries(bool withhold);

    // The recordings the device holds, channel by channel in time order;
    // record searches answer from this list.
    const std::vector<Recording> &recordings() const;

    // Closes every client link (the clients see the link dropped); returns
    // how many were closed.
    int drop_links();
    // Closes one client link chosen by `pick` (modulo the number of links);
    // returns 1, or 0 when there is none.
    int drop_one_link(uint32_t pick);
    // Sends `len` bytes as they are, as one message on every client link
    // (a malformed or oversized message, for tests); returns how many links
    // took it.
    int send_raw(const void *data, uint32_t len);

    // Counters since the start.
    uint64_t requests(uint32_t cmd) const;  // whole requests with that code received
    uint64_t links_up() const;
    uint64_t links_down() const;
    uint32_t active_links() const;
    uint64_t video_frames_sent() const;
    uint64_t audio_frames_sent() const;
    uint64_t bytes_sent() const;
    uint64_t active_streams() const;      // open channels over all links
    uint64_t replay_frames_sent() const;  // playback video frames, over all links
    // Pauses, continues and stops of playbacks applied; once one is counted,
    // no frame of the playback that it paused or stopped is still on its way.
    uint64_t replay_controls_applied() const;
    // Every bandwidth report received, oldest first.
    std::vector<BandwidthReport> bandwidth_reports() const;
    TalkStats talk_stats() const;

private:
    explicit Device(std::unique_ptr<DeviceState> state);
    std::unique_ptr<DeviceState> state_;
};

// A p2p server that resolves device ids to addresses.
class P2PServer {
public:
    static std::unique_ptr<P2PServer> start(const std::string &listen = "127.0.0.1:0");
    ~P2PServer();
    P2PServer(const P2PServer &) = delete;
    P2PServer &operator=(const P2PServer &) = delete;
    uint16_t port() const;
    std::string address() const;  // "127.0.0.1:port"

private:
    struct Impl;
    explicit P2PServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The stream index that a payload made by the simulator carries; -1 when
// the payload is shorter than 4 bytes or not of the simulator's making.
int64_t payload_index(const uint8_t *payload, size_t size);
// True when every byte of the payload is what the simulator wrote for that
// index.
bool payload_intact(const uint8_t *payload, size_t size);

}  // namespace devsim
