/*
 * Writes the START envelope under the run capture and reports its path as "HV preview generated.",
 * adding the working copy's path when one was written; the cmd_ entry passes an unset clock to the
 * run_ entry.
 */
#include "korvel/workflows/hv_start_preview.hpp"

#include "korvel/membership_hvt/hv_start.hpp"
#include "korvel/run/run_capture.hpp"
#include "korvel/utils/path_text.hpp"

namespace ostraval {

Result<RunResult> cmd_hv_start_preview_task(HvStartPreviewInput input) {
    return run_hv_start_preview_task(std::move(input), {});
}

Result<RunResult> run_hv_start_preview_task(HvStartPreviewInput input, const WallClock& clock) {
    return run_captured([&]() -> Result<RunSuccess> {
        const HvStartResult started = TRY(write_hv_start_envelope(
            hv_start_options(input.report, input.validator_name, input.validator_initials, clock)));

        RunSuccess done;
        done.message = "HV preview generated.";
        done.outputs.hv_start_envelope = path_display(started.envelope);
        // The working-copy output stays unset when write_hv_start_envelope made no working copy.
        if (started.working_copy) done.outputs.hv_working_copy = path_display(*started.working_copy);
        return done;
    });
}

}  // namespace ostraval
