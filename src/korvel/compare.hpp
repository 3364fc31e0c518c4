#pragma once
// The compare workflow, the system's main road: a baseline evidence run and
// an audit evidence run compared by their digests alone.
//
// The prepare lane builds both sides' zero-custody trees under the output
// root; then each side's global hash list is built and the two compared into
// "ZC/COMPARE_BASELINE_vs_AUDIT". When both source roots hold manifests the
// membership stage follows: ESF sets and their equivalence, the zero-custody
// manifests, the container move and swap lane (its warnings joining the
// comparison summary) and the HVT-A report, whose packet summary is stamped
// with the run's duration.

#include "commands/command_args.hpp"
#include "korvel/run_result.hpp"
#include "korvel/utils/error.hpp"

namespace ostraval {

// The blocking body of cmd_compare: "Compare completed." with `compare_dir`
// and `duration_hhmmss` set, or the outermost message of the failed step.
Result<RunResult> cmd_compare_task(PacketReportInput input);

}  // namespace ostraval
