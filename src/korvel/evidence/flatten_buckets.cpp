#include "korvel/evidence/flatten_buckets.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "korvel/evidence/prune_hashpackets.hpp"
#include "korvel/utils/allow_list.hpp"
#include "korvel/utils/console.hpp"
#include "korvel/utils/file_names.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/time.hpp"
#include "korvel/utils/unicode.hpp"

namespace ostraval {

namespace {

constexpr std::string_view kVersion = "korvel_flatten_buckets_v5";

std::optional<BucketKind> kind_of_part(std::string_view part) {
    if (part.starts_with("hash_")) return BucketKind::Hash;
    if (part.starts_with("2ha_")) return BucketKind::TwoHa;
    return std::nullopt;
}

bool has_allowed_suffix(std::string_view name) {
    return std::any_of(kAllowedSuffixes.begin(), kAllowedSuffixes.end(),
                       [&](std::string_view suffix) { return name.ends_with(suffix); });
}

}  // namespace

Result<std::optional<BucketName>> classify_bucket_name(std::string_view name, const fs::path& folder) {
    std::optional<BucketName> found;
    bool ambiguous = false;
    auto consider = [&](size_t pos) {
        const std::string_view part = name.substr(pos);
        const auto kind = kind_of_part(part);
        if (!kind) return;
        if (found && found->kind != *kind) ambiguous = true;
        found = BucketName{*kind, part};
    };
    consider(0);
    // Every "__", overlapping ones included: "sub___hash_x" may be sub_/hash_x.
    for (size_t i = 0; i + 2 <= name.size(); ++i)
        if (name[i] == '_' && name[i + 1] == '_') consider(i + 2);
    if (ambiguous)
        return fail("Ambiguous bucket dir name (both hash_ and 2ha_ parts, fail closed): {}",
                    path_display(folder));
    return found;
}

bool cmp_path_lossy(const fs::path& a, const fs::path& b) { return path_display(a) < path_display(b); }

bool cmp_file_name_lossy(const fs::path& a, const fs::path& b) {
    return path_display(a.filename()) < path_display(b.filename());
}

Result<DirListing> open_listing(const fs::path& dir) {
    return DirListing{TRY(list_dir_sorted(dir)), 0};
}

bool is_dir_following_links(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::optional<fs::path>> next_hash_or_2ha_dir(DirListing& listing) {
    while (listing.next < listing.entries.size()) {
        const DirEntry& entry = listing.entries[listing.next++];
        if (!is_valid_utf8(entry.name) || !is_dir_following_links(entry.path)) continue;
        if (TRY(classify_bucket_name(entry.name, entry.path))) return std::optional<fs::path>(entry.path);
    }
    return std::optional<fs::path>();
}

Result<FlattenSummary> flatten_buckets(const FlattenBucketsOptions& options) {
    FlattenSummary summary;
    summary.packet_root = TRY_CTX(canonical_path(options.packet_root), "packet-root");
    const fs::path& root = summary.packet_root;
    if (!is_dir_following_links(root)) return fail("packet-root not found: {}", path_display(root));

    if (const auto link = TRY(find_first_symlink(root)))
        return fail("Symlink detected (fail closed): {}", path_display(*link));

    std::vector<fs::path> buckets;
    auto listing = TRY(open_listing(root));
    while (const auto bucket = TRY(next_hash_or_2ha_dir(listing))) buckets.push_back(*bucket);
    if (buckets.empty()) return fail("No bucket dirs found in: {}", path_display(root));
    std::stable_sort(buckets.begin(), buckets.end(), cmp_file_name_lossy);
    summary.buckets = buckets.size();

    Json moves = Json::array();
    for (const fs::path& bucket : buckets) {
        std::vector<fs::path> buried;
        TRY(walk_tree(bucket, [&](const WalkEntry& e) {
            // Depth 1 is the bucket's top level: those files already sit where they belong.
            if (e.kind == EntryKind::File && e.depth > 1 &&
                has_allowed_suffix(path_display(e.path.filename())))
                buried.push_back(e.path);
            return WalkStep::Continue;
        }));
        std::stable_sort(buried.begin(), buried.end(), cmp_path_lossy);

        for (const fs::path& src : buried) {
            // A name that is not UTF-8 has no name of its own to keep at the top:
            // its target is the bucket itself, which always collides.
            const fs::path dst = path_is_utf8(src.filename()) ? bucket / src.filename() : bucket;
            auto collision = [&] {
                return fail(
                    "Flatten collision (two files want same name at bucket root):\n"
                    "   bucket: {}\n   dst:    {}\n   src:    {}\n"
                    "   Resolve by pruning inputs or using a deterministic rename policy (not allowed here).",
                    path_display(bucket), path_display(dst), path_display(src));
            };
            if (exists_no_follow(dst)) return collision();
            if (auto moved = rename_no_replace(src, dst); !moved) {
                if (moved.error() == Error::os(EEXIST)) return collision();
                return fail(std::move(moved).error());
            }
            Json record = Json::object();
            record["src"] = path_display(src);
            record["dst"] = path_display(dst);
            moves.push_back(std::move(record));
            ++summary.files_moved;
        }
        TRY(remove_empty_dirs(bucket, false));
    }

    summary.empty_dirs_removed = TRY(remove_empty_dirs(root, false));

    Json map = Json::object();
    map["created_utc"] = utc_now_iso();
    map["version"] = kVersion;
    map["packet_root"] = path_display(root);
    map["allowed_suffixes"] = allowed_suffixes_value();
    map["buckets"] = summary.buckets;
    map["files_moved"] = summary.files_moved;
    map["empty_dirs_removed"] = summary.empty_dirs_removed;
    map["moves"] = std::move(moves);
    Json policy = Json::object();
    policy["file_names_untouched"] = true;
    policy["file_contents_untouched"] = true;
    policy["dir_structure_removed_inside_buckets"] = true;
    policy["fail_closed_on_collisions"] = true;
    map["policy"] = std::move(policy);

    // A map named by its time is created anew: a second run in the same second
    // fails rather than replace the first run's record.
    WriteMode mode = WriteMode::Replace;
    if (options.map_path) {
        summary.map_path = *options.map_path;
    } else {
        summary.map_path = root / flatten_map_name(utc_now_compact());
        mode = WriteMode::CreateNew;
    }
    TRY(write_json_pretty(summary.map_path, map, mode));

    out_line("[DONE] {} complete", kVersion);
    out_line("   packet_root: {}", path_display(root));
    out_line("   buckets: {}", summary.buckets);
    out_line("   files_moved: {}", summary.files_moved);
    out_line("   empty_dirs_removed: {}", summary.empty_dirs_removed);
    out_line("   map: {}", path_display(summary.map_path));
    return summary;
}

}  // namespace ostraval
