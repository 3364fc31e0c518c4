#pragma once
// The process-wide live log that the page polls while a run goes on, and the
// splitting of a log's text into lines that it shares with the run's result.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostraval {

// The process-wide live log: at most the newest 4000 lines of the current
// generation.
std::uint64_t ui_log_reset();
void ui_log_append(std::uint64_t generation, std::vector<std::string> lines);

// Takes every line out of the live log: {"logLines":[...]} in compact JSON.
std::string cmd_get_ui_log();

// Splits at "\n", dropping one "\r" directly before it; the text after the
// last "\n", when not empty, is the last line, taken whole.
std::vector<std::string> split_log_lines(std::string_view text);
// A log text as the result's lines: split at "\n" (one "\r" before it
// dropped), no empty last line, the last 2000 kept.
std::vector<std::string> collect_log_lines(std::string_view log_text);

}  // namespace ostraval
