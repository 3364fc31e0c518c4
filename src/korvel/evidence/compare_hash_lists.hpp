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

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/evidence/pair_key.hpp"
#include "korvel/utils/error.hpp"
#include "korvel/utils/file_names.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/ndjson.hpp"
#include "korvel/utils/time.hpp"

namespace ostraval {

namespace fs = std::filesystem;

inline constexpr std::string_view kParityPass = "HASH PARITY PASS";
inline constexpr std::string_view kParityFail = "HASH PARITY FAIL";
// How many invalid rows of one side are kept for its invalid-row file.
inline constexpr size_t kMaxKeptInvalidRows = 50;

struct CompareHashListsOptions {
    fs::path source_run_root;   // its list: 02_AUDIT_HASHES/HASHES_GLOBAL.ndjson
    fs::path windows_run_root;  // the same on the windows side
    fs::path out_dir;           // used as passed; created when missing
    bool strict = false;           // the first invalid row of either list stops the tool
    bool fail_on_invalid = false;  // invalid rows on either side fail the verdict
    WallClock clock = {};  // stamps the outputs; unset: the system's clock
};

// A side's multiset: distinct pairs ascending, each with its count (>= 1).
using PairCounts = std::vector<PairCount>;

// The sample of each pair: the "basename", "run_id" and "bundle_id" of the
// first valid row holding it. Only pairs whose first row has any of the three
// keys are stored, as the compact text of the three members
// ("basename":…,"run_id":…,"bundle_id":…), ascending by pair; every other pair
// has all three null.
struct PairSamples {
    std::vector<std::pair<PairKey, std::string>> members;

    // The members text of a pair's sample, all three null when none is stored.
    std::string_view members_of(const PairKey& key) const;
    // The sample object: "basename", "run_id", "bundle_id", "sha256", "ripemd160".
    Json object_of(const PairKey& key) const;
};

struct LoadedHashList {
    uint64_t rows_read = 0;
    PairCounts pair_counts;
    PairSamples samples;
    std::vector<Json> invalid_rows;  // the first 50 in file order
    uint64_t invalid_count = 0;
};

// One difference file: its rows as runs of identical rows (a pair and its
// surplus), ascending by pair.
struct DiffRows {
    std::string label;  // "SOURCE" or "WINDOWS": the rows' "origin"
    struct Run {
        PairKey key;
        uint32_t count;
        std::string sample_members;  // as PairSamples::members_of
    };
    std::vector<Run> runs;

    uint64_t row_count() const;
    // Each row's compact NDJSON text (sorted keys), in file order.
    Status for_each_line(const std::function<Status(std::string_view line)>& line) const;
    // The rows as NDJSON rows; for small lists and checks.
    std::vector<NdjsonRow> rows() const;
};

// The side's list path; "{} RUN root is not a directory:\n    {}" or
// "{} global hash list missing:\n    {}".
Result<fs::path> locate_global_hash_list(const fs::path& run_root, std::string_view label);

// Reads, validates and counts one list, streaming it line by line.
Result<LoadedHashList> load_global_hash_list(const fs::path& path, std::string_view label, bool strict);

// {"sha256_fingerprint", "ripemd160_fingerprint"} of a multiset.
Json pair_multiset_fingerprint(const PairCounts& counts);
// {"keys_with_duplicates", "duplicate_instances"}.
Json duplicates_summary(const PairCounts& counts);
uint64_t sum_multiset_counts(const PairCounts& counts);
// The pairs that `side` holds more often than `other`, each with the
// difference; ascending.
PairCounts multiset_surplus(const PairCounts& side, const PairCounts& other);
// How many distinct pairs occur on either side.
uint64_t distinct_pairs_union(const PairCounts& a, const PairCounts& b);
// The rows of one difference file for a side's surplus.
DiffRows diff_pair_multisets(const PairCounts& surplus, std::string_view label, const PairSamples& samples);

// Writes a difference file; returns its number of rows.
Result<uint64_t> write_diff_rows(const fs::path& path, const DiffRows& rows);

// Compares the two runs' lists and writes the outputs; a failed parity is a
// success whose summary says "HASH PARITY FAIL".
Status compare_hash_lists(const CompareHashListsOptions& options);

}  // namespace ostraval
