#pragma once
// A deterministic generator of realistic evidence trees for the benchmarks:
// runs named "REGULATORY-RUN{n}" holding "hash_"/"2ha_" bucket twins (some
// with nested folders), one ".hash" and one ".2ha" per evidence file (some
// ".2ha" as JSON objects, some ".hash.ots" beside the ".hash"), and one
// "manifest_*.csv" per run. An audit twin of the same seed drops, adds and
// moves a chosen number of files.
//
// Two layouts: the outside hashing step's (what the preparation lane reads)
// and the anonymised packet that the lane writes (what the global hash list
// reads in the workflows).

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "korvel/utils/error.hpp"

namespace ostraval::bench {

namespace fs = std::filesystem;

enum class Layout {
    // "REGULATORY-RUN{n}/case_{k}/hash_{:04}[/part_b]" with its "2ha_" twin,
    // files "file_{:09}.bin.hash", and "REGULATORY-RUN{n}/manifests".
    Source,
    // Flat pairs "hash_KORVELv5_{:04}" / "2ha_KORVELv5_{:04}" holding
    // "KORVELv5_{:04}__FILE_{:06}.hash" and its twins; no manifests.
    Packet,
};

struct TreePlan {
    size_t files = 1000;            // evidence files on the baseline side
    size_t runs = 2;
    // Source layout only: the root itself is the one run folder, as a side's
    // source root is for the preparation lane; `runs` is then ignored.
    bool root_is_run = false;
    Layout layout = Layout::Source;
    size_t files_per_bucket = 400;
    uint64_t seed = 1;
    // Only for the audit twin:
    size_t missing = 0;  // files of the baseline left out
    size_t extra = 0;    // new files with new digests
    size_t moved = 0;    // files whose evidence lies in another folder
};

enum class Side { Baseline, Audit };

struct TreeStats {
    size_t evidence_files = 0;  // digest pairs written
    size_t files_written = 0;   // every file, manifests included
};

// Writes the tree below `root`, which must not exist yet.
Result<TreeStats> generate_evidence_tree(const fs::path& root, const TreePlan& plan, Side side);

}  // namespace ostraval::bench
