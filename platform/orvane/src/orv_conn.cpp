// A frame connection: a reader thread that cuts the byte stream into whole
// messages (and runs the owner's hooks, one at a time) and a writer thread
// that drains a bounded queue of whole frames.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "orv_internal.h"

namespace orv {

namespace {
constexpr uint64_t SLOT_MS = 100;
constexpr uint32_t SLOTS = 10;
constexpr uint32_t INITIAL_CAPACITY = 64 * 1024;

// Receive rates of the last ten closed 100 ms slots, oldest first.
class BandwidthMeter {
public:
    explicit BandwidthMeter(uint64_t start) : start_(start) {
        for (auto &r : rates_) r = -1;
    }
    void add(size_t bytes) { slot_bytes_ += bytes; }
    uint64_t next_boundary() const { return start_ + (slot_ + 1) * SLOT_MS; }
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
    for (auto *q : {&prior_, &normal_}) {
        for (auto &m : *q) {
            queued_ -= m.size;
            free(m.buf);
        }
        q->clear();
    }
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

int FrameConn::send(const void *data, uint32_t len, bool prior) {
    if (len == 0) return 0;
    size_t size = FRAME_HDR_SIZE + static_cast<size_t>(len);
    auto *buf = static_cast<uint8_t *>(malloc(size));
    if (buf == nullptr) return ORV_ERR_NO_MEMORY;
    put_frame_header(buf, FRAME_DATA, len);
    memcpy(buf + FRAME_HDR_SIZE, data, len);

    std::unique_lock<std::mutex> lk(mu_);
    uint64_t deadline = now_ms() + SEND_WAIT_MS;
    // Whole messages only: wait for room; a message larger than the whole
    // queue goes in once the queue is empty.
    while (!stopping_ && queued_ != 0 && queued_ + size > SEND_QUEUE_BYTES) {
        int left = ms_until(deadline);
        if (left == 0) {
            lk.unlock();
            free(buf);
            return ORV_ERR_SEND_TIMEOUT;
        }
        cv_.wait_for(lk, std::chrono::milliseconds(left));
    }
    if (stopping_) {
        lk.unlock();
        free(buf);
        return ORV_ERR_CLOSED;
    }
    (prior ? prior_ : normal_).push_back(OutMsg{buf, size});
    queued_ += size;
    cv_.notify_all();
    return static_cast<int>(len);
}

void FrameConn::writer_main() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
        cv_.wait(lk, [this] { return stopping_ || !prior_.empty() || !normal_.empty(); });
        if (stopping_) break;
        // A priority message goes ahead of queued ones, never inside one.
        auto &q = prior_.empty() ? normal_ : prior_;
        OutMsg m = q.front();
        q.pop_front();
        lk.unlock();
        bool ok = send_all(fd_, m.buf, m.size);
        free(m.buf);
        lk.lock();
        queued_ -= m.size;
        cv_.notify_all();
        if (!ok) {
            // The reader sees the shut-down socket and ends the link.
            stopping_ = true;
            drop_queued_locked();
            shutdown(fd_, SHUT_RDWR);
            break;
        }
        bytes_sent_ += m.size;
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
    uint8_t hdr[FRAME_HDR_SIZE];
    size_t hdr_got = 0;
    bool in_payload = false;
    uint8_t type = 0;
    uint32_t len = 0;
    uint32_t got = 0;
    uint8_t *payload = nullptr;
    uint32_t capacity = 0;
    int reason = ORV_ERR_CLOSED;
    const char *cause = "peer closed";
    char scratch[16384];

    for (;;) {
        if (stop_kind_.load() != StopKind::none) break;
        pollfd p{fd_, POLLIN, 0};
        int n = poll(&p, 1, ms_until(meter.next_boundary()));
        if (n < 0 && errno != EINTR) {
            reason = ORV_ERR_SYSTEM;
            cause = "poll failed";
            break;
        }
        if (meter.advance(now_ms())) {
            int32_t samples[11];
            meter.samples(samples);
            if (stop_kind_.load() == StopKind::none) sink_->on_bandwidth(samples);
        }
        if (n <= 0) continue;

        bool ended = false;
        // A few reads per wake-up keep the slots on time under heavy traffic.
        for (int reads = 0; reads < 16 && !ended; reads++) {
            ssize_t r;
            if (!in_payload) {
                r = recv(fd_, hdr + hdr_got, FRAME_HDR_SIZE - hdr_got, MSG_DONTWAIT);
            } else if (type == FRAME_DATA) {
                if (got == capacity) {
                    // The buffer grows with the bytes that really arrive, so a
                    // large announced length alone allocates little.
                    uint32_t want = capacity == 0 ? INITIAL_CAPACITY : capacity * 2;
                    if (want > len || want < capacity) want = len;
                    auto *bigger = static_cast<uint8_t *>(realloc(payload, want));
                    if (bigger == nullptr) {
                        reason = ORV_ERR_NO_MEMORY;
                        cause = "out of memory";
                        ended = true;
                        break;
                    }
                    payload = bigger;
                    capacity = want;
                }
                r = recv(fd_, payload + got, capacity - got, MSG_DONTWAIT);
            } else {
                size_t want = len - got < sizeof scratch ? len - got : sizeof scratch;
                r = recv(fd_, scratch, want, MSG_DONTWAIT);
            }
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) {
                ended = true;
                break;
            }
            if (r < 0 && errno == ECONNRESET) {
                // The peer aborted the connection: as good as closed by it.
                ended = true;
                cause = "peer reset";
                break;
            }
            if (r < 0) {
                reason = ORV_ERR_SYSTEM;
                cause = "socket error";
                ended = true;
                break;
            }
            bytes_received_ += static_cast<uint64_t>(r);
            meter.add(static_cast<size_t>(r));
            if (!in_payload) {
                hdr_got += static_cast<size_t>(r);
                if (hdr_got < FRAME_HDR_SIZE) continue;
                hdr_got = 0;
                if (!get_frame_header(hdr, &type, &len)) {
                    reason = ORV_ERR_HANDSHAKE;
                    cause = "malformed frame";
                    ended = true;
                    break;
                }
                if (len > ORV_MAX_MESSAGE) {
                    log_line(LOG_ERROR, "frame of %u bytes announced, above the limit", len);
                    reason = ORV_ERR_TOO_LARGE;
                    cause = "oversized frame";
                    ended = true;
                    break;
                }
                got = 0;
                in_payload = len > 0;
                continue;
            }
            got += static_cast<uint32_t>(r);
            if (got < len) continue;
            in_payload = false;
            // Frames of other types after the handshake are consumed and
            // ignored.
            if (type == FRAME_DATA && stop_kind_.load() == StopKind::none) {
                sink_->on_message(payload, len);
            }
            if (type == FRAME_DATA) {
                free(payload);
                payload = nullptr;
                capacity = 0;
            }
            break;  // back to the stop check after each delivery
        }
        if (ended) break;
    }
    free(payload);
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
