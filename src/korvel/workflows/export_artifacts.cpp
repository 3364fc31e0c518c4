#include "korvel/workflows/export_artifacts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "korvel/utils/console.hpp"
#include "korvel/utils/file_copy.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/presence.hpp"
#include "korvel/utils/unicode.hpp"
#include "korvel/utils/walker.hpp"

namespace ostraval {
namespace {

constexpr std::string_view kIndexPlaceSubdir = "ndjson";

// A file-system failure as one message that names the path.
Error fs_error(std::string_view action, const fs::path& path, const Error& cause) {
    return Error(fmt::format("{} {}: {}", action, path_display(path), cause.message()));
}

// A link or a special file under the export artifacts, refused.
Error export_refusal(const fs::path& path, bool link) {
    return link ? Error(fmt::format("Symlink detected under export artifacts (fail closed): {}", path_display(path)))
                : Error(fmt::format("Special file detected under export artifacts (fail closed): {}",
                                    path_display(path)));
}

// Copies one export artifact over whatever copy stands at `to`. The walk saw
// a regular file at `from`: a link or a special file put in its place since
// is refused as the walk refuses it, never followed or waited on.
Status copy_export_file(const fs::path& from, const fs::path& to) {
    std::optional<Error> refused;
    auto refuse = [&](RefusedSource kind) {
        refused = export_refusal(from, kind == RefusedSource::Link);
        return *refused;
    };
    auto copied = copy_file_keep_mtime(from, to, WriteMode::Replace, nullptr, refuse);
    if (copied || refused) return copied;
    return fail("Cannot copy {} to {}: {}", path_display(from), path_display(to), copied.error().message());
}

std::string upper_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// A manifest index as the listing reports it: neither a folder nor a link,
// its name (lossy text) "ZC_MANIFEST_INDEX___*.ndjson", letter case as written.
bool is_index_entry(EntryKind kind, std::string_view name) {
    if (kind == EntryKind::Directory || kind == EntryKind::Symlink) return false;
    const std::string text = utf8_lossy(name);
    return text.size() >= kZcManifestIndexPrefix.size() + kZcManifestIndexSuffix.size() &&
           text.starts_with(kZcManifestIndexPrefix) && text.ends_with(kZcManifestIndexSuffix);
}

}  // namespace

bool is_zc_manifests_name(const fs::path& path) {
    const auto name = last_component(path);
    if (!name || !is_valid_utf8(*name)) return false;
    const std::string upper = upper_ascii(*name);
    return upper == kZcManifestsDirName || upper.starts_with("ZC_MANIFESTS_") || upper.starts_with("ZC_MANIFESTS-");
}

unsigned zc_manifests_name_rank(const fs::path& path) {
    const auto name = last_component(path);
    if (!name || !is_valid_utf8(*name)) return 2;
    return upper_ascii(*name) == kZcManifestsDirName ? 0 : 1;
}

bool cmp_file_name_str(const fs::path& a, const fs::path& b) {
    // std::string compares as unsigned bytes, a prefix first.
    return utf8_lossy(last_component(a).value_or("")) < utf8_lossy(last_component(b).value_or(""));
}

Result<std::optional<fs::path>> find_zc_manifest_index(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const fs::path& place : {dir, dir / kIndexPlaceSubdir}) {
        if (!is_folder_at(place)) continue;
        auto listed = list_dir_sorted(place);
        if (!listed) return fail(fs_error("Cannot list folder", place, listed.error()));
        for (auto& entry : *listed)
            if (is_index_entry(entry.kind, entry.name)) found.push_back(std::move(entry.path));
    }
    // Stable: of two equal names the one in "ndjson" (listed later) ends last.
    std::stable_sort(found.begin(), found.end(), cmp_file_name_str);
    if (found.empty()) return std::optional<fs::path>();
    return std::optional<fs::path>(std::move(found.back()));
}

Result<std::optional<fs::path>> find_zc_manifests_dir(const fs::path& path) {
    if (is_zc_manifests_name(path)) return std::optional<fs::path>(path);
    if (!is_folder_at(path)) return std::optional<fs::path>();
    auto listed = list_dir_sorted(path);
    if (!listed) return fail(fs_error("Cannot list folder", path, listed.error()));

    struct Candidate {
        fs::path path;
        std::string name;
        bool has_index;
        unsigned rank;
    };
    std::vector<Candidate> candidates;
    for (auto& entry : *listed) {
        if (entry.kind != EntryKind::Directory || !is_zc_manifests_name(entry.path)) continue;
        const bool has_index = TRY(find_zc_manifest_index(entry.path)).has_value();
        const unsigned rank = zc_manifests_name_rank(entry.path);
        candidates.push_back({std::move(entry.path), std::move(entry.name), has_index, rank});
    }
    // Children of one folder: their paths differ only in the name, so the
    // path order is the byte order of the names.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.has_index != b.has_index) return a.has_index;
        if (a.rank != b.rank) return a.rank < b.rank;
        return a.name < b.name;
    });
    if (candidates.empty()) return std::optional<fs::path>();
    return std::optional<fs::path>(std::move(candidates.front().path));
}

