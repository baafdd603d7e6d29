#include "foundation/client_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

constexpr size_t LOG_LINE_SIZE = 1024;

std::atomic<client_log_func_t> g_log_func{nullptr};

std::mutex g_seq_lock;
uint32_t g_seq_counter = 0x12345678u;

}  // namespace

// A NULL argument of a "%s" conversion prints "(null)": the format reaches
// the C library's vsnprintf at run time (never a literal the compiler could
// rewrite into puts or a string copy), and glibc's printf family, fortified
// (__vsnprintf_chk) or not, prints "(null)" for a NULL "%s" of default
// precision. The only printf with a literal format here gets our own
// non-NULL buffer.
int client_log(const char *tag, const char *level, const char *fmt, ...) {
    (void)tag;  // always "TAVOC"; not printed
    client_log_func_t hook = g_log_func.load(std::memory_order_acquire);

    char line[LOG_LINE_SIZE];
    size_t used = 0;
    if (hook) {
        int n = snprintf(line, sizeof line, "|%5s|API|", level ? level : "(null)");
        if (n < 0) n = 0;
        used = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    }
    line[used] = '\0';
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(line + used, sizeof line - used, fmt, ap);
        va_end(ap);
    }

    if (hook) {
        hook(line);
        return 0;
    }
    return printf("%s\n", line);
}

void client_set_log_func(client_log_func_t func) {
    g_log_func.store(func, std::memory_order_release);
}

uint32_t client_next_seq(void) {
    std::lock_guard<std::mutex> lk(g_seq_lock);
    uint32_t c = g_seq_counter;
    g_seq_counter = c + 1u;
    return ((c * 214013u + 2531011u) >> 16) & 0x7FFFu;
}

uint32_t client_seq_counter_for_test(void) {
    std::lock_guard<std::mutex> lk(g_seq_lock);
    return g_seq_counter;
}

void client_seq_counter_set_for_test(uint32_t value) {
    std::lock_guard<std::mutex> lk(g_seq_lock);
    g_seq_counter = value;
}
