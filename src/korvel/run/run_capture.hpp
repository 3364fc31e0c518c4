#pragma once
// The console capture around one workflow run.
//
// Every workflow body runs between start_run_capture and end_run_capture:
// while it runs, everything any thread writes to standard output and standard
// error lands in the run's own log file ("ostraval-{n}.log"), a tail thread
// feeds the completed lines to the live UI log, and at the end the whole file
// becomes the result's logLines.
//
// The logs hold evidence paths, so they live in a folder private to the user
// inside the system temporary folder ($TMPDIR when set and absolute, else
// /tmp): "ostraval-logs-{uid}", mode 0700, refused when it is a link or not
// the user's own. Each log file is created new (mode 0600, never through a
// link); a name left from an earlier start of the program, or taken by a
// second instance running beside this one, is passed over for the next number.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/run/run_result.hpp"
#include "korvel/utils/error.hpp"

namespace ostraval {

// What a workflow's work returns on success; the capture adds the log lines.
struct RunSuccess {
    std::string message;
    RunOutputs outputs;
};

struct RunCaptureState;  // the log file, the stop flag, the two redirections

struct RunCapture {
    std::uint64_t generation = 0;
    std::string log_path;
    std::shared_ptr<RunCaptureState> state;
};

Result<RunCapture> start_run_capture();
// Ends the capture whatever the outcome: a success becomes the RunResult with
// the run's log lines, a failure is passed on unchanged after its whole chain
// has ended the log as one failure_log_line.
Result<RunResult> end_run_capture(RunCapture capture, Result<RunSuccess> outcome);
// "[ERROR] " and the error's chain, outermost first, on one line.
std::string failure_log_line(const Error& error);

// The process-wide live log: at most the newest 4000 lines of the current
// generation.
std::uint64_t ui_log_reset();
void ui_log_append(std::uint64_t generation, std::vector<std::string> lines);
// A log text as the result's lines: split at "\n" (one "\r" before it
// dropped), no empty last line, the last 2000 kept.
std::vector<std::string> collect_log_lines(std::string_view log_text);

// What the tail thread carries from one read to the next: the bytes after the
// last line feed. Lines are decoded only once complete, so a character cut by
// a read boundary shows whole, exactly as in logLines.
struct LogTail {
    std::string pending;
};
// The lines that the new bytes complete, decoded lossily (U+FFFD).
std::vector<std::string> tail_feed(LogTail& tail, std::string_view bytes);
// The last line when the log did not end with a line feed.
std::optional<std::string> tail_finish(LogTail& tail);

// Body of a run's tail thread: follows the log file from its start, pushes its
// completed lines to the live log under `generation`, and ends after the first
// read that finds nothing once `stop_flag` is set.
inline constexpr std::chrono::milliseconds kTailPoll{200};
void tail_log_file(std::string log_path, std::shared_ptr<std::atomic<bool>> stop_flag,
                   std::uint64_t generation, std::chrono::milliseconds poll = kTailPoll);

// Takes every line out of the live log: {"logLines":[...]} in compact JSON.
std::string cmd_get_ui_log();

// Runs one workflow's work under its own capture: how every workflow body
// begins and ends.
template <class Work>
Result<RunResult> run_captured(Work&& work) {
    auto capture = start_run_capture();
    if (!capture) return std::unexpected(std::move(capture).error());
    Result<RunSuccess> outcome = std::forward<Work>(work)();
    return end_run_capture(std::move(*capture), std::move(outcome));
}

}  // namespace ostraval
