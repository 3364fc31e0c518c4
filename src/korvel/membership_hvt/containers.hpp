#pragma once
// Containers of one side: the folder part of each manifest row's "rel_path",
// known only by a keyed digest of the folder text (its container GUID), so
// that the zero-custody outputs never hold a folder name.
//
// load_container_manifests reads every manifest of one side into a
// ContainerSideIndex: per container its GUID and a content fingerprint, per
// digest pair the containers that hold it and how often, and the warnings of
// the side. It writes and prints nothing; its warnings travel in the result.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "korvel/membership_hvt/manifest_csv.hpp"
#include "korvel/utils/digest.hpp"
#include "korvel/utils/error.hpp"
#include "korvel/utils/ndjson.hpp"

namespace ostraval {

namespace fs = std::filesystem;

// Digest pairs in ascending order of their sha256 text, then their ripemd160
// text, by bytes.
struct DigestPairLess {
    bool operator()(const DigestPair& a, const DigestPair& b) const {
        if (a.sha256 != b.sha256) return a.sha256 < b.sha256;
        return a.ripemd160 < b.ripemd160;
    }
};

// Container GUID -> number of rows (at least 1). Ordered by GUID bytes, so
// every object built from it is written in one order.
using GuidCounts = std::map<std::string, int64_t>;
// Digest pair -> count, in DigestPairLess order.
using PairCountMap = std::map<DigestPair, int64_t, DigestPairLess>;

struct ContainerSideIndex {
    // One local map row per container, ascending by folder text; empty unless
    // asked for. Names the folders behind the GUIDs: not zero-custody.
    std::vector<NdjsonRow> local_map_rows;
    // Per digest pair of the side: every container holding it and how often.
    std::map<DigestPair, GuidCounts, DigestPairLess> pair_counts;
    // Container GUID -> its container row.
    std::map<std::string, NdjsonRow> containers;
    uint64_t manifest_files_found = 0;  // files that matched, readable or not
    uint64_t containers_used = 0;       // distinct row folders
    std::vector<std::string> warnings;  // in the order they arose
};

struct ContainerLoadOptions {
    std::string side;              // label in every row and warning
    fs::path manifest_dir;         // searched to any depth
    std::string manifest_pattern;  // "*" any run of characters, "?" one character
    std::string label_field;       // echoed into the local map rows only
    bool strict = false;           // digests must be lowercase hex of the right length
    bool write_local_map = false;  // build local_map_rows
    // Called with a listed manifest's path before it is opened: a test
    // changes what stands there.
    std::function<void(const fs::path&)> before_manifest_open = {};
};

// Reads one side's manifests. Errors: the pattern engine's, the walk's, the
// CSV reader's (a listed manifest that is no longer a regular file is
// "Symlink detected (fail closed): {}" or "Not a regular file (fail closed):
// {}"; one that cannot be opened is only a warning), "Schema mismatch: {} fields={} (need {})", and under strict
// "sha256: invalid hex value: {}" / "ripemd160: invalid hex value: {}".
Result<ContainerSideIndex> load_container_manifests(const ContainerLoadOptions& options);

// A file-name pattern as an expression that matches whole names: "*" any run
// of characters, "?" one character (not one byte), everything else literal.
Result<std::unique_ptr<re2::RE2>> wildcard_to_regex(std::string_view pattern);

// The name test of a manifest pattern, applied to a name as text (invalid
// bytes as U+FFFD). The usual "manifest_*.csv" is tested without the engine.
Result<std::function<bool(std::string_view)>> manifest_name_test(std::string_view pattern);

// The 0-based index of the first header field equal to `name` once its leading
// U+FEFF characters are removed. Unlike csv_field_by_name, the earlier of two
// equal names wins.
std::optional<size_t> csv_column_index(const CsvRecord& header, std::string_view name);

// Paths ordered by their display text with every backslash read as "/".
bool cmp_path_slashed(const fs::path& a, const fs::path& b);

// The folder text of a row's "rel_path": trimmed, split at "\" and "/",
// empty parts dropped, the last part dropped, the rest joined with "/".
// Nothing when fewer than two parts remain.
std::optional<std::string> row_directory(std::string_view rel_path);

// 64 lowercase hex digits: HMAC-SHA256 of "KORVELv5_CONTAINER_GUID|{dir}".
std::string container_guid(std::string_view dir, const Sha256Bytes& hmac_key);

// SHA-256 over one line "{sha256}|{ripemd160}\n" per row, pairs ascending,
// each line repeated by its count.
std::string container_fingerprint(const PairCountMap& pairs);

}  // namespace ostraval
