// The p2p server (device id -> address registrations, resolve and list
// queries) and the client side of its line protocol. The protocol is
// described in orvane_device.h.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <vector>

#include "orv_internal.h"

using orv::log_line;
using orv::LOG_ERROR;
using orv::LOG_INFO;

namespace {
// Checked before each request line, so the pending bytes can pass it by one answer.
constexpr size_t OUT_MAX = 1024 * 1024;  // answers a slow reader may leave pending

struct P2PConn {
    int fd = -1;
    // Identifies the connection in Entry::owner. The fd would not do, as the system hands closed
    // fd numbers out again.
    uint64_t cid = 0;
    std::string in;
    std::string out;
    std::string registered_uid;  // empty: holds no registration
};

struct Entry {
    std::string addr;
    uint64_t owner = 0;  // the connection that registered it
};

// Splits at spaces and skips empty words, so "RESOLVE  cam1 " gives two words. It stops at four,
// one more than the longest request has, which is enough for handle_line to refuse a line with
// extra words.
std::vector<std::string> split_words(const std::string &line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size() && words.size() < 4) {
        size_t j = line.find(' ', i);
        if (j == std::string::npos) j = line.size();
        if (j > i) words.push_back(line.substr(i, j - i));
        i = j + 1;
    }
    return words;
}
}  // namespace

struct orvd_p2p_server {
    int listen_fd = -1;
    uint16_t port = 0;
    // ORVD_P2PServerStop writes to wake[1]; run() polls wake[0].
    int wake[2] = {-1, -1};
    std::thread th;
    // Server thread only:
    std::vector<std::unique_ptr<P2PConn>> conns;
    std::map<std::string, Entry> entries;
    uint64_t next_cid = 1;

    // Takes one line without its line ending and appends the answer to c.out; on_writable sends it
    // later. Requests sent in one go are thus answered in order.
    void handle_line(P2PConn &c, const std::string &line) {
        std::vector<std::string> w = split_words(line);
        if (w.size() == 3 && w[0] == "REGISTER") {
            sockaddr_in addr{};
            // Port 0 is refused here, since nobody could connect to it.
            if (!orv::valid_uid(w[1].c_str()) || !orv::parse_addr(w[2].c_str(), &addr, false)) {
                c.out += "ERR bad registration\n";
            } else if (!c.registered_uid.empty()) {
                // One registration per connection, because drop() has a single registered_uid to
                // clean up.
                c.out += "ERR already registered\n";
            } else if (entries.size() >= orv::P2P_MAX_ENTRIES && entries.count(w[1]) == 0) {
                // Applies to new ids: with 1024 entries held, a known id may still be registered
                // again, as the map does not grow.
                c.out += "ERR full\n";
            } else {
                // A newer registration of the same id replaces the older one.
                entries[w[1]] = Entry{orv::addr_text(addr), c.cid};
                // Tells drop() which entry to look up when this connection ends.
                c.registered_uid = w[1];
                c.out += "OK\n";
                log_line(LOG_INFO, "p2p: %s registered at %s", w[1].c_str(),
                         entries[w[1]].addr.c_str());
            }
        } else if (w.size() == 2 && w[0] == "RESOLVE") {
            auto it = entries.find(w[1]);
            c.out += it == entries.end() ? std::string("UNKNOWN\n") : "ADDR " + it->second.addr + "\n";
        } else if (w.size() == 1 && w[0] == "LIST") {
            // At most 1024 entries of 68 bytes each ("DEV ", a 63-character id and the newline),
            // so one list adds up to 69632 bytes plus "END".
            for (auto &e : entries) c.out += "DEV " + e.first + "\n";
            c.out += "END\n";
        } else {
            c.out += "ERR bad request\n";
        }
    }

    // Closes connection i and ends its registration. The later connections move down by one index,
    // and references to this one become invalid.
    void drop(size_t i) {
        P2PConn &c = *conns[i];
        if (!c.registered_uid.empty()) {
            auto it = entries.find(c.registered_uid);
            // The id may have passed to a newer connection. If connection 1 and then connection 2
            // register "cam1", the owner is 2, and the end of 1 must leave the entry in place.
            if (it != entries.end() && it->second.owner == c.cid) {
                log_line(LOG_INFO, "p2p: %s unregistered", c.registered_uid.c_str());
                entries.erase(it);
            }
        }
        // P2PConn has no destructor that closes its socket, so this comes before the erase.
        orv::close_fd(c.fd);
        conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
    }

