// tavo-devsim: runs simulated devices (and optionally their p2p server) on
// loopback until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "foundation/build_info.h"

namespace {

// The command line is turned into one shared device configuration plus a list of id and
// listen-address pairs, and everything is started from those. The helpers parse and range-check
// option values, and main's option loop stops with exit code 2 at the first bad one. The stop
// signals are blocked before the p2p server and the devices start. The server comes first, because
// the devices register with its real address. After "ready" the main thread sleeps in sigwait; a
// signal then tears down the devices before the server.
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
    "  --password TEXT        accepted password (default admin123; also from\n"
    "                         --password-file or the environment variable\n"
    "                         TAVO_PASSWORD, which keep it off the process list)\n"
    "  --password-file FILE   read the accepted password from the first line of FILE\n"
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
    "Recordings (searched by request 40 and by the legacy file search, whose\n"
    "condition words are 0 the channel (0xFFFFFFFF any), 1 the type (0 any), 2 and 3\n"
    "the time range; played back by request 40):\n"
    "  --recordings N         recordings each channel holds (default 0)\n"
    "  --record-channels N    channels 0 .. N-1 hold recordings (default 1)\n"
    "  --record-begin SECS    begin of each channel's first recording (default\n"
    "                         1700000000); they follow each other\n"
    "  --record-span SECS     length of each recording (default 60)\n"
    "  --record-type N        record type of every recording (default 1)\n"
    "                         (at most 1000000 recordings in all)\n"
    "  --play-fps N           playback video frames per second per channel\n"
    "                         (default 25)\n"
    "Device services:\n"
    "  --version-text TEXT    body of the answer to a device-version request\n"
    "                         (default \"TAVOSIM 1.0.0\")\n"
    "  --ota-interval MS      milliseconds between upgrade progress messages (default 100)\n"
    "  --ota-step PERCENT     percent per progress message (default 10)\n"
    "  --ota-result N         result that ends an upgrade (default 0)\n"
    "  --setup-fixed-unsupported\n"
    "                         answer fixed remote-setup requests with -70\n"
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
    "  --version              the simulator's version\n"
    "  --help                 this text\n"
    "Exit code: 0 after SIGINT or SIGTERM, 1 when a device or the p2p server cannot\n"
    "start, 2 for a usage error.\n";

// Values start at 256 so that they cannot collide with the character codes ':' and '?' that
// getopt_long itself returns; both arrive in the same switch in main.
enum Opt {
    kUid = 256,
    kListen,
    kP2P,
    kUser,
    kPassword,
    kPasswordFile,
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
    kVersionText,
    kOtaInterval,
    kOtaStep,
    kOtaResult,
    kSetupFixedUnsupported,
    kVerbose,
    kVersion,
    kHelp
};

// What each option takes, for the message about a bad or missing value.
struct Allowed {
    int opt;
    const char *text;
};
// These texts go into messages and check nothing: the limits are enforced in main's switch, so a
// range changed there has to be changed here too. An option without an entry gets the fallback of
// allowed_for.
const Allowed kAllowed[] = {
    {kUid, "1 to 63 characters of A-Z a-z 0-9 '.' '_' '-'"},
    {kListen, "IP:PORT, an IPv4 address and a port from 0 to 65535"},
    {kP2P, "IP:PORT, an IPv4 address and a port from 0 to 65535"},
    {kUser, "a text"},
    {kPassword, "a text"},
    {kPasswordFile, "a readable file whose first line is the password"},
    {kAuthInfo, "a text"},
    {kSignature, "a text"},
    {kLoginFail, "a whole number from -2147483648 to 2147483647"},
    {kNonce, "a text"},
    {kFps, "a whole number from 0 to 4294967295"},
    {kGop, "a whole number from 1 to 4294967295"},
    {kFrameSize, "a whole number from 1 to 16777112"},
    {kWidth, "a whole number from 0 to 4294967295"},
    {kHeight, "a whole number from 0 to 4294967295"},
    {kAudioFps, "a whole number from 0 to 4294967295"},
    {kAudioSize, "a whole number from 1 to 16777112"},
    {kSampleRate, "a whole number from 0 to 4294967295"},
    {kSampleWidth, "a whole number from 0 to 4294967295"},
    {kAudioChannels, "a whole number from 0 to 4294967295"},
    {kPieceSize, "a whole number from 128 to 4294967295"},
    {kDelay, "CMD:MS, two whole numbers from 0 to 4294967295"},
    {kWithhold, "a command number from 0 to 4294967295"},
    {kResult, "CMD:VALUE, a command number and a result from -2147483648 to 2147483647"},
    {kSkip, "a frame index from 0 to 9223372036854775807"},
    {kRepeat, "a frame index from 1 to 9223372036854775807"},
    {kDropAfter, "a frame count from 1 to 9223372036854775807"},
    {kRecordings, "a whole number from 0 to 4294967295, at most 1000000 recordings in all"},
    {kRecordChannels, "a whole number from 1 to 128"},
    {kRecordBegin, "a whole number of seconds from 0 to 4294967295"},
    {kRecordSpan, "a whole number of seconds from 1 to 4294967295"},
    {kRecordType, "a whole number from 0 to 4294967295"},
    {kPlayFps, "a whole number from 1 to 4294967295"},
    {kOtaInterval, "a whole number of milliseconds from 0 to 4294967295"},
    {kOtaStep, "a whole number from 1 to 4294967295"},
    {kOtaResult, "a whole number from -2147483648 to 2147483647"},
};

// Searches the table linearly, which is enough because it runs just once, on the way to a usage
// error. It returns a pointer to static text, so the caller has nothing to free.
const char *allowed_for(int opt) {
    for (const Allowed &a : kAllowed) {
        if (a.opt == opt) return a.text;
    }
    return "see --help";
}

// Accepts a decimal number that fills the whole text and lies in [lo, hi], both ends included. On
// failure `out` keeps its old value, which is why callers start it at a known one.
bool parse_i64(const char *text, int64_t lo, int64_t hi, int64_t &out) {
    if (text == nullptr || *text == '\0') return false;
    // strtoll reports overflow through errno but does not clear it on success, so an error left by
    // an earlier call would otherwise reject a good number.
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    // `end` stops at the first character that is not part of the number: for "25x" it points at
    // 'x', so the text is refused instead of being read as 25.
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

// Parsing goes through 64 bits so that "-1" and "4294967296" fail the range check instead of
// wrapping to 4294967295 and 0. `out` is written only on success.
bool parse_u32(const char *text, uint32_t &out) {
    int64_t v = 0;
    if (!parse_i64(text, 0, UINT32_MAX, v)) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// "CMD:VALUE"
bool parse_pair(const char *text, uint32_t &cmd, int64_t lo, int64_t hi, int64_t &value) {
    // The split is at the first colon: "30:500" gives command 30 and value 500, while "30:5:1"
    // fails because "5:1" is not a number. `cmd` may already be set when the value turns out bad,
    // so the result has to be checked before either is used.
    const char *colon = std::strchr(text, ':');
    if (colon == nullptr) return false;
    const std::string left(text, colon);
    return parse_u32(left.c_str(), cmd) && parse_i64(colon + 1, lo, hi, value);
}

// Returns the exit code for usage errors, so main can print the message and leave in one return
// statement.
int usage_error(const std::string &what) {
    std::fprintf(stderr, "tavo-devsim: %s (see --help)\n", what.c_str());
    return 2;
}

// Compares against explicit ASCII ranges, so the locale has no influence on which letters pass.
// The length limit counts bytes, and an empty id is refused.
bool valid_uid(const std::string &uid) {
    if (uid.empty() || uid.size() > 63) return false;
    for (char ch : uid) {
        const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                        (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' || ch == '-';
        if (!ok) return false;
    }
    return true;
}

// "a.b.c.d:port" with a port from 0 to 65535.
bool parse_ipv4_port(const std::string &text, sockaddr_in &addr) {
    // The address is whatever stands before the last colon. With ":8000" that part is empty, which
    // passes the port check but is refused by inet_pton below.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    int64_t port = 0;
    if (!parse_i64(text.c_str() + colon + 1, 0, 65535, port)) return false;
    // Clears the whole structure first, so no stale bytes remain in its padding when it is handed
    // to bind. From here on `addr` is modified even if the address part proves bad.
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton returns 0 for malformed text and -1 for an unsupported family, so success has to
    // be tested as exactly 1. Host names are not resolved: "localhost:80" fails.
    return inet_pton(AF_INET, text.substr(0, colon).c_str(), &addr.sin_addr) == 1;
}

// The transport gives no reason when it cannot listen: bind a probe socket
// to the same address to learn the system's error text.
std::string why_cannot_listen(const std::string &where) {
    sockaddr_in addr{};
    if (!parse_ipv4_port(where, addr)) return "not an IPv4 address and port";
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    const int one = 1;
    // Without this, connections lingering from an earlier run could make the probe fail with
    // "address in use" and hide the real reason.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // This text remains when the probe can bind and listen, meaning the system offers no
    // explanation for the failed start.
    std::string why = "the transport refused to start";
    // listen is tried as well because an address can sometimes be bound and still be refused for
    // listening. errno is read right after the failing call, before close can change it.
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 1) != 0) {
        why = std::strerror(errno);
    }
    close(fd);
    return why;
}

// The first line of the file, without its line end.
bool read_password_file(const char *path, std::string &out, std::string &why) {
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) {
        why = std::strerror(errno);
        return false;
    }
    char line[1024];
    // The outcome is kept in a flag so that the file is closed on both paths. fgets returns null
    // when not even one character could be read; a file holding just a line end therefore counts
    // as read and gives an empty password.
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!got) {
        why = "the file is empty";
        return false;
    }
    // strcspn yields the index of the first CR or LF, so "abc\r\n" is cut at index 3. With no line
    // end it yields the length, and the write merely replaces the existing NUL.
    line[std::strcspn(line, "\r\n")] = '\0';
    out = line;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    // The limit is spelled out as a literal in the help text and in the table of allowed values;
    // the build breaks here if the constant moves away from them.
    static_assert(devsim::kMaxFrameSize == 16777112, "--help states the largest payload");
    // With a null flag pointer, getopt_long returns the entry's last member, which is what the
    // switch below selects on. The all-zero entry ends the table for getopt_long. The bad-value
    // message also walks this table to recover an option's name.
    static const option long_opts[] = {
        {"uid", required_argument, nullptr, kUid},
        {"listen", required_argument, nullptr, kListen},
        {"p2p-server", required_argument, nullptr, kP2P},
        {"user", required_argument, nullptr, kUser},
        {"password", required_argument, nullptr, kPassword},
        {"password-file", required_argument, nullptr, kPasswordFile},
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
        {"version-text", required_argument, nullptr, kVersionText},
        {"ota-interval", required_argument, nullptr, kOtaInterval},
        {"ota-step", required_argument, nullptr, kOtaStep},
        {"ota-result", required_argument, nullptr, kOtaResult},
        {"setup-fixed-unsupported", no_argument, nullptr, kSetupFixedUnsupported},
        {"verbose", no_argument, nullptr, kVerbose},
        {"version", no_argument, nullptr, kVersion},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };

