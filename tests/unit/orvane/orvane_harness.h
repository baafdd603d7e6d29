// Test harness for the transport: hook recorders for the client and device
// sides, and a raw TCP peer that speaks the frame format by hand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvane.h"
#include "orvane_device.h"

namespace orvtest {

using Bytes = std::vector<uint8_t>;
constexpr auto kWait = std::chrono::seconds(20);

// Waits on a condition with a generous deadline; true when it came true.
template <class Pred>
bool wait_for(std::unique_lock<std::mutex> &lk, std::condition_variable &cv, Pred pred) {
    return cv.wait_for(lk, kWait, pred);
}

Bytes pattern(size_t n, uint32_t seed);
std::string addr_of(uint16_t port);

// Records every client hook of one link (the link's ctx points to it).
struct ClientRec {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> order;  // hook names in call order
    int connects = 0;
    uint32_t connect_mode = 0;
    uint64_t connect_value = 0;
    int disconnects = 0;
    uint32_t disconnect_reason = 0;
    std::vector<std::pair<uint32_t, std::string>> events;
    std::vector<std::string> infos;
    std::vector<Bytes> received;
    std::vector<std::vector<int32_t>> bandwidth;
    std::atomic<bool> closed{false};      // set by the test once ORV_LINK_Close returned
    std::atomic<int> hooks_after_close{0};
    std::atomic<int> concurrent{0};
    std::atomic<bool> overlap{false};     // two hooks of the link ran at once
    std::function<void(const Bytes &)> on_recv;  // runs inside OnRecv, unlocked
    std::function<void()> on_disconnect;         // runs inside OnDisconnect, unlocked

    void enter();
    void leave();
    bool wait_connects(int n);
    bool wait_disconnects(int n);
    bool wait_received(size_t n);
    bool wait_bandwidth(size_t n);
};

// The hook table every test instance uses.
orv_hooks_t client_hooks();
orv_t *init_instance();

// Records a device's hooks.
struct DeviceRec {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint64_t> ups;
    std::vector<uint64_t> downs;
    std::map<uint64_t, std::vector<Bytes>> received;
    std::atomic<int> hooks_after_stop{0};
    std::atomic<bool> stopped{false};
    // Runs inside on_recv, unlocked, after the message was recorded.
    std::function<void(uint64_t id, const Bytes &)> on_recv;

    bool wait_ups(size_t n);
    bool wait_downs(size_t n);
    bool wait_received(uint64_t id, size_t n);
    uint64_t last_up();
};
orvd_hooks_t device_hooks();

// A peer on a raw socket: listens, accepts one client, answers its hello
// with `uid` and then does only what the test asks.
class RawDevice {
public:
    explicit RawDevice(const char *uid, int rcvbuf = 0);
    ~RawDevice();
    uint16_t port() const { return port_; }
    bool accept_and_welcome();
    // Accepts one client, reads its hello and answers with `answer` as it is.
    bool accept_and_answer(const Bytes &answer);
    bool send_raw(const void *data, size_t len);
    // Reads one whole data frame; false on close.
    bool read_frame(Bytes *payload);
    // The same, as a slow reader: `step` bytes at a time with `pause` between.
    bool read_frame_slowly(Bytes *payload, size_t step, std::chrono::milliseconds pause);
    void close_client();
    // Closes the client connection with a reset instead of an orderly close.
    void reset_client();
    // Shrinks the kernel send buffer of the client's end of the accepted
    // connection (the client runs in this process), so that together with a
    // small receive buffer here the connection holds only a few kilobytes:
    // a writer inside a larger message then stays inside it until this peer
    // reads. False when that socket is not found.
    bool limit_client_send_buffer(int bytes);

private:
    std::string uid_;
    int listen_fd_ = -1;
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A listening socket that never accepts: connects succeed, nothing answers.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A one-connection stand-in for the p2p server: accepts one client, reads
// one line and answers with `answer` as it is.
class RawP2PServer {
public:
    explicit RawP2PServer(std::string answer);
    ~RawP2PServer();
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread th_;
};

// Runs body on a thread of its own; a body that is still running after
// `seconds` is a deadlock: the test process then ends at once with a failure
// instead of hanging until the test time-out.
void run_or_die(const char *what, int seconds, const std::function<void()> &body);

// A port on which nothing listens.
uint16_t closed_port();

}  // namespace orvtest
