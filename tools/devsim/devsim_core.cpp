// Devices, links, request framing and answers of the device simulator.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "devsim_internal.h"
#include "foundation/host.h"
#include "foundation/wire.h"

namespace devsim {

namespace {

// Stops a link's worker soon (it may be asleep).
void stop_worker(Link &link) {
    // The flag is set under the mutex that the worker holds while testing its wait condition.
    // Without it, the stop could fall between that test and the sleep, and the wake-up would be
    // lost.
    std::lock_guard<std::mutex> g(link.mu);
    link.stop.store(true);
    wake_worker_locked(link);
}

// Body of a link's worker thread. Each round sends the delayed answers that are due, lets the
// stream and record services do their work, then sleeps for the shortest wait that any of them
// reported. The shared_ptr parameter keeps the Link alive until the thread ends, even after the
// device has forgotten it.
void link_worker(std::shared_ptr<Link> link) {
    while (!link->stop.load()) {
        uint32_t wait = UINT32_MAX;  // nothing due
        // Delayed answers whose time has come, oldest first.
        for (;;) {
            PendingAnswer answer;
            {
                std::lock_guard<std::mutex> g(link->mu);
                if (link->pending.empty()) break;
                const uint32_t now = link_clock(*link);
                // The signed difference stays right when the 32-bit clock wraps: due at 5 with now
                // at 0xFFFFFFFE gives 7 ms left, not a time long past. Only the front entry is
                // examined, so answers leave in the order they were queued, even if a later one
                // has a shorter delay.
                const int32_t left = static_cast<int32_t>(link->pending.front().due_ms - now);
                if (left > 0) {
                    wait = std::min<uint32_t>(wait, static_cast<uint32_t>(left));
                    break;
                }
                answer = std::move(link->pending.front());
                link->pending.pop_front();
            }
            // The lock is released by now, so a slow send does not block those who queue answers
            // or wake the worker.
            if (!link->closing.load()) {
                link_send(*link, answer.bytes.data(), static_cast<uint32_t>(answer.bytes.size()));
            }
            // Runs even if the link is closing and the answer was not sent, so each dequeued
            // answer completes its follow-up.
            if (answer.after) answer.after(answer.result);
        }
        if (!link->closing.load()) wait = std::min(wait, stream_service(*link));
        if (!link->closing.load()) wait = std::min(wait, records_service(*link));
        // A service that returns 0 has more to do at once, so the next round starts without
        // sleeping.
        if (wait == 0) continue;
        // Sleeps in real milliseconds: the simulator runs on the real clock.
        std::unique_lock<std::mutex> lk(link->mu);
        // A wake-up that came while the services ran is still held in woken, so the wait returns
        // at once instead of missing it.
        auto woken = [&] { return link->woken || link->stop.load(); };
        if (wait == UINT32_MAX) {
            link->wake.wait(lk, woken);
        } else {
            link->wake.wait_for(lk, std::chrono::milliseconds(wait), woken);
        }
        link->woken = false;
    }
    // Set as the last step, so that a join by reap_retired after seeing it has almost nothing left
    // to wait for.
    link->exited.store(true);
}

// Joins the workers of links that went down and whose worker has ended.
void reap_retired(DeviceState &dev) {
    std::vector<std::shared_ptr<Link>> done;
    {
        std::lock_guard<std::mutex> g(dev.mu);
        for (auto it = dev.retired.begin(); it != dev.retired.end();) {
            if ((*it)->exited.load()) {
                done.push_back(std::move(*it));
                it = dev.retired.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &l : done) {
        if (l->worker.joinable()) l->worker.join();
    }
}

// The returned shared_ptr keeps the link usable for the caller even if it goes down and leaves the
// map meanwhile; nullptr means that the id is not registered.
std::shared_ptr<Link> find_link(DeviceState &dev, uint64_t link_id) {
    std::lock_guard<std::mutex> g(dev.mu);
    auto it = dev.links.find(link_id);
    return it == dev.links.end() ? nullptr : it->second;
}

void on_link_up(void *ctx, uint64_t link_id) {
    auto *dev = static_cast<DeviceState *>(ctx);
    reap_retired(*dev);
    auto link = std::make_shared<Link>();
    link->dev = dev;
    link->id = link_id;
    // Must be set before the worker starts, since the worker reads the link clock against it.
    link->clock_base = static_cast<uint32_t>(get_tick_count());
    {
        // The check of stopping, the insertion and the thread start share one lock. The destructor
        // therefore either finds the link with its worker, or has set stopping first and no worker
        // is started.
        std::lock_guard<std::mutex> g(dev->mu);
        if (dev->stopping) return;  // the device is going; the transport closes the link
        dev->links[link_id] = link;
        try {
            link->worker = std::thread(link_worker, link);
        } catch (...) {
            // Without a worker the link is not kept: on_recv then ignores its data, and neither
            // the up nor the down counter includes it.
            dev->links.erase(link_id);
            return;
        }
    }
    dev->links_up.fetch_add(1);
    log_line(*dev, "link %llu up", static_cast<unsigned long long>(link_id));
}

void on_link_down(void *ctx, uint64_t link_id) {
    auto *dev = static_cast<DeviceState *>(ctx);
    std::shared_ptr<Link> link;
    {
        std::lock_guard<std::mutex> g(dev->mu);
        auto it = dev->links.find(link_id);
        // Unknown here are links that on_link_up did not keep and those that the destructor
        // already took out of the map. Neither counts as a link going down.
        if (it == dev->links.end()) return;
        link = it->second;
        dev->links.erase(it);
        // The worker is joined later (reap_retired or the device's stop), not
        // here: it may be inside a send on this very link.
        link->closing.store(true);
        dev->retired.push_back(link);
    }
    // Done after the device lock is released, so the device lock is not held while the link's own
    // lock is taken.
    stop_worker(*link);
    stream_clear(*link);
    dev->links_down.fetch_add(1);
    log_line(*dev, "link %llu down", static_cast<unsigned long long>(link_id));
}

// Dispatches one whole request.
void handle_request(Link &link, const uint8_t *msg, uint32_t len) {
    DeviceState &dev = *link.dev;
    const uint32_t cmd = get_u32le(msg + kHeadCmd);
    {
        std::lock_guard<std::mutex> g(dev.mu);
        // Counted before the dispatch and for codes without a handler too, so a client that has
        // its answer finds the request already counted.
        ++dev.request_count[cmd];
    }
    log_line(dev, "link %llu request %u seq %u body_len %u",
             static_cast<unsigned long long>(link.id), cmd, get_u32le(msg + kHeadSeq),
             get_u32le(msg + kHeadBodyLen));
    switch (cmd) {
        case 10:
        case 130:
        case 140:
            login_request(link, msg, len);
            break;
        case 120:
            nonce_request(link, msg, len);
            break;
        case 30:
            stream_request(link, msg, len);
            break;
        case 40:
            records_request(link, msg, len);
            break;
        case 160:
            bandwidth_request(link, msg, len);
            break;
        case 20:
            ptz_request(link, msg, len);
            break;
        case 80:
        case 150:
            setup_request(link, msg, len);
            break;
        case 300:
        case 303:
        case 305:
        case 306:
            dev_info_request(link, msg, len);
            break;
        case 50:
            vcon_request(link, msg, len);
            break;
        case 60:
            talk_request(link, msg, len);
            break;
        case 90:
        case 100:
        case 110:
            find_request(link, msg, len);
            break;
        default:
            break;  // requests the simulator does not serve get no answer
    }
}

// Size of header and body of a request whose header is in: requests 303
// and 170 count the whole message in body_len.
size_t head_and_body(const std::vector<uint8_t> &rx, uint32_t body_len) {
    const uint32_t cmd = get_u32le(rx.data() + kHeadCmd);
    if ((cmd == 303 || cmd == 170) && body_len >= kAppHeadSize) return body_len;
    return kAppHeadSize + static_cast<size_t>(body_len);
}

// Size of a whole request whose header and body are in: requests 50 and
// 150 carry data behind the body, sized by the body's last word.
size_t request_size(const std::vector<uint8_t> &rx, uint32_t body_len) {
    const size_t whole = head_and_body(rx, body_len);
    const uint32_t cmd = get_u32le(rx.data() + kHeadCmd);
    if ((cmd != 50 && cmd != 150) || body_len < 4 || rx.size() < whole) return whole;
    return whole + get_u32le(rx.data() + whole - 4);
}

// Collects requests from the link's deliveries: a request may come in one
// delivery or several; bytes behind a request that do not start another
// request are dropped. A talk frame ("MARF") comes whole in one delivery.
void on_recv(void *ctx, uint64_t link_id, const void *data, uint32_t len) {
    auto *dev = static_cast<DeviceState *>(ctx);
    std::shared_ptr<Link> link = find_link(*dev, link_id);
    if (!link || len == 0) return;
    std::vector<uint8_t> &rx = link->rx;
    const auto *bytes = static_cast<const uint8_t *>(data);
    // Checked only while no request is being collected; otherwise bytes in the middle of a request
    // that happen to look like the magic word would be taken for audio.
    if (rx.empty() && len >= kMarfHeadSize && get_u32le(bytes) == MAGIC_MARF) {
        talk_frame(*link, bytes, len);
        return;
    }
    if (rx.empty() && (len < 4 || get_u32le(bytes) != MAGIC_OVAT)) return;  // not a request start
    // Bounds what a client can make the simulator store. The partial request is thrown away
    // together with the delivery that would exceed the limit.
    if (rx.size() + len > kMaxRequest + kAppHeadSize) {
        rx.clear();
        return;
    }
    rx.insert(rx.end(), bytes, bytes + len);
    for (;;) {
        if (rx.size() < kAppHeadSize) return;  // wait for the rest of the header
        if (get_u32le(rx.data()) != MAGIC_OVAT) {
            rx.clear();
            return;
        }
        const uint32_t body_len = get_u32le(rx.data() + kHeadBodyLen);
        // An oversized announcement is refused straight away rather than after waiting for a body
        // that would never be accepted.
        if (body_len > kMaxRequest) {
            rx.clear();
            return;
        }
        if (rx.size() < head_and_body(rx, body_len)) return;  // wait for the rest of the body
        const size_t whole = request_size(rx, body_len);
        if (whole > kMaxRequest + kAppHeadSize) {
            rx.clear();
            return;
        }
        if (rx.size() < whole) return;  // wait for the rest of the data
        // The request is copied out and removed before it is handled, so the handler works on its
        // own bytes and rx already holds only what follows.
        std::vector<uint8_t> msg(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(whole));
        rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(whole));
        // A tail of one to three bytes is dropped as well, since it cannot be recognised as a
        // request. What remains starts with the magic word, and the loop goes on to the next
        // request in the same delivery.
        if (rx.size() < 4 || get_u32le(rx.data()) != MAGIC_OVAT) rx.clear();
        handle_request(*link, msg.data(), static_cast<uint32_t>(msg.size()));
        if (rx.empty()) return;
    }
}

}  // namespace

// Unsigned subtraction keeps the clock right across a wrap of the 32-bit tick: a base of
// 0xFFFFFFF0 and a tick of 0x10 give 32.
uint32_t link_clock(const Link &link) {
    return static_cast<uint32_t>(get_tick_count()) - link.clock_base;
}

void log_line(const DeviceState &dev, const char *fmt, ...) {
    if (!dev.cfg.verbose) return;
    // Longer lines are cut to 511 characters by vsnprintf; the text is still terminated.
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "devsim[%s]: %s\n", dev.cfg.uid.c_str(), line);
}

// The caller holds link.send_mu. Once closing is set, nothing more is handed to the transport, and
// the byte counter grows only by what the transport reports as taken.
int link_send_locked(Link &link, const uint8_t *data, uint32_t len) {
    if (link.closing.load()) return ORV_ERR_CLOSED;
    const int rc = ORVD_Send(link.dev->orvd, link.id, data, len);
    if (rc > 0) link.dev->bytes.fetch_add(static_cast<uint64_t>(rc));
    return rc;
}

int link_send(Link &link, const uint8_t *data, uint32_t len) {
    // One lock per message keeps a message from landing between the pieces of a split frame, whose
    // sender holds the same mutex throughout.
    std::lock_guard<std::mutex> g(link.send_mu);
    return link_send_locked(link, data, len);
}

// The header's body_len covers the body alone; data follows it and must be announced by the body
// itself. Body and data may be null when their length is 0, because the copies are then skipped.
std::vector<uint8_t> build_message(uint32_t cmd, uint32_t seq, int32_t result, const uint8_t *body,
                                   uint32_t body_len, const uint8_t *data, uint32_t data_len) {
    std::vector<uint8_t> msg(kAppHeadSize + static_cast<size_t>(body_len) + data_len);
    put_u32le(msg.data() + kHeadMagic, MAGIC_OVAT);
    put_u32le(msg.data() + kHeadVersion, 1);
    put_u32le(msg.data() + kHeadSeq, seq);
    put_u32le(msg.data() + kHeadCmd, cmd);
    put_i32le(msg.data() + kHeadResult, result);
    put_u32le(msg.data() + kHeadBodyLen, body_len);
    if (body_len > 0) std::memcpy(msg.data() + kAppHeadSize, body, body_len);
    if (data_len > 0) std::memcpy(msg.data() + kAppHeadSize + body_len, data, data_len);
    return msg;
}

void send_answer(Link &link, const uint8_t *req, int32_t result, const uint8_t *body,
                 uint32_t body_len, std::function<void(int32_t)> after) {
    // The answer code is the request code plus one, so request 120 is answered by 121.
    send_answer_as(link, req, get_u32le(req + kHeadCmd) + 1, result, body, body_len, nullptr, 0,
                   std::move(after));
}

void send_answer_data(Link &link, const uint8_t *req, int32_t result, const uint8_t *body,
                      uint32_t body_len, const uint8_t *data, uint32_t data_len,
                      std::function<void(int32_t)> after) {
    // An answer whose result ends up other than 0 carries no data: the
    // knob is applied here first.
    {
        // The lock ends with this block because send_answer_as takes the same non-recursive mutex.
        // If a knob turns a result of 0 into -1, the data is dropped here and the client gets
        // header and body only.
        std::lock_guard<std::mutex> g(link.dev->mu);
        auto r = link.dev->result_override.find(get_u32le(req + kHeadCmd));
        if (r != link.dev->result_override.end()) result = r->second;
    }
    if (result != 0) data_len = 0;
    send_answer_as(link, req, get_u32le(req + kHeadCmd) + 1, result, body, body_len, data, data_len,
                   std::move(after));
}

// Applies the test knobs, which are keyed by the request's code and not by answer_cmd, then
// withholds, queues or sends the answer. In each case after, if given, receives the result with
// the knob applied.
void send_answer_as(Link &link, const uint8_t *req, uint32_t answer_cmd, int32_t result,
                    const uint8_t *body, uint32_t body_len, const uint8_t *data, uint32_t data_len,
                    std::function<void(int32_t)> after) {
    DeviceState &dev = *link.dev;
    const uint32_t cmd = get_u32le(req + kHeadCmd);
    uint32_t delay = 0;
    bool withhold = false;
    {
        // The knobs are read together under the lock, which is released before the send, so a slow
        // link does not hold up the rest of the device.
        std::lock_guard<std::mutex> g(dev.mu);
        auto r = dev.result_override.find(cmd);
        if (r != dev.result_override.end()) result = r->second;
        auto d = dev.delay_ms.find(cmd);
        if (d != dev.delay_ms.end()) delay = d->second;
        withhold = dev.withheld.count(cmd) != 0;
    }
    if (withhold) {
        log_line(dev, "link %llu answer %u withheld", static_cast<unsigned long long>(link.id),
                 answer_cmd);
        // The follow-up still runs, which is how a stream starts although its answer is missing.
        // Withholding wins over a delay, so it runs immediately.
        if (after) after(result);
        return;
    }
    std::vector<uint8_t> msg = build_message(answer_cmd, get_u32le(req + kHeadSeq), result, body,
                                             body_len, data, data_len);
    if (delay > 0) {
        PendingAnswer p;
        p.due_ms = link_clock(link) + delay;
        p.bytes = std::move(msg);
        // The worker calls the follow-up once the delayed answer has been dealt with, so nothing
        // it starts can overtake the answer.
        p.after = std::move(after);
        p.result = result;
        std::lock_guard<std::mutex> g(link.mu);
        link.pending.push_back(std::move(p));
        // The worker may be asleep without a time limit or until a later deadline, so it has to
        // work out its wait again.
        wake_worker_locked(link);
        return;
    }
    link_send(link, msg.data(), static_cast<uint32_t>(msg.size()));
    log_line(dev, "link %llu answer %u result %d", static_cast<unsigned long long>(link.id),
             answer_cmd, result);
    if (after) after(result);
}

// The caller holds link.mu. The flag remembers the wake-up for a worker that is not waiting yet,
// when a notification alone would have no effect.
void wake_worker_locked(Link &link) {
    link.woken = true;
    link.wake.notify_one();
}

// The caller holds link.send_mu for the whole frame, so nothing else gets between the pieces.
// Returns false at the first failed send and leaves the remaining pieces unsent.
bool send_in_pieces_locked(Link &link, const uint8_t *data, uint32_t total) {
    const uint32_t piece = link.dev->cfg.stream.piece_size;
    for (uint32_t off = 0, n = 0; off < total; off += n) {
        n = std::min(piece, total - off);
        // A client drops deliveries shorter than a magic word, so the last
        // piece never has fewer than kMinLastPiece bytes: the one before it
        // gives some up.
        const uint32_t rest = total - off - n;
        // With pieces of 128 and a total of 258, the second piece would leave 2 bytes, so it
        // shrinks to 126 and the last one carries 4. A piece is at least kMinPieceSize here, so it
        // cannot shrink to nothing.
        if (rest > 0 && rest < kMinLastPiece) n -= kMinLastPiece - rest;
        if (link_send_locked(link, data + off, n) < 0) return false;
    }
    return true;
}

void drop_link(Link &link) {
    // The exchange lets just one caller close the link, and from then on sends are refused. The
    // link stays in the device's map until on_link_down removes it.
    if (link.closing.exchange(true)) return;
    log_line(*link.dev, "link %llu dropped by the device",
             static_cast<unsigned long long>(link.id));
    ORVD_CloseLink(link.dev->orvd, link.id);
}

// ---- Device ----

Device::Device(std::unique_ptr<DeviceState> state) : state_(std::move(state)) {}

std::unique_ptr<Device> Device::start(const DeviceConfig &config) {
    auto state = std::make_unique<DeviceState>();
    state->cfg = config;
    StreamConfig &s = state->cfg.stream;
    // The limits are applied to the device's own copy of the configuration before any link can
    // exist, so the streaming code sees only values in range. Zero sizes become 1, and payloads
    // are capped so that a video frame with its header fits into 16 MiB.
    if (s.gop == 0) s.gop = 1;
    if (s.frame_size == 0) s.frame_size = 1;
    if (s.frame_size > kMaxFrameSize) s.frame_size = kMaxFrameSize;
    if (s.audio_size == 0) s.audio_size = 1;
    if (s.audio_size > kMaxFrameSize) s.audio_size = kMaxFrameSize;
    if (s.piece_size < kMinPieceSize) s.piece_size = kMinPieceSize;
    // Built before listening starts, since a client may search the records as soon as its link is
    // up.
    state->recordings = make_recordings(state->cfg.records);
    static const orvd_hooks_t hooks = {on_link_up, on_recv, on_link_down};
    {
        // The hooks may run before ORVD_Start returns; on_link_up takes this
        // lock, so every link thread sees orvd set.
        std::lock_guard<std::mutex> g(state->mu);
        state->orvd =
            ORVD_Start(state->cfg.uid.c_str(), state->cfg.listen.c_str(), &hooks, state.get());
    }
    if (state->orvd == nullptr) return nullptr;
    // The state was given to the transport as a raw pointer; moving the unique_ptr leaves the
    // object where it is, so the hooks' context stays valid. Plain new is needed because the
    // constructor is private.
    return std::unique_ptr<Device>(new Device(std::move(state)));
}

Device::~Device() {
    DeviceState &dev = *state_;
    std::vector<std::shared_ptr<Link>> all;
    {
        std::lock_guard<std::mutex> g(dev.mu);
        // From here on_link_up accepts no link, and with the map emptied the other hooks find
        // none. The local list keeps every link alive until its worker is joined.
        dev.stopping = true;
        for (auto &kv : dev.links) all.push_back(kv.second);
        dev.links.clear();
        for (auto &l : dev.retired) all.push_back(l);
        dev.retired.clear();
    }
    // All workers are told to stop before the first join, so they wind down side by side instead
    // of one after another.
    for (auto &l : all) stop_worker(*l);
    for (auto &l : all) {
        if (l->worker.joinable()) l->worker.join();
    }
    // The transport is stopped after the joins because the workers send through its handle.
    ORVD_Stop(&dev.orvd);
    // Links that went down during the stop had their workers joined above.
    std::lock_guard<std::mutex> g(dev.mu);
    dev.retired.clear();
}

uint16_t Device::port() const {
    return ORVD_GetPort(state_->orvd);
}
const std::string &Device::uid() const {
    return state_->cfg.uid;
}

int Device::register_with(const std::string &p2p_server) {
    return ORVD_Register(state_->orvd, p2p_server.c_str());
}

void Device::set_answer_delay(uint32_t cmd, uint32_t ms) {
    std::lock_guard<std::mutex> g(state_->mu);
    // A delay of 0 removes the entry. Answers already queued keep the due time they were given.
    if (ms == 0) {
        state_->delay_ms.erase(cmd);
    } else {
        state_->delay_ms[cmd] = ms;
    }
}

void Device::set_withhold(uint32_t cmd, bool withhold) {
    std::lock_guard<std::mutex> g(state_->mu);
    if (withhold) {
        state_->withheld.insert(cmd);
    } else {
        state_->withheld.erase(cmd);
    }
}

void Device::set_answer_result(uint32_t cmd, int32_t result) {
    std::lock_guard<std::mutex> g(state_->mu);
    // An override of 0 is a real one that forces success, so removing an override needs its own
    // call.
    state_->result_override[cmd] = result;
}

void Device::clear_answer_result(uint32_t cmd) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->result_override.erase(cmd);
}

