#pragma once
// Manifest discovery and ESF sets.
//
// A manifest's ESF is one fingerprint of its digest content: the SHA-256 of
// the texts "sha256:ripemd160_sha256" of all its used rows, sorted by bytes
// and concatenated. It does not depend on row order, paths, other columns,
// the letter case of the digests or white space around them. The ESF export
// and the zero-custody shadow manifests both read manifests through
// `read_manifest_pairs` and fingerprint them through `esf_of_pairs`, so that
// the two always agree on what a manifest's ESF is.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/utils/error.hpp"
#include "korvel/utils/ndjson.hpp"
#include "korvel/utils/time.hpp"

namespace ostraval {

namespace fs = std::filesystem;

// The name rule of manifests: begins "manifest_" and ends ".csv", letter case
// significant, the two parts not overlapping ("manifest_.csv" is the shortest).
bool is_manifest_csv_name(std::string_view name);

// Paths compared component by component, each component by its bytes: a
// folder "a" sorts before "a b" whatever follows, unlike a whole-text order.
bool cmp_path_components(const fs::path& a, const fs::path& b);

// Every regular file under `dir` (the folder itself included) whose name
// follows the manifest rule, in `cmp_path_components` order. Links are never
// entered nor returned; what cannot be read is left out. Never fails.
std::vector<fs::path> find_manifest_csvs(const fs::path& dir);

// One used manifest row: its "sha256" and "ripemd160_sha256" values, trimmed
// of Unicode white space and lower-cased, both non-empty.
using TextPair = std::pair<std::string, std::string>;

struct ManifestReadRules {
    // Opening of the message for a header without the two digest columns:
    // "{prefix}: {path} fields={header fields}".
    std::string_view schema_mismatch = "Manifest schema mismatch";
    // Stop at the first value that is not lowercase hex of the right length.
    bool strict = false;
};

// The used rows of one manifest, in manifest order (duplicates kept). Rows in
// which either digest is empty are passed over. Errors: the system's error
// when the file cannot be opened or read, the CSV reader's errors, the schema
// mismatch, and under `strict` "Invalid sha256 in {}: {}" and
// "Invalid ripemd160_sha256 in {}: {}".
Result<std::vector<TextPair>> read_manifest_pairs(const fs::path& manifest, const ManifestReadRules& rules);

struct ManifestEsf {
    std::string esf_sha256;  // 64 lowercase hex digits
    uint64_t row_pairs = 0;  // used rows, duplicates counted
};

// The ESF of a manifest's used rows; no rows give the SHA-256 of no bytes.
ManifestEsf esf_of_pairs(const std::vector<TextPair>& pairs);

struct EsfPacketOptions {
    fs::path corpus_root;
    fs::path out_ndjson;
    fs::path out_summary;
    bool include_manifest_file_hash = false;
    WallClock clock = {};  // stamps the outputs; unset: the operating system's clock
    // Called with a listed manifest's path before each opening of it (for its
    // rows, then for its own digest): a test changes what stands there.
    std::function<void(const fs::path&)> before_manifest_open = {};
};

// Writes one row per manifest under `corpus_root` to `out_ndjson` and the
// summary to `out_summary`. A corpus without manifests prints a warning,
// writes nothing and succeeds.
Status export_esf_packet(const EsfPacketOptions& options);

// The order of ESF set rows: by the "esf_sha256" text's bytes, then by
// "row_pairs" (a value that is not a signed 64-bit integer counts as 0).
bool cmp_esf_rows(const NdjsonRow& a, const NdjsonRow& b);

}  // namespace ostraval
