#include "korvel/run/run_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "korvel/run/log_folder.hpp"
#include "korvel/utils/barrier.hpp"
#include "korvel/utils/console.hpp"
#include "korvel/utils/guarded_thread.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/unicode.hpp"
#include "korvel/utils/unique_fd.hpp"
#include "korvel/posix/stdio_redirect.hpp"

namespace ostraval {

struct RunCaptureState {
    std::optional<GuardedThread> tail;
    std::optional<StdioRedirect> stdout_redirect;  // holds the log file's duplicate
    std::optional<StdioRedirect> stderr_redirect;  // holds the log file itself

    // The tail's last read finds the whole log once the stdio buffers are
    // flushed; what it threw, if anything.
    std::exception_ptr end_tail() {
        if (!tail) return nullptr;
        tail->request_stop();
        return tail->join();
    }
    // Standard error first, then standard output, as they were installed in
    // reverse; also when a capture is dropped without being ended.
    void release() {
        if (tail) tail->request_stop();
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

// The log of the last capture ended on this thread.
thread_local std::optional<RunLog> t_run_log;
// Told when the next capture on this thread has begun.
thread_local std::function<void()> t_capture_began;

}  // namespace

std::vector<std::string> read_run_log(const std::string& path) { return collect_log_lines(read_log_lossy(path)); }

std::optional<RunLog> take_run_log() { return std::exchange(t_run_log, std::nullopt); }

void when_run_capture_begins(std::function<void()> began) { t_capture_began = std::move(began); }

Result<RunCapture> start_run_capture() {
    const std::uint64_t generation = ui_log_reset();
    RunLogFile log = TRY(create_run_log_file());
    std::string log_path = std::move(log.path);
    UniqueFd log_fd = std::move(log.fd);

    // Whatever fails from here on, the state's end joins the tail thread and
    // puts back what was redirected.
    auto state = std::make_shared<RunCaptureState>();
    auto tail = GuardedThread::start([log_path, generation](std::stop_token stop) {
        tail_log_file(std::move(stop), log_path, generation, kTailPoll);
    });
    if (!tail) return fail("cannot start the log tail thread: {}", tail.error().message());
    state->tail.emplace(std::move(*tail));

    const int copy_fd = ::fcntl(log_fd.get(), F_DUPFD_CLOEXEC, 3);
    if (copy_fd < 0) return fail(Error::last_os());
    auto out = redirect_std_stream(StdStream::Output, copy_fd);
    if (!out) return fail(std::move(out).error());
    state->stdout_redirect.emplace(std::move(*out));
    auto err = redirect_std_stream(StdStream::Error, log_fd.release());
    if (!err) return fail(std::move(err).error());
    state->stderr_redirect.emplace(std::move(*err));
    g_capturing.store(true);
    if (auto began = std::exchange(t_capture_began, {})) guarded(began, [](std::string_view) {});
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

namespace {

// The fault's own text, as the barrier words it.
std::string fault_text(const std::exception_ptr& fault) {
    try {
        std::rethrow_exception(fault);
    } catch (...) {
        return current_exception_text();
    }
}

// The one line that ends the log of a run that threw.
void write_fault_line(const std::exception_ptr& fault) {
    // Nothing here may replace the fault that is being reported.
    guarded([&] { err_line(failure_log_line(Error(fmt::format("run failed unexpectedly: {}", fault_text(fault))))); },
            [](std::string_view) {});
}

}  // namespace

Result<RunResult> end_run_capture(RunCapture capture, Result<RunSuccess> outcome) {
    std::vector<std::string> lines;
    std::exception_ptr tail_fault;
    if (capture.state) {
        g_capturing.store(false);
        // A failed run ends its log with its whole error chain on one line:
        // the reply carries only the outermost message, the log the cause.
        if (!outcome) err_line(failure_log_line(outcome.error()));
        // Whatever is still in the stdio buffers belongs to this log.
        flush_std_streams();
        tail_fault = capture.state->end_tail();
        // A run that failed anyway keeps its own error.
        if (!outcome) tail_fault = nullptr;
        if (tail_fault) {
            write_fault_line(tail_fault);
            flush_std_streams();
        }
        lines = read_run_log(capture.log_path);
        capture.state->release();
    }
    // The log is the run's whatever ends it, its tail's fault too.
    if (capture.state) t_run_log = RunLog{capture.log_path, lines};
    if (tail_fault) std::rethrow_exception(tail_fault);
    if (!outcome) return std::unexpected(std::move(outcome).error());
    return RunResult{std::move(outcome->message), std::move(outcome->outputs), std::move(lines)};
}

void end_run_capture_thrown(RunCapture capture, std::exception_ptr thrown) {
    if (capture.state) {
        g_capturing.store(false);
        write_fault_line(thrown);
        flush_std_streams();
        // The run's fault is the one that goes on; the tail's goes with the
        // capture.
        (void)capture.state->end_tail();
        // Its log is kept as any run's; nothing here may replace the fault
        // either.
        guarded([&] { t_run_log = RunLog{capture.log_path, read_run_log(capture.log_path)}; },
                [](std::string_view) {});
        capture.state->release();
    }
    std::rethrow_exception(thrown);
}

std::string run_stopped_line(int signal_number) {
    if (signal_number == 0) return "[ERROR] Stopped by the user: the run did not finish.";
    const char* abbreviation = ::sigabbrev_np(signal_number);
    const std::string name =
        abbreviation != nullptr ? fmt::format("SIG{}", abbreviation) : fmt::format("signal {}", signal_number);
    return fmt::format("[ERROR] Stopped by a signal ({}): the run did not finish.", name);
}

void end_captured_log_as_stopped(int signal_number) {
    if (g_capturing.load()) last_err_line(run_stopped_line(signal_number));
}

}  // namespace ostraval
