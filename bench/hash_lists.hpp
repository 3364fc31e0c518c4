#pragma once
// Two global hash lists for the comparison benchmark, written as the global
// hash list tool writes them (one sorted row per pair), so that both the tool
// and the shell reference read exactly what a compare run would.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "korvel/utils/error.hpp"

namespace ostraval::bench {

namespace fs = std::filesystem;

struct HashListPlan {
    size_t rows = 1000000;  // rows of each list
    // Of every 100 rows one is replaced on the audit side by a new pair: it is
    // missing there and its replacement is extra (1% of the rows differ).
    size_t changed_per_100 = 1;
    uint64_t seed = 1;
};

struct HashListStats {
    size_t rows_each = 0;
    size_t missing = 0;  // rows of the baseline that the audit lacks
    size_t extras = 0;   // rows of the audit that the baseline lacks
};

// Writes "02_AUDIT_HASHES/HASHES_GLOBAL.ndjson" below both run roots (which
// must not exist yet). Every 1000th pair stands twice on both sides, as copies
// of one file do.
Result<HashListStats> generate_hash_lists(const fs::path& baseline_run_root, const fs::path& audit_run_root,
                                          const HashListPlan& plan);

}  // namespace ostraval::bench
