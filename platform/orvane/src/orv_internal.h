// Internals of the TCP transport: logging, the clock, socket helpers, the
// frame format and the frame connection shared by client and device links.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvane.h"
#include "orvane_device.h"

namespace orv {

// ---- logging (level and hook set by ORV_SetLog / ORV_Log_CB) ----
constexpr int LOG_QUIET = 0;
constexpr int LOG_ERROR = 1;
constexpr int LOG_INFO = 2;
void log_line(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void set_log_level(int level);
void set_log_hook(orv_log_func_t func);

// ---- the transport's one clock: a monotonic millisecond count ----
uint64_t now_ms();
// Milliseconds left until deadline (0 once it has passed), capped for poll().
int ms_until(uint64_t deadline);

// ---- limits ----
constexpr uint32_t FRAME_HDR_SIZE = 8;
constexpr uint32_t CTRL_MAX = 128;                     // handshake payloads
constexpr size_t SEND_QUEUE_BYTES = 2u * 1024u * 1024u;  // per link, frame headers included
constexpr uint32_t SEND_WAIT_MS = 5000;                // a send waits this long for room
constexpr uint32_t HANDSHAKE_MS = 5000;                // device side: time for a client's hello
constexpr uint32_t DEFAULT_CONNECT_MS = 10000;         // a connect time-out of 0
constexpr size_t UID_MAX = 63;                         // device ids: 1..63 of [A-Za-z0-9._-]
constexpr size_t P2P_LINE_MAX = 256;                       // p2p protocol lines, "\n" excluded
constexpr size_t P2P_MAX_ENTRIES = 1024;               // registrations a server keeps / a list gives
constexpr size_t P2P_MAX_CONNS = 256;                  // connections a p2p server serves at once
constexpr uint32_t P2P_QUERY_MS = 5000;                // a query to the p2p server
constexpr size_t TEXT_MAX = 255;                       // settings texts kept

// ---- frame format ----
// Every frame: "OV", version 1, a type byte, then the payload length as u32
// little-endian, then the payload.
constexpr uint8_t FRAME_VERSION = 1;
constexpr uint8_t FRAME_HELLO = 1;    // client -> device: the device id wanted (may be empty)
constexpr uint8_t FRAME_WELCOME = 2;  // device -> client: status byte, then the device's id
constexpr uint8_t FRAME_DATA = 3;     // one message
constexpr uint8_t WELCOME_OK = 0;
constexpr uint8_t WELCOME_UID_MISMATCH = 1;
void put_frame_header(uint8_t *out, uint8_t type, uint32_t len);
// False when the magic or version is wrong.
bool get_frame_header(const uint8_t *in, uint8_t *type, uint32_t *len);

bool valid_uid(const char *uid);

// ---- sockets (IPv4) ----
// "a.b.c.d:port" with port 0..65535; port 0 only when allow_zero.
bool parse_addr(const char *text, sockaddr_in *out, bool allow_zero);
std::string addr_text(const sockaddr_in &addr);
// A slot through which another thread can abort a blocking socket wait:
// abort() shuts the socket that is being waited on down.
struct AbortSlot {
    std::mutex mu;
    int fd = -1;
    bool aborted = false;
    bool arm(int fd);  // false when already aborted
    void disarm();
    void abort();
};
// Connects before deadline: 0 with *fd_out set, or ORV_ERR_REFUSED,
// ORV_ERR_TIMEOUT, ORV_ERR_CLOSED (aborted), ORV_ERR_SYSTEM.
int tcp_connect(const sockaddr_in &addr, uint64_t deadline, AbortSlot *slot, int *fd_out);
int tcp_listen(const sockaddr_in &addr, int *fd_out, uint16_t *port_out);
// Every socket that carries messages sends each one at once (no Nagle delay
// waiting for the peer's delayed acknowledgement); accepted sockets do not
// inherit it from the listening one.
void set_nodelay(int fd);
// Whole-buffer send on a blocking socket; false on failure.
bool send_all(int fd, const void *data, size_t len);
// Reads exactly len bytes before deadline: 0, ORV_ERR_TIMEOUT, or
// ORV_ERR_CLOSED (peer closed, aborted or failed).
int recv_exact(int fd, void *buf, size_t len, uint64_t deadline);
// Reads one whole control frame of at most CTRL_MAX payload bytes.
int recv_ctrl_frame(int fd, uint64_t deadline, uint8_t *type, std::string *payload);
bool send_ctrl_frame(int fd, uint8_t type, const void *payload, uint32_t len);
// Reads one "\n"-terminated line of at most P2P_LINE_MAX bytes (without "\n" and
// a trailing "\r"): 0, ORV_ERR_TIMEOUT, ORV_ERR_CLOSED, or ORV_ERR_P2P_SERVER
// for a line that is too long. *buf keeps bytes read beyond the line.
int recv_line(int fd, uint64_t deadline, std::string *buf, std::string *line);
void close_fd(int fd);

// ---- a frame connection: one TCP socket carrying whole messages ----
class FrameConn;

// What the reader thread reports; all calls come from the reader thread.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    // First call on the reader thread; false ends the connection at once
    // (on_end is then not called).
    virtual bool on_start(FrameConn *conn) = 0;
    virtual void on_message(const uint8_t *data, uint32_t len) = 0;
    // About once a second while the connection is up; samples as orvane.h
    // describes for OnBandwidth.
    virtual void on_bandwidth(const int32_t samples[11]) = 0;
    // Last call: reason is an ORV_ERR_* code, cause a short text.
    virtual void on_end(int reason, const char *cause) = 0;
};

// How a connection was stopped from this side.
enum class StopKind { none, local_close, reset };

// Reading: the reader thread reads what the socket holds in large chunks into
// one buffer of the connection and hands out every whole message in it, in
// place. Writing: a send on an idle connection goes straight from the
// caller's bytes to the socket (header and payload in one gather write,
// without waiting); only what the socket does not take at once is copied
// into the bounded queue, which the writer thread drains, several messages
// per system call. The writer thread stays so that no caller (and no hook)
// ever has to wait for the peer to read another caller's messages.
class FrameConn {
public:
    FrameConn() = default;
    ~FrameConn();  // joins (never from the reader thread) and closes the socket
    FrameConn(const FrameConn &) = delete;
    FrameConn &operator=(const FrameConn &) = delete;

