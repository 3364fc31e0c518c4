#pragma once
// The tail thread of a run: it follows the run's log file as it grows and
// feeds its completed lines to the live log.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace ostraval {

// What the tail thread carries from one read to the next: the bytes after the
// last line feed. Lines are decoded only once complete, so a character cut by
// a read boundary shows whole, exactly as in logLines.
struct LogTail {
    std::string pending;
};
// The lines that the new bytes complete, decoded lossily (U+FFFD).
std::vector<std::string> tail_feed(LogTail& tail, std::string_view bytes);
// The last line when the log did not end with a line feed.
std::optional<std::string> tail_finish(LogTail& tail);

// Body of a run's tail thread: follows the log file from its start, pushes its
// completed lines to the live log under `generation`, and ends after the first
// read that finds nothing once a stop is asked for (which also cuts a wait
// between two reads short).
inline constexpr std::chrono::milliseconds kTailPoll{200};
void tail_log_file(std::stop_token stop, const std::string& log_path, std::uint64_t generation,
                   std::chrono::milliseconds poll = kTailPoll);

}  // namespace ostraval
