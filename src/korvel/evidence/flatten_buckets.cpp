#include "korvel/evidence/flatten_buckets.hpp"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <unordered_map>

#include "korvel/utils/allow_list.hpp"
#include "korvel/utils/console.hpp"
#include "korvel/utils/file_names.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/presence.hpp"
#include "korvel/utils/remove_tree.hpp"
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

// The packet as one walk saw it: every folder, and the buried files below each
// folder directly in the packet root. The tool is alone in the packet while it
// runs, so what the walk saw stays true but for the tool's own moves and
// removals, which update it; neither the moves nor the sweeps of empty
// folders then walk the packet again.
struct PacketFolder {
    fs::path path;
    size_t text_size = 0;  // of the path as text: a sweep takes the longest first
    size_t parent = 0;     // its folder's index (none for the walk's root)
    size_t entries = 0;    // entries in it now, folders included
    bool removed = false;
};

struct BuriedFile {
    std::string path;     // its bytes
    size_t name_at = 0;   // where its name begins in `path`
    std::string text;     // the path as text
    size_t folder = 0;
    std::string_view name() const { return std::string_view(path).substr(name_at); }
};

struct PacketTree {
    std::vector<PacketFolder> folders;  // in walk order, the packet root first
    std::unordered_map<std::string, size_t> top;  // folders directly in the root, by name
    std::unordered_map<size_t, std::vector<BuriedFile>> buried;  // by such a folder, in walk order
    std::optional<fs::path> link;  // the first link met
};

// Records a walk into the tree: the packet's own walk (which also stops at the
// first link), or the walk of a bucket the packet's walk did not see, entered
// one level below the root.
class TreeRecorder {
public:
    TreeRecorder(PacketTree& tree, bool stop_at_link) : tree_(tree), stop_at_link_(stop_at_link) {}
    // The walk's entries then stand one level deeper, inside the root.
    void below_root() {
        depth_offset_ = 1;
        open_ = {0};
    }

    WalkStep operator()(const WalkEntry& e) {
        if (stop_at_link_ && e.kind == EntryKind::Symlink) {
            tree_.link = e.path;
            return WalkStep::Stop;
        }
        const size_t depth = e.depth + depth_offset_;
        open_.resize(depth);  // the folders that hold this entry, by depth
        const size_t parent = depth > 0 ? open_.back() : 0;
        if (depth > 0) ++tree_.folders[parent].entries;
        if (e.kind == EntryKind::Directory) {
            const size_t index = tree_.folders.size();
            tree_.folders.push_back(PacketFolder{e.path, utf8_lossy(e.path.native()).size(), parent});
            open_.push_back(index);
            if (depth == 1) tree_.top.emplace(e.path.filename().native(), index);
        } else if (e.kind == EntryKind::File && depth > 2) {
            // Below a bucket's top level: buried, when it is evidence.
            const std::string& path = e.path.native();
            const size_t name_at = path.rfind('/') + 1;
            if (has_allowed_suffix(utf8_lossy(std::string_view(path).substr(name_at))))
                tree_.buried[open_[1]].push_back(BuriedFile{path, name_at, utf8_lossy(path), parent});
        }
        return WalkStep::Continue;
    }

private:
    PacketTree& tree_;
    bool stop_at_link_;
    size_t depth_offset_ = 0;
    std::vector<size_t> open_;
};

bool folder_within(const PacketTree& tree, size_t folder, size_t root) {
    for (;; folder = tree.folders[folder].parent) {
        if (folder == root) return true;
        if (folder == 0) return false;
    }
}

// remove_empty_dirs (no dry run) of the folder `root` on the tree: the same
// folders, longest path text first (of equal lengths the later in walk order
// first), each removed when nothing is left in it; returns how many.
Result<size_t> sweep_empty_folders(PacketTree& tree, size_t root) {
    std::vector<size_t> order;
    for (size_t i = 0; i < tree.folders.size(); ++i)
        if (!tree.folders[i].removed && folder_within(tree, i, root)) order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return tree.folders[a].text_size < tree.folders[b].text_size; });
    std::reverse(order.begin(), order.end());

    size_t count = 0;
    for (const size_t i : order) {
        PacketFolder& folder = tree.folders[i];
        if (i == root || folder.entries != 0) continue;
        if (Status removed = remove_empty_folder(folder.path); !removed) {
            // Not empty after all: left, as a look into it would have left it.
            if (removed.error().is_os(ENOTEMPTY) || removed.error().is_os(EEXIST)) continue;
            return fail(std::move(removed).error());
        }
        folder.removed = true;
        --tree.folders[folder.parent].entries;
        ++count;
    }
    return count;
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

Result<std::optional<fs::path>> next_hash_or_2ha_dir(DirListing& listing) {
    while (listing.next < listing.entries.size()) {
        const DirEntry& entry = listing.entries[listing.next++];
        if (!is_valid_utf8(entry.name) || !is_folder_at(entry.path)) continue;
        if (TRY(classify_bucket_name(entry.name, entry.path))) return std::optional<fs::path>(entry.path);
    }
    return std::optional<fs::path>();
}

