#pragma once
// Zero-custody shadow manifests: for every manifest under a folder, a copy
// that holds nothing but its digest pairs (NDJSON, and CSV on request), named
// by the manifest's ESF and one time stamp of the call, and an index with one
// row per manifest carrying the digests of the written copies.

#include <filesystem>
#include <functional>
#include <optional>

#include "korvel/membership_hvt/esf_set.hpp"
#include "korvel/utils/error.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/ndjson.hpp"
#include "korvel/utils/time.hpp"

namespace ostraval {

namespace fs = std::filesystem;

struct ZcManifestOptions {
    fs::path out_root;
    std::optional<fs::path> dir;      // required: the export fails without it
    std::optional<fs::path> esf_set;  // must exist; its summary's "policy" is echoed
    bool emit_csv = false;
    bool collapse_dupes = false;
    bool strict = false;
    bool include_manifest_file_hash = false;
    WallClock clock;  // unset: the operating system's clock
    // The lines name the paths in a folder built under a temporary name by
    // the name it takes (the export); unset: paths as they are.
    ShownFolder shown_folder = {};
    // Called with a listed manifest's path before each opening of it (for its
    // rows, then for its own digest): a test changes what stands there.
    std::function<void(const fs::path&)> before_manifest_open = {};
};

// Writes "ZC_MANIFEST_INDEX___{ts}.ndjson", "ndjson/ESF_{esf}___{ts}.ndjson"
// and, with `emit_csv`, "csv/ESF_{esf}___{ts}.csv" under `out_root`. The index
// is a record: an index of the same name already there (a call within the
// same second) is "refusing to replace an existing record: {}", and nothing of
// this call is written. An "ndjson" or "csv" folder that is a link is refused.
Status export_zc_manifests(const ZcManifestOptions& options);

// Index rows by the bytes of their "esf_sha256" text (absent or not a text:
// the empty text).
bool cmp_index_rows(const NdjsonRow& a, const NdjsonRow& b);

// Pairs by the first text's bytes, then by the second's.
bool cmp_text_pairs(const TextPair& a, const TextPair& b);

}  // namespace ostraval
