// Scriptable fake of the transport ABI; see fake_orvane.h for what it promises.
//
// One mutex guards all state and one condition variable announces every
// change (hook finished, link closed, worker stopped); tests are small, so
// waking every waiter on each change costs nothing worth a finer scheme.
// No hook and no on-send callback ever runs with the mutex held, so both may
// call back into the fake (fire_*, ORV_LINK_Close, ORV_LINK_Send).
#include "support/fake_orvane.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

struct orv_instance {
    int unused = 0;
};

struct orv_link {
    orv_t *orv = nullptr;
    void *ctx = nullptr;
    uint32_t index = 0;
    bool closed = false;
    bool stop = false;      // tells the worker to leave once its current hook is done
    bool running = false;   // a hook of this link is running now
    bool joined = false;    // the worker has been joined
    std::deque<std::pair<std::function<void()>, std::shared_ptr<bool>>> queue;
    std::thread worker;
    std::thread::id worker_id;
};

namespace fakeorv {
namespace {

constexpr const char *kDefaultVersion = "fake-orvane 1.0";

struct State {
    std::mutex m;
    std::condition_variable cv;

    // scripts
    bool init_returns_null = false;
    int link_hdr_size = 8;
    std::string version = kDefaultVersion;
    std::deque<int> connect_results;
    int default_connect_result = 0;
    bool auto_on_connect = true;
    uint64_t auto_on_connect_value = ORV_MODE_DIRECT;
    std::deque<int> send_results;
    bool link_create_returns_null = false;
    bool conn_info_scripted = false;
    int conn_info_rc = 0;
    uint32_t conn_info_session_id = 0;
    int setting_result = 0;
    std::function<void(orv_link_t *, const std::vector<uint8_t> &)> on_send;

