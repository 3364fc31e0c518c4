#pragma once
// Hash preparation: the first step of the preparation lane.
//
// Finds the evidence hash files (".hash", ".2ha", ".hash.ots") of every run of
// a source tree, copies them into a fresh harvest tree under a run root and
// writes "korvel_hashes_index.json", one record per harvested unit with a
// folder digest that holds no path. The source tree is only read; the harvest
// tree is never overwritten.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/utils/error.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/file_names.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/time.hpp"

namespace ostraval {

namespace fs = std::filesystem;

inline constexpr std::string_view kPrepareHashesTool = "korvel_prepare_hashes_v5";

struct PrepareHashesOptions {
    fs::path source_root;
    fs::path run_root;  // the harvest tree is its folder "02_AUDIT_HASHES"
    bool strict = false;
    // false: only folders named "hash*" / "2ha*" are harvested, each a unit of
    // its own (DIR_GATED); true: every artifact below a run folder, the run
    // being one unit (HARVEST_ANYWHERE).
    bool harvest_anywhere = false;
    WallClock clock = {};  // stamps the outputs; unset: the operating system's clock
    // The lines name the paths in a folder built under a temporary name by
    // the name it takes (the export); unset: paths as they are.
    ShownFolder shown_folder = {};
    // Called once the source tree has been read and the harvest folder made,
    // before the first copy: a test changes the tree there.
    std::function<void()> before_copies = {};
};

// One harvested unit as the index lists it.
struct HashDirRecord {
    std::string run_id;
    std::string kind;            // "hash", "2ha" or "harvest_anywhere"
    std::string source_dir_rel;  // against the resolved source root
    std::string korvel_dir_rel;  // against the run root
    uint64_t file_count = 0;
    uint64_t total_bytes = 0;
    std::optional<std::string> folder_sha256;
    std::optional<std::string> folder_ripemd160;
};

Json hash_dir_record_json(const HashDirRecord& record);

// One complete pair of a unit: basename key, SHA-256 text, RIPEMD-160 text.
struct DigestTriple {
    std::string key;
    std::string sha256;
    std::string ripemd160;
};

struct FolderDigest {
    std::optional<std::string> folder_sha256;
    std::optional<std::string> folder_ripemd160;
};

// A digest of a unit's pairs that holds no path, size or time: equal pairs
// give equal digests wherever they lie. No pairs give two nulls.
FolderDigest folder_digest(std::vector<DigestTriple> triples);

// The RIPEMD-160 a ".2ha" file holds, as 40 lowercase hex digits. A text in
// braces is read as JSON ("ripemd160", "ripemd_160", "RIPEMD160", "rmd160",
// the first present decides); any other text yields its first run of 40 hex
// digits.
Result<std::string> parse_2ha(const fs::path& path);
// The same for the trimmed text of the ".2ha" at `path` (named in errors).
Result<std::string> parse_2ha_text(const std::string& text, const fs::path& path);

// Harvests the source tree into the run root's harvest tree and writes the
// index; prints four lines on success.
Status prepare_hashes(const PrepareHashesOptions& options);

}  // namespace ostraval
