// A frame connection: a reader thread that cuts the byte stream into whole
// messages (and runs the owner's hooks, one at a time), direct sends from the
// caller's bytes (a large message waits for its turn and for the socket
// there), and a writer thread that drains a bounded queue of whole frames
// when the socket does not take a small message at once.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "orv_internal.h"

namespace orv {

namespace {
constexpr uint64_t SLOT_MS = 100;
constexpr uint32_t SLOTS = 10;
// The reader's buffer: the size of one read, and the least it holds; it
// grows (with the bytes that really arrive) for a larger message.
constexpr size_t READ_CHUNK = 64 * 1024;
// A message at least this large is read straight into its place, never
// behind the start of the next one (which would then have to be moved).
constexpr size_t READ_IN_PLACE = 16 * 1024;
// The writer gathers up to this many queued messages (of at most this many
// bytes together, unless one alone is larger) into one write.
constexpr int WRITE_BATCH = 64;
constexpr size_t WRITE_BATCH_BYTES = 64 * 1024;
// Written queue buffers kept for the next messages while the queue is busy.
constexpr size_t SPARE_BUFFERS = 4;
// A message at least this large is written from the caller's bytes as the
// peer reads it, as a blocking TCP send would, instead of being copied for
// the writer thread: it waits for the messages queued ahead of it and for
// the socket, both together for at most IN_PLACE_MS. What is not written by
// then is queued as usual, so a slow or stopped peer holds a sender at most
// that much longer than the queue alone would.
constexpr size_t WRITE_IN_PLACE = 16 * 1024;
constexpr uint64_t IN_PLACE_MS = 20;

// Receive rates of the last ten closed 100 ms slots, oldest first.
class BandwidthMeter {
public:
    explicit BandwidthMeter(uint64_t start) : start_(start) {
        for (auto &r : rates_) r = -1;
    }
    void add(size_t bytes) { slot_bytes_ += bytes; }
    // Closes the slots that ended by now; true when a report is due.
    bool advance(uint64_t now) {
        uint64_t cur = (now - start_) / SLOT_MS;
        if (cur <= slot_) return false;
        push(rate_of(slot_bytes_));
        slot_bytes_ = 0;
        // Slots that passed while the reader was held (a blocking hook) were
        // not measured.
        for (uint64_t s = slot_ + 1; s < cur && s < slot_ + 1 + SLOTS; s++) push(-1);
        bool due = slot_ / SLOTS != cur / SLOTS;  // another ten slots closed
        slot_ = cur;
        return due;
    }
    void samples(int32_t out[11]) const {
        int64_t sum = 0;
        int32_t count = 0;
        for (uint32_t i = 0; i < SLOTS; i++) {
            out[i] = rates_[(head_ + i) % SLOTS];
            if (out[i] >= 0) {
                sum += out[i];
                count++;
            }
        }
        out[10] = count > 0 ? static_cast<int32_t>(sum / count) : -1;
    }

private:
    static int32_t rate_of(uint64_t bytes) {
        uint64_t per_second = bytes * (1000 / SLOT_MS);
        return per_second > INT32_MAX ? INT32_MAX : static_cast<int32_t>(per_second);
    }
    void push(int32_t rate) {
        rates_[head_] = rate;
        head_ = (head_ + 1) % SLOTS;
    }
    uint64_t start_;
    uint64_t slot_ = 0;
    uint64_t slot_bytes_ = 0;
    int32_t rates_[SLOTS];
    uint32_t head_ = 0;  // oldest entry
};
}  // namespace

FrameConn::~FrameConn() {
    join();
    close_fd(fd_);
}

int FrameConn::start(int fd, FrameSink *sink) {
    fd_ = fd;
    sink_ = sink;
    try {
        writer_ = std::thread([this] {
            try {
                writer_main();
            } catch (...) {  // no exception may end the process
                stop(StopKind::local_close);
            }
        });
    } catch (...) {
        return ORV_ERR_NO_MEMORY;  // the destructor closes the socket
    }
    try {
        reader_ = std::thread([this] {
            try {
                reader_main();
            } catch (...) {  // out of memory inside a hook's bookkeeping
                stop(StopKind::local_close);
                reader_id_.store(std::thread::id());
                finished_.store(true);
            }
        });
    } catch (...) {
        stop(StopKind::local_close);
        writer_.join();
        return ORV_ERR_NO_MEMORY;
    }
    return 0;
}

bool FrameConn::on_reader_thread() const { return reader_id_.load() == std::this_thread::get_id(); }

void FrameConn::join() {
    std::lock_guard<std::mutex> g(join_mu_);
    if (joined_) return;
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
    joined_ = true;
}

void FrameConn::drop_queued_locked() {
    if (head_.buf != nullptr) {
        queued_ -= head_.size;
        free(head_.buf);
        head_ = OutMsg{nullptr, 0, 0};
    }
    for (auto *q : {&prior_, &normal_}) {
        for (auto &m : *q) {
            queued_ -= m.size;
            free(m.buf);
        }
        q->clear();
    }
    for (auto &m : spare_) free(m.buf);
    spare_.clear();
}

// The socket failed under a write: the reader sees it shut down and ends the
// link.
void FrameConn::fail_locked() {
    stopping_ = true;
    drop_queued_locked();
    shutdown(fd_, SHUT_RDWR);
    cv_.notify_all();
}

void FrameConn::stop(StopKind kind) {
    if (kind == StopKind::local_close) {
        stop_kind_.store(kind);
    } else {
        StopKind expected = StopKind::none;
        stop_kind_.compare_exchange_strong(expected, kind);
    }
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    drop_queued_locked();
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    cv_.notify_all();
}

bool FrameConn::take_buffer_locked(size_t size, OutMsg *out) {
    for (size_t i = 0; i < spare_.size(); i++) {
        if (spare_[i].capacity >= size) {
            *out = spare_[i];
            spare_[i] = spare_.back();
            spare_.pop_back();
            out->size = size;
            return true;
        }
    }
    return false;
}

void FrameConn::recycle_locked(OutMsg m) {
    if (!stopping_ && spare_.size() < SPARE_BUFFERS) {
        try {
            spare_.push_back(m);
            return;
        } catch (...) {
        }
    }
    free(m.buf);
}

namespace {
// Sends what the socket takes now: the bytes written, or -1 on a failed
// socket.
ssize_t send_now(int fd, iovec *iov, int n) {
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<size_t>(n);
    for (;;) {
        ssize_t w = sendmsg(fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w >= 0) return w;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

// Steps an iovec array past `done` bytes; the index of the first one left.
int advance_iov(iovec *iov, int n, int first, size_t done) {
    while (first < n && done >= iov[first].iov_len) {
        done -= iov[first].iov_len;
        first++;
    }
    if (first < n) {
        iov[first].iov_base = static_cast<uint8_t *>(iov[first].iov_base) + done;
        iov[first].iov_len -= done;
    }
    return first;
}

// Writes the iovec array as the socket takes it, until all is written, the
// deadline passes or the socket fails. Returns the bytes written, or -1.
ssize_t send_until(int fd, iovec *iov, int n, uint64_t deadline) {
    size_t total = 0;
    int first = 0;
    while (first < n) {
        ssize_t w = send_now(fd, iov + first, n - first);
        if (w < 0) return -1;
        if (w > 0) {
            total += static_cast<size_t>(w);
            first = advance_iov(iov, n, first, static_cast<size_t>(w));
            continue;
        }
        int left = ms_until(deadline);
        if (left == 0) break;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, left) < 0 && errno != EINTR) return -1;
    }
    return static_cast<ssize_t>(total);
}

// Writes every byte of the iovec array on a blocking socket.
bool send_all_iov(int fd, iovec *iov, int n) {
    int first = 0;
    while (first < n) {
        msghdr mh{};
        mh.msg_iov = iov + first;
        mh.msg_iovlen = static_cast<size_t>(n - first);
        ssize_t w = sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        first = advance_iov(iov, n, first, static_cast<size_t>(w));
    }
    return true;
}
}  // namespace

int FrameConn::send(const void *data, uint32_t len, bool prior) {
    if (len == 0) return 0;
    const size_t size = FRAME_HDR_SIZE + static_cast<size_t>(len);
    uint8_t hdr[FRAME_HDR_SIZE];
    put_frame_header(hdr, FRAME_DATA, len);

    std::unique_lock<std::mutex> lk(mu_);
    const uint64_t now = now_ms();
    const uint64_t deadline = now + SEND_WAIT_MS;
    const uint64_t in_place_by = now + IN_PLACE_MS;
    if (size >= WRITE_IN_PLACE && !prior) {
        // Its turn comes once what is queued ahead has been written. (A
        // priority message is queued ahead of those instead.)
        direct_waiters_++;
        while (!stopping_ && (queued_ != 0 || direct_)) {
            const int left = ms_until(in_place_by);
            if (left == 0) break;
            cv_.wait_for(lk, std::chrono::milliseconds(left));
        }
        direct_waiters_--;
    }
    if (stopping_) return ORV_ERR_CLOSED;
    if (queued_ == 0 && !direct_) {
        // Nothing ahead of this message: straight from the caller's bytes.
        direct_ = true;
        lk.unlock();
        iovec iov[2] = {{hdr, FRAME_HDR_SIZE}, {const_cast<void *>(data), len}};
        ssize_t w = send_now(fd_, iov, 2);
        size_t done = w > 0 ? static_cast<size_t>(w) : 0;
        OutMsg rest{nullptr, 0, 0};
        if (w >= 0 && size >= WRITE_IN_PLACE && done < size) {
            // The socket is full: the rest is written as the peer reads.
            int first = advance_iov(iov, 2, 0, done);
            w = send_until(fd_, iov + first, 2 - first, in_place_by);
            done += w > 0 ? static_cast<size_t>(w) : 0;
        }
        if (w >= 0 && done < size) {
            // The socket is full: the rest is copied and goes first.
            iov[0] = {hdr, FRAME_HDR_SIZE};
            iov[1] = {const_cast<void *>(data), len};
            int first = advance_iov(iov, 2, 0, done);
            rest.buf = static_cast<uint8_t *>(malloc(size - done));
            if (rest.buf != nullptr) {
                rest.size = rest.capacity = size - done;
                uint8_t *p = rest.buf;
                for (int i = first; i < 2; i++) {
                    memcpy(p, iov[i].iov_base, iov[i].iov_len);
                    p += iov[i].iov_len;
                }
            } else if (send_all_iov(fd_, iov + first, 2 - first)) {
                done = size;  // no memory to hold the rest: it is written here
            } else {
                w = -1;
            }
        }
        lk.lock();
        direct_ = false;
        if (w < 0) {
            fail_locked();
            return ORV_ERR_CLOSED;
        }
        bytes_sent_ += done;
        if (rest.buf != nullptr) {
            if (stopping_) {
                free(rest.buf);
            } else {
                head_ = rest;
                queued_ += rest.size;
            }
        }
        // The writer waits only for a rest or for messages queued meanwhile;
        // waking it for nothing would cost two context switches per message.
        if (rest.buf != nullptr || queued_ != 0 || direct_waiters_ != 0) cv_.notify_all();
        return static_cast<int>(len);
    }

    // Whole messages only: wait for room; a message larger than the whole
    // queue goes in once the queue is empty.
    while (!stopping_ && queued_ != 0 && queued_ + size > SEND_QUEUE_BYTES) {
        int left = ms_until(deadline);
        if (left == 0) return ORV_ERR_SEND_TIMEOUT;
        cv_.wait_for(lk, std::chrono::milliseconds(left));
    }
    if (stopping_) return ORV_ERR_CLOSED;
    // The room is taken before the copy, which runs without the lock.
    queued_ += size;
    OutMsg m{nullptr, 0, 0};
    bool reused = take_buffer_locked(size, &m);
    lk.unlock();
    if (!reused) {
        m.buf = static_cast<uint8_t *>(malloc(size));
        m.size = m.capacity = size;
    }
    if (m.buf != nullptr) {
        memcpy(m.buf, hdr, FRAME_HDR_SIZE);
        memcpy(m.buf + FRAME_HDR_SIZE, data, len);
    }
    lk.lock();
    if (m.buf == nullptr || stopping_) {
        queued_ -= size;
        free(m.buf);
        cv_.notify_all();
        return m.buf == nullptr ? ORV_ERR_NO_MEMORY : ORV_ERR_CLOSED;
    }
    try {
        (prior ? prior_ : normal_).push_back(m);
    } catch (...) {
        queued_ -= size;
        free(m.buf);
        cv_.notify_all();
        return ORV_ERR_NO_MEMORY;
    }
    cv_.notify_all();
    return static_cast<int>(len);
}

void FrameConn::writer_main() {
    std::unique_lock<std::mutex> lk(mu_);
    OutMsg batch[WRITE_BATCH];
    iovec iov[WRITE_BATCH];
    for (;;) {
        cv_.wait(lk, [this] {
            return stopping_ ||
                   (!direct_ && (head_.buf != nullptr || !prior_.empty() || !normal_.empty()));
        });
        if (stopping_) break;
        // The rest of a message begun by a direct send comes first, alone;
        // then priority messages ahead of queued ones (never inside one). Small
        // messages go several to a write; a priority message sent meanwhile
        // waits behind at most WRITE_BATCH_BYTES of them.
        int n = 0;
        size_t bytes = 0;
        if (head_.buf != nullptr) {
            batch[n++] = head_;
            bytes = head_.size;
            head_ = OutMsg{nullptr, 0, 0};
        } else {
            while (n < WRITE_BATCH && (!prior_.empty() || !normal_.empty())) {
                auto &q = prior_.empty() ? normal_ : prior_;
                if (n > 0 && bytes + q.front().size > WRITE_BATCH_BYTES) break;
                batch[n++] = q.front();
                bytes += q.front().size;
                q.pop_front();
            }
        }
        for (int i = 0; i < n; i++) iov[i] = {batch[i].buf, batch[i].size};
        lk.unlock();
        bool ok = send_all_iov(fd_, iov, n);
        lk.lock();
        queued_ -= bytes;
        for (int i = 0; i < n; i++) recycle_locked(batch[i]);
        if (queued_ == 0) {
            // Idle again: the spare buffers go back.
            for (auto &m : spare_) free(m.buf);
            spare_.clear();
        }
        cv_.notify_all();
        if (!ok) {
            fail_locked();
            break;
        }
        bytes_sent_ += bytes;
    }
}

void FrameConn::reader_main() {
    reader_id_.store(std::this_thread::get_id());
    if (!sink_->on_start(this)) {
        stop(StopKind::local_close);
        reader_id_.store(std::thread::id());
        finished_.store(true);
        return;
    }
    BandwidthMeter meter(now_ms());
    timeval slot{0, static_cast<suseconds_t>(SLOT_MS * 1000)};
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &slot, sizeof slot) != 0) {
        log_line(LOG_ERROR, "no receive time-out on the socket");
    }
    // buf[head, filled) holds bytes read and not yet handed out; it starts
    // with a frame header (or the start of one). Handing a frame out only
    // moves head; what is left moves to the front once the frame there
    // cannot end within the buffer.
    uint8_t *buf = nullptr;
    size_t capacity = 0;
    size_t head = 0;
    size_t filled = 0;
    auto to_front = [&] {
        if (head == 0) return;
        memmove(buf, buf + head, filled - head);
        filled -= head;
        head = 0;
    };
    int reason = ORV_ERR_CLOSED;
    const char *cause = "peer closed";

    while (stop_kind_.load() == StopKind::none) {
        if (meter.advance(now_ms())) {
            int32_t samples[11];
            meter.samples(samples);
            if (stop_kind_.load() == StopKind::none) sink_->on_bandwidth(samples);
        }
        // The size of the frame at the front, as far as it is known.
        size_t want_total = FRAME_HDR_SIZE;
        uint8_t type = 0;
        if (filled - head >= FRAME_HDR_SIZE) {
            uint32_t len;
            if (!get_frame_header(buf + head, &type, &len)) {
                reason = ORV_ERR_HANDSHAKE;
                cause = "malformed frame";
                break;
            }
            if (len > ORV_MAX_MESSAGE) {
                log_line(LOG_ERROR, "frame of %u bytes announced, above the limit", len);
                reason = ORV_ERR_TOO_LARGE;
                cause = "oversized frame";
                break;
            }
            want_total = FRAME_HDR_SIZE + static_cast<size_t>(len);
        }
        if (filled - head >= want_total) {
            // A whole frame at the front: hand it out (frames of other types
            // after the handshake are consumed and ignored).
            if (type == FRAME_DATA && stop_kind_.load() == StopKind::none) {
                sink_->on_message(buf + head + FRAME_HDR_SIZE,
                                  static_cast<uint32_t>(want_total - FRAME_HDR_SIZE));
            }
            head += want_total;
            if (head == filled) head = filled = 0;
            if (capacity > READ_CHUNK && filled - head <= READ_CHUNK && want_total <= READ_CHUNK) {
                // Back to the usual size once large messages stopped.
                to_front();
                auto *smaller = static_cast<uint8_t *>(realloc(buf, READ_CHUNK));
                if (smaller != nullptr) {
                    buf = smaller;
                    capacity = READ_CHUNK;
                }
            }
            continue;
        }
        // The frame at the front must be able to end within the buffer.
        if (head > 0 && (filled == capacity || want_total > capacity - head)) to_front();
        // Room for the read: the buffer grows only when the bytes that
        // arrived fill it, so a large announced length alone allocates
        // little.
        if (capacity == 0 || filled == capacity) {
            // Full means the frame at the front is larger than the buffer.
            size_t want = capacity == 0 ? READ_CHUNK : std::min(capacity * 2, want_total);
            auto *bigger = static_cast<uint8_t *>(realloc(buf, want));
            if (bigger == nullptr) {
                reason = ORV_ERR_NO_MEMORY;
                cause = "out of memory";
                break;
            }
            buf = bigger;
            capacity = want;
        }
        size_t room = capacity - filled;
        // A large frame is read to its end and no further.
        const size_t missing = want_total - (filled - head);
        if (want_total >= READ_IN_PLACE && missing < room) room = missing;
        // One blocking read per wake-up; it gives up after a slot of silence
        // (SO_RCVTIMEO), so that the meter still closes its slots.
        ssize_t r = recv(fd_, buf + filled, room, 0);
        if (r > 0) {
            filled += static_cast<size_t>(r);
            bytes_received_ += static_cast<uint64_t>(r);
            meter.add(static_cast<size_t>(r));
            continue;
        }
        if (r == 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (filled == 0) {
                // Idle for a slot: an idle link holds no read buffer.
                free(buf);
                buf = nullptr;
                capacity = 0;
            }
            continue;
        }
        if (errno == ECONNRESET) {
            // The peer aborted the connection: as good as closed by it.
            cause = "peer reset";
        } else {
            reason = ORV_ERR_SYSTEM;
            cause = "socket error";
        }
        break;
    }
    free(buf);
    // A stop from this side shuts the socket down, which the read may have
    // seen first as an end of stream.
    StopKind kind = stop_kind_.load();
    if (kind != StopKind::none) {
        reason = ORV_ERR_CLOSED;
        cause = kind == StopKind::reset ? "reset" : "closed";
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        stopping_ = true;
        drop_queued_locked();
        shutdown(fd_, SHUT_RDWR);
        cv_.notify_all();
    }
    sink_->on_end(reason, cause);
    // No hook runs on this thread any more. Once joined, its id may be given
    // to another thread, which must not pass for this reader.
    reader_id_.store(std::thread::id());
    finished_.store(true);
}

}  // namespace orv
