// Logging, the clock, the frame header and the socket helpers of the
// transport.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/wire.h"
#include "orv_internal.h"

namespace orv {

// ---- logging ----
namespace {
// Level and hook are separate atomics, so log_line reads them without a lock while another thread
// changes them.
std::atomic<int> g_log_level{LOG_ERROR};
std::atomic<orv_log_func_t> g_log_hook{nullptr};
}  // namespace

void set_log_level(int level) { g_log_level.store(level); }
void set_log_hook(orv_log_func_t func) { g_log_hook.store(func); }

void log_line(int level, const char *fmt, ...) {
    // Larger levels are more verbose. A message at LOG_QUIET or below is dropped whatever the
    // threshold.
    if (level > g_log_level.load() || level <= LOG_QUIET) return;
    // Loaded once, so the null test and the call below use the same pointer even if set_log_hook
    // runs in between.
    orv_log_func_t hook = g_log_hook.load();
    // Without a hook only errors reach standard error.
    if (hook == nullptr && level != LOG_ERROR) return;
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    // The prefix takes 11 characters and msg at most 1023, so with the terminator 1035 bytes are
    // needed and the prefix causes no further cut.
    char line[1100];
    snprintf(line, sizeof line, "|%5s|ORV|%s", level == LOG_ERROR ? "ERROR" : "INFO", msg);
    if (hook != nullptr) {
        hook(line);
    } else {
        fprintf(stderr, "%s\n", line);
    }
}

// ---- clock ----
uint64_t now_ms() {
    using namespace std::chrono;
    // The steady clock does not jump when the wall clock is set, so deadlines built on it keep
    // their length.
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

int ms_until(uint64_t deadline) {
    uint64_t now = now_ms();
    // Tested before the subtraction, which is unsigned and would wrap for a deadline already past.
    if (now >= deadline) return 0;
    uint64_t left = deadline - now;
    // Capped to fit the int that poll takes. With 90 seconds left this gives 60000, so a poll that
    // times out does not prove the deadline has passed; callers must ask again.
    return left > 60000 ? 60000 : static_cast<int>(left);
}

// ---- frames ----
void put_frame_header(uint8_t *out, uint8_t type, uint32_t len) {
    out[0] = 'O';
    out[1] = 'V';
    out[2] = FRAME_VERSION;
    out[3] = type;
    put_u32le(out + 4, len);
}

bool get_frame_header(const uint8_t *in, uint8_t *type, uint32_t *len) {
    // On a mismatch neither output is written. The length is not judged here, so the caller must
    // bound it before using it.
    if (in[0] != 'O' || in[1] != 'V' || in[2] != FRAME_VERSION) return false;
    *type = in[3];
    *len = get_u32le(in + 4);
    return true;
}

bool valid_uid(const char *uid) {
    if (uid == nullptr) return false;
    // Looks at no more than UID_MAX + 1 characters, enough to tell an overlong uid from one of
    // exactly UID_MAX.
    size_t n = strnlen(uid, UID_MAX + 1);
    if (n == 0 || n > UID_MAX) return false;
    for (size_t i = 0; i < n; i++) {
        char c = uid[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// ---- addresses ----
bool parse_addr(const char *text, sockaddr_in *out, bool allow_zero) {
    if (text == nullptr) return false;
    size_t n = strnlen(text, 64);
    // At most 63 characters pass, so the copy below fits buf together with its terminator.
    if (n == 0 || n >= 64) return false;
    char buf[64];
    memcpy(buf, text, n + 1);
    char *colon = strrchr(buf, ':');
    if (colon == nullptr || colon == buf || colon[1] == '\0') return false;
    *colon = '\0';
    const char *port_text = colon + 1;
    uint32_t port = 0;
    for (const char *p = port_text; *p != '\0'; p++) {
        // Five digits at most keep the sum from overflowing: 70000 gets through the loop and is
        // refused by the range check after it.
        if (*p < '0' || *p > '9' || p - port_text >= 5) return false;
        port = port * 10 + static_cast<uint32_t>(*p - '0');
    }
    // Port 0 is of use only for listening, where the system then picks a free port.
    if (port > 65535 || (port == 0 && !allow_zero)) return false;
    in_addr ip{};
    // Takes a numeric IPv4 address only; a host name fails here and no lookup is made.
    if (inet_pton(AF_INET, buf, &ip) != 1) return false;
    // Reached only when all checks have passed, so a failed parse leaves the caller's address
    // untouched.
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_addr = ip;
    out->sin_port = htons(static_cast<uint16_t>(port));
    return true;
}

std::string addr_text(const sockaddr_in &addr) {
    char ip[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    char out[64];
    snprintf(out, sizeof out, "%s:%u", ip, static_cast<unsigned>(ntohs(addr.sin_port)));
    return out;
}

// ---- abort slot ----
bool AbortSlot::arm(int new_fd) {
    std::lock_guard<std::mutex> g(mu);
    // An abort that came before the connect still counts: arm refuses the socket, and neither arm
    // nor disarm resets the flag.
    if (aborted) return false;
    fd = new_fd;
    return true;
}

void AbortSlot::disarm() {
    std::lock_guard<std::mutex> g(mu);
    // Must happen before the descriptor is closed. Otherwise a later abort could shut down an
    // unrelated socket that was given the same number.
    fd = -1;
}

void AbortSlot::abort() {
    std::lock_guard<std::mutex> g(mu);
    aborted = true;
    // Shut down, not closed: this wakes a thread polling the socket but leaves the descriptor to
    // its owner, which still has to close it.
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

// ---- sockets ----
void close_fd(int fd) {
    if (fd >= 0) close(fd);
}

void set_nodelay(int fd) {
    int one = 1;
    // Small frames go out at once instead of being held back to be merged. A failure costs only
    // latency, so the result is ignored.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

static int new_socket() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) set_nodelay(fd);
    return fd;
}

static int errno_code(int err) {
    switch (err) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ENETUNREACH:
    case EHOSTUNREACH:
        return ORV_ERR_REFUSED;
    case ETIMEDOUT:
        return ORV_ERR_TIMEOUT;
    default:
        return ORV_ERR_SYSTEM;
    }
}

// Connects in non-blocking mode so that the deadline and an abort can end the wait. On success the
// slot stays armed and the caller owns the descriptor; on failure the socket is closed, the slot
// disarmed if it was armed, and fd_out not written.
int tcp_connect(const sockaddr_in &addr, uint64_t deadline, AbortSlot *slot, int *fd_out) {
    int fd = new_socket();
    if (fd < 0) return ORV_ERR_SYSTEM;
    if (slot != nullptr && !slot->arm(fd)) {
        close(fd);
        return ORV_ERR_CLOSED;
    }
    auto fail = [&](int code) {
        if (slot != nullptr) slot->disarm();
        close(fd);
        return code;
    };
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(ORV_ERR_SYSTEM);
    int rc = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    if (rc != 0 && errno != EINPROGRESS) return fail(errno_code(errno));
    // Skipped when connect succeeded at once.
    while (rc != 0) {
        pollfd p{fd, POLLOUT, 0};
        int left = ms_until(deadline);
        if (left == 0) return fail(ORV_ERR_TIMEOUT);
        int n = poll(&p, 1, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(ORV_ERR_SYSTEM);
        // Perhaps only the 60-second cap ran out; the check at the top of the loop decides whether
        // time is up.
        if (n == 0) continue;
        // The shutdown made by an abort also wakes poll, so the flag is read first to report
        // ORV_ERR_CLOSED rather than a network error.
        if (slot != nullptr) {
            bool aborted;
            {
                std::lock_guard<std::mutex> g(slot->mu);
                aborted = slot->aborted;
            }
            if (aborted) return fail(ORV_ERR_CLOSED);
        }
        int err = 0;
        socklen_t len = sizeof err;
        // Poll returning says only that the attempt has ended; SO_ERROR holds its outcome.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(ORV_ERR_SYSTEM);
        if (err != 0) return fail(errno_code(err));
        rc = 0;
    }
    // Puts the original flags back, because send_all relies on a blocking socket: it treats EAGAIN
    // as failure.
    if (fcntl(fd, F_SETFL, flags) < 0) return fail(ORV_ERR_SYSTEM);
    *fd_out = fd;
    return 0;
}

int tcp_listen(const sockaddr_in &addr, int *fd_out, uint16_t *port_out) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ORV_ERR_SYSTEM;
    int one = 1;
    // Lets a restarted listener bind while old connections on the port are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd, 64) != 0) {
        close(fd);
        return ORV_ERR_SYSTEM;
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // Asks for the bound address because a request for port 0 learns its real port only here.
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len) != 0) {
        close(fd);
        return ORV_ERR_SYSTEM;
    }
    *fd_out = fd;
    *port_out = ntohs(bound.sin_port);
    return 0;
}

bool send_all(int fd, const void *data, size_t len) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that could end the process. A send may be partial, so false can follow bytes already
        // sent.
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

namespace {
// Waits until fd is readable (or the deadline passes) and reads what is
// there: the count read, 0 to try again, or an ORV_ERR_* code.
ssize_t recv_some(int fd, void *buf, size_t len, uint64_t deadline) {
    pollfd pf{fd, POLLIN, 0};
    int left = ms_until(deadline);
    if (left == 0) return ORV_ERR_TIMEOUT;
    int n = poll(&pf, 1, left);
    if (n < 0 && errno == EINTR) return 0;
    if (n < 0) return ORV_ERR_CLOSED;
    if (n == 0) return 0;
    // Readiness can prove false by the time of the read; MSG_DONTWAIT keeps that from blocking
    // past the deadline.
    ssize_t got = recv(fd, buf, len, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    // A read of 0 is the peer's orderly close. It becomes an error code because 0 already means
    // try again.
    if (got <= 0) return ORV_ERR_CLOSED;
    return got;
}
}  // namespace

// Bytes read before a failure are not put back, so after an error the stream may stand in the
// middle of a frame. A length of 0 succeeds without looking at the deadline.
int recv_exact(int fd, void *buf, size_t len, uint64_t deadline) {
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (len > 0) {
        ssize_t got = recv_some(fd, p, len, deadline);
        if (got < 0) return static_cast<int>(got);
        p += got;
        len -= static_cast<size_t>(got);
    }
    return 0;
}

int recv_ctrl_frame(int fd, uint64_t deadline, uint8_t *type, std::string *payload) {
    uint8_t hdr[FRAME_HDR_SIZE];
    int rc = recv_exact(fd, hdr, sizeof hdr, deadline);
    if (rc != 0) return rc;
    uint32_t len = 0;
    // The length comes from the peer and must be bounded before the read into body, which holds
    // CTRL_MAX bytes.
    if (!get_frame_header(hdr, type, &len) || len > CTRL_MAX) return ORV_ERR_HANDSHAKE;
    char body[CTRL_MAX];
    rc = recv_exact(fd, body, len, deadline);
    if (rc != 0) return rc;
    payload->assign(body, len);
    return 0;
}

bool send_ctrl_frame(int fd, uint8_t type, const void *payload, uint32_t len) {
    if (len > CTRL_MAX) return false;
    // Header and payload share one buffer, so they are handed to the socket together instead of as
    // two small writes.
    uint8_t buf[FRAME_HDR_SIZE + CTRL_MAX];
    put_frame_header(buf, type, len);
    if (len > 0) memcpy(buf + FRAME_HDR_SIZE, payload, len);
    return send_all(fd, buf, FRAME_HDR_SIZE + len);
}

// Bytes after the newline stay in buf for the next call, so a connection must keep using the same
// buf.
int recv_line(int fd, uint64_t deadline, std::string *buf, std::string *line) {
    for (;;) {
        size_t nl = buf->find('\n');
        if (nl != std::string::npos) {
            if (nl > P2P_LINE_MAX) return ORV_ERR_P2P_SERVER;
            line->assign(*buf, 0, nl);
            buf->erase(0, nl + 1);
            if (!line->empty() && line->back() == '\r') line->pop_back();
            return 0;
        }
        // Stops a peer that never sends a newline: buf grows by at most one 512-byte chunk beyond
        // P2P_LINE_MAX.
        if (buf->size() > P2P_LINE_MAX) return ORV_ERR_P2P_SERVER;
        char chunk[512];
        ssize_t got = recv_some(fd, chunk, sizeof chunk, deadline);
        if (got < 0) return static_cast<int>(got);
        buf->append(chunk, static_cast<size_t>(got));
    }
}

}  // namespace orv
