// Captures the library's log lines (through the log hook) for assertions.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tavotest {

class LogCapture {
public:
    // Installs the capturing hook with client_set_log_func; the destructor
    // removes it.
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> lines() const;  // whole lines, prefix included
    // Lines of one level, with the "|%5s|API|" prefix removed.
    std::vector<std::string> messages(const std::string &level) const;
    bool contains(const std::string &level, const std::string &message) const;
    size_t count(const std::string &level, const std::string &message) const;
    // True when some message of that level contains the fragment.
    bool contains_fragment(const std::string &fragment) const;
    // Waits (up to ms of real time) until a message of that level is logged.
    bool wait_for(const std::string &level, const std::string &message, int ms = 10000) const;
    // Waits for the line that a started library's bandwidth worker writes as
    // it begins: a fixture that clears the log after a start waits for it
    // first, so that the line does not come in later.
    bool wait_for_start_lines() const;
    void clear();

    static void hook(const char *line);

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::string> lines_;
};

}  // namespace tavotest
