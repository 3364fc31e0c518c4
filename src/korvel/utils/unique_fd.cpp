/*
 * Implements UniqueFd's closing: reset drops close errors, close reports them.
 */
#include "korvel/utils/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace ostraval {

void UniqueFd::reset(int fd) {
    // Passing the descriptor already held keeps it open.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

Status UniqueFd::close() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(Error::last_os());
    return {};
}

}  // namespace ostraval
