#pragma once
// The compare workflow, Ostraval's main road: a baseline evidence run and
// an audit evidence run compared by their digests alone.
//
// The prepare lane builds both sides' zero-custody trees under the output
// root; then each side's global hash list is built and the two compared into
// "ZC/COMPARE_BASELINE_vs_AUDIT". When both source roots hold manifests the
// membership stage follows: ESF sets and their equivalence, the zero-custody
// manifests, the container move and swap lane (its warnings joining the
// comparison summary) and the HVT-A report, whose packet summary is stamped
// with the run's duration.

#include <filesystem>
#include <optional>

#include "korvel/workflows/requests.hpp"
#include "korvel/run/run_capture.hpp"
#include "korvel/run/run_layout.hpp"
#include "korvel/run/run_result.hpp"
#include "korvel/utils/error.hpp"
#include "korvel/utils/time.hpp"

namespace ostraval {

// The blocking body of cmd_compare: "Compare completed." with `compare_dir`
// and `duration_hhmmss` set, or the outermost message of the failed step.
Result<RunResult> cmd_compare_task(RunRequest request);

// The same with the clock that stamps every output and times the run (unset:
// the wall clock), so that a test can fix every time the run records.
Result<RunResult> run_compare_task(RunRequest request, const WallClock& clock);

// The steps this workflow shares with the compare-packets workflow.

// Both sides' global hash lists under "ZC" (never strict) and their
// comparison into the compare folder, the baseline as the source side.
Status compare_global_lists(const RunRequest& request, const RunLayout& layout, const WallClock& clock = {});

// The HVT-A report and packet summary in the compare folder. Returns the
// packet summary this call wrote, the only one the run's duration may go to.
Result<std::filesystem::path> write_hvt_a_report(const RunLayout& layout, bool include_part_b,
                                                const WallClock& clock = {});

// The end of a compare run: the whole seconds from `started` to the clock's
// time now (none when the clock went back) stamped into the packet summary
// this run wrote (none: nothing stamped, never an older run's summary), then
// "Compare completed." with `compare_dir` and `duration_hhmmss` set.
Result<RunSuccess> finish_compare_run(const RunLayout& layout, SystemTime started,
                                      const std::optional<std::filesystem::path>& summary, const WallClock& clock = {});

}  // namespace ostraval
