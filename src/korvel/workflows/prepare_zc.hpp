#pragma once
// The prepare-ZC lane: both sides' hash packets harvested, pruned, flattened,
// paired and copied anonymised under "ZC" (baseline first at every step), the
// working folders removed, and, when both source roots hold manifests, each
// side's ESF set and zero-custody manifests; on request "ZC.zip" beside "ZC".
//
// `cmd_prepare_zc` runs it with the archive; the compare workflow runs it
// without, as its first stage.

#include "korvel/workflows/requests.hpp"
#include "korvel/run/run_layout.hpp"
#include "korvel/run/run_result.hpp"
#include "korvel/utils/error.hpp"
#include "korvel/utils/time.hpp"

namespace ostraval {

// A side's anonymised copy ("ZC/BASELINE/02_AUDIT_HASHES", then the audit
// side's) that stands already, from a finished run, is refused by the copy
// step in its own words; a workflow checks it before it writes anything.
Status refuse_existing_zc_copies(const RunLayout& layout);

// Refuses the request first (`check_run_request`: packet names, source roots
// holding run folders; then links and finished anonymised copies where the
// run writes) before anything is written, then runs the steps in
// their fixed order; the first failing step ends the lane with its error and
// nothing is rolled back. Missing manifests on either side end the lane with
// success after the hash trees, without ESF export and without archive.
// The archive is written only when `make_zip` is set and the request's
// `no_zc_zip` is clear.
// `clock` stamps every output of the lane (unset: the operating system's clock).
Status prepare_zc_lane(const RunRequest& request, const RunLayout& layout, bool make_zip, const WallClock& clock = {});

// The blocking body of cmd_prepare_zc: the lane with the archive, under the
// run capture. Success: "Prepare ZC completed." with only `zc_dir` set, the
// request's `out_root` text unchanged.
Result<RunResult> cmd_prepare_zc_task(RunRequest request);

}  // namespace ostraval
