#pragma once
// The compare-packets workflow: two hash-packet exports compared by their
// digests alone, without the evidence and without the source trees.
//
// For each side (the baseline is the reference, the audit the audit target)
// the user selects the folder holding an export. The search finds its hash
// packet and its "ZC_MANIFESTS" folder; the packet is copied anonymised into
// the run's own "ZC" tree, the zero-custody manifests and the newest manifest
// index (as the side's ESF set) beside it. The stage then builds and compares
// both global hash lists and, when both ESF sets are there, compares them and
// writes the HVT-A report with its offsite part. The selected exports are
// only read. No working folders "BASELINE" and "AUDIT", no "ZC.zip"; every
// run needs an output root of its own.

#include <filesystem>
#include <optional>

#include "korvel/workflows/requests.hpp"
#include "korvel/run/run_layout.hpp"
#include "korvel/run/run_result.hpp"
#include "korvel/utils/error.hpp"

namespace ostraval {

inline constexpr std::string_view kReferenceLabel = "Reference (Tk)";
inline constexpr std::string_view kAuditTargetLabel = "Audit Target (Tn)";

// The blocking body of cmd_compare_packets: "Compare completed." with
// `compare_dir` and `duration_hhmmss` set, or the outermost message of the
// failed step. A side without a packet or without its export artifacts is
// refused before anything is written.
Result<RunResult> cmd_compare_packets_task(RunRequest request);

// Both global hash lists and their comparison (whose summary records that no
// swap detection runs here), then, when both sides' ESF sets exist, their
// equivalence and the HVT-A report with its part B; otherwise the missing
// sets are named in warning lines and the stage still succeeds. Returns the
// HVT-A packet summary it wrote, if any, for the run's duration.
Result<std::optional<std::filesystem::path>> compare_packets_stage(const RunRequest& request, const RunLayout& layout);

}  // namespace ostraval
