#pragma once
// The compare-ZC workflow: compares the baseline side with the audit side of a
// zero-custody tree that already exists, handed over as the folder that holds
// "ZC" or as its ZIP archive, which is first extracted beside itself. It works
// on "ZC" alone: both global hash lists, their comparison, the note that swap
// detection was not run, the ESF set comparison when both sets are present and
// the HVT-A report when the ESF comparison files are present. Whichever road
// the tree came by, every file the run reads in it is read only as the
// regular file at its name: a link there (planted, or put there during the
// run) or any other file that is not a regular one ends the run with an error
// that names it, and a hash folder that is a link is refused as a link where
// the run writes. The folder the user names may itself be reached through a
// link.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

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
    // Called once the road is taken (an archive extracted beside itself),
    // before the comparison: a test changes what stands at the path there.
    std::function<void()> after_road_taken = {};
    // Called after a step whose outputs a later step reads ("extraction" on
    // the archive road, "hash lists", "esf equivalence"): a test changes what
    // stands in the tree there.
    std::function<void(std::string_view step)> after_step = {};
};

// True when `path` takes the archive road: an existing regular file (links
// followed) whose last component's extension is "zip" in any case of letters.
bool is_zip_input(const fs::path& path);

// Runs the workflow on the path's canonical form (the path itself when it has
// none). An existing "ZC" beside an archive is an error unless
// `clear_existing_zc`, and is then removed (a link as a link, never followed).
// A path named as an archive (its extension "zip") that is neither a regular
// file nor a folder, once a link is followed, is "Not a regular file (fail
// closed): {}"; nor is the archive ever waited on should it become one before
// it is opened. Gives the compare folder the run reports
// (compare_zc_result_dir of the path's text and the road the run took).
Result<fs::path> compare_zc(const CompareZcOptions& options);

// The compare folder that a run on `path` reports, built from the text itself
// (not its canonical form): beside the archive when the run took the archive
// road and the text ends in ".zip" in any case, else below the path. The road
// is the run's own, never judged again from what stands at the path by then.
fs::path compare_zc_result_dir(const std::string& path, bool archive_road);

// The options a request of `cmd_compare_zc` runs the comparison with.
CompareZcOptions compare_zc_options(const CompareZcInput& input);

// The blocking body of `cmd_compare_zc`, under its own run capture:
// "Compare ZC completed." with `compare_dir`. The error's outermost message is
// the command's error text.
Result<RunResult> cmd_compare_zc_task(CompareZcInput input);

}  // namespace ostraval