    // Holds the settings common to all devices. It is copied when the devices start, after
    // parsing, so an option applies to every device no matter whether it stands before or after a
    // --uid.
    devsim::DeviceConfig base;
    std::vector<std::pair<std::string, std::string>> devices;  // uid, listen
    std::string p2p_listen;
    // The fault settings are collected apart from the configuration because they are applied
    // through setters on a device that has been started. The lists keep repeated options in
    // command-line order.
    std::vector<std::pair<uint32_t, uint32_t>> delays;
    std::vector<uint32_t> withholds;
    std::vector<std::pair<uint32_t, int32_t>> results;
    // These starting values lie outside what the options accept (--skip-frame from 0,
    // --repeat-frame and --drop-after from 1), so they stand for "not given" when they are passed
    // to the setters.
    int64_t skip_at = -1, repeat_at = -1;
    uint64_t drop_after = 0;
    bool withhold_entries = false;
    // Read before the option loop, so --password and --password-file override it; between those
    // two, the later one wins. An empty variable is ignored and leaves the default password.
    if (const char *env = std::getenv("TAVO_PASSWORD"); env != nullptr && *env != '\0') {
        base.password = env;
    }

    // Messages about bad options are ours (":" reports a missing value apart).
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":", long_opts, nullptr)) != -1) {
        // A reference, so the stream cases below write straight into the shared configuration.
        devsim::StreamConfig &s = base.stream;
        int64_t v = 0;
        uint32_t cmd = 0;
        // Most cases store the value before the check after the switch looks at this flag. That is
        // harmless, because a false flag leaves main before any setting is used.
        bool ok = true;
        switch (c) {
            case kUid:
                ok = valid_uid(optarg);
                devices.emplace_back(optarg, "127.0.0.1:0");
                break;
            case kListen: {
                // The parsed address serves only as a check; the original text is kept, since the
                // devices take their listen address as a string.
                sockaddr_in addr{};
                ok = parse_ipv4_port(optarg, addr);
                if (devices.empty()) devices.emplace_back(base.uid, "127.0.0.1:0");
                devices.back().second = optarg;
                break;
            }
            case kP2P: {
                sockaddr_in addr{};
                ok = parse_ipv4_port(optarg, addr);
                // Non-empty text here is what later switches the p2p server on. Repeating the
                // option replaces the address and does not add a second server.
                p2p_listen = optarg;
                break;
            }
            case kUser:
                base.user = optarg;
                break;
            case kPassword:
                base.password = optarg;
                break;
            case kPasswordFile: {
                std::string why;
                // Reports its own error instead of clearing the flag, because the reason (a system
                // error or an empty file) would be lost in the general bad-value message.
                if (!read_password_file(optarg, base.password, why)) {
                    return usage_error(std::string("cannot read --password-file ") + optarg +
                                       ": " + why);
                }
                break;
            }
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
                // The upper bound is the one asserted at the top of main. The message quotes the
                // literal, while the comparison uses the constant.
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
                // The range given here makes the narrowing cast on the next line lossless.
                // "--delay 30:500" adds the pair (30, 500), and further --delay options add more
                // pairs.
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
                // Starts at 1 because the frame repeats the number of the one before it, and frame
                // 0 has none.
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
                // 128 is the number of channels the mask in request 40 can name; recordings on
                // higher channels could not be found by that search.
                ok = parse_u32(optarg, base.records.channels) && base.records.channels > 0 &&
                     base.records.channels <= 128;
                break;
            case kRecordBegin:
                ok = parse_u32(optarg, base.records.first_begin);
                break;
            case kRecordSpan:
                // A recording's end is its begin plus this span, so with zero it would cover no
                // time at all.
                ok = parse_u32(optarg, base.records.span_s) && base.records.span_s > 0;
                break;
            case kRecordType:
                ok = parse_u32(optarg, base.records.type);
                break;
            case kPlayFps:
                ok = parse_u32(optarg, base.records.play_fps) && base.records.play_fps > 0;
                break;
            case kVersionText:
                base.services.version_text = optarg;
                break;
            case kOtaInterval:
                ok = parse_u32(optarg, base.services.ota_interval_ms);
                break;
            case kOtaStep:
                ok = parse_u32(optarg, base.services.ota_step) && base.services.ota_step > 0;
                break;
            case kOtaResult:
                ok = parse_i64(optarg, INT32_MIN, INT32_MAX, v);
                base.services.ota_result = static_cast<int32_t>(v);
                break;
            case kSetupFixedUnsupported:
                base.services.setup_fixed_unsupported = true;
                break;
            case kWithholdEntries:
                withhold_entries = true;
                break;
            case kVerbose:
                base.verbose = true;
                break;
            case kVersion:
                std::printf("tavo-devsim %s\n", tavo_version_text);
                return 0;
            case kHelp:
                std::fputs(kUsage, stdout);
                return 0;
            case ':':
                // A value can be missing only when the option is the last argument, so argv[optind
                // - 1] is that option. getopt_long leaves its table value in optopt, which finds
                // the text of what it takes.
                return usage_error(std::string("missing value for ") + argv[optind - 1] + " (" +
                                   allowed_for(optopt) + ")");
            // Reached through '?', which getopt_long returns for an unknown or ambiguous name, and
            // also for a value given to an option that takes none, such as "--verbose=1".
            default:
                return usage_error(std::string("unknown option ") + argv[optind - 1]);
        }
        if (!ok) {
            std::string name = "?";
            // Finds the name by the returned value. The null test skips the closing table entry,
            // whose name must not be turned into a string. optarg is set here, since only options
            // that take a value can clear the flag.
            for (const option &o : long_opts) {
                if (o.name != nullptr && o.val == c) name = o.name;
            }
            return usage_error("bad value for --" + name + ": '" + optarg + "' (allowed: " +
                               allowed_for(c) + ")");
        }
    }
    // getopt_long has stopped at optind; whatever remains is not an option, and no positional
    // arguments are accepted.
    if (optind < argc) return usage_error(std::string("unexpected argument ") + argv[optind]);
    // Checked after the loop because the two options can come in either order. The product is
    // taken in 64 bits: 33554432 recordings on 128 channels would wrap to 0 in 32 bits and pass.
    // Without this check make_recordings would cut the list short at its limit.
    if (static_cast<uint64_t>(base.records.per_channel) * base.records.channels >
        devsim::kMaxRecordings)
        return usage_error("--recordings times --record-channels is more than 1000000 recordings");
    // Covers a command line with neither --uid nor --listen, so at least one device is started.
    if (devices.empty()) devices.emplace_back(base.uid, "127.0.0.1:0");

    // Block the stop signals in every thread (the transport's threads inherit
    // the mask) and take them with sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Must come before the first start below, because a thread copies the mask of its creator at
    // the moment it is created. A thread without the block could receive the signal and end the
    // process before any cleanup.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a link whose peer has gone then fails with an error instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);

    // Declared before the devices so that an early return destroys them first and the server
    // afterwards, the same order as the regular shutdown at the end.
    std::unique_ptr<devsim::P2PServer> p2p;
    if (!p2p_listen.empty()) {
        p2p = devsim::P2PServer::start(p2p_listen);
        if (!p2p) {
            std::fprintf(stderr, "tavo-devsim: cannot start the p2p server on %s: %s\n",
                         p2p_listen.c_str(), why_cannot_listen(p2p_listen).c_str());
            return 1;
        }
        // Prints the address the server reports, not the one asked for, because they differ when
        // port 0 was given.
        std::printf("p2p server listening on %s\n", p2p->address().c_str());
    }

    std::vector<std::unique_ptr<devsim::Device>> running;
    for (const auto &[uid, listen] : devices) {
        // A fresh copy for each device, so its id and listen address do not leak into the next
        // one.
        devsim::DeviceConfig cfg = base;
        cfg.uid = uid;
        cfg.listen = listen;
        auto dev = devsim::Device::start(cfg);
        if (!dev) {
            std::fprintf(stderr, "tavo-devsim: cannot start device %s on %s: %s\n", uid.c_str(),
                         listen.c_str(), why_cannot_listen(listen).c_str());
            return 1;
        }
        // The setters need a started device, so it is already listening while they run. They are
        // finished before its "listening" line is printed and before "ready", so a client that
        // waits for "ready" meets the full fault setup.
        for (auto [cmd, ms] : delays) dev->set_answer_delay(cmd, ms);
        for (uint32_t cmd : withholds) dev->set_withhold(cmd, true);
        for (auto [cmd, result] : results) dev->set_answer_result(cmd, result);
        dev->set_skip_frame_at(skip_at);
        dev->set_repeat_frame_at(repeat_at);
        dev->set_drop_after_frames(drop_after);
        dev->set_withhold_record_entries(withhold_entries);
        // Registration is skipped without a server; zero means success. A failure ends the
        // program, and the devices already started are destroyed with the vector.
        if (p2p && dev->register_with(p2p->address()) != 0) {
            std::fprintf(stderr, "tavo-devsim: cannot register device %s with the p2p server %s\n",
                         uid.c_str(), p2p->address().c_str());
            return 1;
        }
        const size_t colon = listen.rfind(':');
        const std::string ip = colon == std::string::npos ? listen : listen.substr(0, colon);
        std::printf("device %s listening on %s:%u\n", uid.c_str(), ip.c_str(),
                    static_cast<unsigned>(dev->port()));
        // The vector takes ownership and keeps the device alive; left in the local pointer, it
        // would be destroyed at the end of this iteration.
        running.push_back(std::move(dev));
    }
    std::printf("ready\n");
    // Output to a pipe is buffered in blocks, and the next step waits indefinitely. Without the
    // flush, a script reading the pipe could wait for "ready" until the simulator is stopped.
    std::fflush(stdout);

    int sig = 0;
    // Takes a blocked signal without a handler, so the cleanup below runs as ordinary code. A
    // signal that came during startup has stayed pending and is returned at once.
    sigwait(&stop_signals, &sig);
    std::fprintf(stderr, "tavo-devsim: signal %d, stopping\n", sig);
    // Devices go before the server they registered with, so it is still there while they shut
    // down.
    running.clear();
    p2p.reset();
    return 0;
}
