#pragma once
// The names of the files and folders that the evidence tools and the
// membership and verification steps write, in one place. A name with a time
// or a label in it is made by its function; the fixed part is Ostraval's
// own text, byte for byte.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ostraval {

// ---- the preparation lane ---------------------------------------------------

// A run root's hash folder: the harvest tree, and later the zero-custody copy.
inline constexpr std::string_view kAuditHashesDirName = "02_AUDIT_HASHES";
// The harvest tree: the run root's hash folder.
inline constexpr std::string_view kHarvestDirName = kAuditHashesDirName;
// Below it, the one folder of a run harvested whole (HARVEST_ANYWHERE).
inline constexpr std::string_view kHarvestAllDirName = "HARVEST_ALL";
// A source tree's run folders: their names begin so.
inline constexpr std::string_view kRunFolderPrefix = "REGULATORY-RUN";
inline constexpr std::string_view kHashesIndexName = "korvel_hashes_index.json";
inline constexpr std::string_view kPacketDigestName = "PACKET_DIGEST.txt";
inline constexpr std::string_view kMapsProvenanceDirName = "Maps_Provenance";

inline std::string packet_map_name(std::string_view stamp) {
    return fmt::format("korvel_packet_map_v5_1___{}.json", stamp);
}
inline std::string flatten_map_name(std::string_view stamp) {
    return fmt::format("korvel_flatten_map_v5___{}.json", stamp);
}
inline std::string pair_map_name(std::string_view stamp) { return fmt::format("korvel_pair_map_v5___{}.json", stamp); }
inline std::string rename_map_name(std::string_view stamp) {
    return fmt::format("korvel_rename_map_v5___{}.json", stamp);
}

// ---- the global hash list and its comparison ----------------------------------

inline constexpr std::string_view kHashesGlobalFileName = "HASHES_GLOBAL.ndjson";
inline constexpr std::string_view kHashesGlobalSummaryFileName = "HASHES_GLOBAL.summary.json";
inline constexpr std::string_view kHashesGlobalMismatchesFileName = "HASHES_GLOBAL.mismatches.ndjson";

inline constexpr std::string_view kCompareSummaryFileName = "COMPARE_SUMMARY.json";
inline constexpr std::string_view kMissingGlobalFileName = "MISSING_GLOBAL.ndjson";
inline constexpr std::string_view kExtrasGlobalFileName = "EXTRAS_GLOBAL.ndjson";
inline constexpr std::string_view kInvalidSourceFileName = "INVALID_SOURCE.ndjson";
inline constexpr std::string_view kInvalidWindowsFileName = "INVALID_WINDOWS.ndjson";

// ---- membership ----------------------------------------------------------------

inline constexpr std::string_view kEsfSetFileName = "ESF_SET_KORVEL.ndjson";
inline constexpr std::string_view kEsfSetSummaryFileName = "ESF_SET_KORVEL.summary.json";
inline constexpr std::string_view kEsfEquivalenceFileName = "ESF_SET_EQUIVALENCE_KORVEL.json";
inline constexpr std::string_view kEsfDiffFileName = "ESF_SET_DIFF_KORVEL.ndjson";

// Below a shadow-manifest output root.
inline constexpr std::string_view kZcNdjsonDirName = "ndjson";
inline constexpr std::string_view kZcCsvDirName = "csv";
inline constexpr std::string_view kZcManifestIndexPrefix = "ZC_MANIFEST_INDEX___";
inline constexpr std::string_view kZcManifestIndexSuffix = ".ndjson";
inline std::string zc_manifest_index_name(std::string_view stamp) {
    return fmt::format("{}{}{}", kZcManifestIndexPrefix, stamp, kZcManifestIndexSuffix);
}
// The stem of one manifest's shadow copies: its ESF and the call's stamp.
inline std::string zc_shadow_stem(std::string_view esf_sha256, std::string_view stamp) {
    return fmt::format("ESF_{}___{}", esf_sha256, stamp);
}

inline constexpr std::string_view kContainerIndexBaselineFileName = "CONTAINER_INDEX_BASELINE.ndjson";
inline constexpr std::string_view kContainerIndexAuditFileName = "CONTAINER_INDEX_AUDIT.ndjson";
inline constexpr std::string_view kContainerGuidMapLocalFileName = "CONTAINER_GUID_MAP.local.ndjson";
inline constexpr std::string_view kMoveCandidatesFileName = "MOVE_CANDIDATES.ndjson";
inline constexpr std::string_view kSwapCandidatesFileName = "SWAP_CANDIDATES.ndjson";
inline constexpr std::string_view kSwapSummaryFileName = "SUMMARY.json";

// ---- human verification ---------------------------------------------------------

inline std::string hvt_a_report_name(std::string_view stamp) {
    return fmt::format("HVT_A_REPORT_KORVELv5___{}.md", stamp);
}
inline constexpr std::string_view kHvtAPacketSummaryPrefix = "HVT_A_PACKET_SUMMARY_KORVELv5___";
inline std::string hvt_a_packet_summary_name(std::string_view stamp) {
    return fmt::format("{}{}.json", kHvtAPacketSummaryPrefix, stamp);
}

inline std::string hv_start_envelope_name(std::string_view folder_label, std::string_view stamp) {
    return fmt::format("HV_START_ENVELOPE_{}___{}.md", folder_label, stamp);
}
inline std::string hv_working_copy_name(std::string_view initials, std::string_view envelope_name) {
    return fmt::format("{}_WorkingCopy_{}", initials, envelope_name);
}

inline constexpr std::string_view kHvMetadataPrefix = "HV_METADATA_KORVELv5___";
inline std::string hv_metadata_name(std::string_view folder_label, std::string_view stamp) {
    return fmt::format("{}{}___{}.json", kHvMetadataPrefix, folder_label, stamp);
}

}  // namespace ostraval
