/*
 * Compares two ESF set files as multisets of (esf_sha256, row_pairs) keys. esf_set_equivalence
 * loads each side through load_esf_set and takes the surplus in each direction with
 * multiset_minus. add_diff_rows then turns every surplus unit into one sorted difference row, and
 * a stamped verdict JSON is written and printed. The sets are equivalent exactly when both
 * surpluses are empty, so a key held twice on one side and once on the other still counts as a
 * difference.
 */
#include "korvel/membership_hvt/esf_equivalence.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

#include "korvel/utils/digest.hpp"
#include "korvel/utils/console.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/ndjson.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/presence.hpp"
#include "korvel/utils/time.hpp"
#include "korvel/utils/unicode.hpp"

namespace ostraval {

// Mixes the row count's hash with shifted copies of the ESF hash, so keys that share an ESF but
// differ in row count usually land apart. Both fields take part, as they do in EsfKey's equality.
size_t EsfKeyHash::operator()(const EsfKey& key) const noexcept {
    const size_t h = std::hash<std::string>{}(key.esf_sha256);
    return h ^ (std::hash<int64_t>{}(key.row_pairs) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// For example, {K1:2, K2:1} gives 3: one per file object that was counted, not per distinct key.
uint64_t esf_multiset_rows(const EsfMultiset& set) {
    uint64_t rows = 0;
    for (const auto& [key, count] : set) rows += count;
    return rows;
}

Result<EsfMultiset> load_esf_set(const fs::path& path) {
    const auto objects = TRY(read_ndjson_objects(path));
    EsfMultiset set;
    for (const auto& [line_no, object] : objects) {
        const auto esf_it = object.find("esf_sha256");
        std::string esf;
        // Only a string ESF is taken; any other type leaves it empty, and the object is dropped at
        // the emptiness check below.
        if (esf_it != object.end() && esf_it->is_string())
            esf = normalise_digest_text(esf_it->get_ref<const std::string&>());

        int64_t row_pairs = 0;
        const auto rows_it = object.find("row_pairs");
        if (rows_it != object.end()) {
            // An unsigned value above INT64_MAX leaves row_pairs at 0, as does a float or string;
            // {"row_pairs":2.5} counts as 0.
            if (rows_it->is_number_unsigned()) {
                const auto u = rows_it->get<uint64_t>();
                if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                    row_pairs = static_cast<int64_t>(u);
            } else if (rows_it->is_number_integer() && rows_it->get<int64_t>() < 0) {
                // A negative count drops the whole object, even when its ESF is valid.
                continue;
            }
        }
        if (esf.empty()) continue;
        // Equal keys from several lines add up, so two identical lines give a count of 2.
        ++set[EsfKey{std::move(esf), row_pairs}];
    }
    // Also reached when the file has lines but every object was dropped.
    if (set.empty()) return fail("Empty/invalid ESF packet: {}", path_display(path));
    return set;
}

// For example, a={K:3} and b={K:1} give {K:2}. Keys held only by b never appear, and equal counts
// are left out, so no count in the result is 0.
EsfMultiset multiset_minus(const EsfMultiset& a, const EsfMultiset& b) {
    EsfMultiset out;
    for (const auto& [key, count] : a) {
        const auto it = b.find(key);
        const uint64_t other = it == b.end() ? 0 : it->second;
        if (count > other) out.emplace(key, count - other);
    }
    return out;
}

namespace {

bool key_less(const EsfKey& a, const EsfKey& b) {
    if (a.esf_sha256 != b.esf_sha256) return a.esf_sha256 < b.esf_sha256;
    return a.row_pairs < b.row_pairs;
}

// One row per surplus unit, keys in ESF then row-count order. Returns the
// number of rows added.
uint64_t add_diff_rows(const EsfMultiset& surplus, std::string_view side, std::vector<NdjsonRow>& rows) {
    // Pointers are sorted because unordered_map order is arbitrary; sorting makes the diff file
    // the same across runs for the same inputs.
    std::vector<const EsfMultiset::value_type*> entries;
    entries.reserve(surplus.size());
    for (const auto& entry : surplus) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* x, auto* y) { return key_less(x->first, y->first); });
    uint64_t added = 0;
    for (const auto* entry : entries) {
        // A surplus {K:2} writes two identical rows.
        for (uint64_t i = 0; i < entry->second; ++i) {
            rows.push_back(NdjsonRow{{"esf_sha256", entry->first.esf_sha256},
                                     {"row_pairs", entry->first.row_pairs},
                                     {"side", side}});
            ++added;
        }
    }
    return added;
}

}  // namespace

Status esf_set_equivalence(const EsfEquivalenceOptions& options) {
    // The sets are files of a "ZC" tree: below the run's roots each is read
    // as the regular file at its name, never through a link put there.
    const fs::path baseline_path = TRY_CTX(canonical_path_named(options.baseline_esf), "baseline-esf");
    const fs::path audit_path = TRY_CTX(canonical_path_named(options.audit_esf), "audit-esf");
    // Checked without following a final link.
    if (!exists_no_follow(baseline_path)) return fail("baseline-esf not found: {}", path_display(baseline_path));
    if (!exists_no_follow(audit_path)) return fail("audit-esf not found: {}", path_display(audit_path));

    // Both sets are loaded before any folder is created or output written, so a bad packet leaves
    // no outputs behind.
    const EsfMultiset baseline = TRY(load_esf_set(baseline_path));
    const EsfMultiset audit = TRY(load_esf_set(audit_path));
    const EsfMultiset baseline_only = multiset_minus(baseline, audit);
    const EsfMultiset audit_only = multiset_minus(audit, baseline);

    TRY(create_parent_dirs(options.out_json));
    TRY(create_parent_dirs(options.out_diff_ndjson));

    std::vector<NdjsonRow> rows;
    // All BASELINE_ONLY rows precede all AUDIT_ONLY rows in the diff file.
    const uint64_t baseline_only_count = add_diff_rows(baseline_only, "BASELINE_ONLY", rows);
    const uint64_t audit_only_count = add_diff_rows(audit_only, "AUDIT_ONLY", rows);
    // Called with an empty vector when the sets are equivalent.
    TRY(write_ndjson_rows(options.out_diff_ndjson, rows));

    const bool equivalent = baseline_only.empty() && audit_only.empty();
    Json policy = Json::object();
    policy["korvel_safe"] = true;
    policy["container_identity"] = "(esf_sha256,row_pairs) multiset";
    policy["paths_ignored"] = true;
    policy["names_ignored"] = true;
    Json verdict = stamped_header("ts_utc", std::nullopt, options.clock);
    verdict["result"] = equivalent ? "ESF SET EQUIVALENT" : "ESF SET NOT EQUIVALENT";
    // Rows sum the counts while distinct counts the keys: two manifests with the same ESF and row
    // count give 2 rows and 1 distinct.
    verdict["baseline_esf_rows"] = esf_multiset_rows(baseline);
    verdict["audit_esf_rows"] = esf_multiset_rows(audit);
    verdict["baseline_distinct_esf"] = baseline.size();
    verdict["audit_distinct_esf"] = audit.size();
    verdict["baseline_only_count"] = baseline_only_count;
    verdict["audit_only_count"] = audit_only_count;
    verdict["baseline_esf_packet"] = path_display(baseline_path);
    verdict["audit_esf_packet"] = path_display(audit_path);
    verdict["out_diff_ndjson"] = path_display(options.out_diff_ndjson);
    verdict["policy"] = std::move(policy);
    // The diff file is already written at this point, so a failure here leaves it without a
    // verdict.
    TRY(write_json_pretty(options.out_json, verdict, WriteMode::Replace));

    out_line("[DONE] ESF set equivalence written");
    out_line(json_pretty(verdict));
    return {};
}

}  // namespace ostraval
