#include "korvel/evidence/rename_v5.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/evidence/flatten_buckets.hpp"
#include "korvel/evidence/pair_and_rename.hpp"
#include "korvel/utils/console.hpp"
#include "korvel/utils/file_copy.hpp"
#include "korvel/utils/file_names.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/presence.hpp"
#include "korvel/utils/remove_tree.hpp"
#include "korvel/utils/time.hpp"
#include "korvel/utils/unicode.hpp"
#include "korvel/utils/walker.hpp"

namespace ostraval {

namespace {

constexpr std::string_view kVersion = "korvel_rename_v5";

std::string remove_all_of(std::string_view text, std::string_view what) {
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = text.find(what, pos)) != std::string_view::npos; pos = hit + what.size())
        out.append(text.substr(pos, hit - pos));
    out.append(text.substr(pos));
    return out;
}

// ["a", "b"]: each text as a JSON string, joined by ", ".
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += json_compact(Json(items[i]));
    }
    return out + "]";
}

bool is_zc_name(const fs::path& component) {
    const std::string& s = component.native();
    return s.size() == 2 && (s[0] == 'z' || s[0] == 'Z') && (s[1] == 'c' || s[1] == 'C');
}

// True when `inner` is `outer` or lies below it, component by component.
bool path_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// One evidence file of a hash bucket: name = stem + ".hash" repeated `reps` times.
struct HashFile {
    std::string stem;  // every trailing ".hash" removed
    size_t reps = 0;
    std::string name;  // as text
    size_t entry = 0;  // its place in the bucket's listing
    std::string_view old_basename() const { return std::string_view(name).substr(0, name.size() - 5); }  // one ".hash" off
    void twoha_name(std::string& out) const {
        out = stem;
        for (size_t i = 0; i < reps; ++i) out += ".2ha";
    }
};

// The rename map's "mappings" as the pretty form lays them out, built row by
// row while the files are copied: a value of one object per file would cost
// several allocations a file and hold three times the memory of the text.
struct MapRows {
    std::string text;  // the rows, each indented as an element of "mappings"
    size_t count = 0;

    void add(const std::string& id, std::string_view old_basename, const std::string& new_stem, bool ots) {
        text += count++ ? ",\n    {\n" : "    {\n";
        field("bucket_id", id);
        field("old_basename", std::string(old_basename));
        field("new_stem", new_stem);
        suffixed("hash", new_stem, ".hash");
        if (ots)
            suffixed("hash_ots", new_stem, ".hash.ots");
        else
            text += "      \"hash_ots\": null,\n";
        text += "      \"twoha\": ";
        append_json_string(text, new_stem + ".2ha");
        text += "\n    }";
    }

private:
    void field(std::string_view key, const std::string& value) {
        text += "      \"";
        text += key;
        text += "\": ";
        append_json_string(text, value);
        text += ",\n";
    }
    void suffixed(std::string_view key, const std::string& stem, std::string_view suffix) {
        std::string value = stem;
        value += suffix;
        field(key, value);
    }
};

struct BucketPaths {
    fs::path hash;
    fs::path twoha;
};

struct Buckets {
    std::vector<fs::path> hash;
    std::vector<fs::path> twoha;
};

// The paired buckets of the packet root. Any other bucket would be left out of
// the copy, so it stops the tool instead.
Result<Buckets> find_paired_buckets(const fs::path& root) {
    Buckets out;
    const auto entries = TRY(list_dir_sorted(root));
    for (const DirEntry& entry : entries) {
        if (!is_folder_at(entry.path)) continue;
        const std::string text = utf8_lossy(entry.name);
        const auto name = TRY(classify_bucket_name(text, entry.path));
        if (!name) continue;
        if (!is_paired_bucket_name(*name))
            return fail("Bucket dir is not paired (run pairing first, fail closed): {}", path_display(entry.path));
        (name->kind == BucketKind::Hash ? out.hash : out.twoha).push_back(entry.path);
    }
    std::stable_sort(out.hash.begin(), out.hash.end(), cmp_file_name_lossy);
    std::stable_sort(out.twoha.begin(), out.twoha.end(), cmp_file_name_lossy);
    return out;
}

