// Device side of the transport: a listening device that accepts client
// links, answers their handshake with its device id and carries messages.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "orv_internal.h"

using orv::FrameConn;
using orv::log_line;
using orv::LOG_ERROR;
using orv::LOG_INFO;

namespace {
// Link ids are unique within the process and never reused.
std::atomic<uint64_t> g_next_link_id{1};
// Wait per poll() round; reap_finished() runs once a round, so links that have ended get freed
// even when no new client connects.
constexpr int ACCEPT_POLL_MS = 200;
constexpr size_t MAX_LINKS = 256;  // client links (handshaking ones included) a device serves
}  // namespace

// Named ahead of its definition because orvd_device holds shared pointers to links, while the
// link's methods need the complete orvd_device.
struct DevLink;

struct orvd_device {
    std::string uid;
    orvd_hooks_t hooks{};
    void *ctx = nullptr;
    sockaddr_in listen_addr{};
    uint16_t port = 0;
    int listen_fd = -1;
    // Pipe that ends the acceptor's poll(): ORVD_Stop writes one byte to wake[1] and accept_main
    // polls wake[0].
    int wake[2] = {-1, -1};
    std::thread acceptor;

    std::mutex mu;  // guards everything below
    bool stopping = false;
    // A subset of `all`: on_start adds a link after a good handshake and on_end removes it, while
    // `all` keeps it until its threads are joined.
    std::unordered_map<uint64_t, std::shared_ptr<DevLink>> up;  // links after on_link_up
    std::vector<std::shared_ptr<DevLink>> all;                   // every link not yet reaped
    std::vector<int> registrations;                              // open p2p registrations
};

struct DevLink final : orv::FrameSink {
    orvd_device *dev = nullptr;
    uint64_t id = 0;
    bool announced = false;  // on_link_up was called; reader thread only
    // Declared last and so destroyed first: its destructor joins the threads that use the fields
    // above.
    FrameConn conn;

    // Runs the handshake on the link's reader thread, so a slow client holds up neither the
    // acceptor nor other links. Returning false ends the connection without on_end, so a client
    // that fails here causes neither on_link_up nor on_link_down.
    bool on_start(FrameConn *c) override {
        uint64_t deadline = orv::now_ms() + orv::HANDSHAKE_MS;
        uint8_t type = 0;
        std::string wanted;
        if (orv::recv_ctrl_frame(c->fd(), deadline, &type, &wanted) != 0 ||
            type != orv::FRAME_HELLO) {
            log_line(LOG_INFO, "device %s: a client failed its handshake", dev->uid.c_str());
            return false;
        }
        uint8_t answer[1 + orv::UID_MAX];
        // An empty id in the hello accepts whichever device answers.
        bool match = wanted.empty() || wanted == dev->uid;
        answer[0] = match ? orv::WELCOME_OK : orv::WELCOME_UID_MISMATCH;
        // Fits because ORVD_Start takes only ids that pass valid_uid(), at most 63 bytes. An id of
        // "cam1" gives a payload of 5 bytes: the status, then 4 characters.
        memcpy(answer + 1, dev->uid.data(), dev->uid.size());
        // The answer goes out on a mismatch too, so that the client learns the reason and the real
        // id before the link ends.
        if (!orv::send_ctrl_frame(c->fd(), orv::FRAME_WELCOME, answer,
                                  static_cast<uint32_t>(1 + dev->uid.size())) ||
            !match) {
            return false;
        }
        {
            std::lock_guard<std::mutex> g(dev->mu);
            // Checked under the mutex that ORVD_Stop holds when it sets the flag, so no link
            // enters `up` after that.
            if (dev->stopping) return false;
            // The map needs a pointer that shares ownership with the existing ones; one made from
            // `this` would start a second count and free the link twice. So the link copies its
            // own entry from `all`.
            for (auto &l : dev->all) {
                if (l.get() == this) dev->up[id] = l;
            }
        }
        announced = true;
        // Called with the link already in `up` and dev->mu released, so the hook may use ORVD_Send
        // or ORVD_CloseLink on this id. Both lock dev->mu, which is not recursive.
        if (dev->hooks.on_link_up != nullptr) dev->hooks.on_link_up(dev->ctx, id);
        return true;
    }
    // Runs on the reader thread: a slow hook delays this link's next messages. The bytes lie in
    // the connection's own receive buffer, so a hook that needs them later must copy them.
    void on_message(const uint8_t *data, uint32_t len) override {
        if (dev->hooks.on_recv != nullptr) dev->hooks.on_recv(dev->ctx, id, data, len);
    }
    // FrameSink requires this method; a device link drops the samples.
    void on_bandwidth(const int32_t *) override {}
    void on_end(int, const char *) override {
        {
            std::lock_guard<std::mutex> g(dev->mu);
            dev->up.erase(id);  // sends to this id fail from now on
        }
        if (announced && dev->hooks.on_link_down != nullptr) dev->hooks.on_link_down(dev->ctx, id);
    }
};

