#include "korvel/run/log_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "korvel/utils/path_text.hpp"

namespace ostraval {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> log_file_counter{1};

fs::path system_temp_dir() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir && tmpdir[0] == '/') return fs::path(tmpdir);
    return fs::path("/tmp");
}

struct LogDir {
    fs::path path;
    UniqueFd fd;
};

// The user's private log folder, created when absent. Opened without
// following a link and checked on the open descriptor, so what is checked is
// what the log file is created in.
Result<LogDir> open_private_log_dir() {
    const fs::path dir = system_temp_dir() / fmt::format("ostraval-logs-{}", ::geteuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("Cannot create the log folder {}: {}", path_display(dir), Error::last_os().message());
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        const int code = errno;
        // A dangling link answers ENOTDIR rather than ELOOP.
        struct stat st {};
        if (code == ELOOP || (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
            return fail("Log folder is a symbolic link (refused): {}", path_display(dir));
        if (code == ENOTDIR) return fail("Log folder is not a folder: {}", path_display(dir));
        return fail("Cannot open the log folder {}: {}", path_display(dir), Error::os(code).message());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return fail("Cannot open the log folder {}: {}", path_display(dir), Error::last_os().message());
    if (st.st_uid != ::geteuid())
        return fail("Log folder is owned by another user (refused): {}", path_display(dir));
    // The user's own folder with wider rights (made by hand): narrow them.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
        return fail("Cannot make the log folder private {}: {}", path_display(dir), Error::last_os().message());
    return LogDir{dir, std::move(fd)};
}

// Moves a descriptor above the three standard ones, so that a redirection
// never installs or restores over the log file itself.
UniqueFd above_std_fds(UniqueFd fd) {
    if (fd.get() >= 3) return fd;
    UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
    const int saved_errno = errno;
    fd.reset();
    errno = saved_errno;
    return moved;
}

}  // namespace

Result<RunLogFile> create_run_log_file() {
    std::uint64_t number = log_file_counter.fetch_add(1);

    LogDir dir = TRY(open_private_log_dir());
    std::string log_path;
    UniqueFd log_fd;
    for (;;) {
        const std::string name = fmt::format("ostraval-{}.log", number);
        log_path = (dir.path / name).string();
        log_fd.reset(::openat(dir.fd.get(), name.c_str(),
                              O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (log_fd.valid()) break;
        if (errno == EINTR) continue;
        if (errno == EEXIST) {  // left from an earlier start, or another instance's
            number = log_file_counter.fetch_add(1);
            continue;
        }
        return fail(Error::last_os());
    }
    dir.fd.reset();
    log_fd = above_std_fds(std::move(log_fd));
    if (!log_fd.valid()) return fail(Error::last_os());
    return RunLogFile{std::move(log_path), std::move(log_fd)};
}

}  // namespace ostraval
