#pragma once
// The HV START envelope: opens a human verification.
//
// The pre-HV report is frozen inside a fixed header (who verifies, when the
// verification started) and written as a new Markdown file beside the report,
// with its two digest sidecars and, when the validator's initials are known,
// an editable working copy. The envelope is never edited afterwards; the
// working copy is what the FINAL step turns into the FINAL envelope.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/utils/error.hpp"
#include "korvel/utils/time.hpp"

namespace ostraval {

namespace fs = std::filesystem;

// Header texts that the FINAL step relies on: it replaces the title and
// inserts its lines after the start line.
inline constexpr std::string_view kHvStartTitle = "# KORVEL v5 - Human Verification START (Envelope)";
inline constexpr std::string_view kHvStartLinePrefix = "**Start (UTC):**";

struct HvStartOptions {
    fs::path report;             // the pre-HV report (.md), used as given
    std::string validator_name;  // written into the header unchanged; may be empty
    // When present and not blank after trimming, a working copy
    // "{initials}_WorkingCopy_{envelope name}" is made.
    std::optional<std::string> validator_initials;
    WallClock clock;
    // Called once the envelope is written, before its sidecars and working
    // copy: a test changes what stands at its name there.
    std::function<void()> after_envelope_written = {};
};

struct HvStartResult {
    fs::path envelope;      // the report's canonical folder joined with the envelope name
    std::string sha256;     // of the envelope's bytes as written, lowercase hex
    std::string ripemd160;  // of those 32 bytes, lowercase hex
    std::optional<fs::path> working_copy;
};

// The options of a START request as the HV commands receive it: the report
// text used as given (neither trimmed nor made absolute), the validator's name
// and initials unchanged; the step checks them itself.
HvStartOptions hv_start_options(std::string_view report, std::string_view validator_name,
                                const std::optional<std::string>& validator_initials, const WallClock& clock);

// Refuses a text that would become part of a file name or a header line when
// it holds a path separator, "..", or a control character (a line break would
// forge a header line). The error names the label and shows the text.
Status check_record_text(std::string_view text, std::string_view label);

// Writes the envelope, its ".hash" and ".2ha" sidecars and the working copy,
// each created new: a name already taken (a second call within the same
// second) is an error naming it, and then nothing is written.
Result<HvStartResult> write_hv_start_envelope(const HvStartOptions& options);

}  // namespace ostraval
