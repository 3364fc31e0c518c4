#include "korvel/utils/console.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

namespace ostraval {
namespace {

std::mutex& console_mutex() {
    static std::mutex m;
    return m;
}

// Set once the last line is written; never cleared.
std::atomic<bool> g_ended{false};

void write_line(std::FILE* stream, std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::lock_guard lock(console_mutex());
    if (g_ended.load()) return;
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// write(2) until every byte is out or it fails.
void write_fd_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

void out_line(std::string_view line) { write_line(stdout, line); }
void err_line(std::string_view line) { write_line(stderr, line); }

void last_err_line(std::string_view line) {
    std::lock_guard lock(console_mutex());
    if (g_ended.exchange(true)) return;
    std::fflush(stdout);
    const std::string text = std::string(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void last_err_line_in_signal(std::string_view line) {
    if (g_ended.exchange(true)) return;
    write_fd_all(STDERR_FILENO, line.data(), line.size());
    write_fd_all(STDERR_FILENO, "\n", 1);
}

}  // namespace ostraval
