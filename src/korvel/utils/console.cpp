/*
 * Serializes every console write through one mutex: the newline is added before locking, then the
 * line is written and flushed while the lock is held. Once last_err_line sets the ended flag,
 * every later write from any thread is dropped.
 */
#include "korvel/utils/console.hpp"

#include <atomic>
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
    // The flag is read under the lock, so no line can land after the last one.
    if (g_ended.load()) return;
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

void out_line(std::string_view line) { write_line(stdout, line); }
void err_line(std::string_view line) { write_line(stderr, line); }

void last_err_line(std::string_view line) {
    std::lock_guard lock(console_mutex());
    // Only the first call writes; later calls return at once.
    if (g_ended.exchange(true)) return;
    // Standard output is flushed first, so what was printed earlier comes before the last line.
    std::fflush(stdout);
    const std::string text = std::string(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace ostraval