    // False when the connection must be dropped.
    bool on_readable(P2PConn &c) {
        // One chunk per poll round, so a busy client cannot hold the only server thread. Bytes
        // left in the socket make the next poll() return at once.
        char chunk[512];
        // Accepted sockets are blocking; without MSG_DONTWAIT one of them could stall every
        // client.
        ssize_t n = recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        // 0 means that the peer closed its side, which also ends its registration.
        if (n <= 0) return false;
        c.in.append(chunk, static_cast<size_t>(n));
        for (;;) {
            // Stop answering a client that does not read its answers before
            // they pile up (a chunk of "LIST" lines would otherwise add
            // megabytes at once).
            if (c.out.size() > OUT_MAX) return false;
            size_t nl = c.in.find('\n');
            if (nl == std::string::npos) break;
            // A newline at index 256 still passes, one at 257 drops the connection.
            if (nl > orv::P2P_LINE_MAX) return false;
            std::string line = c.in.substr(0, nl);
            c.in.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            handle_line(c, line);
        }
        // What remains in c.in is an unfinished line, and past 256 bytes it is refused without
        // waiting for its newline. With at most 256 bytes kept and 512 read, c.in stays within
        // 768.
        return c.in.size() <= orv::P2P_LINE_MAX && c.out.size() <= OUT_MAX;
    }

    bool on_writable(P2PConn &c) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE,
        // which by default ends the process.
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        if (n <= 0) return false;
        // The socket may take just a part; the rest stays in front and keeps POLLOUT requested in
        // the next round.
        c.out.erase(0, static_cast<size_t>(n));
        return true;
    }

    // Serves everything from one thread, so conns and entries need no lock. In pfds, slot 0 is the
    // wake pipe, slot 1 the listening socket and slot i + 2 connection i.
    void run() {
        std::vector<pollfd> pfds;
        for (;;) {
            pfds.clear();
            pfds.push_back({wake[0], POLLIN, 0});
            // At the connection limit new clients wait in the listen backlog.
            pfds.push_back({conns.size() < orv::P2P_MAX_CONNS ? listen_fd : -1, POLLIN, 0});
            for (auto &c : conns) {
                short ev = POLLIN;
                // Requested just while answers are pending: an idle socket is nearly always
                // writable, and poll() would return at once each time.
                if (!c->out.empty()) ev |= POLLOUT;
                pfds.push_back({c->fd, ev, 0});
            }
            int n = poll(pfds.data(), pfds.size(), -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || (pfds[0].revents & POLLIN) != 0) break;
            // Connections first: their indexes match pfds until one is dropped.
            for (size_t i = conns.size(); i-- > 0;) {
                short rev = pfds[i + 2].revents;
                bool keep = true;
                // Hang-ups and errors go through recv() too, which reports them as 0 or a failure.
                if (rev & (POLLIN | POLLHUP | POLLERR)) keep = on_readable(*conns[i]);
                if (keep && (rev & POLLOUT)) keep = on_writable(*conns[i]);
                if (!keep) drop(i);
            }
            // Comes after the loop, since a new connection has no slot in this round's pfds. One
            // accept per round keeps conns within P2P_MAX_CONNS.
            if (pfds[1].revents & POLLIN) {
                int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    try {
                        auto c = std::make_unique<P2PConn>();
                        c->fd = fd;
                        c->cid = next_cid++;
                        conns.push_back(std::move(c));
                    } catch (...) {
                        // Neither a failed allocation nor a failed push_back closes the socket, so
                        // it is closed here once.
                        orv::close_fd(fd);
                    }
                }
            }
        }
        while (!conns.empty()) drop(conns.size() - 1);
    }
};

