#pragma once
// Export artifacts: the "ZC_MANIFESTS" folder that a hash-packet export
// leaves beside its anonymised packet, holding the zero-custody manifests and
// their manifest indexes ("ZC_MANIFEST_INDEX___{time}.ndjson").
//
// The name tests and lookups here find that folder and its newest index again
// from a packet that the user picked; `copy_export_artifacts` brings the folder
// into a run's "ZC" tree and the newest index beside it as the side's ESF set
// (an ESF set reader takes only "esf_sha256" and "row_pairs" from a row, which
// every index row carries). `has_zc_manifest_index` tells the compare workflow
// whether a side's zero-custody manifests are already there.

#include <filesystem>
#include <optional>
#include <string_view>

#include "korvel/utils/error.hpp"
#include "korvel/utils/file_names.hpp"

namespace ostraval {

namespace fs = std::filesystem;

inline constexpr std::string_view kZcManifestsDirName = "ZC_MANIFESTS";

// What the hash-packet search found in a folder the user selected.
struct ResolvedPacket {
    fs::path packet_root;
    // The folder above the packet, recorded when the packet folder is named
    // "02_AUDIT_HASHES" (any letter case).
    std::optional<fs::path> parent_root;
    // The ZC_MANIFESTS folder the search found for the packet.
    std::optional<fs::path> zc_manifests;
};

// True when the last component, upper-cased in ASCII, is "ZC_MANIFESTS" or
// begins with "ZC_MANIFESTS_" or "ZC_MANIFESTS-". A name that is not valid
// UTF-8 never qualifies. No file access.
bool is_zc_manifests_name(const fs::path& path);

// 0 for exactly "ZC_MANIFESTS" in any ASCII letter case, 1 for any other
// name, 2 when there is no last component or it is not valid UTF-8.
unsigned zc_manifests_name_rank(const fs::path& path);

// Last components compared as byte strings (lossy UTF-8; none counts as the
// empty name), the shorter first when one is a prefix. Strict "less than".
bool cmp_file_name_str(const fs::path& a, const fs::path& b);

// The ZC_MANIFESTS folder of a path: the path itself when its name qualifies
// (nothing more is checked), else the best qualifying child folder (one that
// holds an index first, then by name rank, then by name bytes), else nothing.
// A folder that cannot be listed is an error.
Result<std::optional<fs::path>> find_zc_manifests_dir(const fs::path& path);

// The newest manifest index (the name that sorts last) in the folder or in its
// "ndjson" subfolder; on equal names the one in "ndjson". Places that are not
// folders are passed over; one that cannot be listed is an error.
Result<std::optional<fs::path>> find_zc_manifest_index(const fs::path& dir);

// True when the folder itself (not its "ndjson") holds a manifest index. A
// folder that cannot be listed answers false.
bool has_zc_manifest_index(const fs::path& dir);

// The export's ZC_MANIFESTS folder for a packet, checked to hold an index.
// `label` names the side in the errors.
Result<fs::path> infer_export_artifact_root(const ResolvedPacket& packet, std::string_view label);

// Copies the source folder's tree into side_dir/"ZC_MANIFESTS" (same relative
// paths, replacing files of the same name, keeping files only the destination
// holds) and then the source's newest index to side_dir/"ESF_SET_KORVEL.ndjson".
// A symbolic link or special file inside the source stops the step before
// anything is copied: copying it as a file would pull in content from outside
// the export (or block on a pipe). A source without an index copies the tree
// and writes no ESF set; an index that vanished before its copy is a warning.
Status copy_export_artifacts(const fs::path& source, const fs::path& side_dir);

}  // namespace ostraval
