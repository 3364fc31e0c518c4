#pragma once
// The compare-ZC workflow: compares the baseline side with the audit side of a
// zero-custody tree that already exists, handed over as the folder that holds
// "ZC" or as its ZIP archive, which is first extracted beside itself. It works
// on "ZC" alone: both global hash lists, their comparison, the note that swap
// detection was not run, the ESF set comparison when both sets are present and
// the HVT-A report when the ESF comparison files are present.

#include <filesystem>
#include <string>

#include "korvel/workflows/requests.hpp"
#include "korvel/run/run_result.hpp"
#include "korvel/utils/error.hpp"

namespace ostraval {

namespace fs = std::filesystem;

struct CompareZcOptions {
    fs::path path;                   // a ZIP archive of "ZC", or the folder that holds "ZC"
    bool clear_existing_zc = false;  // archive only: replace a "ZC" already beside it
    bool strict = false;             // reaches the comparison only
    bool validate_twoha = false;
    bool mismatch_report = false;
    bool fail_on_invalid = false;
};

// True when `path` takes the archive road: an existing regular file (links
// followed) whose last component's extension is "zip" in any case of letters.
bool is_zip_input(const fs::path& path);

// Runs the workflow on the path's canonical form (the path itself when it has
// none). An existing "ZC" beside an archive is an error unless
// `clear_existing_zc`, and is then removed (a link as a link, never followed).
Status compare_zc(const CompareZcOptions& options);

// The compare folder that a run on `path` reports, built from the text itself
// (not its canonical form): beside the archive for an existing file whose name
// ends in ".zip" in any case, else below the path.
fs::path compare_zc_result_dir(const std::string& path);

// The options a request of `cmd_compare_zc` runs the comparison with.
CompareZcOptions compare_zc_options(const CompareZcInput& input);

// The blocking body of `cmd_compare_zc`, under its own run capture:
// "Compare ZC completed." with `compare_dir`. The error's outermost message is
// the command's error text.
Result<RunResult> cmd_compare_zc_task(CompareZcInput input);

}  // namespace ostraval