namespace orv {

int p2p_resolve(const sockaddr_in &server, const char *uid, uint64_t deadline, AbortSlot *slot,
                sockaddr_in *out) {
    uint64_t query_deadline = now_ms() + P2P_QUERY_MS;
    // The earlier limit wins: with 10000 ms left to the caller the query gets 5000, with 2000 left
    // it gets 2000.
    if (query_deadline < deadline) deadline = query_deadline;
    // Reads the flag under the slot's mutex, as abort() may run on another thread. The slot must
    // not be null.
    auto aborted = [slot] {
        std::lock_guard<std::mutex> g(slot->mu);
        return slot->aborted;
    };
    int fd = -1;
    int rc = tcp_connect(server, deadline, slot, &fd);
    if (rc != 0) {
        log_line(LOG_ERROR, "p2p server %s unreachable (%d)", addr_text(server).c_str(), rc);
        // Apart from an abort, every connect failure becomes ORV_ERR_P2P_SERVER; the log line
        // keeps the original code.
        return rc == ORV_ERR_CLOSED ? rc : ORV_ERR_P2P_SERVER;
    }
    std::string line = std::string("RESOLVE ") + uid + "\n";
    std::string buf, answer;
    if (!send_all(fd, line.data(), line.size())) {
        rc = ORV_ERR_P2P_SERVER;
    } else if (recv_line(fd, deadline, &buf, &answer) != 0) {
        rc = ORV_ERR_P2P_SERVER;
    } else if (answer == "UNKNOWN") {
        rc = ORV_ERR_UID_UNKNOWN;
    } else if (answer.compare(0, 5, "ADDR ") != 0 ||
               !parse_addr(answer.c_str() + 5, out, false)) {
        // Other answers, such as "ERR bad request", end here. compare() also fails on an answer
        // shorter than the prefix, so the skip of 5 characters happens after a full match.
        rc = ORV_ERR_P2P_SERVER;
    }
    // Before the close, so that a late abort() cannot shut down another socket that has been given
    // the same fd number.
    slot->disarm();
    close_fd(fd);
    // An abort shows up above as a failed send or read, so the flag overrides rc. It also
    // overrides a good answer if the abort came just after it.
    if (aborted()) return ORV_ERR_CLOSED;
    return rc;
}

}  // namespace orv

extern "C" {

ORV_API orvd_p2p_server_t *ORVD_P2PServerStart(const char *listen_addr) {
    sockaddr_in addr{};
    if (!orv::parse_addr(listen_addr != nullptr ? listen_addr : "127.0.0.1:0", &addr, true)) {
        return nullptr;
    }
    orvd_p2p_server *srv = new (std::nothrow) orvd_p2p_server();
    if (srv == nullptr) return nullptr;
    if (orv::tcp_listen(addr, &srv->listen_fd, &srv->port) != 0) {
        delete srv;
        return nullptr;
    }
    if (pipe2(srv->wake, O_CLOEXEC) != 0) {
        orv::close_fd(srv->listen_fd);
        delete srv;
        return nullptr;
    }
    try {
        srv->th = std::thread([srv] {
            try {
                srv->run();
            } catch (...) {
                log_line(LOG_ERROR, "p2p server stopped (out of memory)");
                while (!srv->conns.empty()) srv->drop(srv->conns.size() - 1);
            }
        });
    } catch (...) {
        orv::close_fd(srv->listen_fd);
        orv::close_fd(srv->wake[0]);
        orv::close_fd(srv->wake[1]);
        delete srv;
        return nullptr;
    }
    log_line(LOG_INFO, "p2p server listening on port %u", srv->port);
    return srv;
}

ORV_API uint16_t ORVD_P2PServerPort(const orvd_p2p_server_t *srv) {
    return srv != nullptr ? srv->port : 0;
}

ORV_API void ORVD_P2PServerStop(orvd_p2p_server_t **psrv) {
    if (psrv == nullptr || *psrv == nullptr) return;
    orvd_p2p_server *srv = *psrv;
    *psrv = nullptr;
    // run() polls without a time-out, so this byte is what ends it on an idle server.
    char one = 1;
    ssize_t w = write(srv->wake[1], &one, 1);
    (void)w;
    // The thread drops its connections before it exits; the fds it polls and the object itself may
    // go only after that.
    srv->th.join();
    orv::close_fd(srv->listen_fd);
    orv::close_fd(srv->wake[0]);
    orv::close_fd(srv->wake[1]);
    delete srv;
}

}  // extern "C"
