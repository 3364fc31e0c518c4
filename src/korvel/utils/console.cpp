#include "korvel/utils/console.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace ostraval {
namespace {

thread_local ShownName* innermost_shown_name = nullptr;

std::mutex& console_mutex() {
    static std::mutex m;
    return m;
}

void write_line(std::FILE* stream, std::string_view line) {
    std::string text = ShownName::apply(line);
    text.push_back('\n');
    std::lock_guard lock(console_mutex());
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

ShownName::ShownName(std::string actual, std::string shown)
    : actual_(std::move(actual)), shown_(std::move(shown)), outer_(innermost_shown_name) {
    innermost_shown_name = this;
}

ShownName::~ShownName() { innermost_shown_name = outer_; }

std::string ShownName::apply(std::string_view line) {
    std::string text(line);
    for (const ShownName* scope = innermost_shown_name; scope; scope = scope->outer_) {
        if (scope->actual_.empty()) continue;
        for (size_t at = text.find(scope->actual_); at != std::string::npos;
             at = text.find(scope->actual_, at + scope->shown_.size()))
            text.replace(at, scope->actual_.size(), scope->shown_);
    }
    return text;
}

void out_line(std::string_view line) { write_line(stdout, line); }
void err_line(std::string_view line) { write_line(stderr, line); }

}  // namespace ostraval
