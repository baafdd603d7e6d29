// Hook recorders and raw peers for the transport tests.
#include "orvane_harness.h"

#include <poll.h>

namespace orvtest {

// The same size and seed give the same bytes, so a test can rebuild the expected message instead
// of keeping a copy. A shorter pattern is a prefix of a longer one with the same seed.
Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23 because the low bits of such a generator repeat quickly; the lowest
        // byte would cycle after 256 steps.
        b[i] = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

std::string addr_of(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// ---- client hooks ----
void ClientRec::enter() {
    // fetch_add returns the count before this hook: 0 means it runs alone, anything else that
    // another hook is between enter and leave.
    if (concurrent.fetch_add(1) != 0) overlap = true;
    if (closed.load()) hooks_after_close++;
}
void ClientRec::leave() { concurrent.fetch_sub(1); }

// Counts only grow, so a test that reconnects waits for 2, not for 1 again. The comparison is >=
// because further hooks may run before the waiter wakes.
bool ClientRec::wait_connects(int n) {
    std::unique_lock<std::mutex> lk(mu);
    return wait_for(lk, cv, [&] { return connects >= n; });
}
bool ClientRec::wait_disconnects(int n) {
    std::unique_lock<std::mutex> lk(mu);
    return wait_for(lk, cv, [&] { return disconnects >= n; });
}
bool ClientRec::wait_received(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return wait_for(lk, cv, [&] { return received.size() >= n; });
}
bool ClientRec::wait_bandwidth(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return wait_for(lk, cv, [&] { return bandwidth.size() >= n; });
}

namespace {
ClientRec *rec(void *ctx) { return static_cast<ClientRec *>(ctx); }

void on_connect(void *ctx, void *, void *, uint32_t mode, uint64_t value) {
    ClientRec *r = rec(ctx);
    r->enter();
    {
        std::lock_guard<std::mutex> g(r->mu);
        r->order.push_back("connect");
        r->connects++;
        r->connect_mode = mode;
        r->connect_value = value;
    }
    r->cv.notify_all();
    r->leave();
}
void on_disconnect(void *ctx, void *, uint32_t reason, void *) {
    ClientRec *r = rec(ctx);
    r->enter();
    // Runs before the disconnect is recorded and without mu held. A test can block in here while
    // others still read the record, and wait_disconnects succeeds only after this callback has
    // returned.
    if (r->on_disconnect) r->on_disconnect();
    {
        std::lock_guard<std::mutex> g(r->mu);
        r->order.push_back("disconnect");
        r->disconnects++;
        r->disconnect_reason = reason;
    }
    r->cv.notify_all();
    r->leave();
}
void on_link_event(void *ctx, void *, uint32_t event, const char *text) {
    ClientRec *r = rec(ctx);
    r->enter();
    {
        std::lock_guard<std::mutex> g(r->mu);
        r->order.push_back("event");
        r->events.emplace_back(event, text);
    }
    r->cv.notify_all();
    r->leave();
}
void on_recv(void *ctx, void *, const void *data, int32_t len) {
    ClientRec *r = rec(ctx);
    r->enter();
    const auto *p = static_cast<const uint8_t *>(data);
    // Copies the bytes so that the record does not depend on the buffer once the hook has
    // returned.
    Bytes b(p, p + len);
    // Runs before the message is added to received, so a callback that blocks on the first message
    // keeps the count at 0. The device side does it the other way round.
    if (r->on_recv) r->on_recv(b);
    {
        std::lock_guard<std::mutex> g(r->mu);
        r->received.push_back(std::move(b));
    }
    r->cv.notify_all();
    r->leave();
}
void on_bandwidth(void *ctx, void *, const int32_t samples[11], uint32_t count) {
    ClientRec *r = rec(ctx);
    r->enter();
    {
        std::lock_guard<std::mutex> g(r->mu);
        // A wrong count is stored as an empty vector, which a size check in the test then catches,
        // instead of reading past the 11 samples.
        r->bandwidth.emplace_back(samples, samples + (count == 11 ? 11 : 0));
    }
    r->cv.notify_all();
    r->leave();
}
void on_link_info(void *ctx, void *, const char *text) {
    ClientRec *r = rec(ctx);
    r->enter();
    {
        std::lock_guard<std::mutex> g(r->mu);
        r->order.push_back("info");
        r->infos.emplace_back(text);
    }
    r->cv.notify_all();
    r->leave();
}
}  // namespace

orv_hooks_t client_hooks() {
    // The entries are positional and must follow the field order of orv_hooks_t; the last slot is
    // left without a hook.
    return orv_hooks_t{on_connect, on_disconnect, on_link_event, on_recv,
                       on_bandwidth, on_link_info, nullptr};
}

orv_t *init_instance() {
    orv_init_info_t info{};
    info.version = 1;
    snprintf(info.client_name, sizeof info.client_name, "%s", "TAVO Client");
    orv_hooks_t hooks = client_hooks();
    return ORV_Init(0, 0, &info, &hooks);
}

// ---- device hooks ----
bool DeviceRec::wait_ups(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return wait_for(lk, cv, [&] { return ups.size() >= n; });
}
bool DeviceRec::wait_downs(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return wait_for(lk, cv, [&] { return downs.size() >= n; });
}
bool DeviceRec::wait_received(uint64_t id, size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    // Indexing the map creates an empty entry for an id without messages, so readers of received
    // must expect ids with empty lists.
    return wait_for(lk, cv, [&] { return received[id].size() >= n; });
}
uint64_t DeviceRec::last_up() {
    // Returns 0 when no link has come up yet, so tests call wait_ups first.
    std::lock_guard<std::mutex> g(mu);
    return ups.empty() ? 0 : ups.back();
}

namespace {
DeviceRec *drec(void *ctx) { return static_cast<DeviceRec *>(ctx); }
void dev_up(void *ctx, uint64_t id) {
    DeviceRec *d = drec(ctx);
    if (d->stopped) d->hooks_after_stop++;
    {
        std::lock_guard<std::mutex> g(d->mu);
        d->ups.push_back(id);
    }
    d->cv.notify_all();
}
void dev_recv(void *ctx, uint64_t id, const void *data, uint32_t len) {
    DeviceRec *d = drec(ctx);
    if (d->stopped) d->hooks_after_stop++;
    const auto *p = static_cast<const uint8_t *>(data);
    {
        std::lock_guard<std::mutex> g(d->mu);
        d->received[id].emplace_back(p, p + len);
    }
    d->cv.notify_all();
    // Runs after recording and notifying, so wait_received can return while this callback is still
    // at work. What it captures must therefore outlive the wait.
    if (d->on_recv) d->on_recv(id, Bytes(p, p + len));
}
void dev_down(void *ctx, uint64_t id) {
    DeviceRec *d = drec(ctx);
    if (d->stopped) d->hooks_after_stop++;
    {
        std::lock_guard<std::mutex> g(d->mu);
        d->downs.push_back(id);
    }
    d->cv.notify_all();
}
}  // namespace

orvd_hooks_t device_hooks() { return orvd_hooks_t{dev_up, dev_recv, dev_down}; }

// ---- raw peers ----
namespace {
// The port stays zero in the address, so the kernel picks a free one and getsockname reads it
// back. Tests can thus run side by side without fixed ports.
int listen_on_loopback(uint16_t *port, int rcvbuf) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before listen, because accepted sockets inherit the size and the TCP window is
    // negotiated during the handshake. Zero keeps the system default.
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(fd, 8);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// recv may return fewer bytes than asked, so it loops until n are in. The 20 seconds apply to each
// wait, not to the whole read; a close partway gives false, and n of 0 succeeds at once.
bool read_exact(int fd, void *buf, size_t n) {
    auto *p = static_cast<uint8_t *>(buf);
    while (n > 0) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 20000) <= 0) return false;
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

uint32_t le32(const uint8_t *p) {
    // The top byte is cast first because shifting a promoted int by 24 would overflow from 0x80
    // on. The bytes 3, 1, 0, 0 give 259.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
}  // namespace

RawDevice::RawDevice(const char *uid, int rcvbuf) : uid_(uid) {
    listen_fd_ = listen_on_loopback(&port_, rcvbuf);
}
RawDevice::~RawDevice() {
    close_client();
    close(listen_fd_);
}

bool RawDevice::limit_client_send_buffer(int bytes) {
    sockaddr_in theirs{};
    socklen_t n = sizeof theirs;
    if (fd_ < 0 || getpeername(fd_, reinterpret_cast<sockaddr *>(&theirs), &n) != 0) return false;
    // The client's socket is the one whose local end is our peer and whose
    // peer is our listening port.
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in local{}, peer{};
        socklen_t ln = sizeof local, pn = sizeof peer;
        // Closed descriptors and other sockets fail one of these tests and are skipped. Ports are
        // compared in network byte order, hence htons for port_ but not for the address from
        // getpeername. The accepted socket does not match itself, as its local port is the
        // listening one.
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &ln) != 0 ||
            local.sin_family != AF_INET || local.sin_port != theirs.sin_port ||
            getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &pn) != 0 ||
            peer.sin_port != htons(port_)) {
            continue;
        }
        return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
    }
    return false;
}

