// tavo-devsim: runs simulated devices (and optionally their p2p server) on
// loopback until SIGINT or SIGTERM.
#include <getopt.h>
#include <signal.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devsim.h"

namespace {

const char kUsage[] =
    "Usage: tavo-devsim [options]\n"
    "Runs simulated network video devices on the device side of the transport until\n"
    "SIGINT or SIGTERM. Each device prints \"device UID listening on IP:PORT\" once it\n"
    "listens; then \"ready\" is printed.\n"
    "\n"
    "Devices:\n"
    "  --uid UID              add a device with this id (repeatable; default: one\n"
    "                         device \"TAVOSIM-000001\")\n"
    "  --listen IP:PORT       listen address of the device named last (default\n"
    "                         127.0.0.1:0; port 0 picks a free port)\n"
    "  --p2p-server IP:PORT   also run a p2p server there (port 0: a free port) and\n"
    "                         register every device with it\n"
    "Login and nonce:\n"
    "  --user NAME            accepted user name (default admin)\n"
    "  --password TEXT        accepted password (default admin123)\n"
    "  --auth-info TEXT       accepted authentication text of command 130\n"
    "  --signature TEXT       accepted signature of command 130\n"
    "  --login-fail-result N  result of a refused login (default -1)\n"
    "  --nonce TEXT           nonce of every answer (default: random per request)\n"
    "Streams:\n"
    "  --fps N                video frames per second per channel (default 25; 0: as\n"
    "                         fast as the link takes them)\n"
    "  --gop N                an I frame every N video frames (default 25)\n"
    "  --frame-size BYTES     video payload size (default 4096, at most 16777112)\n"
    "  --width N, --height N  picture size (default 1280 x 720)\n"
    "  --audio-fps N          audio frames per second per channel (default 0: none)\n"
    "  --audio-size BYTES     audio payload size (default 320, at most 16777112)\n"
    "  --sample-rate N        audio sample rate (default 8000)\n"
    "  --sample-width N       audio sample width (default 16)\n"
    "  --audio-channels N     audio channels (default 1)\n"
    "  --piece-size BYTES     split frames larger than this into pieces of this size\n"
    "                         (default 65536, at least 128)\n"
    "Recordings:\n"
    "  --recordings N         recordings each channel holds (default 0)\n"
    "  --record-channels N    channels 0 .. N-1 hold recordings (default 1)\n"
    "  --record-begin SECS    begin of each channel's first recording (default\n"
    "                         1700000000); they follow each other\n"
    "  --record-span SECS     length of each recording (default 60)\n"
    "  --record-type N        record type of every recording (default 1)\n"
    "                         (at most 1000000 recordings in all)\n"
    "  --play-fps N           playback video frames per second per channel\n"
    "                         (default 25)\n"
    "Faults:\n"
    "  --delay CMD:MS         answer request CMD (e.g. 10, 30, 120) MS milliseconds late\n"
    "  --withhold CMD         never answer request CMD\n"
    "  --result CMD:VALUE     answer request CMD with result VALUE\n"
    "  --skip-frame INDEX     the video frame INDEX of each stream skips a frame number\n"
    "  --repeat-frame INDEX   the video frame INDEX of each stream repeats the number\n"
    "                         of the frame before it\n"
    "  --drop-after N         close each link after it sent N video frames\n"
    "  --withhold-entries     answers to record searches announce their entries\n"
    "                         but carry none\n"
    "Other:\n"
    "  --verbose              one line per link event and request on standard error\n"
    "  --help                 this text\n";

enum Opt {
    kUid = 256,
    kListen,
    kP2P,
    kUser,
    kPassword,
    kAuthInfo,
    kSignature,
    kLoginFail,
    kNonce,
    kFps,
    kGop,
    kFrameSize,
    kWidth,
    kHeight,
    kAudioFps,
    kAudioSize,
    kSampleRate,
    kSampleWidth,
    kAudioChannels,
    kPieceSize,
    kDelay,
    kWithhold,
    kResult,
    kSkip,
    kRepeat,
    kDropAfter,
    kRecordings,
    kRecordChannels,
    kRecordBegin,
    kRecordSpan,
    kRecordType,
    kWithholdEntries,
    kPlayFps,
    kVerbose,
    kHelp
};

bool parse_i64(const char *text, int64_t lo, int64_t hi, int64_t &out) {
    if (text == nullptr || *text == '\0') return false;
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool parse_u32(const char *text, uint32_t &out) {
    int64_t v = 0;
    if (!parse_i64(text, 0, UINT32_MAX, v)) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// "CMD:VALUE"
bool parse_pair(const char *text, uint32_t &cmd, int64_t lo, int64_t hi, int64_t &value) {
    const char *colon = std::strchr(text, ':');
    if (colon == nullptr) return false;
    const std::string left(text, colon);
    return parse_u32(left.c_str(), cmd) && parse_i64(colon + 1, lo, hi, value);
}

int usage_error(const char *what) {
    std::fprintf(stderr, "tavo-devsim: %s (see --help)\n", what);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    static_assert(devsim::kMaxFrameSize == 16777112, "--help states the largest payload");
    static const option long_opts[] = {
        {"uid", required_argument, nullptr, kUid},
        {"listen", required_argument, nullptr, kListen},
        {"p2p-server", required_argument, nullptr, kP2P},
        {"user", required_argument, nullptr, kUser},
        {"password", required_argument, nullptr, kPassword},
        {"auth-info", required_argument, nullptr, kAuthInfo},
        {"signature", required_argument, nullptr, kSignature},
        {"login-fail-result", required_argument, nullptr, kLoginFail},
        {"nonce", required_argument, nullptr, kNonce},
        {"fps", required_argument, nullptr, kFps},
        {"gop", required_argument, nullptr, kGop},
        {"frame-size", required_argument, nullptr, kFrameSize},
        {"width", required_argument, nullptr, kWidth},
        {"height", required_argument, nullptr, kHeight},
        {"audio-fps", required_argument, nullptr, kAudioFps},
        {"audio-size", required_argument, nullptr, kAudioSize},
        {"sample-rate", required_argument, nullptr, kSampleRate},
        {"sample-width", required_argument, nullptr, kSampleWidth},
        {"audio-channels", required_argument, nullptr, kAudioChannels},
        {"piece-size", required_argument, nullptr, kPieceSize},
        {"delay", required_argument, nullptr, kDelay},
        {"withhold", required_argument, nullptr, kWithhold},
        {"result", required_argument, nullptr, kResult},
        {"skip-frame", required_argument, nullptr, kSkip},
        {"repeat-frame", required_argument, nullptr, kRepeat},
        {"drop-after", required_argument, nullptr, kDropAfter},
        {"recordings", required_argument, nullptr, kRecordings},
        {"record-channels", required_argument, nullptr, kRecordChannels},
        {"record-begin", required_argument, nullptr, kRecordBegin},
        {"record-span", required_argument, nullptr, kRecordSpan},
        {"record-type", required_argument, nullptr, kRecordType},
        {"withhold-entries", no_argument, nullptr, kWithholdEntries},
        {"play-fps", required_argument, nullptr, kPlayFps},
        {"verbose", no_argument, nullptr, kVerbose},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };

    devsim::DeviceConfig base;
    std::vector<std::pair<std::string, std::string>> devices;  // uid, listen
    std::string p2p_listen;
    std::vector<std::pair<uint32_t, uint32_t>> delays;
    std::vector<uint32_t> withholds;
    std::vector<std::pair<uint32_t, int32_t>> results;
    int64_t skip_at = -1, repeat_at = -1;
    uint64_t drop_after = 0;
    bool withhold_entries = false;

    int c;
    while ((c = getopt_long(argc, argv, "", long_opts, nullptr)) != -1) {
        devsim::StreamConfig &s = base.stream;
        int64_t v = 0;
        uint32_t cmd = 0;
        bool ok = true;
        switch (c) {
            case kUid:
                devices.emplace_back(optarg, "127.0.0.1:0");
                break;
            case kListen:
                if (devices.empty()) devices.emplace_back(base.uid, "127.0.0.1:0");
                devices.back().second = optarg;
                break;
            case kP2P:
                p2p_listen = optarg;
                break;
            case kUser:
                base.user = optarg;
                break;
            case kPassword:
                base.password = optarg;
                break;
            case kAuthInfo:
                base.auth_info = optarg;
                break;
            case kSignature:
                base.signature = optarg;
                break;
            case kLoginFail:
                ok = parse_i64(optarg, INT32_MIN, INT32_MAX, v);
                base.login_fail_result = static_cast<int32_t>(v);
                break;
            case kNonce:
                base.nonce = optarg;
                break;
            case kFps:
                ok = parse_u32(optarg, s.fps);
                break;
            case kGop:
                ok = parse_u32(optarg, s.gop) && s.gop > 0;
                break;
            case kFrameSize:
                ok = parse_u32(optarg, s.frame_size) && s.frame_size > 0 &&
                     s.frame_size <= devsim::kMaxFrameSize;
                break;
            case kWidth:
                ok = parse_u32(optarg, s.width);
                break;
            case kHeight:
                ok = parse_u32(optarg, s.height);
                break;
            case kAudioFps:
                ok = parse_u32(optarg, s.audio_fps);
                break;
            case kAudioSize:
                ok = parse_u32(optarg, s.audio_size) && s.audio_size > 0 &&
                     s.audio_size <= devsim::kMaxFrameSize;
                break;
            case kSampleRate:
                ok = parse_u32(optarg, s.sample_rate);
                break;
            case kSampleWidth:
                ok = parse_u32(optarg, s.sample_width);
                break;
            case kAudioChannels:
                ok = parse_u32(optarg, s.audio_channels);
                break;
            case kPieceSize:
                ok = parse_u32(optarg, s.piece_size) && s.piece_size >= devsim::kMinPieceSize;
                break;
            case kDelay:
                ok = parse_pair(optarg, cmd, 0, UINT32_MAX, v);
                delays.emplace_back(cmd, static_cast<uint32_t>(v));
                break;
            case kWithhold:
                ok = parse_u32(optarg, cmd);
                withholds.push_back(cmd);
                break;
            case kResult:
                ok = parse_pair(optarg, cmd, INT32_MIN, INT32_MAX, v);
                results.emplace_back(cmd, static_cast<int32_t>(v));
                break;
            case kSkip:
                ok = parse_i64(optarg, 0, INT64_MAX, skip_at);
                break;
            case kRepeat:
                ok = parse_i64(optarg, 1, INT64_MAX, repeat_at);
                break;
            case kDropAfter:
                ok = parse_i64(optarg, 1, INT64_MAX, v);
                drop_after = static_cast<uint64_t>(v);
                break;
            case kRecordings:
                ok = parse_u32(optarg, base.records.per_channel);
                break;
            case kRecordChannels:
                ok = parse_u32(optarg, base.records.channels) && base.records.channels > 0 &&
                     base.records.channels <= 128;
                break;
            case kRecordBegin:
                ok = parse_u32(optarg, base.records.first_begin);
                break;
            case kRecordSpan:
                ok = parse_u32(optarg, base.records.span_s) && base.records.span_s > 0;
                break;
            case kRecordType:
                ok = parse_u32(optarg, base.records.type);
                break;
            case kPlayFps:
                ok = parse_u32(optarg, base.records.play_fps) && base.records.play_fps > 0;
                break;
            case kWithholdEntries:
                withhold_entries = true;
                break;
            case kVerbose:
                base.verbose = true;
                break;
            case kHelp:
                std::fputs(kUsage, stdout);
                return 0;
            default:
                return usage_error("unknown option");
        }
        if (!ok) {
            std::string what = "bad value";
            for (const option &o : long_opts) {
                if (o.name != nullptr && o.val == c) what += std::string(" for --") + o.name;
            }
            what += std::string(": ") + (optarg != nullptr ? optarg : "");
            return usage_error(what.c_str());
        }
    }
    if (optind < argc) return usage_error("unexpected argument");
    if (static_cast<uint64_t>(base.records.per_channel) * base.records.channels >
        devsim::kMaxRecordings)
        return usage_error("more than 1000000 recordings");
    if (devices.empty()) devices.emplace_back(base.uid, "127.0.0.1:0");

    // Block the stop signals in every thread (the transport's threads inherit
    // the mask) and take them with sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<devsim::P2PServer> p2p;
    if (!p2p_listen.empty()) {
        p2p = devsim::P2PServer::start(p2p_listen);
        if (!p2p) {
            std::fprintf(stderr, "tavo-devsim: cannot start the p2p server on %s\n",
                         p2p_listen.c_str());
            return 1;
        }
        std::printf("p2p server listening on %s\n", p2p->address().c_str());
    }

    std::vector<std::unique_ptr<devsim::Device>> running;
    for (const auto &[uid, listen] : devices) {
        devsim::DeviceConfig cfg = base;
        cfg.uid = uid;
        cfg.listen = listen;
        auto dev = devsim::Device::start(cfg);
        if (!dev) {
            std::fprintf(stderr, "tavo-devsim: cannot start device %s on %s\n", uid.c_str(),
                         listen.c_str());
            return 1;
        }
        for (auto [cmd, ms] : delays) dev->set_answer_delay(cmd, ms);
        for (uint32_t cmd : withholds) dev->set_withhold(cmd, true);
        for (auto [cmd, result] : results) dev->set_answer_result(cmd, result);
        dev->set_skip_frame_at(skip_at);
        dev->set_repeat_frame_at(repeat_at);
        dev->set_drop_after_frames(drop_after);
        dev->set_withhold_record_entries(withhold_entries);
        if (p2p && dev->register_with(p2p->address()) != 0) {
            std::fprintf(stderr, "tavo-devsim: cannot register device %s\n", uid.c_str());
            return 1;
        }
        const size_t colon = listen.rfind(':');
        const std::string ip = colon == std::string::npos ? listen : listen.substr(0, colon);
        std::printf("device %s listening on %s:%u\n", uid.c_str(), ip.c_str(),
                    static_cast<unsigned>(dev->port()));
        running.push_back(std::move(dev));
    }
    std::printf("ready\n");
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop_signals, &sig);
    std::fprintf(stderr, "tavo-devsim: signal %d, stopping\n", sig);
    running.clear();
    p2p.reset();
    return 0;
}
