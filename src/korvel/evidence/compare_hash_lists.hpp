#pragma once
// Hash parity of two runs: their global hash lists compared as multisets of
// digest pairs, paths and names playing no part. Writes the surplus of each
// side ("MISSING_GLOBAL.ndjson", "EXTRAS_GLOBAL.ndjson"), the quarantined
// invalid rows of each side, and "COMPARE_SUMMARY.json" with the verdict
// "HASH PARITY PASS" or "HASH PARITY FAIL".
//
// Lists of millions of rows are read line by line. Lists in pair order (as
// the global hash list writes them) are compared as they are read, both at
// once, holding only the differences; any other list is read whole, its pairs
// held as 52-byte keys in a flat sorted vector, one entry per distinct pair.

#include <filesystem>
#include <string_view>

#include "korvel/evidence/hash_list_diff.hpp"
#include "korvel/evidence/hash_list_loader.hpp"
#include "korvel/evidence/hash_list_rows.hpp"
#include "korvel/evidence/pair_key.hpp"
#include "korvel/evidence/pair_multiset.hpp"
#include "korvel/utils/error.hpp"
#include "korvel/utils/file_names.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/ndjson.hpp"
#include "korvel/utils/time.hpp"

namespace ostraval {

namespace fs = std::filesystem;

inline constexpr std::string_view kParityPass = "HASH PARITY PASS";
inline constexpr std::string_view kParityFail = "HASH PARITY FAIL";

struct CompareHashListsOptions {
    fs::path source_run_root;   // its list: 02_AUDIT_HASHES/HASHES_GLOBAL.ndjson
    fs::path windows_run_root;  // the same on the windows side
    fs::path out_dir;           // used as passed; created when missing
    bool strict = false;           // the first invalid row of either list stops the tool
    bool fail_on_invalid = false;  // invalid rows on either side fail the verdict
    WallClock clock = {};  // stamps the outputs; unset: the operating system's clock
};

// Compares the two runs' lists and writes the outputs; a failed parity is a
// success whose summary says "HASH PARITY FAIL".
Status compare_hash_lists(const CompareHashListsOptions& options);

}  // namespace ostraval
