#pragma once
// The two human-verification commands' work.
//
// `cmd_hv` opens and closes a verification in one call (START envelope, FINAL
// envelope, HV metadata); `cmd_hv_finalize` closes one whose START envelope
// and working copy already exist (FINAL envelope, HV metadata). Both run under
// the run capture and answer a RunResult with the message "HV completed.".
// The FINAL step they share turns the verifier's working copy into the FINAL
// envelope.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/workflows/requests.hpp"
#include "korvel/run/run_result.hpp"
#include "korvel/utils/error.hpp"
#include "korvel/utils/time.hpp"

namespace ostraval {

namespace fs = std::filesystem;

// Texts of the FINAL step; the START title and start-line prefix it relies on
// are those of the START envelope (hv_start.hpp).
inline constexpr std::string_view kHvFinalTitle = "# KORVEL v5 - Human Verification FINAL";
// The START envelope's own names begin so; working copies begin with initials.
inline constexpr std::string_view kHvStartEnvelopePrefix = "HV_START_ENVELOPE_";
inline constexpr std::string_view kHvWorkingCopyMarker = "_WorkingCopy_HV_START_ENVELOPE_";
inline constexpr std::string_view kHvFinalMarker = "_HV_FINAL_COMPARE_BASELINE_vs_AUDIT___";

// The path texts of the HV commands: Unicode white space trimmed at both ends,
// then every leading and trailing '"', then every leading and trailing '\''.
std::string clean_hv_path_text(std::string_view text);

// Rewrites a working copy into the FINAL envelope: the first START title
// becomes the FINAL title, and after every start line come the confirmed-by
// line and a final-time line. "\r\n" endings become "\n" and no line break
// ends the file; an empty file keeps its bytes.
//
// A name holding the working-copy marker moves to the FINAL name (every marker
// replaced by the FINAL marker) and the new path is returned; any other name
// is rewritten in place and nothing is returned. The FINAL envelope never
// replaces a file: a taken FINAL name is "refusing to replace an existing
// record: {path}" and leaves the working copy as it was. The new content
// reaches its name whole or not at all.
Result<std::optional<fs::path>> finalize_hv_working_copy(const fs::path& working_copy,
                                                         std::string_view confirmed_initials,
                                                         const WallClock& clock = {});

// The blocking bodies of `cmd_hv` and `cmd_hv_finalize`, each under its own
// run capture. The error's outermost message is the command's error text.
Result<RunResult> cmd_hv_task(HvInput input);
Result<RunResult> cmd_hv_finalize_task(HvFinalizeInput input);

// The same bodies with the clock that stamps the records (unset: the operating
// system's wall clock), so that a test can fix every time the records carry.
Result<RunResult> run_hv_task(HvInput input, const WallClock& clock);
Result<RunResult> run_hv_finalize_task(HvFinalizeInput input, const WallClock& clock);

}  // namespace ostraval
