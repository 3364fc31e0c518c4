#pragma once
// A list's digest pairs as a multiset: each distinct pair once, ascending,
// with how many valid rows hold it. Its fingerprint, its duplicates, and how
// two multisets differ.

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "korvel/evidence/pair_key.hpp"
#include "korvel/utils/digest.hpp"
#include "korvel/utils/json.hpp"

namespace ostraval {

// A side's multiset: distinct pairs ascending, each with its count (>= 1).
using PairCounts = std::vector<PairCount>;

// The fingerprint of a multiset whose pairs come one by one, ascending: the
// line "{sha256}|{ripemd160}|{count}\n" of each pair into one SHA-256.
class MultisetFingerprint {
public:
    MultisetFingerprint() { buffer_.reserve(kFlushAt + kLongestLine); }

    void add(const PairCount& entry) {
        const size_t at = buffer_.size();
        buffer_.resize_and_overwrite(at + kLongestLine, [&](char* data, size_t) {
            char* p = write_hex(entry.key.sha256(), data + at);
            *p++ = '|';
            p = write_hex(entry.key.ripemd160(), p);
            *p++ = '|';
            p = std::to_chars(p, p + kCountDigits, entry.count).ptr;
            *p++ = '\n';
            return static_cast<size_t>(p - data);
        });
        if (buffer_.size() >= kFlushAt) {
            stream_.update(buffer_);
            buffer_.clear();
        }
    }

    // {"sha256_fingerprint", "ripemd160_fingerprint"}.
    Json finish() {
        stream_.update(buffer_);
        buffer_.clear();
        const Sha256Bytes digest = stream_.finish();
        Json out = Json::object();
        out["sha256_fingerprint"] = hex_encode(digest);
        out["ripemd160_fingerprint"] = hex_encode(ripemd160_bytes(digest));
        return out;
    }

private:
    static constexpr size_t kFlushAt = 1 << 16;
    static constexpr size_t kCountDigits = std::numeric_limits<uint32_t>::digits10 + 1;
    static constexpr size_t kLongestLine =
        PairKey::kSha256HexSize + 1 + PairKey::kRipemd160HexSize + 1 + kCountDigits + 1;
    Sha256Stream stream_;
    std::string buffer_;
};

// The counts of a multiset that the summary reports, pair by pair.
struct MultisetTally {
    uint64_t keys_with_duplicates = 0;
    uint64_t duplicate_instances = 0;
    uint64_t total = 0;

    void add(uint32_t count) {
        if (count > 1) ++keys_with_duplicates;
        duplicate_instances += count - 1;
        total += count;
    }
    // {"keys_with_duplicates", "duplicate_instances"}.
    Json duplicates() const {
        Json out = Json::object();
        out["keys_with_duplicates"] = keys_with_duplicates;
        out["duplicate_instances"] = duplicate_instances;
        return out;
    }
};

// What the summary reports of one side's multiset.
struct SideFigures {
    Json fingerprint;
    Json duplicates;
    uint64_t valid_rows = 0;
};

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

}  // namespace ostraval
