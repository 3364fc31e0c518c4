#pragma once
// The console capture around one workflow run.
//
// Every workflow body runs between start_run_capture and end_run_capture:
// while it runs, everything any thread writes to standard output and standard
// error lands in the run's own log file ("ostraval-{n}.log"), a tail thread
// feeds the completed lines to the live UI log, and at the end the whole file
// becomes the result's logLines. Where the log file lives: log_folder.hpp.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/run/log_tail.hpp"
#include "korvel/run/run_result.hpp"
#include "korvel/run/ui_log.hpp"
#include "korvel/utils/error.hpp"

namespace ostraval {

// What a workflow's work returns on success; the capture adds the log lines.
struct RunSuccess {
    std::string message;
    RunOutputs outputs;
};

struct RunCaptureState;  // the tail thread and the two redirections

struct RunCapture {
    std::uint64_t generation = 0;
    std::string log_path;
    std::shared_ptr<RunCaptureState> state;
};

Result<RunCapture> start_run_capture();
// `began` is called on the calling thread once the next capture started there
// has begun (its log file made, the console redirected into it), and then
// forgotten; an empty function forgets one not yet called. A task learns so
// that its run began: a run refused before ("Redirect already exists." while
// another run holds the console) never did. Whatever it throws is dropped:
// the run goes on.
void when_run_capture_begins(std::function<void()> began);
// Ends the capture whatever the outcome: a success becomes the RunResult with
// the run's log lines, a failure is passed on unchanged after its whole chain
// has ended the log as one failure_log_line. When the tail thread failed
// (a failed allocation) a successful run fails all the same: its fault ends
// the log and is rethrown once the capture has ended.
Result<RunResult> end_run_capture(RunCapture capture, Result<RunSuccess> outcome);
// Ends the capture of a run whose work threw: the log ends with one
// "[ERROR] " line naming the fault, and is kept for take_run_log as any
// run's; then the fault goes on.
[[noreturn]] void end_run_capture_thrown(RunCapture capture, std::exception_ptr thrown);
// The lines of a run's log file as a run's result carries them: split as
// collect_log_lines splits, the last 2000, lossy UTF-8; none when the file
// cannot be read.
std::vector<std::string> read_run_log(const std::string& path);
// The log of the last capture ended on the calling thread, taken: none when
// no capture ended there since the last take. A task's thread asks after its
// run, so that its caller learns where the run's log is and what it holds,
// read once when the capture ended.
std::optional<RunLog> take_run_log();
// "[ERROR] " and the error's chain, outermost first, on one line.
std::string failure_log_line(const Error& error);

// The line that ends the log of a run stopped before it finished, naming who
// stopped it: the user, quitting through the window while it ran
// (`signal_number` 0), "[ERROR] Stopped by the user: the run did not
// finish.", or a quit signal, "[ERROR] Stopped by a signal (SIGTERM): the run
// did not finish.".
std::string run_stopped_line(int signal_number);
// Ends the log of the run being captured (if one is) with
// run_stopped_line(signal_number); nothing printed afterwards reaches it: the
// program is ending. A quit's last words (QuitLastWords).
void end_captured_log_as_stopped(int signal_number);

// Runs one workflow's work under its own capture: how every workflow body
// begins and ends. Whatever the work throws still ends the capture and its
// log before it goes on to the caller's barrier.
template <class Work>
Result<RunResult> run_captured(Work&& work) {
    auto capture = start_run_capture();
    if (!capture) return std::unexpected(std::move(capture).error());
    std::optional<Result<RunSuccess>> outcome;
    std::exception_ptr thrown;
    try {
        outcome.emplace(std::forward<Work>(work)());
    } catch (...) {
        thrown = std::current_exception();
    }
    if (thrown) end_run_capture_thrown(std::move(*capture), std::move(thrown));
    return end_run_capture(std::move(*capture), std::move(*outcome));
}

}  // namespace ostraval
