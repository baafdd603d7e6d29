/*
 * Turns the library's log output into a list that tests can query. The log hook is a plain
 * function with no object argument, so a file-wide pointer leads each line to the live capture,
 * which appends it under its mutex and wakes waiters. Queries take the same mutex and match on the
 * formatted prefix.
 */
#include "support/log_capture.h"

#include <atomic>
#include <chrono>

#include "foundation/client_log.h"

namespace tavotest {

namespace {
std::atomic<LogCapture *> g_active{nullptr};
}

LogCapture::LogCapture() {
    // Set before the hook goes in: a line arriving while the pointer is null is dropped.
    g_active.store(this);
    client_set_log_func(&LogCapture::hook);
}

LogCapture::~LogCapture() {
    client_set_log_func(nullptr);
    g_active.store(nullptr);
}

void LogCapture::hook(const char *line) {
    LogCapture *self = g_active.load();
    if (!self) return;
    {
        std::lock_guard<std::mutex> lk(self->mu_);
        self->lines_.emplace_back(line);
    }
    self->cv_.notify_all();
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
}

std::vector<std::string> LogCapture::messages(const std::string &level) const {
    char prefix[32];
    // The level is right-aligned to five characters: "INFO" gives "| INFO|API|", "ERROR" gives
    // "|ERROR|API|".
    snprintf(prefix, sizeof prefix, "|%5s|API|", level.c_str());
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto &l : lines_) {
        if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(std::string(prefix).size()));
    }
    return out;
}

bool LogCapture::contains(const std::string &level, const std::string &message) const {
    return count(level, message) > 0;
}

size_t LogCapture::count(const std::string &level, const std::string &message) const {
    size_t n = 0;
    // messages() locks mu_ itself, so taking it here too would lock a non-recursive mutex twice.
    for (const auto &m : messages(level)) n += (m == message);
    return n;
}

bool LogCapture::contains_fragment(const std::string &fragment) const {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto &l : lines_) {
        if (l.find(fragment) != std::string::npos) return true;
    }
    return false;
}

bool LogCapture::wait_for(const std::string &level, const std::string &message, int ms) const {
    char prefix[32];
    snprintf(prefix, sizeof prefix, "|%5s|API|", level.c_str());
    const std::string whole = prefix + message;
    std::unique_lock<std::mutex> lk(mu_);
    // The predicate runs before the first sleep, so a line captured earlier returns true at once.
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] {
        for (const auto &l : lines_)
            if (l == whole) return true;
        return false;
    });
}

bool LogCapture::wait_for_start_lines() const {
    return wait_for("INFO", "bandwidth_send_worker start");
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.clear();
}

}  // namespace tavotest
