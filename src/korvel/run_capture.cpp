// Placeholder until the real capture lands: runs the work without capturing.
#include "korvel/run_capture.hpp"

namespace ostraval {

struct RunCaptureState {};

Result<RunCapture> start_run_capture() { return RunCapture{}; }

Result<RunResult> end_run_capture(RunCapture, Result<RunSuccess> outcome) {
    if (!outcome) return std::unexpected(std::move(outcome).error());
    return RunResult{std::move(outcome->message), std::move(outcome->outputs), {}};
}

std::uint64_t ui_log_reset() { return 1; }
void ui_log_append(std::uint64_t, std::vector<std::string>) {}
std::vector<std::string> collect_log_lines(std::string_view) { return {}; }
std::string cmd_get_ui_log() { return R"({"logLines":[]})"; }

}  // namespace ostraval
