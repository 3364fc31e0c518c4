/*
 * Runs each measured step in a forked child so that its figures belong to that step alone.
 * measure_in_child starts the clock before fork, sends the child's standard output to /dev/null,
 * runs the body there and reaps it with wait4, which also yields its CPU time and peak resident
 * set. measure_shell builds on it by exec'ing /bin/sh in the child, and shell_quote makes the
 * single words for those command strings. settle_disk is meant to run between steps so that
 * writeback does not land in the next measurement.
 */
#include "measure.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>

#include "korvel/utils/console.hpp"

namespace ostraval::bench {
namespace {

// In the child: standard output to /dev/null, then the body; _exit skips the
// parent's destructors and atexit handlers, which are not the child's to run.
[[noreturn]] void run_child(const std::function<Status()>& body) {
    // The harness only notes interrupts; the child must still end on one.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    // O_CLOEXEC keeps this extra descriptor from surviving an exec in the body, as in
    // measure_shell. The dup2 copy on standard output is not close-on-exec. Exit code 125 marks a
    // child that could not redirect its output, and the parent reports it as a failed exit code.
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0) ::_exit(125);
    ::close(null_fd);
    // The body's error goes to standard error, which the child keeps, and then the child exits
    // with 1 so that the parent sees the failure.
    Status status = body();
    if (!status) {
        err_line(status.error().full());
        ::_exit(1);
    }
    ::_exit(0);
}

}  // namespace

Result<Measurement> measure_in_child(std::string_view what, const std::function<Status()>& body) {
    // The clock starts before fork, so the cost of forking is counted in the wall time.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return fail(Error::last_os().context(fmt::format("fork for {}", what)));
    // run_child never returns, so only the parent runs the code below.
    if (pid == 0) run_child(body);

    int wstatus = 0;
    struct rusage usage{};
    pid_t reaped;
    // wait4 is retried when a signal interrupts it, because the harness only notes interrupts and
    // must still reap the child and collect its usage.
    do {
        reaped = ::wait4(pid, &wstatus, 0, &usage);
    } while (reaped < 0 && errno == EINTR);
    const auto end = std::chrono::steady_clock::now();
    if (reaped < 0) return fail(Error::last_os().context(fmt::format("wait for {}", what)));
    // A child killed by a signal is reported with that signal; any other unsuccessful end is
    // reported with its exit code.
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
        if (WIFSIGNALED(wstatus)) return fail("{} was killed by signal {}", what, WTERMSIG(wstatus));
        return fail("{} failed with exit code {}", what, WEXITSTATUS(wstatus));
    }
    // Converts a timeval to seconds; for example, 2 s and 500000 µs give 2.5.
    auto seconds_of = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
    Measurement m;
    m.seconds = std::chrono::duration<double>(end - start).count();
    m.cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
    m.peak_rss_kib = usage.ru_maxrss;
    return m;
}

Result<Measurement> measure_shell(std::string_view what, const std::string& command) {
    // The lambda holds command by reference, which stays valid because the child runs within this
    // call. execl returns only on failure, and the error then reaches run_child, which prints it
    // and exits with 1.
    return measure_in_child(what, [&]() -> Status {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        return fail(Error::last_os().context("exec /bin/sh"));
    });
}

// Each single quote closes the word, adds an escaped quote and reopens the word; for example, it's
// becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

void settle_disk() { ::sync(); }

}  // namespace ostraval::bench
