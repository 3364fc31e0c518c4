#pragma once
// Bucket pairing and renaming.
//
// Works in place on a flattened packet: every "hash_" bucket is paired with the
// "2ha_" bucket holding exactly the same evidence basenames, and each pair is
// renamed to "hash_KORVELv5_{:04}" / "2ha_KORVELv5_{:04}". Renames go through
// temporary names in two phases so that none lands on an existing folder. Only
// bucket folders are renamed; the pairs are recorded in
// "korvel_pair_map_v5___{}.json". Anything that cannot be paired exactly stops
// the tool before the first rename.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/evidence/flatten_buckets.hpp"
#include "korvel/utils/error.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/time.hpp"

namespace ostraval {

namespace fs = std::filesystem;

struct PairAndRenameOptions {
    fs::path packet_root;
    // Absent: `pair_map_path` of the packet root, created anew. A path given
    // here is replaced when it exists; its folder is not created.
    std::optional<fs::path> map_path;
    // Renumber a packet that already holds paired names.
    bool force = false;
    WallClock clock = {};  // stamps the outputs; unset: the operating system's clock
    // The lines name the paths in a folder built under a temporary name by
    // the name it takes (the export); unset: paths as they are.
    ShownFolder shown_folder = {};
};

// The basenames of a bucket's evidence files, sorted by bytes, duplicates kept,
// and the SHA-256 of them joined by "\n": equal keys mean equal multisets.
struct BucketKey {
    std::string digest;
    std::vector<std::string> basenames;
    size_t count() const { return basenames.size(); }
    friend bool operator==(const BucketKey&, const BucketKey&) = default;
};

struct BucketPair {
    size_t pair_index = 0;  // from 1
    std::string key_digest;
    size_t key_count = 0;
    fs::path hash_dir;
    fs::path twoha_dir;
};

struct PairSummary {
    fs::path packet_root;  // canonical
    std::vector<BucketPair> pairs;  // the buckets as they were called before
    fs::path map_path;
};

Result<PairSummary> pair_and_rename_buckets(const PairAndRenameOptions& options);

// dir joined with "korvel_pair_map_v5___{stamp}.json".
fs::path pair_map_path(const fs::path& dir, std::string_view stamp);

// Renames src to dst unless something stands at dst:
// "Rename collision: destination exists: {}".
Status rename_no_clobber(const fs::path& src, const fs::path& dst);

// The key of a bucket from the files directly inside it whose names end with
// ".hash" (hash kind) or ".2ha" (2ha kind), every trailing repetition of the
// suffix removed (a.hash and a.hash.hash both give a).
Result<BucketKey> bucket_key(const fs::path& bucket, BucketKind kind);

// Listing filters: the next folder (links followed, valid UTF-8 name) that is
// a paired bucket ("hash_KORVELv5_" / "2ha_KORVELv5_" own name), a hash
// bucket, or a 2ha bucket. Nothing at the end of the listing.
Result<std::optional<fs::path>> next_versioned_packet_dir(DirListing& listing);
Result<std::optional<fs::path>> next_hash_dir(DirListing& listing);
Result<std::optional<fs::path>> next_2ha_dir(DirListing& listing);

// True when a bucket's own name is a paired name of its kind.
bool is_paired_bucket_name(const BucketName& name);

}  // namespace ostraval