Result<FlattenSummary> flatten_buckets(const FlattenBucketsOptions& options) {
    FlattenSummary summary;
    summary.packet_root = TRY_CTX(canonical_path_named(options.packet_root), "packet-root");
    const fs::path& root = summary.packet_root;
    if (!is_folder_at(root)) return fail("packet-root not found: {}", path_display(root));

    // One walk finds any link (as find_first_symlink would) and learns the
    // packet for the moves and the sweeps below.
    PacketTree tree;
    {
        TreeRecorder recorder(tree, true);
        TRY(walk_tree(root, std::ref(recorder)));
    }
    if (tree.link) return fail("Symlink detected (fail closed): {}", path_display(*tree.link));

    std::vector<fs::path> buckets;
    auto listing = TRY(open_listing(root));
    while (const auto bucket = TRY(next_hash_or_2ha_dir(listing))) buckets.push_back(*bucket);
    if (buckets.empty()) return fail("No bucket dirs found in: {}", path_display(root));
    std::stable_sort(buckets.begin(), buckets.end(), cmp_file_name_lossy);
    summary.buckets = buckets.size();

    Json moves = Json::array();
    for (const fs::path& bucket : buckets) {
        auto known = tree.top.find(bucket.filename().native());
        if (known == tree.top.end()) {
            // A bucket that appeared after the packet's walk is walked now; one
            // that is no folder of its own holds nothing to move or sweep.
            TreeRecorder recorder(tree, false);
            recorder.below_root();
            TRY(walk_tree(bucket, std::ref(recorder)));
            known = tree.top.find(bucket.filename().native());
            if (known == tree.top.end()) continue;
        }
        const size_t bucket_index = known->second;
        std::vector<BuriedFile>& buried = tree.buried[bucket_index];
        std::stable_sort(buried.begin(), buried.end(),
                         [](const BuriedFile& a, const BuriedFile& b) { return a.text < b.text; });

        // Each file moves by its name between folders held open.
        HeldFolder bucket_dir;
        bucket_dir.hold(bucket.native());
        HeldFolder from_dir;
        std::string dst;
        for (BuriedFile& file : buried) {
            // A name that is not UTF-8 has no name of its own to keep at the top:
            // its target is the bucket itself, which always collides.
            const std::string name(file.name());
            const bool own_name = is_valid_utf8(name);
            dst = bucket.native();
            if (own_name) (dst += '/') += name;
            from_dir.hold(tree.folders[file.folder].path.native());
            const HeldFolder::File from = own_name ? from_dir.at(file.path, name.c_str())
                                                   : HeldFolder::File{AT_FDCWD, file.path.c_str()};
            const HeldFolder::File to = own_name ? bucket_dir.at(dst, name.c_str())
                                                 : HeldFolder::File{AT_FDCWD, dst.c_str()};
            // The rename never replaces, so a target that stands makes it fail;
            // only then is the target looked at, to tell a collision from
            // another failure.
            auto moved = rename_no_replace_at(from.dir, from.name, to.dir, to.name);
            if (!moved) {
                if (moved.error().is_os(EEXIST) || name_taken(dst, Reach::Write).value_or(false))
                    return fail(
                        "Flatten collision (two files want same name at bucket root):\n"
                        "   bucket: {}\n   dst:    {}\n   src:    {}\n"
                        "   Resolve by pruning inputs or using a deterministic rename policy (not allowed here).",
                        path_display(bucket), utf8_lossy(dst), file.text);
                return fail(std::move(moved).error());
            }
            --tree.folders[file.folder].entries;
            ++tree.folders[bucket_index].entries;
            Json record = Json::object();
            record.get_ref<Json::object_t&>().reserve(2);
            record["src"] = std::move(file.text);
            record["dst"] = utf8_lossy(dst);
            moves.push_back(std::move(record));
            ++summary.files_moved;
        }
        TRY(sweep_empty_folders(tree, bucket_index));
    }

    summary.empty_dirs_removed = TRY(sweep_empty_folders(tree, 0));

    Json map = stamped_header("created_utc", kVersion, options.clock);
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
        summary.map_path = root / flatten_map_name(format_utc_compact(read_clock(options.clock)));
        mode = WriteMode::CreateNew;
    }
    TRY(write_json_pretty(summary.map_path, map, mode));

    out_line("[DONE] {} complete", kVersion);
    out_line("   packet_root: {}", path_display(root, options.shown_folder));
    out_line("   buckets: {}", summary.buckets);
    out_line("   files_moved: {}", summary.files_moved);
    out_line("   empty_dirs_removed: {}", summary.empty_dirs_removed);
    out_line("   map: {}", path_display(summary.map_path, options.shown_folder));
    return summary;
}

}  // namespace ostraval
