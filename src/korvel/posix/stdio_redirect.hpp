#pragma once
// Redirection of the process's standard output and standard error into a file.
//
// Done at the descriptor level (fds 1 and 2), so printf, iostreams, raw
// write(2) and every thread of the process land in the file while the
// redirection stands. Each stream can be redirected by one holder at a time.

#include <utility>

#include "korvel/utils/error.hpp"
#include "korvel/utils/unique_fd.hpp"

namespace ostraval {

enum class StdStream { Output, Error };

// One stream's redirection. Releasing it (or destroying it) flushes what was
// printed so far into the file, puts the previous descriptor back, closes the
// file's descriptor and frees the stream for the next redirection.
class StdioRedirect {
public:
    StdioRedirect(StdioRedirect&& other) noexcept;
    StdioRedirect& operator=(StdioRedirect&& other) noexcept;
    StdioRedirect(const StdioRedirect&) = delete;
    StdioRedirect& operator=(const StdioRedirect&) = delete;
    ~StdioRedirect();

    void release();

private:
    friend Result<StdioRedirect> redirect_std_stream(StdStream stream, int file_fd);
    StdioRedirect(StdStream stream, UniqueFd saved_fd, UniqueFd file_fd)
        : stream_(stream), saved_fd_(std::move(saved_fd)), file_fd_(std::move(file_fd)), active_(true) {}

    StdStream stream_ = StdStream::Output;
    UniqueFd saved_fd_;  // the replaced descriptor; none when the stream was closed
    UniqueFd file_fd_;
    bool active_ = false;
};

// Installs the file as the stream's descriptor. Takes ownership of file_fd,
// also on failure (then it is closed). A stream that is already redirected
// fails with "Redirect already exists." and is left untouched. Standard
// output becomes line-buffered, so every completed line reaches the file the
// moment it is printed; it stays so after the release.
Result<StdioRedirect> redirect_std_stream(StdStream stream, int file_fd);

// Flushes C stdio and the standard iostreams into the current descriptors.
void flush_std_streams();

}  // namespace ostraval
