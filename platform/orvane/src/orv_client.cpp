// Client side of the transport: instances, links, connects, sends, device
// search and the settings.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "orv_internal.h"

using orv::FrameConn;
using orv::log_line;
using orv::LOG_ERROR;
using orv::LOG_INFO;

// Keeps instances and their links behind opaque handles, connects links to devices, and passes
// what arrives to the caller's hooks. A handle becomes a shared_ptr through g_instances or
// g_links, so an object outlives a call that races with its removal. A connect resolves the
// target, shakes hands on a plain socket and hands that socket to a FrameConn, whose reader thread
// calls back into orv_link as its FrameSink. Closing marks the link, aborts a pending connect,
// stops the connection and joins its thread; a link closed from its own hook is left to the
// instance's reaper thread. ORV_Init comes first, ORV_Deinit ends everything.
struct orv_link;

// One client instance with its settings, links and helper threads. Where locks nest, mu is taken
// before a link's mu or g_reg_mu, never after them; keep that order to avoid deadlock. Instance
// and links hold shared_ptrs to each other, a cycle that is broken when a link leaves the links
// list.
struct orv_instance {
    uintptr_t handle = 0;  // what ORV_Init returned
    std::mutex mu;  // guards everything below
    // Set once by ORV_Deinit in the same locked step that takes the links list, so a link, connect
    // or search that checks it under mu is either seen by the shutdown or refused.
    bool dead = false;
    orv_init_info_t info{};
    orv_hooks_t hooks{};
    // Bit set of ORV_LINK_DIRECT and ORV_LINK_RELAY; 0 means no restriction.
    uint32_t link_type = 0;
    bool has_p2p = false;
    sockaddr_in p2p{};
    std::string turn;
    std::string client_info;
    std::vector<std::shared_ptr<orv_link>> links;
    // Device search.
    std::thread search;
    // Becomes true as the last step of the search thread, which tells ORV_SearchDeviceStart that
    // joining the old thread will not hold it up.
    std::shared_ptr<std::atomic<bool>> search_done;
    std::shared_ptr<orv::AbortSlot> search_slot;
    // Links closed from one of their own hooks are joined and freed here.
    std::thread reaper;
    std::condition_variable reap_cv;
    std::vector<std::shared_ptr<orv_link>> reap_queue;
    // The reaper leaves only when this is set and reap_queue is empty, so links queued before the
    // stop are still joined.
    bool reaper_stop = false;
};

// idle means no connection was ever made, down that an earlier one ended or could not be started;
// do_connect accepts both. connecting and up make a second connect return ORV_ERR_BUSY.
enum class LinkState { idle, connecting, up, down };

// One link, which may go through several connections one after another. It is the sink of its
// FrameConn, so it must stay alive until that connection's reader thread has been joined;
// close_link and reaper_main see to that.
struct orv_link final : orv::FrameSink {
    std::shared_ptr<orv_instance> inst;
    void *ctx = nullptr;
    uintptr_t handle = 0;  // what ORV_LINK_Create returned; passed to the hooks
    orv_hooks_t hooks{};
    uint32_t session_id = 0;
    // Set under mu by close_link but read without it before each hook, so a close from another
    // thread or from the previous hook silences the hooks that would follow.
    std::atomic<bool> closed{false};

    std::mutex mu;  // guards everything below
    LinkState state = LinkState::idle;
    bool ever_connected = false;
    std::shared_ptr<FrameConn> conn;  // current or last connection
    // Set while a connect is under way and null otherwise; close_link aborts through it.
    std::shared_ptr<orv::AbortSlot> connect_slot;
    uint32_t mode = 0;
    sockaddr_in local{};
    sockaddr_in remote{};
    std::string device_uid;
    // Total of the connections already replaced. If the first connection sent 100 bytes and the
    // current one 40, this holds 100 and ORV_LINK_GetConnInfo reports 140.
    uint64_t sent_before = 0;  // bytes of earlier connections
    uint64_t received_before = 0;

    bool on_start(FrameConn *c) override;
    void on_message(const uint8_t *data, uint32_t len) override;
    void on_bandwidth(const int32_t samples[11]) override;
    void on_end(int reason, const char *cause) override;
};

