#pragma once
// Bucket flattening, and the bucket-name rule and path orders that the
// pairing and the anonymised rename share with it.
//
// A hash packet holds bucket folders at its top level: "hash_" buckets with
// ".hash" (and ".hash.ots") files, "2ha_" buckets with ".2ha" files. The
// flattening moves every evidence file found below a bucket's top level up to
// it, name and content unchanged, and records each move in
// "korvel_flatten_map_v5___{}.json". Two files wanting one name stop it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/utils/error.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/time.hpp"
#include "korvel/utils/walker.hpp"

namespace ostraval {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Bucket names
//
// The pruning gives each bucket it copies a flat name: its path below the
// source root, components joined by "__" ("sub__hash_x" for sub/hash_x). So a
// top-level folder is a bucket when its name, or the text after any "__" in
// it, begins with "hash_" or "2ha_" (byte for byte, case-sensitive). The last
// such text is the bucket's own name and gives its kind: "sub__hash_x" is the
// hash bucket "hash_x", "hash_a__b" the hash bucket "hash_a__b". A name whose
// parts begin with both prefixes ("hash_a__2ha_b") could be either kind and is
// refused rather than guessed.

enum class BucketKind { Hash, TwoHa };

struct BucketName {
    BucketKind kind;
    std::string_view own_name;  // the last part that begins with the prefix
};

// Nothing when the name is no bucket name; an error naming the folder when its
// kind is ambiguous. `name` is the folder's name as text.
Result<std::optional<BucketName>> classify_bucket_name(std::string_view name, const fs::path& folder);

// ---------------------------------------------------------------------------
// Path orders: by the whole path, or by the last component, as lossy UTF-8
// text compared byte by byte (a prefix first). Strict "less than", meant for
// stable sorts.

bool cmp_path_lossy(const fs::path& a, const fs::path& b);
bool cmp_file_name_lossy(const fs::path& a, const fs::path& b);

// ---------------------------------------------------------------------------
// Listings filtered one entry at a time.

struct DirListing {
    std::vector<DirEntry> entries;
    size_t next = 0;
};

// The folder's entries in ascending byte order of their names.
Result<DirListing> open_listing(const fs::path& dir);

// The next bucket of either kind: a folder (links followed) whose name is
// valid UTF-8 and a bucket name. Nothing at the end of the listing.
Result<std::optional<fs::path>> next_hash_or_2ha_dir(DirListing& listing);

// ---------------------------------------------------------------------------
// The flattening tool.

struct FlattenBucketsOptions {
    fs::path packet_root;
    // Absent: "korvel_flatten_map_v5___{}.json" in the packet root, created
    // anew. A path given here is replaced when it exists.
    std::optional<fs::path> map_path;
    WallClock clock = {};  // stamps the outputs; unset: the operating system's clock
    // The lines name the paths in a folder built under a temporary name by
    // the name it takes (the export); unset: paths as they are.
    ShownFolder shown_folder = {};
};

struct FlattenSummary {
    fs::path packet_root;  // canonical
    size_t buckets = 0;
    size_t files_moved = 0;
    size_t empty_dirs_removed = 0;
    fs::path map_path;
};

Result<FlattenSummary> flatten_buckets(const FlattenBucketsOptions& options);

}  // namespace ostraval
