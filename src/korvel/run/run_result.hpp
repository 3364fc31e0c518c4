#pragma once
// What every workflow command answers on success: a one-line message, the
// paths and values the run produced, and the run's captured console lines.

#include <optional>
#include <string>
#include <vector>

namespace ostraval {

// Each field is set only when the run produced it; the JSON form always
// carries all eight keys, null when absent, in this order.
struct RunOutputs {
    std::optional<std::string> compare_dir;
    std::optional<std::string> duration_hhmmss;
    std::optional<std::string> zc_zip;
    std::optional<std::string> zc_dir;
    std::optional<std::string> hv_start_envelope;
    std::optional<std::string> hv_working_copy;
    std::optional<std::string> hv_final;
    std::optional<std::string> hv_metadata;
};

struct RunResult {
    std::string message;
    RunOutputs outputs;
    std::vector<std::string> logLines;  // oldest first, at most the last 2000
};

// A run's log: its file, the source of its lines, and its last lines as a
// run's result carries them.
struct RunLog {
    std::string path;
    std::vector<std::string> lines;
};

// The compact JSON reply {"message","outputs","logLines"}: no white space,
// only the quote, the backslash and control characters escaped.
std::string serialize_run_result(const RunResult& result);

}  // namespace ostraval
