#include "korvel/posix/stdio_redirect.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <utility>

namespace ostraval {

namespace {

// One mark per stream: set while a redirection holds it.
std::atomic_flag stream_marks[2];

std::atomic_flag& mark_of(StdStream stream) { return stream_marks[stream == StdStream::Output ? 0 : 1]; }

int descriptor_of(StdStream stream) { return stream == StdStream::Output ? STDOUT_FILENO : STDERR_FILENO; }

int dup2_retrying(int from, int to) {
    int rc;
    do rc = ::dup2(from, to);
    while (rc < 0 && errno == EINTR);
    return rc;
}

// Each completed line reaches the file when printed. glibc only truly
// switches a stream that is already in use when given a buffer: with none it
// sets the flag but keeps filling the old buffer to its end. The buffer lives
// as long as the process, and the stream stays line-buffered.
void make_stdout_line_buffered() {
    static char buffer[BUFSIZ];
    std::setvbuf(stdout, buffer, _IOLBF, sizeof buffer);
}

}  // namespace

void flush_std_streams() {
    // With the default synchronisation the standard iostreams write through C
    // stdio; flushing them first covers a program that turned it off.
    std::cout.flush();
    std::clog.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

Result<StdioRedirect> redirect_std_stream(StdStream stream, int file_fd) {
    UniqueFd file(file_fd);
    if (mark_of(stream).test_and_set()) return fail("Redirect already exists.");
    const int target = descriptor_of(stream);
    // Above the three standard descriptors, so that restoring one never
    // lands on another.
    UniqueFd saved(::fcntl(target, F_DUPFD_CLOEXEC, 3));
    if (!saved.valid() && errno != EBADF) {
        const Error error = Error::last_os();
        mark_of(stream).clear();
        return fail(error);
    }
    // What was printed before belongs to the previous target.
    flush_std_streams();
    if (stream == StdStream::Output) make_stdout_line_buffered();
    if (dup2_retrying(file.get(), target) < 0) {
        const Error error = Error::last_os();
        mark_of(stream).clear();
        return fail(error);
    }
    return StdioRedirect(stream, std::move(saved), std::move(file));
}

StdioRedirect::StdioRedirect(StdioRedirect&& other) noexcept
    : stream_(other.stream_),
      saved_fd_(std::move(other.saved_fd_)),
      file_fd_(std::move(other.file_fd_)),
      active_(std::exchange(other.active_, false)) {}

StdioRedirect& StdioRedirect::operator=(StdioRedirect&& other) noexcept {
    if (this != &other) {
        release();
        stream_ = other.stream_;
        saved_fd_ = std::move(other.saved_fd_);
        file_fd_ = std::move(other.file_fd_);
        active_ = std::exchange(other.active_, false);
    }
    return *this;
}

StdioRedirect::~StdioRedirect() { release(); }

void StdioRedirect::release() {
    if (!active_) return;
    active_ = false;
    // What was printed during the redirection belongs to the file.
    flush_std_streams();
    const int target = descriptor_of(stream_);
    if (saved_fd_.valid()) {
        dup2_retrying(saved_fd_.get(), target);
        saved_fd_.reset();
    } else {
        ::close(target);  // the stream was closed before: close it again
    }
    file_fd_.reset();
    mark_of(stream_).clear();
}

}  // namespace ostraval
