#include "korvel/workflows/packet_search.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "korvel/evidence/flatten_buckets.hpp"
#include "korvel/evidence/prepare_hashes.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/presence.hpp"
#include "korvel/utils/unicode.hpp"
#include "korvel/utils/walker.hpp"

namespace ostraval {
namespace {

// A listing failure as one message that names the folder.
Error listing_error(const fs::path& dir, const Error& cause) {
    return Error(fmt::format("Cannot list folder {}: {}", path_display(dir), cause.message()));
}

// Resolving a path is never an error here: the path is used as it is.
fs::path canonical_or_same(const fs::path& path) {
    auto resolved = canonical_path(path);
    return resolved ? *resolved : path;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::string upper_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The path's named parts: the root, empty parts (doubled or trailing
// separators) and "." left out; ".." kept, as it names no folder.
std::vector<std::string> named_parts(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
        const std::string& text = part.native();
        if (text.empty() || text == "." || text == "/") continue;
        parts.push_back(text);
    }
    return parts;
}

// The folder above, as a path's parent is meant: trailing separators and "."
// parts do not count. None for a root or an empty path.
std::optional<fs::path> parent_of(const fs::path& path) {
    std::vector<fs::path> parts(path.begin(), path.end());
    while (!parts.empty() && (parts.back().empty() || parts.back() == ".")) parts.pop_back();
    if (parts.empty() || parts.back() == "/") return std::nullopt;
    parts.pop_back();
    fs::path parent;
    for (const auto& part : parts) parent /= part;
    return parent;
}

bool is_harvest_dir_name(const fs::path& folder) {
    const auto name = last_component(folder);
    return name && equals_ignore_ascii_case(*name, kHarvestDirName);
}

// ".../ZC/EXPORT/02_AUDIT_HASHES" in any ASCII case: never a candidate.
bool is_excluded_folder(const fs::path& folder) {
    const auto parts = named_parts(folder);
    const size_t n = parts.size();
    return n >= 3 && equals_ignore_ascii_case(parts[n - 1], kHarvestDirName) &&
           equals_ignore_ascii_case(parts[n - 2], "EXPORT") && is_zc_name(parts[n - 3]);
}

// Reads the folder's entries until a "hash_KORVELv5_" and a "2ha_KORVELv5_"
// child folder (links not counting) have both been seen.
Result<bool> holds_both_bucket_kinds(const fs::path& folder) {
    auto entries = list_dir_names_sorted(folder);
    if (!entries) return fail(listing_error(folder, entries.error()));
    bool hash = false;
    bool twoha = false;
    for (const NamedEntry& entry : *entries) {
        if (entry.kind != EntryKind::Directory) continue;
        hash = hash || entry.name.starts_with(kHashBucketPrefix);
        twoha = twoha || entry.name.starts_with(kTwohaBucketPrefix);
        if (hash && twoha) return true;
    }
    return false;
}

// The ZC_MANIFESTS folder among the siblings of `parent_root`: a name that
// matches what a "ZC_PACKET{x}" folder expects ("ZC_MANIFESTS{x}") first,
// then one that holds an index, then the plain name, then by name.
Result<std::optional<fs::path>> sibling_zc_manifests(const fs::path& parent_root) {
    const auto grandparent = parent_of(parent_root);
    if (!grandparent) return std::optional<fs::path>();

    std::optional<std::string> expected;
    if (const auto name = last_component(parent_root); name && is_valid_utf8(*name)) {
        const std::string upper = upper_ascii(*name);
        if (upper.size() >= 9 && upper.starts_with("ZC_PACKET"))
            expected = std::string(kZcManifestsDirName) + upper.substr(9);
    }

    auto listed = list_dir_sorted(*grandparent);
    if (!listed) return fail(listing_error(*grandparent, listed.error()));
    struct Sibling {
        fs::path path;
        std::string name;
        bool name_match;
        bool has_index;
        unsigned rank;
    };
    std::vector<Sibling> siblings;
    for (auto& entry : *listed) {
        if (entry.kind != EntryKind::Directory || !is_zc_manifests_name(entry.path)) continue;
        const bool name_match = expected && upper_ascii(entry.name) == *expected;
        const bool has_index = TRY(find_zc_manifest_index(entry.path)).has_value();
        const unsigned rank = zc_manifests_name_rank(entry.path);
        siblings.push_back({std::move(entry.path), std::move(entry.name), name_match, has_index, rank});
    }
    // Children of one folder: the path order is the byte order of the names.
    std::stable_sort(siblings.begin(), siblings.end(), [](const Sibling& a, const Sibling& b) {
        if (a.name_match != b.name_match) return a.name_match;
        if (a.has_index != b.has_index) return a.has_index;
        if (a.rank != b.rank) return a.rank < b.rank;
        return a.name < b.name;
    });
    if (siblings.empty()) return std::optional<fs::path>();
    return std::optional<fs::path>(std::move(siblings.front().path));
}

}  // namespace

bool is_zc_name(std::string_view name) { return equals_ignore_ascii_case(name, "zc"); }

bool cmp_packet_candidate(const HashPacketCandidate& a, const HashPacketCandidate& b) {
    if (a.has_manifest_index != b.has_manifest_index) return a.has_manifest_index;
    if (a.has_zc_manifests != b.has_zc_manifests) return a.has_zc_manifests;
    if (a.in_export_folder != b.in_export_folder) return a.in_export_folder;
    if (a.priority != b.priority) return a.priority < b.priority;
    // Descending: of two names where one is a prefix of the other the longer
    // comes first, and of two export folders the newer.
    if (a.parent_name != b.parent_name) return a.parent_name > b.parent_name;
    return a.packet_root.compare(b.packet_root) < 0;
}

Status find_hash_packet_candidates(const fs::path& folder, const fs::path& search_root, unsigned priority,
                                   std::vector<HashPacketCandidate>& candidates) {
    if (is_excluded_folder(folder)) return {};
    if (!is_folder_at(folder)) return {};
    if (!TRY(holds_both_bucket_kinds(folder))) return {};

    HashPacketCandidate candidate;
    std::optional<fs::path> zc_manifests;
    const bool harvest_named = is_harvest_dir_name(folder);
    if (harvest_named) {
        if (const auto parent = parent_of(folder)) {
            candidate.parent_root = canonical_or_same(*parent);
            zc_manifests = TRY(find_zc_manifests_dir(*candidate.parent_root));
            if (!zc_manifests) zc_manifests = TRY(sibling_zc_manifests(*candidate.parent_root));
        }
    }
    // A packet anywhere else takes the ZC_MANIFESTS folder of the selected
    // folder, not of its own surroundings.
    if (!zc_manifests) zc_manifests = TRY(find_zc_manifests_dir(search_root));

    if (zc_manifests) {
        candidate.zc_manifests = canonical_or_same(*zc_manifests);
        candidate.has_manifest_index = TRY(find_zc_manifest_index(*candidate.zc_manifests)).has_value();
        candidate.has_zc_manifests = true;
    }
    candidate.packet_root = canonical_or_same(folder);
    if (candidate.parent_root) {
        const auto name = last_component(*candidate.parent_root);
        if (name && is_valid_utf8(*name)) candidate.parent_name = *name;
    }
    candidate.in_export_folder = candidate.parent_name.starts_with(kExportFolderPrefix);
    candidate.priority = priority;
    candidates.push_back(std::move(candidate));
    return {};
}

Result<ResolvedPacket> resolve_hash_packet(const fs::path& selected, std::string_view label) {
    // The search's own two failures (no folder, no packet) reach the user
    // only in this labelled form; listing errors pass through as they are.
    auto missing = [&] {
        return fail("{} is missing hash_KORVELv5_* / 2ha_KORVELv5_* artifacts under the selected export packet.",
                    label);
    };
    const fs::path root = canonical_or_same(selected);
    if (!is_folder_at(root)) return missing();

    std::vector<HashPacketCandidate> candidates;
    TRY(find_hash_packet_candidates(root, root, 0, candidates));
    TRY(find_hash_packet_candidates(root / kHarvestDirName, root, 1, candidates));
    TRY(find_hash_packet_candidates(root / "ZC" / kHarvestDirName, root, 2, candidates));

    // Depth first, each folder before its subfolders, siblings in ascending
    // name order; a folder at the last level is examined but not listed.
    std::vector<std::pair<fs::path, size_t>> stack{{root, 0}};
    while (!stack.empty()) {
        auto [folder, depth] = std::move(stack.back());
        stack.pop_back();
        TRY(find_hash_packet_candidates(folder, root, static_cast<unsigned>(10 + depth), candidates));
        if (depth >= kPacketSearchDepth) continue;
        auto listed = list_dir_sorted(folder);
        if (!listed) return fail(listing_error(folder, listed.error()));
        std::vector<fs::path> children;
        for (auto& entry : *listed)
            if (entry.kind == EntryKind::Directory) children.push_back(std::move(entry.path));
        std::stable_sort(children.begin(), children.end(), cmp_path_lossy);
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(std::move(*it), depth + 1);
    }

    if (candidates.empty()) return missing();
    std::stable_sort(candidates.begin(), candidates.end(), cmp_packet_candidate);
    HashPacketCandidate& best = candidates.front();
    return ResolvedPacket{std::move(best.packet_root), std::move(best.parent_root), std::move(best.zc_manifests)};
}

}  // namespace ostraval