    // records
    std::vector<Call> calls;
    std::vector<Sent> sent;
    std::unique_ptr<orv_instance> instance;
    orv_init_info_t init_info{};
    orv_hooks_t hooks{};
    std::vector<std::unique_ptr<orv_link>> links;
    orv_search_func_t search_func = nullptr;
    void *search_ctx = nullptr;
};

State &st() {
    static State s;
    return s;
}

std::string ptr_text(const void *p) {
    if (!p) return "(null)";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

std::string str_text(const char *s) { return s ? std::string(s) : std::string("(null)"); }

template <typename T>
std::string num(T v) {
    return std::to_string(v);
}

void record(State &s, const char *name, std::vector<std::string> args) {
    s.calls.push_back(Call{name, std::move(args)});
}

orv_link *find_link(State &s, const void *link) {
    for (auto &l : s.links)
        if (l.get() == link) return l.get();
    return nullptr;
}

void worker_main(orv_link *l) {
    State &s = st();
    std::unique_lock<std::mutex> lk(s.m);
    for (;;) {
        s.cv.wait(lk, [&] { return l->stop || !l->queue.empty(); });
        if (l->stop) break;
        auto item = std::move(l->queue.front());
        l->queue.pop_front();
        l->running = true;
        lk.unlock();
        item.first();
        lk.lock();
        l->running = false;
        *item.second = true;
        s.cv.notify_all();
    }
}

// Marks the link closed and drops its queued hooks; the caller holds s.m.
void mark_closed(State &s, orv_link *l) {
    l->closed = true;
    for (auto &item : l->queue) *item.second = true;
    l->queue.clear();
    s.cv.notify_all();
}

// Ends a link: closed, queue dropped, running hook awaited, worker joined.
// Called from the link's own worker it only marks the link closed and tells
// the worker to stop after the current hook; reset() joins it later.
void close_link(State &s, std::unique_lock<std::mutex> &lk, orv_link *l) {
    mark_closed(s, l);
    if (std::this_thread::get_id() == l->worker_id) {
        l->stop = true;
        return;
    }
    s.cv.wait(lk, [&] { return !l->running; });
    l->stop = true;
    s.cv.notify_all();
    if (l->worker.joinable()) {
        std::thread t = std::move(l->worker);
        lk.unlock();
        t.join();
        lk.lock();
        l->joined = true;
        s.cv.notify_all();
    } else {
        // Another thread is joining it right now; wait for that.
        s.cv.wait(lk, [&] { return l->joined; });
    }
}

// Queues fn on the link's worker; optionally waits until it ran or was dropped.
bool queue_hook(orv_link_t *link, std::function<void()> fn, bool wait) {
    State &s = st();
    std::unique_lock<std::mutex> lk(s.m);
    orv_link *l = find_link(s, link);
    if (!l || l->closed) return false;
    auto done = std::make_shared<bool>(false);
    l->queue.emplace_back(std::move(fn), done);
    s.cv.notify_all();
    // Waiting from the link's own hook would wait for itself: return at once.
    if (wait && std::this_thread::get_id() != l->worker_id)
        s.cv.wait(lk, [&] { return *done; });
    return true;
}

// Runs fn on a thread of its own and waits for it.
void run_on_fake_thread(std::function<void()> fn) {
    std::thread t(std::move(fn));
    t.join();
}

std::optional<std::string> opt_text(const char *text) {
    if (!text) return std::nullopt;
    return std::string(text);
}

const char *opt_c_str(const std::optional<std::string> &t) { return t ? t->c_str() : nullptr; }

orv_hooks_t hooks_copy() {
    State &s = st();
    std::lock_guard<std::mutex> g(s.m);
    return s.hooks;
}

// Connect result for a known, open link: scripted queue, then the default.
// With 0 and auto OnConnect, that hook is queued before the call returns.
int connect_common(State &s, std::unique_lock<std::mutex> &lk, orv_link_t *link) {
    orv_link *l = find_link(s, link);
    if (!l) return ORV_ERR_INVALID_ARG;
    if (l->closed) return ORV_ERR_CLOSED;
    int rc = s.default_connect_result;
    if (!s.connect_results.empty()) {
        rc = s.connect_results.front();
        s.connect_results.pop_front();
    }
    bool fire = rc == 0 && s.auto_on_connect;
    uint64_t value = s.auto_on_connect_value;
    lk.unlock();
    if (fire) fire_connect(link, value, false);
    lk.lock();
    return rc;
}

int send_common(orv_link_t *link, const void *data, uint32_t len, uint32_t send_prior,
                bool with_uid, const char *uid) {
    State &s = st();
    std::unique_lock<std::mutex> lk(s.m);
    if (with_uid)
        record(s, "ORV_LINK_Send_with_uid",
               {ptr_text(link), str_text(uid), ptr_text(data), num(len)});
    else
        record(s, "ORV_LINK_Send", {ptr_text(link), ptr_text(data), num(len), num(send_prior)});
    orv_link *l = find_link(s, link);
    if (!l || (!data && len > 0)) return ORV_ERR_INVALID_ARG;
    if (l->closed) return ORV_ERR_CLOSED;
    uint32_t take = len;
    if (!s.send_results.empty()) {
        int n = s.send_results.front();
        s.send_results.pop_front();
        if (n < 0) return n;
        take = std::min<uint32_t>(static_cast<uint32_t>(n), len);
    }
    Sent rec;
    rec.link = link;
    if (take > 0) {
        const auto *p = static_cast<const uint8_t *>(data);
        rec.bytes.assign(p, p + take);
    }
    rec.send_prior = with_uid ? 0 : send_prior;
    rec.with_uid = with_uid;
    rec.uid = with_uid ? str_text(uid) : std::string();
    s.sent.push_back(rec);
    auto cb = s.on_send;
    lk.unlock();
    if (cb) cb(link, rec.bytes);
    // Takes are at most len <= ORV_MAX_MESSAGE in practice; clamp for the int result.
    return static_cast<int>(std::min<uint32_t>(take, 0x7fffffffu));
}

}  // namespace

// ---- scripting ----
void reset() {
    State &s = st();
    std::unique_lock<std::mutex> lk(s.m);
    if (s.instance) {
        // By index: the lock is let go while a worker is joined.
        for (size_t i = 0; i < s.links.size(); ++i)
            if (!s.links[i]->closed || !s.links[i]->joined) close_link(s, lk, s.links[i].get());
        s.instance.reset();
    }
    // Links closed from their own hook still have a worker finishing; join them.
    for (size_t i = 0; i < s.links.size(); ++i) {
        orv_link *l = s.links[i].get();
        if (!l->closed) mark_closed(s, l);
        l->stop = true;
        s.cv.notify_all();
        if (l->worker.joinable()) {
            std::thread t = std::move(l->worker);
            lk.unlock();
            t.join();
            lk.lock();
            l->joined = true;
        }
    }
    s.links.clear();
    s.init_returns_null = false;
    s.link_hdr_size = 8;
    s.version = kDefaultVersion;
    s.connect_results.clear();
    s.default_connect_result = 0;
    s.auto_on_connect = true;
    s.auto_on_connect_value = ORV_MODE_DIRECT;
    s.send_results.clear();
    s.link_create_returns_null = false;
    s.conn_info_scripted = false;
    s.conn_info_rc = 0;
    s.conn_info_session_id = 0;
    s.setting_result = 0;
    s.on_send = nullptr;
    s.calls.clear();
    s.sent.clear();
    s.init_info = orv_init_info_t{};
    s.hooks = orv_hooks_t{};
    s.search_func = nullptr;
    s.search_ctx = nullptr;
    s.cv.notify_all();
}

void set_init_returns_null(bool v) {
    std::lock_guard<std::mutex> g(st().m);
    st().init_returns_null = v;
}
void set_link_hdr_size(int size) {
    std::lock_guard<std::mutex> g(st().m);
    st().link_hdr_size = size;
}
void set_version(const char *text) {
    std::lock_guard<std::mutex> g(st().m);
    st().version = text ? text : "";
}
void push_connect_result(int rc) {
    std::lock_guard<std::mutex> g(st().m);
    st().connect_results.push_back(rc);
}
void set_default_connect_result(int rc) {
    std::lock_guard<std::mutex> g(st().m);
    st().default_connect_result = rc;
}
void set_auto_on_connect(bool on, uint64_t value) {
    std::lock_guard<std::mutex> g(st().m);
    st().auto_on_connect = on;
    st().auto_on_connect_value = value;
}
void push_send_result(int n) {
    std::lock_guard<std::mutex> g(st().m);
    st().send_results.push_back(n);
}
void set_link_create_returns_null(bool v) {
    std::lock_guard<std::mutex> g(st().m);
    st().link_create_returns_null = v;
}
void set_conn_info(int rc, uint32_t session_id) {
    std::lock_guard<std::mutex> g(st().m);
    st().conn_info_scripted = true;
    st().conn_info_rc = rc;
    st().conn_info_session_id = session_id;
}
void set_setting_result(int rc) {
    std::lock_guard<std::mutex> g(st().m);
    st().setting_result = rc;
}
void set_on_send(std::function<void(orv_link_t *link, const std::vector<uint8_t> &bytes)> fn) {
    std::lock_guard<std::mutex> g(st().m);
    st().on_send = std::move(fn);
}

// ---- observation ----
std::vector<Call> calls() {
    std::lock_guard<std::mutex> g(st().m);
    return st().calls;
}
size_t call_count(const std::string &name) {
    std::lock_guard<std::mutex> g(st().m);
    return static_cast<size_t>(std::count_if(st().calls.begin(), st().calls.end(),
                                             [&](const Call &c) { return c.name == name; }));
}
std::vector<Sent> sent() {
    std::lock_guard<std::mutex> g(st().m);
    return st().sent;
}
void clear_sent() {
    std::lock_guard<std::mutex> g(st().m);
    st().sent.clear();
}
orv_t *instance() {
    std::lock_guard<std::mutex> g(st().m);
    return st().instance.get();
}
const orv_init_info_t &init_info() { return st().init_info; }
const orv_hooks_t &hooks() { return st().hooks; }
std::vector<orv_link_t *> links() {
    std::lock_guard<std::mutex> g(st().m);
    std::vector<orv_link_t *> out;
    for (auto &l : st().links) out.push_back(l.get());
    return out;
}
orv_link_t *last_link() {
    std::lock_guard<std::mutex> g(st().m);
    return st().links.empty() ? nullptr : st().links.back().get();
}
void *link_ctx(orv_link_t *link) {
    std::lock_guard<std::mutex> g(st().m);
    orv_link *l = find_link(st(), link);
    return l ? l->ctx : nullptr;
}
bool link_closed(orv_link_t *link) {
    std::lock_guard<std::mutex> g(st().m);
    orv_link *l = find_link(st(), link);
    return l ? l->closed : false;
}
orv_search_func_t search_func() {
    std::lock_guard<std::mutex> g(st().m);
    return st().search_func;
}
void *search_ctx() {
    std::lock_guard<std::mutex> g(st().m);
    return st().search_ctx;
}

// ---- firing hooks ----
namespace {

// The calls of OnLinkEvent and OnLinkInfo, fired on a link's worker or on a
// thread of their own; they carry a copy of text (NULL stays NULL).
std::function<void()> link_event_call(void *ctx, const char *text) {
    auto t = opt_text(text);
    return [=] {
        orv_hooks_t h = hooks_copy();
        if (h.OnLinkEvent) h.OnLinkEvent(ctx, nullptr, ORV_EVENT_LINK_UP, opt_c_str(t));
    };
}

std::function<void()> link_info_call(void *ctx, const char *text) {
    auto t = opt_text(text);
    return [=] {
        orv_hooks_t h = hooks_copy();
        if (h.OnLinkInfo) h.OnLinkInfo(ctx, nullptr, opt_c_str(t));
    };
}

}  // namespace

// Each hook reads the table ORV_Init copied at the time it runs; a NULL slot
// is skipped. The link's context is read when the hook is fired.
bool fire_connect(orv_link_t *link, uint64_t value, bool wait) {
    void *ctx = link_ctx(link);
    return queue_hook(
        link,
        [=] {
            orv_hooks_t h = hooks_copy();
            if (h.OnConnect) h.OnConnect(ctx, nullptr, link, static_cast<uint32_t>(value), value);
        },
        wait);
}

bool fire_disconnect(orv_link_t *link, bool wait) {
    void *ctx = link_ctx(link);
    return queue_hook(
        link,
        [=] {
            orv_hooks_t h = hooks_copy();
            if (h.OnDisconnect)
                h.OnDisconnect(ctx, nullptr, static_cast<uint32_t>(ORV_ERR_CLOSED), link);
        },
        wait);
}

bool fire_recv(orv_link_t *link, const void *data, int32_t len, bool wait) {
    void *ctx = link_ctx(link);
    // The bytes are copied now, so the caller's buffer may go at once; a NULL
    // data pointer reaches the hook as NULL, with len unchanged.
    auto buf = std::make_shared<std::vector<uint8_t>>();
    bool null_data = data == nullptr;
    if (!null_data && len > 0) {
        const auto *p = static_cast<const uint8_t *>(data);
        buf->assign(p, p + len);
    }
    buf->reserve(1);  // a non-NULL pointer even for an empty delivery
    return queue_hook(
        link,
        [=] {
            orv_hooks_t h = hooks_copy();
            if (h.OnRecv) h.OnRecv(ctx, nullptr, null_data ? nullptr : buf->data(), len);
        },
        wait);
}

bool fire_bandwidth(orv_link_t *link, const int32_t samples[11], bool wait) {
    void *ctx = link_ctx(link);
    std::array<int32_t, 11> copy{};
    if (samples) std::memcpy(copy.data(), samples, sizeof(int32_t) * 11);
    return queue_hook(
        link,
        [=] {
            orv_hooks_t h = hooks_copy();
            if (h.OnBandwidth) h.OnBandwidth(ctx, nullptr, copy.data(), 11);
        },
        wait);
}

bool fire_link_event(orv_link_t *link, const char *text, bool wait) {
    return queue_hook(link, link_event_call(link_ctx(link), text), wait);
}

bool fire_link_info(orv_link_t *link, const char *text, bool wait) {
    return queue_hook(link, link_info_call(link_ctx(link), text), wait);
}

void fire_link_event_ctx(void *ctx, const char *text) {
    run_on_fake_thread(link_event_call(ctx, text));
}

void fire_link_info_ctx(void *ctx, const char *text) {
    run_on_fake_thread(link_info_call(ctx, text));
}

void drain(orv_link_t *link) {
    State &s = st();
    std::unique_lock<std::mutex> lk(s.m);
    orv_link *l = find_link(s, link);
    if (!l || std::this_thread::get_id() == l->worker_id) return;
    s.cv.wait(lk, [&] { return l->queue.empty() && !l->running; });
}

void fire_search_results(const std::vector<std::string> &uids) {
    orv_search_func_t fn;
    void *ctx;
    {
        std::lock_guard<std::mutex> g(st().m);
        fn = st().search_func;
        ctx = st().search_ctx;
    }
    if (!fn) return;
    run_on_fake_thread([&] {
        for (const auto &u : uids) fn(u.c_str(), ctx);
    });
}

}  // namespace fakeorv

// ---- the transport ABI ----
using fakeorv::num;
using fakeorv::ptr_text;
using fakeorv::record;
using fakeorv::st;
using fakeorv::str_text;

extern "C" {

int ORV_GetLinkHdrSize(void) {
    std::lock_guard<std::mutex> g(st().m);
    record(st(), "ORV_GetLinkHdrSize", {});
    return st().link_hdr_size;
}

const char *ORV_GetVersion(void) {
    std::lock_guard<std::mutex> g(st().m);
    record(st(), "ORV_GetVersion", {});
    return st().version.c_str();
}

orv_t *ORV_Init(uint32_t arg1, uint32_t arg2, const orv_init_info_t *info,
                const orv_hooks_t *hooks) {
    auto &s = st();
    std::lock_guard<std::mutex> g(s.m);
    record(s, "ORV_Init", {num(arg1), num(arg2), ptr_text(info), ptr_text(hooks)});
    // One live instance at a time: a second start without a stop fails.
    if (s.init_returns_null || s.instance) return nullptr;
    s.init_info = info ? *info : orv_init_info_t{};
    s.hooks = hooks ? *hooks : orv_hooks_t{};
    s.instance = std::make_unique<orv_instance>();
    return s.instance.get();
}

int ORV_Deinit(orv_t **orv) {
    auto &s = st();
    std::unique_lock<std::mutex> lk(s.m);
    record(s, "ORV_Deinit", {ptr_text(orv), ptr_text(orv ? *orv : nullptr)});
    if (!orv || !*orv || *orv != s.instance.get()) return ORV_ERR_NOT_INIT;
    for (size_t i = 0; i < s.links.size(); ++i) {
        orv_link *l = s.links[i].get();
        if (l->orv == *orv && (!l->closed || !l->joined)) close_link(s, lk, l);
    }
    s.instance.reset();
    *orv = nullptr;
    return ORV_OK;
}

int ORV_SetLog(uint32_t arg1, void *arg) {
    std::lock_guard<std::mutex> g(st().m);
    record(st(), "ORV_SetLog", {num(arg1), arg ? num(*static_cast<int *>(arg)) : "(null)"});
    return st().setting_result;
}

int ORV_Log_CB(orv_log_func_t func) {
    std::lock_guard<std::mutex> g(st().m);
    record(st(), "ORV_Log_CB", {ptr_text(reinterpret_cast<void *>(func))});
    return st().setting_result;
}

int ORV_SetNgw_domain(const char *domain, uint32_t value) {
    std::lock_guard<std::mutex> g(st().m);
    record(st(), "ORV_SetNgw_domain", {str_text(domain), num(value)});
    return st().setting_result;
}

int ORV_SetLinkType(orv_t *orv, uint32_t link_type) {
    std::lock_guard<std::mutex> g(st().m);
    record(st(), "ORV_SetLinkType", {ptr_text(orv), num(link_type)});
    return st().setting_result;
}

int ORV_SetP2PSvr(orv_t *orv, const char *server) {
    std::lock_guard<std::mutex> g(st().m);
    record(st(), "ORV_SetP2PSvr", {ptr_text(orv), str_text(server)});
    return st().setting_result;
}

int ORV_SetTurnSvr(orv_t *orv, const char *server) {
    std::lock_guard<std::mutex> g(st().m);
    record(st(), "ORV_SetTurnSvr", {ptr_text(orv), str_text(server)});
    return st().setting_result;
}

int ORV_SetClientInfo(orv_t *orv, void *client_info) {
    std::lock_guard<std::mutex> g(st().m);
    // Recorded as a pointer: the fake never reads what it points to.
    record(st(), "ORV_SetClientInfo", {ptr_text(orv), ptr_text(client_info)});
    return st().setting_result;
}

int ORV_SearchDeviceStart(orv_t *orv, orv_search_func_t func, void *ctx) {
    std::lock_guard<std::mutex> g(st().m);
    record(st(), "ORV_SearchDeviceStart",
           {ptr_text(orv), ptr_text(reinterpret_cast<void *>(func)), ptr_text(ctx)});
    st().search_func = func;
    st().search_ctx = ctx;
    return st().setting_result;
}

int ORV_SearchDeviceStop(orv_t *orv) {
    std::lock_guard<std::mutex> g(st().m);
    record(st(), "ORV_SearchDeviceStop", {ptr_text(orv)});
    return st().setting_result;
}

int ORV_Reset(orv_t *orv) {
    // Recorded only: links stay as they are (tests fire OnDisconnect themselves).
    std::lock_guard<std::mutex> g(st().m);
    record(st(), "ORV_Reset", {ptr_text(orv)});
    return st().setting_result;
}

orv_link_t *ORV_LINK_Create(orv_t *orv, void *ctx) {
    auto &s = st();
    std::lock_guard<std::mutex> g(s.m);
    record(s, "ORV_LINK_Create", {ptr_text(orv), ptr_text(ctx)});
    if (s.link_create_returns_null || !orv || orv != s.instance.get()) return nullptr;
    auto l = std::make_unique<orv_link>();
    l->orv = orv;
    l->ctx = ctx;
    l->index = static_cast<uint32_t>(s.links.size());
    orv_link *raw = l.get();
    // The worker takes the mutex first, so it sees worker_id set below.
    try {
        raw->worker = std::thread(fakeorv::worker_main, raw);
    } catch (...) {  // no thread: fail like the transport, no exception out of a C call
        return nullptr;
    }
    raw->worker_id = raw->worker.get_id();
    s.links.push_back(std::move(l));
    return raw;
}

int ORV_LINK_Connect(orv_link_t *link, const char *uid, const char *addr, uint32_t timeout) {
    auto &s = st();
    std::unique_lock<std::mutex> lk(s.m);
    record(s, "ORV_LINK_Connect", {ptr_text(link), str_text(uid), str_text(addr), num(timeout)});
    return fakeorv::connect_common(s, lk, link);
}

int ORV_LINK_Connect_p2p(orv_link_t *link, const char *uid, uint32_t timeout) {
    auto &s = st();
    std::unique_lock<std::mutex> lk(s.m);
    record(s, "ORV_LINK_Connect_p2p", {ptr_text(link), str_text(uid), num(timeout)});
    return fakeorv::connect_common(s, lk, link);
}

int ORV_LINK_Connect_p2p_get_turn_info(orv_link_t *link, const char *uid, uint32_t timeout,
                                       void *info1, void *info2, void *info3) {
    auto &s = st();
    std::unique_lock<std::mutex> lk(s.m);
    // The three pointers are recorded and never written: the fake cannot know
    // how large the caller's buffers are.
    record(s, "ORV_LINK_Connect_p2p_get_turn_info",
           {ptr_text(link), str_text(uid), num(timeout), ptr_text(info1), ptr_text(info2),
            ptr_text(info3)});
    return fakeorv::connect_common(s, lk, link);
}

int ORV_LINK_Send(orv_link_t *link, const void *data, uint32_t len, uint32_t send_prior) {
    return fakeorv::send_common(link, data, len, send_prior, false, nullptr);
}

int ORV_LINK_Send_with_uid(orv_link_t *link, const char *uid, const void *data, uint32_t len) {
    return fakeorv::send_common(link, data, len, 0, true, uid);
}

int ORV_LINK_GetConnInfo(orv_link_t *link, orv_conn_info_t *info) {
    auto &s = st();
    std::lock_guard<std::mutex> g(s.m);
    record(s, "ORV_LINK_GetConnInfo", {ptr_text(link), ptr_text(info)});
    ::orv_link *l = fakeorv::find_link(s, link);
    if (s.conn_info_scripted && s.conn_info_rc != 0) return s.conn_info_rc;
    if (!l || !info) return ORV_ERR_INVALID_ARG;
    info->mode = ORV_MODE_DIRECT;
    // Unscripted, every link of the process gets its own id.
    info->session_id = s.conn_info_scripted ? s.conn_info_session_id : 1000u + l->index;
    return s.conn_info_scripted ? s.conn_info_rc : ORV_OK;
}

int ORV_LINK_Close(orv_link_t **link) {
    auto &s = st();
    std::unique_lock<std::mutex> lk(s.m);
    record(s, "ORV_LINK_Close", {ptr_text(link), ptr_text(link ? *link : nullptr)});
    if (!link || !*link) return ORV_ERR_INVALID_ARG;
    ::orv_link *l = fakeorv::find_link(s, *link);
    if (!l) return ORV_ERR_INVALID_ARG;
    fakeorv::close_link(s, lk, l);
    *link = nullptr;
    return ORV_OK;
}

}  // extern "C"