namespace {

// The handles callers hold are not addresses: each names a slot of a table
// and the generation of that slot, and a slot's generation moves on when its
// object leaves. A stale handle (its link closed, its slot given to a newer
// link) therefore finds nothing instead of the newer link; link and instance
// handles are also told apart by their lowest bit.
template <class T>
class HandleTable {
public:
    // kind is the lowest bit of each handle from this table and must be 0 or 1; anything larger
    // would run into the slot bits.
    explicit HandleTable(uintptr_t kind) : kind_(kind) {}
    // A new handle for obj; 0 when out of memory. Caller holds g_reg_mu.
    uintptr_t add(std::shared_ptr<T> obj) {
        // A freed slot is reused before the table grows, the last one freed first. The result is 0
        // once SLOT_COUNT objects are live; a failed allocation is thrown instead.
        uint32_t slot;
        if (!free_.empty()) {
            slot = free_.back();
            free_.pop_back();
        } else {
            if (slots_.size() >= SLOT_COUNT) return 0;
            free_.reserve(slots_.size() + 1);  // so that remove() never allocates
            slots_.emplace_back();
            slot = static_cast<uint32_t>(slots_.size() - 1);
        }
        slots_[slot].obj = std::move(obj);
        // Layout from the lowest bit: kind, then SLOT_BITS of slot, then the generation.
        // Generation 1, slot 5, kind 1 gives (1 << 21) | (5 << 1) | 1 = 0x20000B.
        return (slots_[slot].gen << (SLOT_BITS + 1)) | (static_cast<uintptr_t>(slot) << 1) | kind_;
    }
    // Caller holds g_reg_mu.
    std::shared_ptr<T> find(uintptr_t handle) const {
        // Returns a copy of the shared_ptr, so the caller may use the object after releasing
        // g_reg_mu even if the handle is removed meanwhile.
        const Slot *s = slot_of(handle);
        return s != nullptr ? s->obj : nullptr;
    }
    // Takes the object out; the handle and every copy of it are stale from
    // now on. Null for a handle that is not (or no longer) valid.
    std::shared_ptr<T> remove(uintptr_t handle) {
        Slot *s = const_cast<Slot *>(slot_of(handle));
        if (s == nullptr) return nullptr;
        // The object is returned rather than destroyed here, so its destructor does not run under
        // g_reg_mu unless the caller drops it there.
        std::shared_ptr<T> obj = std::move(s->obj);
        s->obj.reset();
        // The mask keeps the generation within the bits left above slot and kind: 43 of them with
        // a 64-bit uintptr_t, 11 with a 32-bit one. After the largest value it starts again at 1.
        s->gen = (s->gen + 1) & GEN_MASK;
        if (s->gen == 0) s->gen = 1;  // a handle is never 0
        free_.push_back(static_cast<uint32_t>(s - slots_.data()));  // reserved by add()
        return obj;
    }

private:
    static constexpr unsigned SLOT_BITS = 20;
    static constexpr size_t SLOT_COUNT = size_t{1} << SLOT_BITS;  // live handles at most
    // Must match the shift in add() and slot_of(): one kind bit plus SLOT_BITS are taken, the rest
    // is generation.
    static constexpr uintptr_t GEN_MASK = ~uintptr_t{0} >> (SLOT_BITS + 1);
    struct Slot {
        uintptr_t gen = 1;
        std::shared_ptr<T> obj;
    };
    // Undoes the packing of add() and checks each part before trusting the slot. A null handle
    // fails too: in the link table by its kind bit, in the instance table because no slot has
    // generation 0.
    const Slot *slot_of(uintptr_t handle) const {
        if ((handle & 1) != kind_) return nullptr;
        size_t slot = (handle >> 1) & (SLOT_COUNT - 1);
        if (slot >= slots_.size()) return nullptr;
        const Slot &s = slots_[slot];
        if (!s.obj || s.gen != handle >> (SLOT_BITS + 1)) return nullptr;
        return &s;
    }
    uintptr_t kind_;
    std::vector<Slot> slots_;
    std::vector<uint32_t> free_;
};

std::mutex g_reg_mu;  // guards both tables
HandleTable<orv_instance> g_instances(0);
HandleTable<orv_link> g_links(1);

uintptr_t handle_value(const void *handle) { return reinterpret_cast<uintptr_t>(handle); }
// Wraps around after 2^32 links; ORV_LINK_Create skips 0.
std::atomic<uint32_t> g_next_session_id{1};

// The instance whose link hooks this thread runs (each connection has its own
// reader thread); ORV_Deinit from such a thread cannot wait for itself, even
// when the hook has already closed its own link.
thread_local orv_instance *t_hook_instance = nullptr;

// Guards the two values below, which belong to the process and not to an instance.
std::mutex g_ngw_mu;
std::string g_ngw_domain;
uint32_t g_ngw_value = 0;

std::shared_ptr<orv_instance> find_instance(orv_t *orv) {
    std::lock_guard<std::mutex> g(g_reg_mu);
    return g_instances.find(handle_value(orv));
}

std::shared_ptr<orv_link> find_link(orv_link_t *link) {
    std::lock_guard<std::mutex> g(g_reg_mu);
    return g_links.find(handle_value(link));
}

const char *mode_name(uint32_t mode) { return mode == ORV_MODE_P2P ? "p2p" : "direct"; }

// Copies at most TEXT_MAX bytes and reads no further, so a longer text is cut short without an
// error. Null becomes an empty string.
std::string bounded_text(const char *text) {
    if (text == nullptr) return std::string();
    return std::string(text, strnlen(text, orv::TEXT_MAX));
}

// Takes a plain pointer because a shared_ptr held by this thread would keep the instance alive.
// ORV_Deinit joins the thread before it lets go of the instance.
void reaper_main(orv_instance *inst) {
    std::unique_lock<std::mutex> lk(inst->mu);
    for (;;) {
        inst->reap_cv.wait(lk, [inst] { return inst->reaper_stop || !inst->reap_queue.empty(); });
        if (inst->reap_queue.empty()) break;  // stopping, nothing left
        std::shared_ptr<orv_link> link = std::move(inst->reap_queue.back());
        inst->reap_queue.pop_back();
        // The instance is unlocked while waiting, because the hook being waited for may itself
        // call functions that need inst->mu.
        lk.unlock();
        std::shared_ptr<FrameConn> conn;
        {
            std::lock_guard<std::mutex> g(link->mu);
            conn = link->conn;
        }
        if (conn) conn->join();  // the hook that closed the link has returned
        conn.reset();
        // Dropped before locking again, since this may be the last reference and the link's
        // destructor should not run under inst->mu.
        link.reset();
        lk.lock();
    }
}

// Ends a link that is no longer registered: no hook runs once this returns,
// except when called from the link's own hook, where the reaper finishes it
// after that hook has returned. With detach, the link also leaves its
// instance's list, in the same step as it is handed to the reaper, so that a
// concurrent ORV_Deinit either closes it itself or finds it queued.
void close_link(const std::shared_ptr<orv_link> &link, bool detach) {
    std::shared_ptr<FrameConn> conn;
    std::shared_ptr<orv::AbortSlot> slot;
    {
        std::lock_guard<std::mutex> g(link->mu);
        // Setting closed and reading conn and slot in one locked step leaves a concurrent
        // do_connect no gap: it sees closed before it starts, or its slot is found here and
        // aborted, or it sees closed when it comes back with a socket.
        link->closed.store(true);
        conn = link->conn;
        slot = link->connect_slot;
    }
    // Joining from the reader thread would mean a thread waiting for itself, so this case goes to
    // the reaper.
    bool own_hook = conn && conn->on_reader_thread();
    if (detach || own_hook) {
        orv_instance *inst = link->inst.get();
        std::lock_guard<std::mutex> g(inst->mu);
        auto &v = inst->links;
        for (size_t i = 0; i < v.size(); i++) {
            if (v[i] == link) {
                v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        if (own_hook) {
            // The queue's reference keeps the link alive after the hook returns, while the reader
            // thread still uses it as its sink.
            inst->reap_queue.push_back(link);
            inst->reap_cv.notify_all();
        }
    }
    if (slot) slot->abort();
    if (!conn) return;
    // Runs with no lock held, as does the join: a hook still in progress may need link->mu or
    // inst->mu to finish.
    conn->stop(orv::StopKind::local_close);
    if (!own_hook) conn->join();  // waits for a hook that is running
}

// Aborts the search and waits for its thread, so no callback runs after it returns. Called from
// the search callback, it only aborts; the thread stays in inst->search and is joined by a later
// start, stop or ORV_Deinit.
void stop_search(orv_instance *inst) {
    std::thread t;
    {
        std::lock_guard<std::mutex> g(inst->mu);
        if (inst->search_slot) inst->search_slot->abort();
        if (inst->search.joinable() && inst->search.get_id() != std::this_thread::get_id()) {
            // Moving the thread out under the lock lets just one of several concurrent callers
            // join it, and the join happens unlocked.
            t = std::move(inst->search);
        }
    }
    if (t.joinable()) t.join();
}

// Body of the search thread: sends LIST and calls func for each valid id until END, an abort or an
// error. One deadline covers the connect and all the lines, so time spent in func counts against
// it too.
void search_main(sockaddr_in server, orv_search_func_t func, void *ctx,
                 std::shared_ptr<orv::AbortSlot> slot, std::shared_ptr<std::atomic<bool>> done) {
    uint64_t deadline = orv::now_ms() + orv::P2P_QUERY_MS;
    int fd = -1;
    int rc = orv::tcp_connect(server, deadline, slot.get(), &fd);
    size_t found = 0;
    size_t lines = 0;
    if (rc == 0 && !orv::send_all(fd, "LIST\n", 5)) rc = ORV_ERR_P2P_SERVER;
    std::string buf, line;
    while (rc == 0) {
        rc = orv::recv_line(fd, deadline, &buf, &line);
        if (rc != 0) break;
        if (line == "END") break;
        // At most P2P_MAX_ENTRIES "DEV" lines, the ones skipped included.
        if (line.compare(0, 4, "DEV ") != 0 || lines >= orv::P2P_MAX_ENTRIES) {
            rc = ORV_ERR_P2P_SERVER;
            break;
        }
        lines++;
        std::string uid = line.substr(4);
        if (!orv::valid_uid(uid.c_str())) continue;
        {
            // Checked before each callback, so after an abort no further id is reported even if
            // more lines have already arrived. The lock is released before func runs, which may
            // therefore stop the search itself.
            std::lock_guard<std::mutex> g(slot->mu);
            if (slot->aborted) break;
        }
        found++;
        func(uid.c_str(), ctx);
    }
    if (fd >= 0) {
        // Disarmed before the close, so that an abort arriving late is not left with a descriptor
        // number the system may have given to something else.
        slot->disarm();
        orv::close_fd(fd);
    }
    if (rc != 0 && rc != ORV_ERR_CLOSED) {
        log_line(LOG_ERROR, "device search at %s failed (%d)", orv::addr_text(server).c_str(), rc);
    } else {
        log_line(LOG_INFO, "device search found %zu devices", found);
    }
    done->store(true);
}

// What establish() hands over on success. fd then belongs to the caller, who must close it or pass
// it to a FrameConn; on failure it stays -1.
struct ConnectResult {
    int fd = -1;
    uint32_t mode = 0;
    sockaddr_in remote{};
    sockaddr_in local{};
    std::string device_uid;
    uint32_t rtt_ms = 0;
};

// Resolves the target, makes the TCP connection and runs the handshake.
int establish(const char *uid, const char *addr, bool has_p2p, const sockaddr_in &p2p,
              uint64_t deadline, orv::AbortSlot *slot, ConnectResult *out) {
    // An address takes precedence over the p2p server. If an id is given as well, it is still
    // checked in the handshake, so a different device at that address is refused.
    if (addr != nullptr) {
        if (!orv::parse_addr(addr, &out->remote, false)) return ORV_ERR_BAD_ADDRESS;
        out->mode = ORV_MODE_DIRECT;
    } else {
        if (!has_p2p) return ORV_ERR_NO_P2P_SERVER;
        int rc = orv::p2p_resolve(p2p, uid, deadline, slot, &out->remote);
        if (rc != 0) return rc;
        out->mode = ORV_MODE_P2P;
    }
    int fd = -1;
    int rc = orv::tcp_connect(out->remote, deadline, slot, &fd);
    if (rc != 0) return rc;
    // The clock starts after the TCP connect, so rtt_ms covers only HELLO to WELCOME and not the
    // resolve or connect time.
    uint64_t t0 = orv::now_ms();
    // An empty HELLO leaves the choice of device open; its id is then learned from the WELCOME.
    const char *want = uid != nullptr ? uid : "";
    uint8_t type = 0;
    std::string payload;
    if (!orv::send_ctrl_frame(fd, orv::FRAME_HELLO, want, static_cast<uint32_t>(strlen(want)))) {
        rc = ORV_ERR_HANDSHAKE;
    } else {
        rc = orv::recv_ctrl_frame(fd, deadline, &type, &payload);
        // The peer hanging up here is a failed handshake. ORV_ERR_CLOSED is kept for a close on
        // our own side, which is set from the abort flag further down.
        if (rc == ORV_ERR_CLOSED) rc = ORV_ERR_HANDSHAKE;
    }
    if (rc == 0) {
        if (type != orv::FRAME_WELCOME || payload.empty()) {
            rc = ORV_ERR_HANDSHAKE;
        } else {
            // A WELCOME is one status byte followed by the device id: WELCOME_OK and "cam-1" make
            // a payload of 6 bytes and the id "cam-1".
            out->device_uid = payload.substr(1);
            if (static_cast<uint8_t>(payload[0]) == orv::WELCOME_UID_MISMATCH ||
                (uid != nullptr && out->device_uid != uid)) {
                rc = ORV_ERR_UID_MISMATCH;
            } else if (static_cast<uint8_t>(payload[0]) != orv::WELCOME_OK ||
                       !orv::valid_uid(out->device_uid.c_str()) ||
                       out->device_uid.find('\0') != std::string::npos) {
                rc = ORV_ERR_HANDSHAKE;
            }
        }
    }
    // The order matters: first the slot lets go of the socket, then the flag is read. An abort
    // before the read turns even a good handshake into ORV_ERR_CLOSED; one after it is caught by
    // do_connect through link->closed.
    slot->disarm();
    {
        std::lock_guard<std::mutex> g(slot->mu);
        if (slot->aborted) rc = ORV_ERR_CLOSED;
    }
    if (rc != 0) {
        orv::close_fd(fd);
        return rc;
    }
    uint64_t t1 = orv::now_ms();
    out->rtt_ms = static_cast<uint32_t>(t1 - t0);
    socklen_t len = sizeof out->local;
    getsockname(fd, reinterpret_cast<sockaddr *>(&out->local), &len);
    out->fd = fd;
    return 0;
}

// Shared body of the connect exports. It blocks until the link is up or has failed, holding no
// lock during network work. An empty uid or addr counts as not given, and at least one is needed.
int do_connect(orv_link_t *link_handle, const char *uid, const char *addr, uint32_t timeout,
               void *info1, void *info2, void *info3) {
    std::shared_ptr<orv_link> link = find_link(link_handle);
    if (!link) return ORV_ERR_INVALID_ARG;
    if (uid != nullptr && uid[0] == '\0') uid = nullptr;
    if (addr != nullptr && addr[0] == '\0') addr = nullptr;
    if (uid == nullptr && addr == nullptr) return ORV_ERR_NO_TARGET;
    if (uid != nullptr && !orv::valid_uid(uid)) return ORV_ERR_INVALID_ARG;
    // A time-out of 0 means the default of ten seconds.
    uint64_t deadline = orv::now_ms() + (timeout == 0 ? orv::DEFAULT_CONNECT_MS : timeout);

    bool has_p2p;
    sockaddr_in p2p;
    {
        orv_instance *inst = link->inst.get();
        std::lock_guard<std::mutex> g(inst->mu);
        if (inst->dead) return ORV_ERR_NOT_INIT;
        // With a link type set, the direct bit is needed for addresses and for ids resolved over
        // p2p alike; relay alone is refused.
        if (inst->link_type != 0 && (inst->link_type & ORV_LINK_DIRECT) == 0) {
            return ORV_ERR_LINK_TYPE;
        }
        has_p2p = inst->has_p2p;
        // Copied so that the lock can be released; a later ORV_SetP2PSvr affects the next connect,
        // not this one.
        p2p = inst->p2p;
    }

    std::shared_ptr<FrameConn> old;
    // Allocated before the state changes, so running out of memory here leaves the link as it was.
    auto slot = std::make_shared<orv::AbortSlot>();
    {
        std::lock_guard<std::mutex> g(link->mu);
        if (link->closed.load()) return ORV_ERR_CLOSED;
        if (link->state == LinkState::connecting || link->state == LinkState::up) {
            return ORV_ERR_BUSY;
        }
        // The previous connection's thread runs the hooks; it cannot wait for
        // itself.
        if (link->conn && link->conn->on_reader_thread()) return ORV_ERR_BUSY;
        link->state = LinkState::connecting;
        link->connect_slot = slot;
        // The previous connection stays the link's until a new one replaces
        // it, so that an ORV_LINK_Close meanwhile still finds it and waits for
        // its last hook (OnDisconnect may still be running).
        old = link->conn;
    }
    // Waiting keeps the hooks of two connections from overlapping: OnConnect of the new one cannot
    // run before OnDisconnect of the old one has returned.
    if (old) old->join();  // its last hook (OnDisconnect) has returned
    old.reset();

    ConnectResult res;
    int rc = establish(uid, addr, has_p2p, p2p, deadline, slot.get(), &res);

    // Held to the end of the function. on_start takes the same lock before its first hook, so
    // OnConnect finds the link fully set up and the info outputs already written.
    std::lock_guard<std::mutex> g(link->mu);
    link->connect_slot.reset();
    // Covers a close that came after establish() had looked at the abort flag. The socket has no
    // FrameConn yet, so it is closed here.
    if (rc == 0 && link->closed.load()) {
        orv::close_fd(res.fd);
        rc = ORV_ERR_CLOSED;
    }
    if (rc != 0) {
        // Either state allows another try, but they make later sends fail differently:
        // ORV_ERR_NOT_CONNECTED if there was never a connection, ORV_ERR_CLOSED otherwise.
        link->state = link->ever_connected ? LinkState::down : LinkState::idle;
        log_line(LOG_ERROR, "connect to %s failed (%d)", addr != nullptr ? addr : uid, rc);
        return rc;
    }
    link->mode = res.mode;
    link->local = res.local;
    link->remote = res.remote;
    link->device_uid = res.device_uid;
    link->ever_connected = true;
    link->state = LinkState::up;
    std::shared_ptr<FrameConn> conn;
    try {
        conn = std::make_shared<FrameConn>();
    } catch (...) {
        orv::close_fd(res.fd);
        link->state = LinkState::down;
        return ORV_ERR_NO_MEMORY;
    }
    if (link->conn) {
        // Adding the old counters and replacing conn happen under one lock, so
        // ORV_LINK_GetConnInfo never counts a connection twice or misses it.
        link->sent_before += link->conn->bytes_sent();
        link->received_before += link->conn->bytes_received();
    }
    link->conn = conn;
    // State and conn are set before the reader thread starts, so a send from OnConnect works and
    // on_end finds the state up to turn into down.
    rc = conn->start(res.fd, link.get());
    if (rc != 0) {
        link->state = LinkState::down;
        return rc;
    }
    log_line(LOG_INFO, "link %u up: mode=%s remote=%s", link->session_id, mode_name(res.mode),
             orv::addr_text(res.remote).c_str());
    if (info1 != nullptr) {
        // info1 must have room for 64 bytes, while info2 and info3 each receive a uint32_t. memcpy
        // puts no alignment demand on the caller's pointers.
        snprintf(static_cast<char *>(info1), 64, "%s", orv::addr_text(res.remote).c_str());
    }
    if (info2 != nullptr) memcpy(info2, &res.mode, sizeof res.mode);
    if (info3 != nullptr) memcpy(info3, &res.rtt_ms, sizeof res.rtt_ms);
    return 0;
}

}  // namespace

namespace orv {
std::string ngw_text() {
    std::lock_guard<std::mutex> g(g_ngw_mu);
    // The 32 extra bytes hold the slash, up to 10 digits and the terminator.
    char buf[TEXT_MAX + 32];
    snprintf(buf, sizeof buf, "%s/%u", g_ngw_domain.c_str(), g_ngw_value);
    return buf;
}
}  // namespace orv

// ---- hooks, all on the connection's reader thread ----

bool orv_link::on_start(FrameConn *) {
    // Set before the closed check and kept for the life of the thread, so that ORV_Deinit
    // recognises it in later hooks too.
    t_hook_instance = inst.get();
    if (closed.load()) return false;
    uint32_t m;
    std::string remote_text, local_text;
    {
        std::lock_guard<std::mutex> g(mu);
        m = mode;
        remote_text = orv::addr_text(remote);
        local_text = orv::addr_text(local);
    }
    std::string client_info, turn;
    const char *client_name;
    {
        std::lock_guard<std::mutex> g(inst->mu);
        client_info = inst->client_info;
        turn = inst->turn;
        // The pointer stays good after unlocking: info is written only in ORV_Init, and the link
        // holds a reference to the instance.
        client_name = inst->info.client_name;
    }
    if (hooks.OnConnect != nullptr && !closed.load()) {
        hooks.OnConnect(ctx, nullptr, reinterpret_cast<void *>(handle), m, m);
    }
    // Longer texts are cut by snprintf, always with a terminator.
    char text[1024];
    snprintf(text, sizeof text, "link up: mode=%s remote=%s", mode_name(m), remote_text.c_str());
    if (hooks.OnLinkEvent != nullptr && !closed.load()) {
        hooks.OnLinkEvent(ctx, nullptr, ORV_EVENT_LINK_UP, text);
    }
    snprintf(text, sizeof text, "mode=%s local=%s remote=%s client=%s client_info=%s turn=%s ngw=%s",
             mode_name(m), local_text.c_str(), remote_text.c_str(), client_name,
             client_info.c_str(), turn.c_str(), orv::ngw_text().c_str());
    if (hooks.OnLinkInfo != nullptr && !closed.load()) hooks.OnLinkInfo(ctx, nullptr, text);
    return true;
}

// data is passed on without a copy, and the reader thread waits for the hook, so a slow OnRecv
// delays the messages behind it.
void orv_link::on_message(const uint8_t *data, uint32_t len) {
    if (hooks.OnRecv != nullptr && !closed.load()) {
        hooks.OnRecv(ctx, nullptr, data, static_cast<int32_t>(len));
    }
}

void orv_link::on_bandwidth(const int32_t samples[11]) {
    if (hooks.OnBandwidth != nullptr && !closed.load()) {
        hooks.OnBandwidth(ctx, nullptr, samples, 11);
    }
}

// Last callback of a connection. The state changes before the hooks, so a send from OnDisconnect
// gets ORV_ERR_CLOSED, and another thread may already begin a reconnect, which then waits for this
// thread to end. A reconnect from inside the hook gets ORV_ERR_BUSY.
void orv_link::on_end(int reason, const char *cause) {
    {
        std::lock_guard<std::mutex> g(mu);
        // Only up is changed, so a state set by a later connect attempt is not overwritten.
        if (state == LinkState::up) state = LinkState::down;
    }
    if (closed.load()) return;  // closed here: no hook after ORV_LINK_Close
    log_line(LOG_INFO, "link %u down: %s", session_id, cause);
    char text[128];
    snprintf(text, sizeof text, "link down: %s", cause);
    if (hooks.OnLinkEvent != nullptr && !closed.load()) {
        hooks.OnLinkEvent(ctx, nullptr, ORV_EVENT_LINK_DOWN, text);
    }
    if (hooks.OnDisconnect != nullptr && !closed.load()) {
        hooks.OnDisconnect(ctx, nullptr, static_cast<uint32_t>(reason),
                           reinterpret_cast<void *>(handle));
    }
}

// ---- exports ----
extern "C" {

// Copies info and hooks, so the caller's structs need not outlive the call. Both spare arguments
// must be 0 and version must be 1; null is returned otherwise or when memory or threads run out.
ORV_API orv_t *ORV_Init(uint32_t arg1, uint32_t arg2, const orv_init_info_t *info,
                        const orv_hooks_t *hooks) {
    if (arg1 != 0 || arg2 != 0 || info == nullptr || hooks == nullptr || info->version != 1) {
        log_line(LOG_ERROR, "ORV_Init: bad arguments");
        return nullptr;
    }
    try {
        auto inst = std::make_shared<orv_instance>();
        memcpy(&inst->info, info, sizeof inst->info);
        // The caller's name may fill the whole array, and on_start prints it as a C string.
        inst->info.client_name[ORV_CLIENT_NAME_SIZE - 1] = '\0';
        memcpy(&inst->hooks, hooks, sizeof inst->hooks);
        inst->reaper = std::thread(reaper_main, inst.get());
        try {
            std::lock_guard<std::mutex> g(g_reg_mu);
            inst->handle = g_instances.add(inst);
            if (inst->handle == 0) throw std::bad_alloc();
        } catch (...) {
            // A joinable thread must not be destroyed.
            {
                std::lock_guard<std::mutex> g(inst->mu);
                inst->reaper_stop = true;
                inst->reap_cv.notify_all();
            }
            inst->reaper.join();
            throw;
        }
        log_line(LOG_INFO, "instance %p started", reinterpret_cast<void *>(inst->handle));
        return reinterpret_cast<orv_t *>(inst->handle);
    } catch (...) {
        log_line(LOG_ERROR, "ORV_Init: out of memory or threads");
        return nullptr;
    }
}

// Shuts down in a fixed order: mark dead, invalidate the handles, end the search, close the links,
// then stop the reaper. It blocks until running hooks and search callbacks return, hence
// ORV_ERR_BUSY when called from one of them. *orv is cleared only on success.
ORV_API int ORV_Deinit(orv_t **orv) {
    if (orv == nullptr) return ORV_ERR_INVALID_ARG;
    std::shared_ptr<orv_instance> inst = find_instance(*orv);
    if (!inst) return ORV_ERR_NOT_INIT;
    std::vector<std::shared_ptr<orv_link>> links;
    {
        std::lock_guard<std::mutex> g(inst->mu);
        // A second ORV_Deinit that found the instance before the first one
        // unregistered it.
        if (inst->dead) return ORV_ERR_NOT_INIT;
        // A hook thread cannot wait for itself.
        if (t_hook_instance == inst.get()) return ORV_ERR_BUSY;
        if (inst->search.joinable() && inst->search.get_id() == std::this_thread::get_id()) {
            return ORV_ERR_BUSY;
        }
        inst->dead = true;
        links = std::move(inst->links);
        inst->links.clear();
    }
    {
        std::lock_guard<std::mutex> g(g_reg_mu);
        g_instances.remove(inst->handle);
        // From here on calls with these handles fail. A link that ORV_LINK_Close has just
        // unregistered is simply not found, which does no harm.
        for (auto &l : links) g_links.remove(l->handle);
    }
    *orv = nullptr;
    stop_search(inst.get());
    for (auto &l : links) close_link(l, false);
    links.clear();
    {
        std::lock_guard<std::mutex> g(inst->mu);
        // Comes after the links are closed, since links closed from their own hooks may still be
        // queued; the reaper empties the queue before it ends.
        inst->reaper_stop = true;
        inst->reap_cv.notify_all();
    }
    inst->reaper.join();
    log_line(LOG_INFO, "instance %p stopped", reinterpret_cast<void *>(inst->handle));
    return 0;
}

// arg points to an int with the level, from LOG_QUIET to LOG_INFO; null restores LOG_ERROR. memcpy
// reads it without requiring alignment.
ORV_API int ORV_SetLog(uint32_t arg1, void *arg) {
    if (arg1 != 0) return ORV_ERR_INVALID_ARG;
    if (arg == nullptr) {
        orv::set_log_level(LOG_ERROR);
        return 0;
    }
    int level;
    memcpy(&level, arg, sizeof level);
    if (level < orv::LOG_QUIET || level > LOG_INFO) return ORV_ERR_INVALID_ARG;
    orv::set_log_level(level);
    return 0;
}

ORV_API int ORV_Log_CB(orv_log_func_t func) {
    orv::set_log_hook(func);
    return 0;
}

ORV_API int ORV_SetNgw_domain(const char *domain, uint32_t value) {
    try {
        std::lock_guard<std::mutex> g(g_ngw_mu);
        g_ngw_domain = bounded_text(domain);
        g_ngw_value = value;
        return 0;
    } catch (...) {
        return ORV_ERR_NO_MEMORY;
    }
}

// Accepts any combination of the two flags, 0 included, and applies to later connects; links that
// are up stay up.
ORV_API int ORV_SetLinkType(orv_t *orv, uint32_t link_type) {
    std::shared_ptr<orv_instance> inst = find_instance(orv);
    if (!inst) return ORV_ERR_NOT_INIT;
    if ((link_type & ~(ORV_LINK_DIRECT | ORV_LINK_RELAY)) != 0) return ORV_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> g(inst->mu);
    inst->link_type = link_type;
    return 0;
}

ORV_API int ORV_SetP2PSvr(orv_t *orv, const char *server) {
    std::shared_ptr<orv_instance> inst = find_instance(orv);
    if (!inst) return ORV_ERR_NOT_INIT;
    // Parsed before the lock is taken and before anything is stored, so a bad address keeps the
    // previous server. Null or empty text removes the server.
    sockaddr_in addr{};
    if (server != nullptr && server[0] != '\0' && !orv::parse_addr(server, &addr, false)) {
        return ORV_ERR_BAD_ADDRESS;
    }
    std::lock_guard<std::mutex> g(inst->mu);
    inst->has_p2p = server != nullptr && server[0] != '\0';
    inst->p2p = addr;
    return 0;
}

// The text is not parsed or connected to here; on_start includes it in the OnLinkInfo text of
// connections made afterwards.
ORV_API int ORV_SetTurnSvr(orv_t *orv, const char *server) {
    std::shared_ptr<orv_instance> inst = find_instance(orv);
    if (!inst) return ORV_ERR_NOT_INIT;
    try {
        std::lock_guard<std::mutex> g(inst->mu);
        inst->turn = bounded_text(server);
        return 0;
    } catch (...) {
        return ORV_ERR_NO_MEMORY;
    }
}

// client_info is read as a C string and reported like the turn text, for connections that start
// later.
ORV_API int ORV_SetClientInfo(orv_t *orv, void *client_info) {
    std::shared_ptr<orv_instance> inst = find_instance(orv);
    if (!inst) return ORV_ERR_NOT_INIT;
    try {
        std::lock_guard<std::mutex> g(inst->mu);
        inst->client_info = bounded_text(static_cast<const char *>(client_info));
        return 0;
    } catch (...) {
        return ORV_ERR_NO_MEMORY;
    }
}

// Starts a search in its own thread and returns at once; func is called on that thread, and ctx
// must stay valid until the search has ended or been stopped. One search runs at a time.
ORV_API int ORV_SearchDeviceStart(orv_t *orv, orv_search_func_t func, void *ctx) {
    std::shared_ptr<orv_instance> inst = find_instance(orv);
    if (!inst) return ORV_ERR_NOT_INIT;
    if (func == nullptr) return ORV_ERR_INVALID_ARG;
    std::thread old;
    try {
        std::unique_lock<std::mutex> lk(inst->mu);
        if (inst->dead) return ORV_ERR_NOT_INIT;
        if (!inst->has_p2p) return ORV_ERR_NO_P2P_SERVER;
        if (inst->search.joinable()) {
            // A finished search leaves a joinable thread behind. It has to be moved out first,
            // because assigning over a joinable std::thread ends the process.
            if (!inst->search_done->load() || inst->search.get_id() == std::this_thread::get_id()) {
                return ORV_ERR_BUSY;
            }
            old = std::move(inst->search);
        }
        auto slot = std::make_shared<orv::AbortSlot>();
        auto done = std::make_shared<std::atomic<bool>>(false);
        // The server address is captured by value, so a later ORV_SetP2PSvr does not touch a
        // running search. The catch is needed because an exception leaving a thread function would
        // end the process.
        inst->search = std::thread([server = inst->p2p, func, ctx, slot, done] {
            try {
                search_main(server, func, ctx, slot, done);
            } catch (...) {
                log_line(LOG_ERROR, "device search stopped (out of memory)");
                done->store(true);
            }
        });
        inst->search_slot = slot;
        inst->search_done = done;
    } catch (...) {
        if (old.joinable()) old.join();
        return ORV_ERR_NO_MEMORY;
    }
    if (old.joinable()) old.join();  // it had finished
    return 0;
}

ORV_API int ORV_SearchDeviceStop(orv_t *orv) {
    std::shared_ptr<orv_instance> inst = find_instance(orv);
    if (!inst) return ORV_ERR_NOT_INIT;
    stop_search(inst.get());
    return 0;
}

// Drops the connections that are up but keeps the links and their handles, so each can be
// connected again. It does not wait: OnDisconnect may come after the return. A null orv is
// accepted and does nothing.
ORV_API int ORV_Reset(orv_t *orv) {
    if (orv == nullptr) return 0;
    std::shared_ptr<orv_instance> inst = find_instance(orv);
    if (!inst) return ORV_ERR_NOT_INIT;
    std::vector<std::shared_ptr<FrameConn>> conns;
    {
        std::lock_guard<std::mutex> g(inst->mu);
        for (auto &l : inst->links) {
            std::lock_guard<std::mutex> lg(l->mu);
            if (l->state == LinkState::up && l->conn) conns.push_back(l->conn);
        }
    }
    // As a network failure would: the reader threads report the link down.
    for (auto &c : conns) c->stop(orv::StopKind::reset);
    log_line(LOG_INFO, "reset: %zu links dropped", conns.size());
    return 0;
}

// Makes an unconnected link; no thread or socket exists until a connect. ctx is stored as a plain
// pointer and must stay valid until no more hooks can run.
ORV_API orv_link_t *ORV_LINK_Create(orv_t *orv, void *ctx) {
    std::shared_ptr<orv_instance> inst = find_instance(orv);
    if (!inst) return nullptr;
    try {
        auto link = std::make_shared<orv_link>();
        link->inst = inst;
        link->ctx = ctx;
        uint32_t id;
        do {
            id = g_next_session_id.fetch_add(1);
        } while (id == 0);
        link->session_id = id;
        std::lock_guard<std::mutex> g(inst->mu);
        // Checked under the lock that ORV_Deinit holds while it takes the list: the link is either
        // refused here or already listed, with its handle set, and gets closed there.
        if (inst->dead) return nullptr;
        link->hooks = inst->hooks;
        inst->links.push_back(link);
        std::lock_guard<std::mutex> rg(g_reg_mu);
        link->handle = g_links.add(link);
        if (link->handle == 0) {
            // Takes back the push_back above, still under the same lock, so no link without a
            // handle stays listed.
            inst->links.pop_back();
            return nullptr;
        }
        return reinterpret_cast<orv_link_t *>(link->handle);
    } catch (...) {
        return nullptr;
    }
}

// With addr the link goes straight there; with uid alone the p2p server is asked. Exceptions must
// not cross the C interface, hence the catch here and in the other exports.
ORV_API int ORV_LINK_Connect(orv_link_t *link, const char *uid, const char *addr,
                             uint32_t timeout) {
    try {
        return do_connect(link, uid, addr, timeout, nullptr, nullptr, nullptr);
    } catch (...) {
        return ORV_ERR_NO_MEMORY;
    }
}

ORV_API int ORV_LINK_Connect_p2p(orv_link_t *link, const char *uid, uint32_t timeout) {
    try {
        return do_connect(link, uid, nullptr, timeout, nullptr, nullptr, nullptr);
    } catch (...) {
        return ORV_ERR_NO_MEMORY;
    }
}

ORV_API int ORV_LINK_Connect_p2p_get_turn_info(orv_link_t *link, const char *uid,
                                               uint32_t timeout, void *info1, void *info2,
                                               void *info3) {
    try {
        return do_connect(link, uid, nullptr, timeout, info1, info2, info3);
    } catch (...) {
        return ORV_ERR_NO_MEMORY;
    }
}

// Shared body of the send exports. Null data is fine when len is 0. With check_uid, a null uid
// skips the comparison, and any other must equal the id the device gave in its last handshake.
static int link_send(orv_link_t *link_handle, const char *uid, bool check_uid, const void *data,
                     uint32_t len, uint32_t send_prior) {
    std::shared_ptr<orv_link> link = find_link(link_handle);
    if (!link) return ORV_ERR_INVALID_ARG;
    if (data == nullptr && len > 0) return ORV_ERR_INVALID_ARG;
    if (len > ORV_MAX_MESSAGE) return ORV_ERR_TOO_LARGE;
    std::shared_ptr<FrameConn> conn;
    {
        std::lock_guard<std::mutex> g(link->mu);
        if (!link->ever_connected) return ORV_ERR_NOT_CONNECTED;
        if (link->state != LinkState::up || !link->conn) return ORV_ERR_CLOSED;
        if (check_uid && uid != nullptr && link->device_uid != uid) return ORV_ERR_UID_MISMATCH;
        conn = link->conn;
    }
    // Sent without link->mu, because a send can block while the queue is full and a close or
    // on_end must still get the lock. The local shared_ptr keeps the connection object alive
    // meanwhile.
    return conn->send(data, len, send_prior != 0);
}

ORV_API int ORV_LINK_Send(orv_link_t *link, const void *data, uint32_t len, uint32_t send_prior) {
    try {
        return link_send(link, nullptr, false, data, len, send_prior);
    } catch (...) {
        return ORV_ERR_NO_MEMORY;
    }
}

ORV_API int ORV_LINK_Send_with_uid(orv_link_t *link, const char *uid, const void *data,
                                   uint32_t len) {
    try {
        return link_send(link, uid, true, data, len, 0);
    } catch (...) {
        return ORV_ERR_NO_MEMORY;
    }
}

// Also works after the link went down, then describing the last connection. The byte counts cover
// all connections of the link, while ports, address and mode belong to the latest.
ORV_API int ORV_LINK_GetConnInfo(orv_link_t *link_handle, orv_conn_info_t *info) {
    std::shared_ptr<orv_link> link = find_link(link_handle);
    if (!link || info == nullptr) return ORV_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> g(link->mu);
    if (!link->ever_connected) return ORV_ERR_NOT_CONNECTED;
    memset(info, 0, sizeof *info);
    info->mode = link->mode;
    info->local_port = ntohs(link->local.sin_port);
    info->remote_port = ntohs(link->remote.sin_port);
    inet_ntop(AF_INET, &link->remote.sin_addr, info->remote_ip, sizeof info->remote_ip);
    info->session_id = link->session_id;
    info->bytes_sent = link->sent_before + (link->conn ? link->conn->bytes_sent() : 0);
    info->bytes_received = link->received_before + (link->conn ? link->conn->bytes_received() : 0);
    return 0;
}

// Blocks until a running hook of the link has returned, except when called from that hook, where
// it returns at once and the reaper finishes the job.
ORV_API int ORV_LINK_Close(orv_link_t **link_handle) {
    if (link_handle == nullptr) return ORV_ERR_INVALID_ARG;
    std::shared_ptr<orv_link> link;
    {
        std::lock_guard<std::mutex> g(g_reg_mu);
        // Unregistering comes first, so of several concurrent closes exactly one gets the link and
        // the others return ORV_ERR_INVALID_ARG, as does a null handle.
        link = g_links.remove(handle_value(*link_handle));
        if (!link) return ORV_ERR_INVALID_ARG;
    }
    *link_handle = nullptr;
    try {
        close_link(link, true);
    } catch (...) {
        return ORV_ERR_SYSTEM;
    }
    return 0;
}

}  // extern "C"
