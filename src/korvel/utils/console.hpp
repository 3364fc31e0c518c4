#pragma once
// The one way the tools print: whole lines, each written and flushed at once,
// so that a console capture sees every line whole and in order even while
// several threads print.

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace ostraval {

void out_line(std::string_view line);  // standard output
void err_line(std::string_view line);  // standard error

// Writes `line` to standard error as the last line the console writes: the
// program is ending, and whatever any thread prints after it is dropped.
void last_err_line(std::string_view line);
// The same from a signal handler: async-signal-safe, so it takes no lock; a
// line that another thread is writing at that moment may still follow it.
void last_err_line_in_signal(std::string_view line);

template <class... Args>
void out_line(fmt::format_string<Args...> format, Args&&... args) {
    out_line(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

template <class... Args>
void err_line(fmt::format_string<Args...> format, Args&&... args) {
    err_line(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace ostraval