bool RawDevice::accept_and_welcome() {
    // The length covers one zero byte and the uid: for "DEV-0001" it is 9, and the whole frame is
    // 8 + 9 = 17 bytes. It is written as a single byte, so the uid can have at most 254
    // characters.
    uint8_t n = static_cast<uint8_t>(1 + uid_.size());
    Bytes frame = {'O', 'V', 1, 2, n, 0, 0, 0, 0};
    frame.insert(frame.end(), uid_.begin(), uid_.end());
    return accept_and_answer(frame);
}

bool RawDevice::accept_and_answer(const Bytes &answer) {
    pollfd pf{listen_fd_, POLLIN, 0};
    if (poll(&pf, 1, 20000) <= 0) return false;
    fd_ = accept(listen_fd_, nullptr, nullptr);
    if (fd_ < 0) return false;
    uint8_t hdr[8];
    if (!read_exact(fd_, hdr, 8) || hdr[0] != 'O' || hdr[1] != 'V' || hdr[3] != 1) return false;
    uint32_t len = le32(hdr + 4);
    if (len > 128) return false;
    uint8_t body[128];
    // The hello's body is read only to take it off the stream, so that read_frame later starts at
    // a frame header.
    if (!read_exact(fd_, body, len)) return false;
    return send_raw(answer.data(), answer.size());
}

