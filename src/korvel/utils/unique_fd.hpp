#pragma once
// The one owner of a file descriptor: closes it when it goes out of scope.
// `close()` is for the places that must hear what close says (a delayed
// write error shows there); the destructor ignores it.

#include <utility>

#include "korvel/utils/error.hpp"

namespace ostraval {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held, if any, and holds `fd` instead.
    void reset(int fd = -1);
    // Closes and reports a failure of close itself (EINTR counts as closed).
    Status close();

private:
    int fd_ = -1;
};

}  // namespace ostraval