namespace {

// Joins and frees the links whose threads have finished; the acceptor thread.
void reap_finished(orvd_device *dev) {
    std::vector<std::shared_ptr<DevLink>> done;
    {
        std::lock_guard<std::mutex> g(dev->mu);
        auto &v = dev->all;
        // The index stays put after an erase because the next link moves into that slot. With A
        // finished, B live and C finished, A goes at 0, B is passed at 0 and C goes at 1.
        for (size_t i = 0; i < v.size();) {
            if (v[i]->conn.finished()) {
                done.push_back(std::move(v[i]));
                v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                i++;
            }
        }
    }
    // Joined outside dev->mu, so that senders and other links do not wait for threads to exit. A
    // link is freed once no ORVD_Send or ORVD_CloseLink still holds it.
    for (auto &l : done) l->conn.join();
}

void accept_main(orvd_device *dev) {
    for (;;) {
        pollfd p[2] = {{dev->listen_fd, POLLIN, 0}, {dev->wake[0], POLLIN, 0}};
        int n = poll(p, 2, ACCEPT_POLL_MS);
        // After EINTR the revents are still 0, so the round goes on to reap and then polls again.
        if (n < 0 && errno != EINTR) break;
        if ((p[1].revents & POLLIN) != 0) break;
        // Before the accept, so that finished links no longer count towards MAX_LINKS when the new
        // client is checked.
        reap_finished(dev);
        if (n <= 0 || (p[0].revents & POLLIN) == 0) continue;
        int fd = accept4(dev->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        orv::set_nodelay(fd);
        std::shared_ptr<DevLink> link;
        try {
            link = std::make_shared<DevLink>();
        } catch (...) {
            orv::close_fd(fd);
            continue;
        }
        link->dev = dev;
        link->id = g_next_link_id.fetch_add(1);
        {
            std::lock_guard<std::mutex> g(dev->mu);
            if (dev->stopping) {
                orv::close_fd(fd);
                break;
            }
            if (dev->all.size() >= MAX_LINKS) {
                orv::close_fd(fd);
                log_line(LOG_ERROR, "device %s: link limit reached, client refused", dev->uid.c_str());
                continue;
            }
            try {
                dev->all.push_back(link);
            } catch (...) {
                orv::close_fd(fd);
                continue;
            }
            // Started under the lock so that the reader finds itself in `all`.
            if (link->conn.start(fd, link.get()) != 0) {
                // The lock has been held since the push, so the last element is still this link.
                // The socket needs no close here, since start() closes it on failure.
                dev->all.pop_back();
                log_line(LOG_ERROR, "device %s: no thread for a client link", dev->uid.c_str());
            }
        }
    }
}

}  // namespace

extern "C" {

ORV_API orvd_device_t *ORVD_Start(const char *uid, const char *listen_addr,
                                  const orvd_hooks_t *hooks, void *ctx) {
    if (!orv::valid_uid(uid)) return nullptr;
    sockaddr_in addr{};
    if (!orv::parse_addr(listen_addr != nullptr ? listen_addr : "127.0.0.1:0", &addr, true)) {
        return nullptr;
    }
    orvd_device *dev = nullptr;
    try {
        dev = new orvd_device();
        dev->uid = uid;
    } catch (...) {
        // dev is still null if the allocation itself threw, and deleting null does nothing;
        // otherwise this frees a device whose id could not be copied.
        delete dev;
        return nullptr;
    }
    // The hooks are copied, so the caller's struct may go away after this call. ctx is kept as a
    // bare pointer and must stay valid until ORVD_Stop has finished.
    if (hooks != nullptr) dev->hooks = *hooks;
    dev->ctx = ctx;
    dev->listen_addr = addr;
    // The sockets, the port and the pipe are set before the acceptor starts, because it reads them
    // without a lock.
    if (orv::tcp_listen(addr, &dev->listen_fd, &dev->port) != 0 ||
        pipe2(dev->wake, O_CLOEXEC) != 0) {
        orv::close_fd(dev->listen_fd);
        delete dev;
        return nullptr;
    }
    try {
        dev->acceptor = std::thread([dev] {
            // An exception that left the thread function would terminate the process. After this
            // catch the device still exists and still needs ORVD_Stop.
            try {
                accept_main(dev);
            } catch (...) {
                log_line(LOG_ERROR, "device %s: accepting stopped (out of memory)", dev->uid.c_str());
            }
        });
    } catch (...) {
        orv::close_fd(dev->listen_fd);
        orv::close_fd(dev->wake[0]);
        orv::close_fd(dev->wake[1]);
        delete dev;
        return nullptr;
    }
    log_line(LOG_INFO, "device %s listening on port %u", dev->uid.c_str(), dev->port);
    return dev;
}

ORV_API uint16_t ORVD_GetPort(const orvd_device_t *dev) { return dev != nullptr ? dev->port : 0; }

ORV_API int ORVD_Register(orvd_device_t *dev, const char *p2p_server) {
    if (dev == nullptr) return ORV_ERR_INVALID_ARG;
    sockaddr_in server{};
    if (!orv::parse_addr(p2p_server, &server, false)) return ORV_ERR_BAD_ADDRESS;
    int fd = -1;
    // One deadline covers connect and answer: if connecting takes 3000 ms of the 5000, 2000 remain
    // for the answer.
    uint64_t deadline = orv::now_ms() + orv::P2P_QUERY_MS;
    if (orv::tcp_connect(server, deadline, nullptr, &fd) != 0) return ORV_ERR_P2P_SERVER;
    // A device listening on every address announces the one it reaches the
    // server from.
    sockaddr_in announced = dev->listen_addr;
    // The bound port, since listen_addr may hold port 0, which the p2p server refuses.
    announced.sin_port = htons(dev->port);
    if (announced.sin_addr.s_addr == htonl(INADDR_ANY)) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) == 0) {
            announced.sin_addr = local.sin_addr;
        }
    }
    std::string line = "REGISTER " + dev->uid + " " + orv::addr_text(announced) + "\n";
    std::string buf, answer;
    if (!orv::send_all(fd, line.data(), line.size()) ||
        orv::recv_line(fd, deadline, &buf, &answer) != 0 || answer != "OK") {
        orv::close_fd(fd);
        return ORV_ERR_P2P_SERVER;
    }
    // The registration lasts as long as this connection stays open.
    std::lock_guard<std::mutex> g(dev->mu);
    try {
        dev->registrations.push_back(fd);
    } catch (...) {
        // No list owns the socket yet; closing it also makes the server drop the registration just
        // made.
        orv::close_fd(fd);
        return ORV_ERR_NO_MEMORY;
    }
    return 0;
}

