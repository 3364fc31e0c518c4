#pragma once
// The warnings of a run, gathered into the comparison summary.
//
// The container lane writes its warnings into the compare folder's
// "SUMMARY.json"; the compare workflows copy them, and their own reasons for
// skipping swap detection, into the "warnings" of "COMPARE_SUMMARY.json",
// from where the HVT-A report step carries them into its packet summary.

#include <filesystem>
#include <string>
#include <vector>

#include "korvel/utils/error.hpp"

namespace ostraval {

// Both files are read only as the regular files at their names, never through
// a link put there.
//
// The string items of the "warnings" array of `dir`/"SUMMARY.json", in order.
// Every problem (no file, unreadable, a link, not JSON, no such array) gives none.
std::vector<std::string> read_summary_warnings(const std::filesystem::path& dir);

// Adds the warnings not yet present to the "warnings" of
// `compare_dir`/"COMPARE_SUMMARY.json" and rewrites it. No warnings, or no
// such file: nothing is read or written. Fails only when the file exists but
// cannot be read (a link or a pipe at its name is refused by its path), is
// not JSON, or cannot be written; then it stays as it was.
Status append_compare_summary_warnings(const std::filesystem::path& compare_dir,
                                       const std::vector<std::string>& warnings);

}  // namespace ostraval