void Device::set_skip_frame_at(int64_t index) {
    state_->skip_at.store(index);
}
void Device::set_repeat_frame_at(int64_t index) {
    state_->repeat_at.store(index);
}
void Device::set_drop_after_frames(uint64_t n) {
    state_->drop_after.store(n);
}
void Device::set_withhold_record_entries(bool withhold) {
    state_->withhold_record_entries.store(withhold);
}
// The reference points into the device's state, so it must not be used after the Device is gone.
const std::vector<Recording> &Device::recordings() const {
    return state_->recordings;
}
uint64_t Device::replay_frames_sent() const {
    return state_->replay_frames.load();
}
uint64_t Device::replay_controls_applied() const {
    return state_->replay_controls.load();
}

int Device::drop_links() {
    std::vector<uint64_t> ids;
    {
        std::lock_guard<std::mutex> g(state_->mu);
        // Only the ids are collected under the lock. The closing happens without it, because
        // on_link_down takes the same mutex.
        for (auto &kv : state_->links) ids.push_back(kv.first);
    }
    int n = 0;
    for (uint64_t id : ids) {
        if (ORVD_CloseLink(state_->orvd, id) == 0) ++n;
    }
    return n;
}

int Device::drop_one_link(uint32_t pick) {
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> g(state_->mu);
        // Also keeps the modulo below from dividing by zero. With 3 links, a pick of 7 chooses the
        // one at position 1.
        if (state_->links.empty()) return 0;
        auto it = state_->links.begin();
        std::advance(it, pick % state_->links.size());
        id = it->first;
    }
    return ORVD_CloseLink(state_->orvd, id) == 0 ? 1 : 0;
}

