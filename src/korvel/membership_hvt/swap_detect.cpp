/*
 * Finds digest pairs whose copies kept the same count but were spread differently over container
 * GUIDs between the baseline and audit manifests, and pairs opposite moves between two GUIDs into
 * swap candidates. detect_swaps_by_container_guid drives the run. It loads both sides' container
 * indexes and writes their container rows, plus the combined local GUID map when asked. It takes
 * the union of both sides' pairs and lets find_moves build move rows and a tally per (from, to)
 * GUID pair. find_swaps then matches each tally with its reverse, and the moves, swaps and a JSON
 * summary are written to the output folder. Every NDJSON output is stable-sorted by fixed text
 * keys before it is written.
 */
#include "korvel/membership_hvt/swap_detect.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "korvel/utils/console.hpp"
#include "korvel/utils/file_names.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/time.hpp"

namespace ostraval {
namespace {

constexpr std::string_view kScriptName = "korvel_detect_swaps_from_manifests_by_container_guid_v5_3_2.py";
constexpr std::string_view kScriptVersion = "5.3.2";

// A row's text under `key`; a missing key or a value that is not a string
// reads as the empty text.
std::string_view text_at(const NdjsonRow& row, const std::string& key) {
    // This also decides sort order: a missing or non-text key reads as empty, so it sorts before
    // any non-empty text.
    const auto it = row.fields.find(key);
    if (it == row.fields.end() || !it->second.is_string()) return {};
    return it->second.get_ref<const std::string&>();
}

bool less_by_keys(const NdjsonRow& a, const NdjsonRow& b, std::initializer_list<std::string> keys) {
    for (const std::string& key : keys) {
        const std::string_view ta = text_at(a, key);
        const std::string_view tb = text_at(b, key);
        // Compares byte-wise, one key after another. Rows equal on every key give false, so
        // stable_sort keeps their incoming order.
        if (ta != tb) return ta < tb;
    }
    return false;
}

Json counts_json(const GuidCounts& counts) {
    Json out = Json::object();
    // Every entry is written, zeros included: a GUID with the same count on both sides appears in
    // deltas with 0.
    for (const auto& [guid, count] : counts) out[guid] = count;
    return out;
}

Json swap_file_json(const DigestPair& pair, const std::string& from, const std::string& to) {
    Json out = Json::object();
    out["sha256"] = pair.sha256;
    out["ripemd160"] = pair.ripemd160;
    out["dir"] = fmt::format("{}->{}", from, to);
    return out;
}

Result<ContainerSideIndex> load_side(const SwapDetectOptions& options, const std::string& side,
                                     const fs::path& dir) {
    out_line("[INFO] Loading {} manifests - container GUIDs.", side);
    ContainerSideIndex index = TRY(load_container_manifests(ContainerLoadOptions{
        side, dir, options.manifest_pattern, options.label_field, options.strict, options.write_local_map}));
    out_line("   {} manifest files found: {}; containers used: {}; distinct pairs: {}", side,
             index.manifest_files_found, index.containers_used, index.pair_counts.size());
    return index;
}

std::vector<NdjsonRow> container_rows(ContainerSideIndex& index) {
    std::vector<NdjsonRow> rows;
    rows.reserve(index.containers.size());
    // The map is keyed by GUID, so the rows come out ascending by GUID.
    for (auto& [guid, row] : index.containers) rows.push_back(std::move(row));
    return rows;
}

}  // namespace

// Greedily matches negative deltas (sources) to positive ones (destinations), both in GUID order.
// With {A:-2, B:+1, C:-1, D:+2}, A gives 1 to B and then 1 to D, and C gives 1 to D, so the moves
// are A→B 1, A→D 1 and C→D 1. A source left over after every destination is filled fails with the
// unbalanced error.
Result<std::vector<MoveRecord>> decompose_moves(const GuidCounts& deltas) {
    struct Amount {
        std::string guid;
        int64_t left;
    };
    std::vector<Amount> sources, destinations;  // ascending by GUID: the map is
    for (const auto& [guid, delta] : deltas) {
        if (delta < 0) sources.push_back({guid, -delta});
        if (delta > 0) destinations.push_back({guid, delta});
    }
    std::vector<MoveRecord> moves;
    size_t pos = 0;  // never reset: each destination is filled once, in order
    for (Amount& source : sources) {
        while (source.left > 0) {
            if (pos >= destinations.size()) return fail("Unbalanced deltas; cannot decompose moves");
            Amount& dest = destinations[pos];
            if (dest.left > 0) {
                const int64_t n = std::min(source.left, dest.left);
                moves.push_back(MoveRecord{source.guid, dest.guid, static_cast<uint64_t>(n)});
                source.left -= n;
                dest.left -= n;
            }
            if (dest.left == 0) ++pos;
        }
    }
    return moves;
}

Json moves_to_json(const std::vector<MoveRecord>& moves) {
    Json out = Json::array();
    for (const MoveRecord& move : moves) {
        Json item = Json::object();
        item["from"] = move.from;
        item["to"] = move.to;
        item["n"] = move.n;
        out.push_back(std::move(item));
    }
    return out;
}

std::vector<DigestPair> expand_pairs_sorted(const PairMoveCounts& counts) {
    std::vector<DigestPair> out;
    for (const auto& [pair, count] : counts)
        for (uint64_t i = 0; i < count; ++i) out.push_back(pair);
    return out;
}

bool cmp_guid_map_rows(const NdjsonRow& a, const NdjsonRow& b) {
    // Orders the local GUID map rows by side, then GUID, then label digest.
    return less_by_keys(a, b, {"side", "container_guid", "label_value_sha256"});
}

bool cmp_swap_rows(const NdjsonRow& a, const NdjsonRow& b) {
    return less_by_keys(a, b, {"container_a", "container_b", "swap_id"});
}

namespace {

// Where the outputs go.
struct SwapPaths {
    fs::path index_baseline;
    fs::path index_audit;
    fs::path local_map;
    fs::path moves;
    fs::path swaps;
    fs::path summary;
};

SwapPaths swap_paths(const fs::path& out_dir) {
    return SwapPaths{out_dir / kContainerIndexBaselineFileName, out_dir / kContainerIndexAuditFileName,
                     out_dir / kContainerGuidMapLocalFileName,  out_dir / kMoveCandidatesFileName,
                     out_dir / kSwapCandidatesFileName,         out_dir / kSwapSummaryFileName};
}

using GuidPairMoves = std::map<std::pair<std::string, std::string>, PairMoveCounts>;

struct MoveFindings {
    std::vector<NdjsonRow> move_rows;  // in pair order
    GuidPairMoves pair_moves;          // (from, to) -> the pairs moved and how many copies
    uint64_t moved_units_total = 0;
};

// Every pair whose copies, unchanged in number, are spread over the
// containers differently on the two sides.
Result<MoveFindings> find_moves(const std::set<DigestPair, DigestPairLess>& pair_list,
                                const ContainerSideIndex& baseline, const ContainerSideIndex& audit) {
    // This empty map stands for a pair missing from one side, which gives that side a total of 0.
    // The total test below then always skips such a pair: the totals either differ or are both
    // zero.
    static const GuidCounts kNone;
    MoveFindings found;
    for (const DigestPair& pair : pair_list) {
        const auto b_it = baseline.pair_counts.find(pair);
        const auto a_it = audit.pair_counts.find(pair);
        const GuidCounts& b = b_it == baseline.pair_counts.end() ? kNone : b_it->second;
        const GuidCounts& a = a_it == audit.pair_counts.end() ? kNone : a_it->second;

        // Only content kept in the same number of copies can have moved.
        int64_t b_total = 0, a_total = 0;
        for (const auto& [guid, n] : b) b_total += n;
        for (const auto& [guid, n] : a) a_total += n;
        if (b_total != a_total || b_total == 0) continue;

        GuidCounts deltas;
        for (const auto& [guid, n] : b) deltas[guid] -= n;
        for (const auto& [guid, n] : a) deltas[guid] += n;
        // Equal totals make the deltas sum to zero, so any nonzero delta comes with one of the
        // other sign. This test drops pairs whose per-GUID counts match exactly. Baseline {A:2}
        // and audit {A:1, B:1} give deltas {A:-1, B:+1} and one move A→B of 1.
        const bool any_neg = std::any_of(deltas.begin(), deltas.end(), [](const auto& d) { return d.second < 0; });
        const bool any_pos = std::any_of(deltas.begin(), deltas.end(), [](const auto& d) { return d.second > 0; });
        if (!any_neg || !any_pos) continue;

        // With equal totals the sources and destinations sum to the same amount, so the
        // destinations never run out here.
        const std::vector<MoveRecord> moves = TRY(decompose_moves(deltas));
        for (const MoveRecord& move : moves) {
            // find_swaps later matches each (from, to) tally against its reverse.
            found.pair_moves[{move.from, move.to}][pair] += move.n;
            found.moved_units_total += move.n;
        }
        found.move_rows.push_back(NdjsonRow{
            {"class", "MOVED"},
            {"sha256", pair.sha256},
            {"ripemd160", pair.ripemd160},
            {"baseline_counts", counts_json(b)},
            {"audit_counts", counts_json(a)},
            {"deltas", counts_json(deltas)},
            {"moves", moves_to_json(moves)},
            {"evidence", "COUNT_AWARE_DISTRIBUTION_CHANGE_ACROSS_CONTAINER_GUIDS"},
        });
    }
    return found;
}

std::vector<NdjsonRow> find_swaps(const GuidPairMoves& pair_moves) {
    // Swaps: containers that moved copies to each other. The keys are visited
    // ascending, so each reciprocal pair is met first at (a, b) with a < b.
    std::set<std::pair<std::string, std::string>> examined;
    std::set<std::string> swap_ids;
    std::vector<NdjsonRow> swap_rows;
    for (const auto& [key, forward] : pair_moves) {
        const auto& [a, b] = key;
        // A tally (a, b) counts only when (b, a) exists too. The examined set passes over the
        // second of the two keys.
        const auto back = pair_moves.find({b, a});
        if (back == pair_moves.end()) continue;
        if (!examined.insert(a < b ? key : std::pair{b, a}).second) continue;

        const std::vector<DigestPair> l1 = expand_pairs_sorted(forward);
        const std::vector<DigestPair> l2 = expand_pairs_sorted(back->second);
        // The k-th copy moved from a to b is paired with the k-th copy moved from b to a. Copies
        // beyond the shorter list stay unpaired. With [p, p] and [q, q], both values of k give the
        // same id, so only one row is kept.
        for (size_t k = 0; k < std::min(l1.size(), l2.size()); ++k) {
            const DigestPair& p = l1[k];
            const DigestPair& q = l2[k];
            // The two pairs enter the id in DigestPairLess order, so the id does not depend on
            // which direction each came from. The GUIDs keep their a, b order.
            const bool p_first = !DigestPairLess{}(q, p);
            const DigestPair& first = p_first ? p : q;
            const DigestPair& second = p_first ? q : p;
            std::string swap_id = sha256_hex(fmt::format("KORVELv5_SWAP|{}|{}|{}|{}|{}|{}", a, b, first.sha256,
                                                         first.ripemd160, second.sha256, second.ripemd160));
            if (!swap_ids.insert(swap_id).second) continue;
            swap_rows.push_back(NdjsonRow{
                {"swap_id", std::move(swap_id)},
                {"container_a", a},
                {"container_b", b},
                {"file_1", swap_file_json(p, a, b)},
                {"file_2", swap_file_json(q, b, a)},
                {"evidence", "RECIPROCAL_MOVES_CONTAINER_GUID_SPACE"},
            });
        }
    }
    return swap_rows;
}

// What the summary reports.
struct SwapFindings {
    Json header;  // stamped when the detection starts
    fs::path baseline_dir;
    fs::path audit_dir;
    ContainerSideIndex baseline;
    ContainerSideIndex audit;
    std::vector<std::string> warnings;
    uint64_t baseline_distinct = 0;
    uint64_t audit_distinct = 0;
    uint64_t union_distinct_pairs = 0;
    uint64_t moved_pairs = 0;
    uint64_t moved_units_total = 0;
    uint64_t swap_candidates = 0;
};

// The summary starts from the header, so the header's keys come first. The policy entries are
// fixed texts written as given, except label_field and strict.
Json swap_summary(const SwapDetectOptions& options, const SwapPaths& paths, const SwapFindings& found) {
    Json policy = Json::object();
    policy["zero_custody_outputs"] = true;
    policy["paths_exported"] = false;
    policy["names_exported"] = false;
    policy["container_guid_rule"] = "HMAC-SHA256(CONSTANT_NAMESPACE_KEY, 'KORVELv5_CONTAINER_GUID|' + <rel_path_dir>)";
    policy["label_field"] = options.label_field;
    policy["container_label_source"] = "relpath_dir";
    policy["comparison_unit"] = "count-aware membership per container GUID (multiset)";
    policy["move_rule"] = "total_count_unchanged + distribution_change across GUIDs";
    policy["swap_rule"] = "reciprocal moves between same GUID pair";
    policy["strict"] = options.strict;

    Json artifacts = Json::object();
    artifacts["container_index_baseline"] = path_display(paths.index_baseline);
    artifacts["container_index_audit"] = path_display(paths.index_audit);
    artifacts["move_candidates"] = path_display(paths.moves);
    artifacts["swap_candidates"] = path_display(paths.swaps);
    // Null when no local map is written.
    artifacts["container_guid_map_local"] = options.write_local_map ? Json(path_display(paths.local_map)) : Json();

    Json summary = found.header;
    summary["script_name"] = kScriptName;
    summary["script_version"] = kScriptVersion;
    summary["baseline_manifest_dir"] = path_display(found.baseline_dir);
    summary["audit_manifest_dir"] = path_display(found.audit_dir);
    summary["baseline_manifest_files_found"] = found.baseline.manifest_files_found;
    summary["audit_manifest_files_found"] = found.audit.manifest_files_found;
    summary["baseline_containers_used"] = found.baseline.containers_used;
    summary["audit_containers_used"] = found.audit.containers_used;
    summary["baseline_distinct_pairs"] = found.baseline_distinct;
    summary["audit_distinct_pairs"] = found.audit_distinct;
    summary["union_distinct_pairs"] = found.union_distinct_pairs;
    summary["moved_pairs"] = found.moved_pairs;
    summary["moved_units_total"] = found.moved_units_total;
    summary["swap_candidates"] = found.swap_candidates;
    summary["artifacts"] = std::move(artifacts);
    summary["policy"] = std::move(policy);
    summary["warnings"] = found.warnings;
    return summary;
}

}  // namespace

Status detect_swaps_by_container_guid(SwapDetectOptions options) {
    SwapFindings found;
    // Both manifest folders must resolve to canonical paths; a failure is tagged with the option's
    // name.
    found.baseline_dir = TRY_CTX(canonical_path_named(options.baseline_manifest_dir), "baseline-manifest-dir");
    found.audit_dir = TRY_CTX(canonical_path_named(options.audit_manifest_dir), "audit-manifest-dir");
    // A folder that does not exist yet has no canonical form: use it as given.
    fs::path out_dir = options.out_dir;
    if (auto resolved = canonical_path(out_dir)) out_dir = std::move(*resolved);
    TRY(make_folders(out_dir));

    found.header = stamped_header("ts_utc", std::nullopt, options.clock);

    found.baseline = TRY(load_side(options, "BASELINE", found.baseline_dir));
    found.audit = TRY(load_side(options, "AUDIT", found.audit_dir));
    ContainerSideIndex& baseline = found.baseline;
    ContainerSideIndex& audit = found.audit;

    // Baseline warnings come first, then the audit's. Each is printed to the error stream and also
    // kept for the summary.
    found.warnings = baseline.warnings;
    found.warnings.insert(found.warnings.end(), audit.warnings.begin(), audit.warnings.end());
    for (const std::string& warning : found.warnings) err_line("WARNING: {}", warning);

    found.baseline_distinct = baseline.pair_counts.size();
    found.audit_distinct = audit.pair_counts.size();

    const SwapPaths paths = swap_paths(out_dir);
    TRY(write_ndjson_file(paths.index_baseline, container_rows(baseline)));
    TRY(write_ndjson_file(paths.index_audit, container_rows(audit)));

    if (options.write_local_map) {
        // The map rows are moved out of both indexes. The stable sort keeps rows with equal keys
        // in baseline-then-audit load order.
        std::vector<NdjsonRow> rows = std::move(baseline.local_map_rows);
        for (NdjsonRow& row : audit.local_map_rows) rows.push_back(std::move(row));
        std::stable_sort(rows.begin(), rows.end(), cmp_guid_map_rows);
        TRY(write_ndjson_file(paths.local_map, std::move(rows)));
    }

    // The pair list: both sides' pairs, ascending, each once.
    std::set<DigestPair, DigestPairLess> pair_list;
    for (const auto& [pair, counts] : baseline.pair_counts) pair_list.insert(pair);
    for (const auto& [pair, counts] : audit.pair_counts) pair_list.insert(pair);
    found.union_distinct_pairs = pair_list.size();

    MoveFindings moves = TRY(find_moves(pair_list, baseline, audit));
    found.moved_units_total = moves.moved_units_total;
    // The rows arrive in DigestPairLess order from the set; this re-sorts them by the two digest
    // texts.
    std::stable_sort(moves.move_rows.begin(), moves.move_rows.end(),
                     [](const NdjsonRow& x, const NdjsonRow& y) { return less_by_keys(x, y, {"sha256", "ripemd160"}); });
    // The summary's moved_pairs and swap_candidates are the values these writes return.
    found.moved_pairs = TRY(write_ndjson_file(paths.moves, std::move(moves.move_rows)));

    std::vector<NdjsonRow> swap_rows = find_swaps(moves.pair_moves);
    // find_swaps yields rows grouped by GUID pair in tally order; this re-sorts them by
    // container_a, container_b and swap_id.
    std::stable_sort(swap_rows.begin(), swap_rows.end(), cmp_swap_rows);
    found.swap_candidates = TRY(write_ndjson_file(paths.swaps, std::move(swap_rows)));

    const Json summary = swap_summary(options, paths, found);
    // The summary replaces any earlier file of the same name and is then printed in full.
    TRY(write_json_pretty(paths.summary, summary, WriteMode::Replace));
    out_line("[DONE] Container-GUID move+swap detection complete");
    out_line(json_pretty(summary));
    return {};
}

}  // namespace ostraval