    // Takes the connected socket and starts the reader and writer threads.
    // On failure (ORV_ERR_NO_MEMORY) the socket is closed.
    int start(int fd, FrameSink *sink);
    // Sends or queues one message (bounded wait for room); the byte count or
    // an ORV_ERR_* code.
    int send(const void *data, uint32_t len, bool prior);
    // Stops both threads soon: the socket is shut down, queued messages are
    // dropped, a waiting send returns ORV_ERR_CLOSED. Any thread.
    void stop(StopKind kind);
    StopKind stop_kind() const { return stop_kind_.load(); }
    // Waits for both threads; not from the reader thread.
    void join();
    bool on_reader_thread() const;
    bool finished() const { return finished_.load(); }
    int fd() const { return fd_; }
    // Bytes on the wire, frame headers included.
    uint64_t bytes_sent() const { return bytes_sent_.load(); }
    uint64_t bytes_received() const { return bytes_received_.load(); }

private:
    struct OutMsg {
        uint8_t *buf;     // frame bytes still to write (malloc)
        size_t size;      // bytes to write
        size_t capacity;  // of buf, for reuse
    };
    void reader_main();
    void writer_main();
    void drop_queued_locked();
    void fail_locked();
    bool take_buffer_locked(size_t size, OutMsg *out);
    void recycle_locked(OutMsg m);

    int fd_ = -1;
    FrameSink *sink_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    // The rest of a message that a direct send began: the next bytes on the
    // wire, ahead of every queued message. guarded by mu_
    OutMsg head_{nullptr, 0, 0};
    std::deque<OutMsg> prior_;   // guarded by mu_
    std::deque<OutMsg> normal_;  // guarded by mu_
    std::vector<OutMsg> spare_;  // written buffers kept for reuse; guarded by mu_
    size_t queued_ = 0;          // bytes queued or being written; guarded by mu_
    bool direct_ = false;        // a caller is writing to the socket; guarded by mu_
    int direct_waiters_ = 0;     // large sends waiting for their turn; guarded by mu_
    bool stopping_ = false;      // guarded by mu_
    std::atomic<StopKind> stop_kind_{StopKind::none};
    std::atomic<bool> finished_{false};
    std::atomic<uint64_t> bytes_sent_{0};
    std::atomic<uint64_t> bytes_received_{0};
    std::thread reader_;
    std::thread writer_;
    std::atomic<std::thread::id> reader_id_{};
    std::mutex join_mu_;
    bool joined_ = false;  // guarded by join_mu_
};

// ---- p2p client side ----
// Resolves uid through the p2p server: 0 with *out set, ORV_ERR_UID_UNKNOWN,
// ORV_ERR_P2P_SERVER (unreachable or a bad answer), ORV_ERR_TIMEOUT,
// ORV_ERR_CLOSED (aborted).
int p2p_resolve(const sockaddr_in &server, const char *uid, uint64_t deadline, AbortSlot *slot,
                sockaddr_in *out);

// Settings shared by every instance (ORV_SetNgw_domain).
std::string ngw_text();

}  // namespace orv
