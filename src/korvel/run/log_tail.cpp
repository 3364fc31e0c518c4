#include "korvel/run/log_tail.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "korvel/run/ui_log.hpp"
#include "korvel/utils/unicode.hpp"
#include "korvel/utils/unique_fd.hpp"

namespace ostraval {
namespace {

constexpr size_t kReadChunk = 1 << 16;

}  // namespace

std::vector<std::string> tail_feed(LogTail& tail, std::string_view bytes) {
    const size_t nl = bytes.rfind('\n');
    if (nl == std::string_view::npos) {
        tail.pending.append(bytes);
        return {};
    }
    // A line feed never sits inside a UTF-8 sequence, so what ends at one
    // decodes exactly as it does within the whole log.
    tail.pending.append(bytes.substr(0, nl + 1));
    std::vector<std::string> lines = split_log_lines(utf8_lossy(tail.pending));
    tail.pending.assign(bytes.substr(nl + 1));
    return lines;
}

std::optional<std::string> tail_finish(LogTail& tail) {
    if (tail.pending.empty()) return std::nullopt;
    std::string last = utf8_lossy(tail.pending);
    tail.pending.clear();
    return last;
}

void tail_log_file(std::stop_token stop, const std::string& log_path, std::uint64_t generation,
                   std::chrono::milliseconds poll) {
    const UniqueFd file(::open(log_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) return;
    const int fd = file.get();
    std::uint64_t offset = 0;
    LogTail tail;
    std::string chunk(kReadChunk, '\0');
    std::mutex waiting;
    std::condition_variable_any woken;
    for (;;) {
        // Everything added since the last read, in chunks so that a burst of
        // output does not sit in memory whole.
        size_t got = 0;
        for (;;) {
            const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // a failed read counts as one that found nothing
            got += static_cast<size_t>(n);
            offset += static_cast<std::uint64_t>(n);
            std::vector<std::string> lines = tail_feed(tail, std::string_view(chunk.data(), static_cast<size_t>(n)));
            if (!lines.empty()) ui_log_append(generation, std::move(lines));
        }
        if (got == 0 && stop.stop_requested()) break;
        std::unique_lock lock(waiting);
        woken.wait_for(lock, stop, poll, [] { return false; });
    }
    if (auto last = tail_finish(tail)) ui_log_append(generation, {std::move(*last)});
}

}  // namespace ostraval
