#include "korvel/run/run_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "korvel/run/log_folder.hpp"
#include "korvel/utils/console.hpp"
#include "korvel/utils/fatal.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/unicode.hpp"
#include "korvel/utils/unique_fd.hpp"
#include "korvel/posix/stdio_redirect.hpp"

namespace ostraval {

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

constexpr size_t kReadChunk = 1 << 16;

// True while a run's output goes to its log: from the redirection until the
// run's end begins. One run is captured at a time.
std::atomic<bool> g_capturing{false};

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

Result<RunCapture> start_run_capture() {
    const std::uint64_t generation = ui_log_reset();
    RunLogFile log = TRY(create_run_log_file());
    std::string log_path = std::move(log.path);
    UniqueFd log_fd = std::move(log.fd);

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
    g_capturing.store(true);
    return RunCapture{generation, std::move(log_path), std::move(state)};
}

std::string failure_log_line(const Error& error) {
    // Messages that break a path onto an indented line of its own keep it on
    // this one line, after a single space.
    std::string flat;
    const std::string full = error.full();
    for (size_t i = 0; i < full.size(); ++i) {
        if (full[i] == '\r' || full[i] == '\n') {
            const auto blank = [](char c) { return c == '\r' || c == '\n' || c == ' ' || c == '\t'; };
            while (i + 1 < full.size() && blank(full[i + 1])) ++i;
            if (i + 1 < full.size() && !flat.empty() && flat.back() != ' ') flat += ' ';
            continue;
        }
        flat += full[i];
    }
    constexpr std::string_view tag = "[ERROR] ";
    // Some steps already word their error as a log line.
    if (flat.starts_with(tag)) return flat;
    return std::string(tag) + flat;
}

Result<RunResult> end_run_capture(RunCapture capture, Result<RunSuccess> outcome) {
    std::vector<std::string> lines;
    if (capture.state) {
        g_capturing.store(false);
        // A failed run ends its log with its whole error chain on one line:
        // the reply carries only the outermost message, the log the cause.
        if (!outcome) err_line(failure_log_line(outcome.error()));
        capture.state->stop_flag->exchange(true);
        // Whatever is still in the stdio buffers belongs to this log.
        flush_std_streams();
        lines = collect_log_lines(read_log_lossy(capture.log_path));
        capture.state->release();
    }
    if (!outcome) return std::unexpected(std::move(outcome).error());
    return RunResult{std::move(outcome->message), std::move(outcome->outputs), std::move(lines)};
}

void end_captured_log_as_stopped() {
    if (g_capturing.load()) last_err_line(kRunStoppedLine);
}

void end_captured_log_as_stopped_in_signal() {
    if (g_capturing.load()) last_err_line_in_signal(kRunStoppedLine);
}

}  // namespace ostraval