// The id of a bucket: its own name with every occurrence of its prefix removed.
Result<std::string> bucket_id(const fs::path& bucket) {
    const std::string text = path_display(bucket.filename());
    const auto name = TRY(classify_bucket_name(text, bucket));
    return remove_all_of(name->own_name, name->kind == BucketKind::Hash ? "hash_" : "2ha_");
}

// Indexes one kind by id; two buckets with one id would make one of them vanish.
Status index_by_id(const std::vector<fs::path>& buckets, BucketKind kind,
                   std::map<std::string, BucketPaths>& index) {
    for (const fs::path& bucket : buckets) {
        const std::string id = TRY(bucket_id(bucket));
        BucketPaths& slot = index[id];
        fs::path& place = kind == BucketKind::Hash ? slot.hash : slot.twoha;
        if (!place.empty())
            return fail("Duplicate {} bucket id {} (fail closed):\n   first:  {}\n   second: {}",
                        kind == BucketKind::Hash ? "hash" : "2ha", id, path_display(place),
                        path_display(bucket));
        place = bucket;
    }
    return {};
}

// Copies one file of a bucket to `to_name` in an output folder. With a label,
// a source that is not there (nothing at its name, not even a link) is
// "Missing expected {label}: {path}"; any other failure is the system's error.
// The source is opened first and only a failed open looks whether it is there,
// which is the same test as looking first whenever the folder stays as it was.
// Both files are reached through their held folders (`path` is a buffer for
// the whole paths that takes).
Status copy_bucket_file(const HeldFolder& from_dir, const std::string& from_name, const fs::path& from_folder,
                        const HeldFolder& to_dir, const std::string& to_name, const fs::path& to_folder,
                        std::string_view missing_label, std::string& path) {
    join_name(path, from_folder.native(), from_name);
    const HeldFolder::File from = from_dir.at(path, from_name.c_str());
    // A link or a pipe put at the name since the packet was checked is
    // refused as the check would have refused it.
    auto refuse = [&](RefusedSource kind) { return source_refusal(kind, path_display(from_folder / from_name)); };
    struct stat source{};
    auto opened = open_regular_file(from, source, refuse);
    if (!opened) {
        struct stat st{};
        if (!missing_label.empty() && ::fstatat(from.dir, from.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return fail("Missing expected {}: {}", missing_label, path_display(from_folder / from_name));
        return fail(about_file(std::move(opened).error(), from_folder / from_name));
    }
    const UniqueFd in = std::move(*opened);
    join_name(path, to_folder.native(), to_name);
    const HeldFolder::File to = to_dir.at(path, to_name.c_str());
    return copy_open_file_keep_mtime_at(in.get(), to.dir, to.name);
}

// One bucket's listing, and the files in it of the bucket's kind (".hash" or
// ".2ha"), by name as text with their place in the listing, in listing order.
// A folder inside is an error (the packet is not flattened), and so, with
// `strict`, is any other file; hidden files and a hash bucket's ".hash.ots"
// companions are passed over.
struct BucketListing {
    std::vector<NamedEntry> entries;
    std::vector<std::pair<std::string, size_t>> files;
};

Result<BucketListing> list_bucket(const fs::path& bucket, BucketKind kind, bool strict) {
    const bool hash = kind == BucketKind::Hash;
    const std::string_view label = hash ? "hash" : "2ha";
    const std::string_view suffix = hash ? ".hash" : ".2ha";
    BucketListing out;
    out.entries = TRY(list_dir_names_sorted(bucket));
    for (size_t i = 0; i < out.entries.size(); ++i) {
        const NamedEntry& entry = out.entries[i];
        if (entry.kind == EntryKind::Directory)
            return fail("Nested dir under {} bucket (should be flattened): {}", label, path_display(bucket / entry.name));
        if (entry.kind != EntryKind::File) continue;
        std::string name = utf8_lossy(entry.name);
        if (name.starts_with(".") || (hash && name.ends_with(".hash.ots"))) continue;
        if (name.ends_with(suffix))
            out.files.emplace_back(std::move(name), i);
        else if (strict)
            return fail("Unexpected file in {} bucket (fail closed): {}", label, path_display(bucket / entry.name));
    }
    return out;
}

// Copies one pair of buckets under new names, adding a mapping per file.
Status copy_pair(const std::string& id, const BucketPaths& buckets, const fs::path& out_root, bool strict,
                 MapRows& rows) {
    const BucketListing hash_listing = TRY(list_bucket(buckets.hash, BucketKind::Hash, strict));
    const std::vector<NamedEntry>& hash_entries = hash_listing.entries;
    std::vector<HashFile> files;
    for (const auto& [name, place] : hash_listing.files) {
        HashFile file{name, 0, name, place};
        while (std::string_view(file.stem).ends_with(".hash")) {
            file.stem.resize(file.stem.size() - 5);
            ++file.reps;
        }
        files.push_back(std::move(file));
    }
    if (files.empty()) return fail("No .hash files found in bucket: {}", path_display(buckets.hash));
    // By stem; x.hash before x.hash.hash.
    std::stable_sort(files.begin(), files.end(), [](const HashFile& a, const HashFile& b) {
        return a.stem != b.stem ? a.stem < b.stem : a.name < b.name;
    });

    const BucketListing twoha_listing = TRY(list_bucket(buckets.twoha, BucketKind::TwoHa, strict));
    const std::vector<NamedEntry>& twoha_entries = twoha_listing.entries;
    std::map<std::string, size_t> twoha_files(twoha_listing.files.begin(), twoha_listing.files.end());

    // Each ".hash" file pairs with the ".2ha" of the same stem and as many
    // suffixes (x.hash with x.2ha, x.hash.hash with x.2ha.2ha), so that every
    // listed file reaches the copy exactly once with its own partner.
    std::vector<const NamedEntry*> partners;
    partners.reserve(files.size());
    std::vector<std::string> unpartnered;
    std::string twoha_name;
    for (const HashFile& file : files) {
        file.twoha_name(twoha_name);
        const auto found = twoha_files.find(twoha_name);
        if (found == twoha_files.end())
            unpartnered.emplace_back(file.old_basename());
        else
            partners.push_back(&twoha_entries[found->second]);
    }
    if (!unpartnered.empty()) {
        const std::vector<std::string> shown(unpartnered.begin(),
                                             unpartnered.begin() + std::min<std::ptrdiff_t>(3, std::ssize(unpartnered)));
        return fail("Missing .2ha for {} basename(s) in {}: e.g. {}", unpartnered.size(),
                    path_display(buckets.twoha), quoted_list(shown));
    }

    const fs::path out_hash = out_root / ("hash_" + id);
    const fs::path out_twoha = out_root / ("2ha_" + id);
    TRY(make_folders(out_hash));
    TRY(make_folders(out_twoha));

    // Every file is reached through its folder's descriptor.
    HeldFolder hash_dir;
    HeldFolder twoha_dir;
    HeldFolder out_hash_dir;
    HeldFolder out_twoha_dir;
    hash_dir.hold(buckets.hash.native());
    twoha_dir.hold(buckets.twoha.native());
    out_hash_dir.hold(out_hash.native());
    out_twoha_dir.hold(out_twoha.native());
    std::string path;  // whole paths, for the folders' look-ups

    std::string new_stem;
    std::string to_name;
    std::string companion;
    for (size_t number = 1; number <= files.size(); ++number) {
        const HashFile& file = files[number - 1];
        const NamedEntry& source = hash_entries[file.entry];
        new_stem.clear();
        fmt::format_to(std::back_inserter(new_stem), "{}__FILE_{:06}", id, number);

        to_name = new_stem;
        to_name += ".hash";
        TRY(copy_bucket_file(hash_dir, source.name, buckets.hash, out_hash_dir, to_name, out_hash, ".hash", path));
        // The companion belongs to this very file: x.hash.ots to x.hash. The
        // bucket's listing tells whether it is there; only a regular file is
        // copied, since opening a pipe or a device would block or never end.
        companion = source.name;
        companion += ".ots";
        const auto listed = std::ranges::lower_bound(hash_entries, companion, {}, &NamedEntry::name);
        const bool ots =
            listed != hash_entries.end() && listed->name == companion && listed->kind == EntryKind::File;
        if (ots) {
            to_name = new_stem;
            to_name += ".hash.ots";
            TRY(copy_bucket_file(hash_dir, companion, buckets.hash, out_hash_dir, to_name, out_hash, {}, path));
        }
        const NamedEntry& partner = *partners[number - 1];
        to_name = new_stem;
        to_name += ".2ha";
        TRY(copy_bucket_file(twoha_dir, partner.name, buckets.twoha, out_twoha_dir, to_name, out_twoha, ".2ha", path));
        rows.add(id, file.old_basename(), new_stem, ots);
    }
    return {};
}

// True when the path the caller gave names the folder at `resolved` and is
// not itself a link to it.
bool names_folder_itself(const fs::path& given, const fs::path& resolved) {
    struct stat named{};
    struct stat found{};
    return ::lstat(given.c_str(), &named) == 0 && S_ISDIR(named.st_mode) && ::stat(resolved.c_str(), &found) == 0 &&
           named.st_dev == found.st_dev && named.st_ino == found.st_ino;
}

// Removes what is not zero-custody once its anonymised copy and map exist.
// `packet_root` is resolved; `given_packet_root` is the path the caller gave.
// The clean-up touches only the run folder that the given path names: when
// the packet folder or the folder above it is a link, the resolved folders
// are someone else's, and nothing is removed.
Result<bool> delete_sources(const fs::path& packet_root, const fs::path& given_packet_root, const fs::path& out_root) {
    if (!packet_root.has_relative_path())
        return fail("Cannot derive korvel-run-root from packet-root: {}", path_display(packet_root));
    const fs::path run_root = packet_root.parent_path();
    fs::path given = given_packet_root.lexically_normal();
    while (!given.has_filename() && given.has_relative_path()) given = given.parent_path();
    const fs::path given_run_root = given.has_parent_path() ? given.parent_path() : fs::path(".");
    if (!names_folder_itself(given, packet_root) || !names_folder_itself(given_run_root, run_root)) return false;
    const fs::path guard = canonical_path(out_root).value_or(out_root);

    auto refuse_if_holds_output = [&](const fs::path& target) -> Status {
        const fs::path resolved = canonical_path(target).value_or(target);
        if (path_within(guard, resolved))
            return fail("Refusing to delete {} because it contains out_root: {}", path_display(target),
                        path_display(out_root));
        return {};
    };

    for (const fs::path& target : {packet_root, run_root / kAuditHashesDirName}) {
        if (!exists_no_follow(target)) continue;
        TRY(refuse_if_holds_output(target));
        TRY(remove_tree(target));
    }

    if (!is_folder_at(run_root)) return false;
    if (!TRY(list_dir_sorted(run_root)).empty()) return false;
    TRY(refuse_if_holds_output(run_root));
    TRY(remove_empty_folder(run_root));
    out_line("[DONE] Deleted non-zero-custody dir: {}", path_display(run_root));
    return true;
}

}  // namespace

fs::path resolve_out_root(const fs::path& out_root) {
    std::error_code ec;
    fs::path absolute = fs::absolute(out_root, ec);
    if (ec) absolute = out_root;
    // Below a root the run holds no link is followed: the path stands as it
    // is, and a link on the way is met when the folder is made.
    fs::path resolved =
        beneath_held_root(absolute) ? absolute.lexically_normal() : fs::weakly_canonical(absolute, ec);
    if (ec) resolved = absolute.lexically_normal();
    while (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
    return resolved;
}

Status refuse_existing_out_root(const fs::path& out_root) {
    const fs::path out = resolve_out_root(out_root);
    if (TRY(name_taken(out, Reach::Write)))
        return fail("out-root already exists (must not exist): {}", path_display(out));
    return {};
}

namespace {

// The folder that holds the map's folders, and the map folder below it.
struct MapFolder {
    fs::path root;
    fs::path rel;
};

MapFolder map_folder_of(const fs::path& out_root) {
    const std::vector<fs::path> parts(out_root.begin(), out_root.end());
    // The output root itself never counts: a "ZC" needs a component below it.
    for (size_t i = parts.size() > 1 ? parts.size() - 1 : 0; i-- > 0;) {
        if (!is_zc_name(parts[i])) continue;
        fs::path beside;
        for (size_t j = 0; j < i; ++j) beside /= parts[j];
        return MapFolder{beside, fs::path(kMapsProvenanceDirName) / parts[i + 1]};
    }
    return MapFolder{out_root, fs::path(kMapsProvenanceDirName)};
}

}  // namespace

Result<RenameV5Summary> rename_v5(const RenameV5Options& options) {
    RenameV5Summary summary;
    summary.packet_root = TRY_CTX(canonical_path_named(options.packet_root), "packet-root");
    // Normalised before anything looks upwards for "ZC": a ".." part must not
    // hide that the output root lies inside it.
    summary.out_root = resolve_out_root(options.out_root);
    const fs::path& root = summary.packet_root;
    const fs::path& out = summary.out_root;
    if (!is_folder_at(root)) return fail("packet-root not found: {}", path_display(root));
    TRY(refuse_existing_out_root(out));

    if (const auto link = TRY(find_first_symlink(root)))
        return fail("Symlink detected (fail closed): {}", path_display(*link));

    const Buckets buckets = TRY(find_paired_buckets(root));
    if (buckets.hash.empty()) return fail("No hash_KORVELv5_* dirs found in: {}", path_display(root));
    if (buckets.twoha.empty()) return fail("No 2ha_KORVELv5_* dirs found in: {}", path_display(root));

    std::map<std::string, BucketPaths> by_id;  // ascending byte order of ids
    TRY(index_by_id(buckets.hash, BucketKind::Hash, by_id));
    TRY(index_by_id(buckets.twoha, BucketKind::TwoHa, by_id));
    std::vector<std::string> no_twoha;
    std::vector<std::string> no_hash;
    for (const auto& [id, pair] : by_id) {
        if (pair.twoha.empty() && no_twoha.size() < 5) no_twoha.push_back(id);
        if (pair.hash.empty() && no_hash.size() < 5) no_hash.push_back(id);
    }
    if (!no_twoha.empty()) return fail("Missing 2ha bucket(s) for: {}", quoted_list(no_twoha));
    if (!no_hash.empty()) return fail("Missing hash bucket(s) for: {}", quoted_list(no_hash));

    // The map's folders may stand from an earlier side or run; a link among
    // them would carry the map, which names the evidence, elsewhere.
    const MapFolder map_folder = map_folder_of(out);
    TRY(refuse_linked_output_dirs(map_folder.root, map_folder.rel));

    TRY(make_folders(out));
    MapRows rows;
    for (const auto& [id, pair] : by_id) TRY(copy_pair(id, pair, out, options.strict, rows));
    summary.pairs = by_id.size();
    summary.rows = rows.count;

    const fs::path map_dir = TRY(create_output_dir(map_folder.root, map_folder.rel));
    summary.map_path = map_dir / rename_map_name(format_utc_compact(read_clock(options.clock)));

    Json map = stamped_header("created_utc", kVersion, options.clock);
    map["packet_root"] = options.include_paths ? Json(path_display(root)) : Json(nullptr);
    map["out_root"] = options.include_paths ? Json(path_display(out)) : Json(nullptr);
    map["pairs"] = summary.pairs;
    map["rows"] = summary.rows;
    Json policy = Json::object();
    policy["read_only_input"] = true;
    policy["writes_new_tree"] = true;
    policy["file_anonymization"] = true;
    policy["bucket_prefixed_stems"] = true;
    policy["strict"] = options.strict;
    policy["no_paths_in_mapping_by_default"] = true;
    policy["ots_optional"] = true;
    map["policy"] = std::move(policy);
    // The pretty form of the map with "mappings" as its last key: the head's
    // closing "\n}" gives way to the rows.
    std::string head = json_pretty(map);
    head.resize(head.size() - 2);
    head += rows.count ? ",\n  \"mappings\": [\n" : ",\n  \"mappings\": []";
    // Never replaces: a map from the same second is another run's record.
    auto writer = TRY(FileWriter::open(summary.map_path, WriteMode::CreateNew));
    TRY(writer.write(head));
    TRY(writer.write(rows.text));
    TRY(writer.write(rows.count ? "\n  ]\n}" : "\n}"));
    TRY(writer.close());

    out_line("[DONE] {} complete", kVersion);
    out_line("   packet_root: {}", path_display(root, options.shown_folder));
    out_line("   out_root   : {}", path_display(out, options.shown_folder));
    out_line("   pairs      : {}", summary.pairs);
    out_line("   rows       : {}", summary.rows);
    out_line("   map        : {}", path_display(summary.map_path, options.shown_folder));

    if (options.delete_source) summary.run_root_removed = TRY(delete_sources(root, options.packet_root, out));
    return summary;
}

}  // namespace ostraval
