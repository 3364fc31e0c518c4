/*
 * Builds the comparison benchmark's two global hash lists: baseline rows of synthetic digest
 * pairs, and an audit copy in which a set share of rows is replaced by new pairs. Both lists are
 * sorted and then written as NDJSON below their run roots.
 */
#include "hash_lists.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "korvel/evidence/hashes_global.hpp"
#include "korvel/evidence/pair_key.hpp"
#include "korvel/utils/digest.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/ndjson.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/presence.hpp"

namespace ostraval::bench {
namespace {

PairKey pair_of(std::string_view tag, uint64_t seed, size_t i) {
    // The tag keeps "changed" keys unrelated to the "evidence" keys of the same index.
    const Sha256Bytes sha = sha256_bytes(fmt::format("{}-{}-{}", tag, seed, i));
    return PairKey::from_bytes(sha, ripemd160_bytes(sha));
}

Status write_list(const fs::path& run_root, std::vector<PairKey>& rows) {
    // Sorts the caller's vector in place before writing.
    std::sort(rows.begin(), rows.end());
    auto writer = TRY(NdjsonWriter::create(run_root / kAuditHashesDirName / kHashesGlobalFileName));
    for (const PairKey& row : rows) TRY(writer.write_line(hashes_global_line(row)));
    return writer.close();
}

}  // namespace

Result<HashListStats> generate_hash_lists(const fs::path& baseline_run_root, const fs::path& audit_run_root,
                                          const HashListPlan& plan) {
    for (const fs::path& root : {baseline_run_root, audit_run_root})
        if (exists_no_follow(root)) return fail("Generator root already exists: {}", path_display(root));
    HashListStats stats;
    stats.rows_each = plan.rows;
    std::vector<PairKey> baseline;
    std::vector<PairKey> audit;
    baseline.reserve(plan.rows);
    audit.reserve(plan.rows);
    // Stops exactly at rows, since a pair is doubled only when both copies fit.
    for (size_t i = 0; baseline.size() < plan.rows; ++i) {
        const PairKey key = pair_of("evidence", plan.seed, i);
        // Indices 7, 1007, 2007, … are written twice when room remains, so the lists hold
        // duplicate rows.
        const bool twice = i % 1000 == 7 && baseline.size() + 2 <= plan.rows;
        for (int copy = 0; copy < (twice ? 2 : 1); ++copy) {
            baseline.push_back(key);
            // Spread over the list, never on a doubled pair.
            if (!twice && i % 100 < plan.changed_per_100) {
                audit.push_back(pair_of("changed", plan.seed, i));
                ++stats.missing;
                ++stats.extras;
            } else {
                audit.push_back(key);
            }
        }
    }
    TRY(write_list(baseline_run_root, baseline));
    TRY(write_list(audit_run_root, audit));
    return stats;
}

}  // namespace ostraval::bench