// Sends one message to an announced link and returns the byte count or an ORV_ERR_* code. Null
// data is accepted with len 0, which sends an empty message.
ORV_API int ORVD_Send(orvd_device_t *dev, uint64_t link_id, const void *data, uint32_t len) {
    if (dev == nullptr || (data == nullptr && len > 0)) return ORV_ERR_INVALID_ARG;
    if (len > ORV_MAX_MESSAGE) return ORV_ERR_TOO_LARGE;
    std::shared_ptr<DevLink> link;
    {
        std::lock_guard<std::mutex> g(dev->mu);
        auto it = dev->up.find(link_id);
        if (it == dev->up.end()) return ORV_ERR_CLOSED;
        link = it->second;
    }
    // Sent after dev->mu is released, because send() may wait up to SEND_WAIT_MS for room and
    // would block the other links meanwhile. The local shared_ptr keeps the link alive if it ends
    // during the wait.
    return link->conn.send(data, len, false);
}

ORV_API int ORVD_CloseLink(orvd_device_t *dev, uint64_t link_id) {
    if (dev == nullptr) return ORV_ERR_INVALID_ARG;
    std::shared_ptr<DevLink> link;
    {
        std::lock_guard<std::mutex> g(dev->mu);
        auto it = dev->up.find(link_id);
        if (it == dev->up.end()) return ORV_ERR_CLOSED;
        link = it->second;
    }
    link->conn.stop(orv::StopKind::local_close);  // on_link_down follows on the link's thread
    return 0;
}

ORV_API void ORVD_Stop(orvd_device_t **pdev) {
    if (pdev == nullptr || *pdev == nullptr) return;
    orvd_device *dev = *pdev;
    std::vector<std::shared_ptr<DevLink>> links;
    std::vector<int> registrations;
    {
        std::lock_guard<std::mutex> g(dev->mu);
        for (auto &l : dev->all) {
            // A hook runs on a link's reader thread, and stopping would make that thread join
            // itself. The refusal comes before any change, so the device keeps running and the
            // caller's handle stays valid.
            if (l->conn.on_reader_thread()) {
                log_line(LOG_ERROR, "ORVD_Stop called from a device hook: refused");
                return;
            }
        }
        dev->stopping = true;
    }
    *pdev = nullptr;
    // Needed to end the acceptor: its loop looks at `stopping` only after accepting a client.
    char one = 1;
    ssize_t w = write(dev->wake[1], &one, 1);
    (void)w;
    // Joined before `all` is taken, so that no link can be added afterwards.
    dev->acceptor.join();
    {
        std::lock_guard<std::mutex> g(dev->mu);
        links = std::move(dev->all);
        registrations = std::move(dev->registrations);
    }
    // All links are told to stop before the first join, so they shut down side by side. dev->mu is
    // free here because on_end locks it.
    for (auto &l : links) l->conn.stop(orv::StopKind::local_close);
    for (auto &l : links) l->conn.join();  // each reports on_link_down first
    links.clear();
    for (int fd : registrations) orv::close_fd(fd);
    orv::close_fd(dev->listen_fd);
    orv::close_fd(dev->wake[0]);
    orv::close_fd(dev->wake[1]);
    log_line(LOG_INFO, "device %s stopped", dev->uid.c_str());
    delete dev;
}

}  // extern "C"
