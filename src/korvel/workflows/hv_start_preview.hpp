#pragma once
// The preview run of human verification: writes the START envelope of a
// pre-HV report (its digest sidecars and, with the validator's initials, the
// working copy) and stops there, without the FINAL envelope and the metadata.

#include "korvel/workflows/requests.hpp"
#include "korvel/utils/time.hpp"
#include "korvel/run/run_result.hpp"
#include "korvel/utils/error.hpp"

namespace ostraval {

// The blocking body of `cmd_hv_start_preview`, under its own run capture:
// "HV preview generated." with the envelope and the working copy (or null).
// The error's outermost message is the command's error text.
Result<RunResult> cmd_hv_start_preview_task(HvStartPreviewInput input);

// The same with the clock that stamps the envelope (unset: the wall clock).
Result<RunResult> run_hv_start_preview_task(HvStartPreviewInput input, const WallClock& clock);

}  // namespace ostraval
