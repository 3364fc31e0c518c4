#pragma once
// The HVT-A report and packet summary of a compare folder.
//
// HVT-A is the hash-only verification layer of a baseline/audit comparison:
// the machine comparison of the digest pairs, the ESF set divergence and, when
// present, the container lane's swap candidates, gathered into one Markdown
// report for the human validator ("HVT_A_REPORT_KORVELv5___{time}.md") and a
// JSON packet summary ("HVT_A_PACKET_SUMMARY_KORVELv5___{time}.json"). The
// newest summary of a folder can be looked up and stamped with the run's
// duration.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "korvel/utils/time.hpp"
#include "korvel/utils/digest.hpp"
#include "korvel/utils/error.hpp"
#include "korvel/utils/json.hpp"

namespace ostraval {

namespace fs = std::filesystem;

// The report's inputs are files of a compare folder of a "ZC" tree. Below the
// roots a run holds each is read only as the regular file at its name, never
// through a link, and a link or any other file found there is refused by its
// path ("Symlink detected (fail closed): {}", "Not a regular file (fail
// closed): {}"); a path the step's caller names is canonicalised, links
// followed, and only a regular file is read behind it.
struct HvtAFinalizeOptions {
    fs::path compare_dir;           // canonicalised before use
    fs::path esf_equivalence_json;  // canonicalised before use
    fs::path esf_diff_ndjson;       // canonicalised before use
    // Absent: the default name in the canonical compare folder. A given path
    // is used as it is (not resolved, its folder not created).
    std::optional<fs::path> out_report;
    std::optional<fs::path> out_summary;
    bool include_part_b = false;  // add the offsite verification block
    WallClock clock;
};

// Writes the report, then the packet summary (each replacing a file of the
// same name), and prints where they went.
Status hvt_a_finalize(const HvtAFinalizeOptions& options);

// The "sha256" and "ripemd160" texts of a row, trimmed and fully lower-cased;
// a missing key or a value that is not text gives "". Not validated.
DigestPair read_hash_pair(const Json& object);

// The newest packet summary of a folder by modification time (any letter case
// of the name; equal times: the first in name order). Nothing when the path is
// not a folder or holds none. The error is one plain text.
Result<std::optional<fs::path>> find_latest_hvt_packet_summary(const fs::path& dir);

// "{:02}:{:02}:{:02}" of whole seconds; hours are not capped.
std::string duration_hhmmss(uint64_t seconds);

// The packet summary's name that hvt_a_finalize gives it for its clock's time
// when no summary path is passed.
std::string hvt_a_packet_summary_name(SystemTime t);

// Sets "duration_seconds" and "duration_hhmmss" in the folder's newest packet
// summary, keeping every other key in its place. No summary: nothing to do.
// A summary that is not a JSON object is left alone. The error is one plain text.
Status stamp_summary_duration(const fs::path& dir, uint64_t seconds);

// The same for one given packet summary, for a caller that knows which one
// its run wrote; a missing file is an error, and so is a link or any other
// file that is not a regular one at its name.
Status stamp_packet_summary_duration(const fs::path& summary, uint64_t seconds);

}  // namespace ostraval