bool RawDevice::send_raw(const void *data, size_t len) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. A partial send counts as failure.
    return send(fd_, data, len, MSG_NOSIGNAL) == static_cast<ssize_t>(len);
}

bool RawDevice::read_frame(Bytes *payload) {
    uint8_t hdr[8];
    if (!read_exact(fd_, hdr, 8)) return false;
    payload->resize(le32(hdr + 4));
    return read_exact(fd_, payload->data(), payload->size());
}

bool RawDevice::read_frame_slowly(Bytes *payload, size_t step, std::chrono::milliseconds pause) {
    uint8_t hdr[8];
    if (!read_exact(fd_, hdr, 8)) return false;
    payload->resize(le32(hdr + 4));
    for (size_t at = 0; at < payload->size(); at += step) {
        std::this_thread::sleep_for(pause);  // the peer's pace, not a wait for an event
        // The last piece is cut to what remains: 10 bytes with a step of 4 are read as 4, 4 and 2.
        if (!read_exact(fd_, payload->data() + at, std::min(step, payload->size() - at))) return false;
    }
    return true;
}

void RawDevice::close_client() {
    if (fd_ >= 0) close(fd_);
    // Marks the connection as gone, so the destructor can call this again after a test has closed
    // or reset it.
    fd_ = -1;
}

void RawDevice::reset_client() {
    if (fd_ < 0) return;
    // Lingering with a time of zero makes close drop unsent data and send a reset instead of the
    // orderly end.
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close_client();
}

RawP2PServer::RawP2PServer(std::string answer) {
    fd_ = listen_on_loopback(&port_, 0);
    // The answer is captured by value because the constructor's parameter is gone before the
    // thread uses it.
    th_ = std::thread([this, answer] {
        pollfd pf{fd_, POLLIN, 0};
        if (poll(&pf, 1, 20000) <= 0) return;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char ch;
        // Reads one byte at a time up to the newline. A close or time-out also ends the loop, and
        // the answer is then sent all the same.
        while (read_exact(c, &ch, 1) && ch != '\n') {
        }
        send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        // Hold the connection until the client has read and closed it.
        while (read_exact(c, &ch, 1)) {
        }
        close(c);
    });
}
RawP2PServer::~RawP2PServer() {
    // Wakes the thread if it is still polling for a client, so the join need not sit out the
    // time-out. The descriptor is closed only after the join, since the thread uses it until then.
    shutdown(fd_, SHUT_RDWR);
    th_.join();
    close(fd_);
}

// The thread refers to locals of this function. That holds because the function either joins it or
// ends the process, and never returns while body runs.
void run_or_die(const char *what, int seconds, const std::function<void()> &body) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread t([&] {
        body();
        std::lock_guard<std::mutex> g(mu);
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(seconds), [&] { return done; })) {
        fprintf(stderr, "FAILED: %s did not return within %d s (deadlock)\n", what, seconds);
        fflush(stderr);
        // _exit skips destructors and exit handlers, which could themselves wait for the stuck
        // thread.
        _exit(1);
    }
    lk.unlock();
    t.join();
}

// The kernel completes connections from the listen backlog, so clients connect although accept is
// not called.
SilentListener::SilentListener() { fd_ = listen_on_loopback(&port_, 0); }
SilentListener::~SilentListener() { close(fd_); }

// Lets the kernel choose a free port and closes it again, so a connect is refused as long as
// nothing else binds that port.
uint16_t closed_port() {
    uint16_t port = 0;
    int fd = listen_on_loopback(&port, 0);
    close(fd);
    return port;
}

}  // namespace orvtest
