#pragma once
// The hash-packet search: which folder, inside a folder the user selected,
// holds the hash packet to compare (bucket folders "hash_KORVELv5_*" beside
// "2ha_KORVELv5_*"), with what an export leaves around its packet: the folder
// above it and the export's "ZC_MANIFESTS" folder.
//
// Three fixed places are examined first (the selected folder, its
// "02_AUDIT_HASHES", its "ZC/02_AUDIT_HASHES"), then the tree down to eight
// levels below it; every folder that holds a packet becomes a ranked
// candidate and the best one wins. Links are never followed into and never
// count as bucket folders. The search only reads.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/workflows/export_artifacts.hpp"
#include "korvel/utils/error.hpp"

namespace ostraval {

namespace fs = std::filesystem;

inline constexpr std::string_view kHashBucketPrefix = "hash_KORVELv5_";
inline constexpr std::string_view kTwohaBucketPrefix = "2ha_KORVELv5_";
inline constexpr std::string_view kExportFolderPrefix = "KORVELv5_HASHES_";
// Folders below the selected one that the walk still examines.
inline constexpr size_t kPacketSearchDepth = 8;

// One folder that holds a hash packet, with what the search noted about it.
struct HashPacketCandidate {
    fs::path packet_root;  // canonical, or as examined when that fails
    // 0 the selected folder, 1 its "02_AUDIT_HASHES", 2 its
    // "ZC/02_AUDIT_HASHES", 10 + depth during the walk.
    unsigned priority = 0;
    bool has_manifest_index = false;  // the ZC_MANIFESTS folder holds an index
    bool has_zc_manifests = false;
    bool in_export_folder = false;  // parent_name begins "KORVELv5_HASHES_"
    std::string parent_name;        // parent_root's last component; empty when none or not UTF-8
    // Only for a packet folder named "02_AUDIT_HASHES" (any ASCII case): the
    // folder above it.
    std::optional<fs::path> parent_root;
    std::optional<fs::path> zc_manifests;
};

// The best packet in or below `selected`. `label` names the side in the one
// error that says no packet was found ("{label} is missing hash_KORVELv5_* /
// 2ha_KORVELv5_* artifacts under the selected export packet."), which also
// covers a selected path that is no folder. A folder that cannot be listed,
// anywhere the search looks, fails the whole search with its own error.
Result<ResolvedPacket> resolve_hash_packet(const fs::path& selected, std::string_view label);

// Examines one folder: appends a candidate when it holds a packet and is not
// a "ZC/EXPORT/02_AUDIT_HASHES" folder. A path that is no folder adds nothing.
Status find_hash_packet_candidates(const fs::path& folder, const fs::path& search_root, unsigned priority,
                                   std::vector<HashPacketCandidate>& candidates);

// The ranking, as "a sorts before b": a manifest index first, then any
// ZC_MANIFESTS folder, then inside an export folder, then the lower priority,
// then the parent name that sorts last (the newest export), then the packet
// path, component by component.
bool cmp_packet_candidate(const HashPacketCandidate& a, const HashPacketCandidate& b);

// "zc" in any ASCII letter case, exactly two characters.
bool is_zc_name(std::string_view name);

}  // namespace ostraval
