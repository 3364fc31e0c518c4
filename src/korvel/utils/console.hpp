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

template <class... Args>
void out_line(fmt::format_string<Args...> format, Args&&... args) {
    out_line(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

template <class... Args>
void err_line(fmt::format_string<Args...> format, Args&&... args) {
    err_line(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace ostraval
