#include "korvel/run/run_capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "korvel/utils/fatal.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/unicode.hpp"
#include "korvel/utils/unique_fd.hpp"
#include "platform/posix/stdio_redirect.hpp"

namespace ostraval {

namespace fs = std::filesystem;

struct RunCaptureState {
    std::shared_ptr<std::atomic<bool>> stop_flag;
    std::optional<StdioRedirect> stdout_redirect;  // holds the log file's duplicate
    std::optional<StdioRedirect> stderr_redirect;  // holds the log file itself

    // Standard error first, then standard output, as they were installed in
    // reverse; also when a capture is dropped without being ended.
    void release() {
        if (stop_flag) stop_flag->exchange(true);
        if (stderr_redirect) stderr_redirect->release();
        if (stdout_redirect) stdout_redirect->release();
    }
    ~RunCaptureState() { release(); }
};

namespace {

constexpr size_t kUiLogMax = 4000;
constexpr size_t kResultLinesMax = 2000;
constexpr size_t kReadChunk = 1 << 16;

// Created once and never freed: detached tail threads may still append while
// the process exits.
struct UiLogBuffer {
    std::mutex lock;
    std::deque<std::string> lines;
};
UiLogBuffer& ui_log_buffer() {
    static auto* buffer = new UiLogBuffer;
    return *buffer;
}
std::atomic<std::uint64_t> ui_log_generation{1};
std::atomic<std::uint64_t> log_file_counter{1};

// Splits at "\n", dropping one "\r" directly before it; the text after the
// last "\n", when not empty, is the last line, taken whole.
std::vector<std::string> split_log_lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            lines.emplace_back(text.substr(pos));
            break;
        }
        size_t end = nl;
        if (end > pos && text[end - 1] == '\r') --end;
        lines.emplace_back(text.substr(pos, end - pos));
        pos = nl + 1;
    }
    return lines;
}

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

// The whole file as lossy UTF-8: an unreadable file gives "", a read that
// fails part-way keeps what came before.
std::string read_log_lossy(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return {};
    std::string bytes;
    char chunk[kReadChunk];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(chunk, static_cast<size_t>(n));
    }
    fd.reset();
    return utf8_lossy(bytes);
}

}  // namespace

std::uint64_t ui_log_reset() {
    const std::uint64_t generation = ui_log_generation.fetch_add(1) + 1;
    UiLogBuffer& buffer = ui_log_buffer();
    std::lock_guard guard(buffer.lock);
    buffer.lines.clear();
    return generation;
}

void ui_log_append(std::uint64_t generation, std::vector<std::string> lines) {
    // Stale tail threads are turned away before the lock...
    if (generation != ui_log_generation.load()) return;
    UiLogBuffer& buffer = ui_log_buffer();
    std::lock_guard guard(buffer.lock);
    // ...and checked again under it, so nothing of an older generation enters
    // after a reset's clear.
    if (generation != ui_log_generation.load()) return;
    const size_t skip = lines.size() > kUiLogMax ? lines.size() - kUiLogMax : 0;
    for (size_t i = skip; i < lines.size(); ++i) buffer.lines.push_back(std::move(lines[i]));
    while (buffer.lines.size() > kUiLogMax) buffer.lines.pop_front();
}

std::vector<std::string> collect_log_lines(std::string_view log_text) {
    std::vector<std::string> lines = split_log_lines(log_text);
    if (lines.size() > kResultLinesMax)
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kResultLinesMax));
    return lines;
}

std::string cmd_get_ui_log() {
    std::deque<std::string> taken;
    {
        UiLogBuffer& buffer = ui_log_buffer();
        std::lock_guard guard(buffer.lock);
        taken.swap(buffer.lines);
    }
    Json lines = Json::array();
    for (auto& line : taken) lines.push_back(std::move(line));
    Json reply = Json::object();
    reply["logLines"] = std::move(lines);
    return json_compact(reply);
}

std::vector<std::string> tail_feed(LogTail& tail, std::string_view bytes) {
    const size_t nl = bytes.rfind('\n');
    if (nl == std::string_view::npos) {
        tail.pending.append(bytes);
        return {};
    }
    // A line feed never sits inside a UTF-8 sequence, so what ends at one
    // decodes exactly as it does within the whole log.
    tail.pending.append(bytes.substr(0, nl + 1));
    std::vector<std::string> lines = split_log_lines(utf8_lossy(tail.pending));
    tail.pending.assign(bytes.substr(nl + 1));
    return lines;
}

std::optional<std::string> tail_finish(LogTail& tail) {
    if (tail.pending.empty()) return std::nullopt;
    std::string last = utf8_lossy(tail.pending);
    tail.pending.clear();
    return last;
}

void tail_log_file(std::string log_path, std::shared_ptr<std::atomic<bool>> stop_flag, std::uint64_t generation,
                   std::chrono::milliseconds poll) {
    const UniqueFd file(::open(log_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) return;
    const int fd = file.get();
    std::uint64_t offset = 0;
    LogTail tail;
    std::string chunk(kReadChunk, '\0');
    for (;;) {
        // Everything added since the last read, in chunks so that a burst of
        // output does not sit in memory whole.
        size_t got = 0;
        for (;;) {
            const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // a failed read counts as one that found nothing
            got += static_cast<size_t>(n);
            offset += static_cast<std::uint64_t>(n);
            std::vector<std::string> lines = tail_feed(tail, std::string_view(chunk.data(), static_cast<size_t>(n)));
            if (!lines.empty()) ui_log_append(generation, std::move(lines));
        }
        if (got == 0 && stop_flag->load()) break;
        std::this_thread::sleep_for(poll);
    }
    if (auto last = tail_finish(tail)) ui_log_append(generation, {std::move(*last)});
}

Result<RunCapture> start_run_capture() {
    const std::uint64_t generation = ui_log_reset();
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

    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread(tail_log_file, log_path, stop_flag, generation, kTailPoll).detach();
    } catch (const std::system_error& e) {
        fatal(fmt::format("cannot start the log tail thread: {}", e.what()));
    }

    const int copy_fd = ::fcntl(log_fd.get(), F_DUPFD_CLOEXEC, 3);
    if (copy_fd < 0) {
        const Error error = Error::last_os();
        log_fd.reset();
        stop_flag->exchange(true);
        return fail(error);
    }
    auto out = redirect_std_stream(StdStream::Output, copy_fd);
    if (!out) {
        log_fd.reset();
        stop_flag->exchange(true);
        return fail(std::move(out).error());
    }
    auto err = redirect_std_stream(StdStream::Error, log_fd.release());
    if (!err) {
        out->release();
        stop_flag->exchange(true);
        return fail(std::move(err).error());
    }

    auto state = std::make_shared<RunCaptureState>();
    state->stop_flag = std::move(stop_flag);
    state->stdout_redirect.emplace(std::move(*out));
    state->stderr_redirect.emplace(std::move(*err));
    return RunCapture{generation, std::move(log_path), std::move(state)};
}

Result<RunResult> end_run_capture(RunCapture capture, Result<RunSuccess> outcome) {
    std::vector<std::string> lines;
    if (capture.state) {
        capture.state->stop_flag->exchange(true);
        // Whatever is still in the stdio buffers belongs to this log.
        flush_std_streams();
        lines = collect_log_lines(read_log_lossy(capture.log_path));
        capture.state->release();
    }
    if (!outcome) return std::unexpected(std::move(outcome).error());
    return RunResult{std::move(outcome->message), std::move(outcome->outputs), std::move(lines)};
}

}  // namespace ostraval
