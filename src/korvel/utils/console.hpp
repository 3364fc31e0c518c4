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

template <class... Args>
void out_line(fmt::format_string<Args...> format, Args&&... args) {
    out_line(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

template <class... Args>
void err_line(fmt::format_string<Args...> format, Args&&... args) {
    err_line(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace ostraval
