#include "korvel/utils/fatal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace ostraval {

void fatal(std::string_view message, std::source_location where) {
    // One write of the whole text, straight to the descriptor: no lock, no
    // buffer that an abort would lose.
    const std::string text = fmt::format("fatal error: {}\n    at {}:{}\n", message, where.file_name(), where.line());
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
        if (n <= 0) break;
        written += size_t(n);
    }
    std::abort();
}

}  // namespace ostraval