bool has_zc_manifest_index(const fs::path& dir) {
    // A folder that cannot be listed holds none.
    const auto entries = list_dir_names_sorted(dir);
    if (!entries) return false;
    return std::ranges::any_of(*entries, [](const NamedEntry& e) { return is_index_entry(e.kind, e.name); });
}

Result<fs::path> infer_export_artifact_root(const ResolvedPacket& packet, std::string_view label) {
    fs::path folder;
    if (packet.zc_manifests) {
        folder = *packet.zc_manifests;
    } else if (packet.parent_root) {
        const auto found = TRY(find_zc_manifests_dir(*packet.parent_root));
        if (!found) return fail("{} is missing ZC_MANIFESTS/ESF artifacts under the selected export packet.", label);
        folder = *found;
    } else {
        return fail(
            "{} is missing ZC_MANIFESTS/ESF artifacts; no export artifact root could be inferred for the selected "
            "hash packet.",
            label);
    }
    if (!TRY(find_zc_manifest_index(folder))) return fail("{} is missing ESF manifest index ZC_MANIFEST_INDEX___*.ndjson.", label);
    return folder;
}

Status copy_export_artifacts(const fs::path& source, const fs::path& side_dir) {
    const fs::path dest_root = side_dir / kZcManifestsDirName;
    // The trailing separator makes the system resolve a source that is itself
    // a link to the folder; links inside the tree are never followed.
    const fs::path root = source / "";

    // The walk's own failures name the entry they met.
    fs::path failed_at;
    WalkOptions walk_options;
    walk_options.on_error = [&](const fs::path& path, const Error&) {
        failed_at = path;
        return false;
    };
    auto walk = [&](const std::function<WalkStep(const WalkEntry&)>& visit) -> Status {
        auto walked = walk_tree(root, visit, walk_options);
        if (!walked) return fail(fs_error("Cannot read", failed_at, walked.error()));
        return {};
    };
    auto refusal = [](const WalkEntry& e) { return export_refusal(e.path, e.kind == EntryKind::Symlink); };

    // Fail closed before the first copy: a link copied as a file would bring
    // content from outside the export into the zero-custody tree.
    std::optional<Error> refused;
    TRY(walk([&](const WalkEntry& e) {
        if (e.kind == EntryKind::Symlink || e.kind == EntryKind::Other) {
            refused = refusal(e);
            return WalkStep::Stop;
        }
        return WalkStep::Continue;
    }));
    if (refused) return fail(std::move(*refused));

    std::optional<Error> copy_error;
    TRY(walk([&](const WalkEntry& e) {
        const fs::path dest = e.rel.empty() ? dest_root : dest_root / e.rel;
        if (e.kind == EntryKind::Directory) {
            if (auto made = make_folders(dest); !made) copy_error = fs_error("Cannot create folder", dest, made.error());
        } else if (e.kind == EntryKind::File) {
            auto copied = create_parent_dirs(dest);
            if (!copied) copy_error = fs_error("Cannot create folder", dest.parent_path(), copied.error());
            else if (copied = copy_export_file(e.path, dest); !copied)
                copy_error = std::move(copied).error();
        } else {
            // Appeared since the check above.
            copy_error = refusal(e);
        }
        return copy_error ? WalkStep::Stop : WalkStep::Continue;
    }));
    if (copy_error) return fail(std::move(*copy_error));

    // Looked up again rather than reused: the export may have changed since
    // the packet was resolved.
    const auto index = TRY(find_zc_manifest_index(source));
    if (!index) return {};
    struct stat st{};
    if (stat_at_path(*index, st) != 0 || !S_ISREG(st.st_mode)) {
        out_line("[WARN] Export artifact missing: {}", path_display(*index));
        return {};
    }
    const fs::path esf_set = side_dir / kEsfSetFileName;
    if (auto made = create_parent_dirs(esf_set); !made)
        return fail(fs_error("Cannot create folder", esf_set.parent_path(), made.error()));
    return copy_export_file(*index, esf_set);
}

}  // namespace ostraval
