#include "korvel/utils/error.hpp"

#include <cerrno>
#include <cstring>

namespace ostraval {

Error Error::os(int code) {
    char buffer[256];
    // GNU strerror_r returns the message, which may or may not live in buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return Error(fmt::format("{} (os error {})", text, code));
}

Error Error::last_os() { return os(errno); }

Error Error::context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
}

Error Error::about(std::string path) const& {
    Error copy = *this;
    return std::move(copy).about(std::move(path));
}

Error Error::about(std::string path) && {
    // An error with no message keeps none: the path must never become the reply.
    if (!chain_.empty()) chain_.push_back(std::move(path));
    return std::move(*this);
}

bool Error::is_os(int code) const { return message() == os(code).message(); }

const std::string& Error::message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
}

std::string Error::full() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
        if (i) out += ": ";
        out += chain_[i];
    }
    return out;
}

}  // namespace ostraval
