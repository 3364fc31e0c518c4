#pragma once
// The one way the tools print: whole lines, each written and flushed at once,
// so that a console capture sees every line whole and in order even while
// several threads print.

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace ostraval {

// While alive, every line this thread prints shows `shown` wherever the text
// `actual` stands in it: a folder built under a temporary name is named in
// the lines by the name it takes once it is finished. `actual` must be a text
// that appears nowhere else (a name made unique for the purpose). Scopes nest.
class ShownName {
public:
    ShownName(std::string actual, std::string shown);
    ~ShownName();
    ShownName(const ShownName&) = delete;
    ShownName& operator=(const ShownName&) = delete;

    // The line as this thread's scopes show it.
    static std::string apply(std::string_view line);

private:
    std::string actual_;
    std::string shown_;
    ShownName* outer_;
};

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