int Device::send_raw(const void *data, uint32_t len) {
    std::vector<std::shared_ptr<Link>> links;
    {
        std::lock_guard<std::mutex> g(state_->mu);
        // Copies of the shared_ptrs keep the links alive while the sends run without the device
        // lock. A link that takes only part of the bytes is not counted.
        for (auto &kv : state_->links) links.push_back(kv.second);
    }
    int n = 0;
    for (auto &link : links)
        if (link_send(*link, static_cast<const uint8_t *>(data), len) == static_cast<int>(len)) ++n;
    return n;
}

uint64_t Device::requests(uint32_t cmd) const {
    std::lock_guard<std::mutex> g(state_->mu);
    // A lookup with find leaves the table unchanged, so asking about a code that was never
    // received adds no entry.
    auto it = state_->request_count.find(cmd);
    return it == state_->request_count.end() ? 0 : it->second;
}

uint64_t Device::links_up() const {
    return state_->links_up.load();
}
uint64_t Device::links_down() const {
    return state_->links_down.load();
}
uint32_t Device::active_links() const {
    std::lock_guard<std::mutex> g(state_->mu);
    // A link that is being closed still counts until its down hook has taken it out of the map.
    return static_cast<uint32_t>(state_->links.size());
}
uint64_t Device::video_frames_sent() const {
    return state_->video_frames.load();
}
uint64_t Device::audio_frames_sent() const {
    return state_->audio_frames.load();
}
uint64_t Device::bytes_sent() const {
    return state_->bytes.load();
}
uint64_t Device::active_streams() const {
    return state_->streams.load();
}
TalkStats Device::talk_stats() const {
    std::lock_guard<std::mutex> g(state_->mu);
    // The copy is made under the lock, so its counters and format fields belong to the same
    // moment.
    return state_->talk;
}

// ---- P2PServer ----

struct P2PServer::Impl {
    orvd_p2p_server_t *srv = nullptr;
    std::string host;  // the listen address without its port
};

P2PServer::P2PServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<P2PServer> P2PServer::start(const std::string &listen) {
    auto impl = std::make_unique<Impl>();
    impl->srv = ORVD_P2PServerStart(listen.c_str());
    if (impl->srv == nullptr) return nullptr;
    const size_t colon = listen.rfind(':');
    impl->host = colon == std::string::npos ? listen : listen.substr(0, colon);
    if (impl->host.empty() || impl->host == "0.0.0.0") impl->host = "127.0.0.1";
    return std::unique_ptr<P2PServer>(new P2PServer(std::move(impl)));
}

P2PServer::~P2PServer() {
    ORVD_P2PServerStop(&impl_->srv);
}

uint16_t P2PServer::port() const {
    return ORVD_P2PServerPort(impl_->srv);
}

std::string P2PServer::address() const {
    // The port is asked from the running server and not taken from the listen text, where 0 means
    // that a free one is picked.
    return impl_->host + ":" + std::to_string(port());
}

}  // namespace devsim
