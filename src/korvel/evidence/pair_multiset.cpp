/*
 * Each function here reads ascending PairCounts in one pass. The fingerprint and tally take the
 * entries in order, while surplus and union merge two sorted sides by moving their indices
 * forward.
 */
#include "korvel/evidence/pair_multiset.hpp"

namespace ostraval {

Json pair_multiset_fingerprint(const PairCounts& counts) {
    MultisetFingerprint fingerprint;
    for (const PairCount& entry : counts) fingerprint.add(entry);
    return fingerprint.finish();
}

Json duplicates_summary(const PairCounts& counts) {
    MultisetTally tally;
    for (const PairCount& entry : counts) tally.add(entry.count);
    return tally.duplicates();
}

uint64_t sum_multiset_counts(const PairCounts& counts) {
    uint64_t total = 0;
    for (const PairCount& entry : counts) total += entry.count;
    return total;
}

PairCounts multiset_surplus(const PairCounts& side, const PairCounts& other) {
    PairCounts out;
    size_t j = 0;
    for (const PairCount& entry : side) {
        while (j < other.size() && other[j].key < entry.key) ++j;
        const uint32_t there = j < other.size() && other[j].key == entry.key ? other[j].count : 0;
        if (entry.count > there) out.push_back(PairCount{entry.key, entry.count - there});
    }
    return out;
}

uint64_t distinct_pairs_union(const PairCounts& a, const PairCounts& b) {
    uint64_t total = 0;
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() || j < b.size()) {
        // Each step counts one distinct pair. It then advances the side holding the smaller key,
        // or both sides on an equal key.
        ++total;
        if (j >= b.size() || (i < a.size() && a[i].key < b[j].key)) {
            ++i;
        } else if (i >= a.size() || b[j].key < a[i].key) {
            ++j;
        } else {
            ++i;
            ++j;
        }
    }
    return total;
}

}  // namespace ostraval
