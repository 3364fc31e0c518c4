#pragma once
// Moves and swaps of content between containers.
//
// For every digest pair present on both sides in the same number of copies,
// a change in how the copies are spread over containers is decomposed into
// moves from one container to another; two containers that moved copies to
// each other are swap candidates. Outputs, all in the output folder:
// "CONTAINER_INDEX_BASELINE.ndjson", "CONTAINER_INDEX_AUDIT.ndjson",
// "CONTAINER_GUID_MAP.local.ndjson" (only on request: it names folders),
// "MOVE_CANDIDATES.ndjson", "SWAP_CANDIDATES.ndjson" and "SUMMARY.json".

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "korvel/membership_hvt/containers.hpp"
#include "korvel/utils/digest.hpp"
#include "korvel/utils/error.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/ndjson.hpp"
#include "korvel/utils/time.hpp"

namespace ostraval {

namespace fs = std::filesystem;

struct SwapDetectOptions {
    fs::path baseline_manifest_dir;  // must exist
    fs::path audit_manifest_dir;     // must exist
    fs::path out_dir;                // created when missing
    std::string manifest_pattern;
    std::string label_field;         // recorded only; selects no column
    bool strict = false;
    bool write_local_map = false;
    WallClock clock = {};  // stamps the outputs; unset: the operating system's clock
};

// Copies of one digest pair moved from one container to another.
struct MoveRecord {
    std::string from;  // container GUID that lost copies
    std::string to;    // container GUID that gained them
    uint64_t n = 0;    // at least 1
    friend bool operator==(const MoveRecord&, const MoveRecord&) = default;
};

using PairMoveCounts = std::map<DigestPair, uint64_t, DigestPairLess>;

// Errors: "baseline-manifest-dir" / "audit-manifest-dir" around the cause, the
// loading and writing errors unchanged.
Status detect_swaps_by_container_guid(SwapDetectOptions options);

// Splits per-container deltas (audit count - baseline count) into moves:
// sources (negative) and destinations (positive), each ascending by GUID,
// matched greedily. Error: "Unbalanced deltas; cannot decompose moves".
Result<std::vector<MoveRecord>> decompose_moves(const GuidCounts& deltas);

// [{"from", "to", "n"}, ...] in list order.
Json moves_to_json(const std::vector<MoveRecord>& moves);

// The map's pairs in ascending order, each repeated by its count.
std::vector<DigestPair> expand_pairs_sorted(const PairMoveCounts& counts);

// Orders by "side", then "container_guid", then "label_value_sha256".
bool cmp_guid_map_rows(const NdjsonRow& a, const NdjsonRow& b);
// Orders by "container_a", then "container_b", then "swap_id".
bool cmp_swap_rows(const NdjsonRow& a, const NdjsonRow& b);

}  // namespace ostraval
