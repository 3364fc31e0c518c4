#pragma once
// ESF set equivalence: two sides' ESF sets compared as multisets of manifest
// identities. A manifest (and so a container of evidence) is identified by its
// ESF together with its number of rows; paths, names and the manifest files'
// own digests play no part.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "korvel/utils/error.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/time.hpp"

namespace ostraval {

namespace fs = std::filesystem;

struct EsfKey {
    std::string esf_sha256;
    int64_t row_pairs = 0;
    friend bool operator==(const EsfKey&, const EsfKey&) = default;
};

struct EsfKeyHash {
    size_t operator()(const EsfKey& key) const noexcept;
};

// Each key with how often it occurs (at least 1). Its iteration order means
// nothing: whatever is written from it is sorted first.
using EsfMultiset = std::unordered_map<EsfKey, uint64_t, EsfKeyHash>;

// The sum of the counts.
uint64_t esf_multiset_rows(const EsfMultiset& set);

// Reads an ESF set file. The ESF is trimmed and lower-cased; an object with an
// empty or non-text ESF, or with a negative "row_pairs", is ignored; a
// "row_pairs" that is not an integer in 0..INT64_MAX counts as 0. Errors: the
// NDJSON reader's, and "Empty/invalid ESF packet: {}" when nothing counted.
// A link at the path is followed unless `links` says otherwise.
Result<EsfMultiset> load_esf_set(const fs::path& path);

// For each key that `a` holds more often than `b`, the surplus.
EsfMultiset multiset_minus(const EsfMultiset& a, const EsfMultiset& b);

struct EsfEquivalenceOptions {
    fs::path baseline_esf;
    fs::path audit_esf;
    fs::path out_json;
    fs::path out_diff_ndjson;
    WallClock clock = {};  // stamps the outputs; unset: the operating system's clock
};

// Writes the verdict JSON and one difference row per surplus unit. The two
// sets are files of a "ZC" tree, read only as the regular files at their
// names: a link or any other file there is refused by its path ("Symlink
// detected (fail closed): {}", "Not a regular file (fail closed): {}").
Status esf_set_equivalence(const EsfEquivalenceOptions& options);

}  // namespace ostraval
