/*
 * Keeps the live log as one process-wide deque behind a mutex, plus an atomic generation counter.
 * ui_log_reset bumps the counter and clears the deque; ui_log_append accepts lines only for the
 * current generation; cmd_get_ui_log drains everything gathered so far. Line splitting is shared
 * with collect_log_lines, which trims a whole log to a result's size.
 */
#include "korvel/run/ui_log.hpp"

#include <atomic>
#include <deque>
#include <mutex>

#include "korvel/utils/json.hpp"

namespace ostraval {
namespace {

constexpr size_t kUiLogMax = 4000;
constexpr size_t kResultLinesMax = 2000;

// Created once and never freed: the tail thread of a run still going on may
// append while the process exits.
struct UiLogBuffer {
    std::mutex lock;
    std::deque<std::string> lines;
};
UiLogBuffer& ui_log_buffer() {
    static auto* buffer = new UiLogBuffer;
    return *buffer;
}
// Starts at 1, so the first reset returns 2, and any append that still carries 1 is dropped.
std::atomic<std::uint64_t> ui_log_generation{1};

}  // namespace

std::uint64_t ui_log_reset() {
    // fetch_add returns the old value, hence the +1. The bump comes before the clear: an append
    // that locked first is wiped by the clear, and one that locks later fails its second check.
    const std::uint64_t generation = ui_log_generation.fetch_add(1) + 1;
    UiLogBuffer& buffer = ui_log_buffer();
    std::lock_guard guard(buffer.lock);
    buffer.lines.clear();
    return generation;
}

void ui_log_append(std::uint64_t generation, std::vector<std::string> lines) {
    // Stale tail threads are turned away before the lock...
    if (generation != ui_log_generation.load()) return;
    UiLogBuffer& buffer = ui_log_buffer();
    std::lock_guard guard(buffer.lock);
    // ...and checked again under it, so nothing of an older generation enters
    // after a reset's clear.
    if (generation != ui_log_generation.load()) return;
    // A batch larger than the cap has only its newest 4000 lines moved in; a batch of 4500 skips
    // its first 500. The loop below then drops the oldest buffered lines.
    const size_t skip = lines.size() > kUiLogMax ? lines.size() - kUiLogMax : 0;
    for (size_t i = skip; i < lines.size(); ++i) buffer.lines.push_back(std::move(lines[i]));
    while (buffer.lines.size() > kUiLogMax) buffer.lines.pop_front();
}

std::vector<std::string> collect_log_lines(std::string_view log_text) {
    std::vector<std::string> lines = split_log_lines(log_text);
    // For example, 2500 lines lose their first 500; the splitter never yields an empty last line.
    if (lines.size() > kResultLinesMax)
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kResultLinesMax));
    return lines;
}

std::string cmd_get_ui_log() {
    std::deque<std::string> taken;
    {
        UiLogBuffer& buffer = ui_log_buffer();
        std::lock_guard guard(buffer.lock);
        // Swapping under the lock empties the buffer in one step, so each line reaches the page
        // once, and the JSON is built after the lock is released.
        taken.swap(buffer.lines);
    }
    Json lines = Json::array();
    for (auto& line : taken) lines.push_back(std::move(line));
    Json reply = Json::object();
    reply["logLines"] = std::move(lines);
    return json_compact(reply);
}

std::vector<std::string> split_log_lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            lines.emplace_back(text.substr(pos));
            break;
        }
        size_t end = nl;
        // The end > pos guard keeps the scan inside the current line: "\r\n" alone gives one empty
        // line. "a\r\nb" gives "a" and "b", and a "\r" that is not directly before a "\n" is kept.
        if (end > pos && text[end - 1] == '\r') --end;
        lines.emplace_back(text.substr(pos, end - pos));
        pos = nl + 1;
    }
    return lines;
}

}  // namespace ostraval
