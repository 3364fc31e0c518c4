/*
 * Pairs the top-level hash_ and 2ha_ bucket folders of a packet by the sorted list of file
 * basenames each holds, then renames every pair to numbered versioned names and records the
 * pairing in a JSON map. pair_and_rename_buckets resolves the root, rejects symlinks and an
 * already versioned packet unless forced, and lists both bucket kinds through the shared
 * next_bucket_where scan. bucket_key reduces each bucket to a SHA-256 of its joined basenames, and
 * buckets are grouped by that digest. Every group must hold equally many hash and 2ha buckets
 * before any rename happens. Renames go through temporary names first, and only then is the map
 * written and the summary printed.
 */
#include "korvel/evidence/pair_and_rename.hpp"

#include <algorithm>
#include <cerrno>
#include <map>

#include "korvel/utils/console.hpp"
#include "korvel/utils/digest.hpp"
#include "korvel/utils/file_names.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/presence.hpp"
#include "korvel/utils/time.hpp"
#include "korvel/utils/unicode.hpp"

namespace ostraval {

namespace {

// Identifies this tool in the map header and in the closing "[DONE]" line.
constexpr std::string_view kVersion = "korvel_pair_and_rename_buckets_v5";

// The next folder of the listing whose bucket name passes `keep`.
template <class Keep>
Result<std::optional<fs::path>> next_bucket_where(DirListing& listing, Keep keep) {
    // Each call resumes at listing.next and advances it past what it reads, so repeated calls walk
    // the listing once. Entries whose names are not UTF-8, or that are not folders, are skipped
    // without error.
    while (listing.next < listing.entries.size()) {
        const DirEntry& entry = listing.entries[listing.next++];
        if (!is_valid_utf8(entry.name) || !is_folder_at(entry.path)) continue;
        // An error from classify_bucket_name ends the scan. An empty result means the folder is
        // not a bucket and is passed over.
        const auto name = TRY(classify_bucket_name(entry.name, entry.path));
        if (name && keep(*name)) return std::optional<fs::path>(entry.path);
    }
    return std::optional<fs::path>();
}

std::string_view suffix_of(BucketKind kind) { return kind == BucketKind::Hash ? ".hash" : ".2ha"; }

// Every bucket of one kind, sorted by name.
Result<std::vector<fs::path>> list_buckets(const fs::path& root, BucketKind kind) {
    auto listing = TRY(open_listing(root));
    std::vector<fs::path> out;
    for (;;) {
        const auto next = TRY(kind == BucketKind::Hash ? next_hash_dir(listing) : next_2ha_dir(listing));
        if (!next) break;
        out.push_back(*next);
    }
    // Sorting by name makes the output order independent of the order in which the folder was
    // listed.
    std::stable_sort(out.begin(), out.end(), cmp_file_name_lossy);
    return out;
}

// All buckets whose basename digest is the same. Each bucket added overwrites key, and every
// bucket in the group has the same digest.
struct KeyGroups {
    BucketKey key;
    std::vector<fs::path> hash;
    std::vector<fs::path> twoha;
};

}  // namespace

bool is_paired_bucket_name(const BucketName& name) {
    // These prefixes are the ones the final renames below produce, so a match marks a packet this
    // tool has already processed.
    return name.own_name.starts_with(name.kind == BucketKind::Hash ? "hash_KORVELv5_" : "2ha_KORVELv5_");
}

Result<std::optional<fs::path>> next_versioned_packet_dir(DirListing& listing) {
    return next_bucket_where(listing, [](const BucketName& n) { return is_paired_bucket_name(n); });
}

Result<std::optional<fs::path>> next_hash_dir(DirListing& listing) {
    return next_bucket_where(listing, [](const BucketName& n) { return n.kind == BucketKind::Hash; });
}

Result<std::optional<fs::path>> next_2ha_dir(DirListing& listing) {
    return next_bucket_where(listing, [](const BucketName& n) { return n.kind == BucketKind::TwoHa; });
}

fs::path pair_map_path(const fs::path& dir, std::string_view stamp) {
    return dir / pair_map_name(stamp);
}

Status rename_no_clobber(const fs::path& src, const fs::path& dst) {
    auto collision = [&] { return fail("Rename collision: destination exists: {}", path_display(dst)); };
    // Checking first gives a clear collision message before anything is attempted.
    if (TRY(name_taken(dst, Reach::Write))) return collision();
    // The check above gives the message; the rename itself never replaces,
    // so a name taken in between is still a collision.
    if (auto renamed = rename_no_replace(src, dst); !renamed) {
        if (renamed.error().is_os(EEXIST)) return collision();
        return renamed;
    }
    return {};
}

Result<BucketKey> bucket_key(const fs::path& bucket, BucketKind kind) {
    const std::string_view suffix = suffix_of(kind);
    BucketKey key;
    const auto entries = TRY(list_dir_sorted(bucket));
    for (const DirEntry& entry : entries) {
        if (entry.kind != EntryKind::File) continue;
        const std::string text = utf8_lossy(entry.name);
        std::string_view base = text;
        // Only regular files that end with the kind's suffix count. Repeated suffixes are all
        // stripped, so "x.hash" and "x.hash.hash" both yield "x" and appear twice in the list.
        if (!base.ends_with(suffix)) continue;
        while (base.ends_with(suffix)) base.remove_suffix(suffix.size());
        key.basenames.emplace_back(base);
    }
    // For example, files "b.hash", "a.hash" and "c.txt" give the list ["a","b"] and a digest of
    // "a\nb". Duplicates are kept, so the key is a multiset.
    std::sort(key.basenames.begin(), key.basenames.end());
    std::string joined;
    for (size_t i = 0; i < key.basenames.size(); ++i) {
        if (i) joined += '\n';
        joined += key.basenames[i];
    }
    key.digest = sha256_hex(joined);
    return key;
}

Result<PairSummary> pair_and_rename_buckets(const PairAndRenameOptions& options) {
    PairSummary summary;
    summary.packet_root = TRY_CTX(canonical_path_named(options.packet_root), "packet-root");
    const fs::path& root = summary.packet_root;
    if (!is_folder_at(root)) return fail("packet-root not found: {}", path_display(root));

    // A symlink anywhere under the root stops the run before anything is read or moved.
    if (const auto link = TRY(find_first_symlink(root)))
        return fail("Symlink detected (fail closed): {}", path_display(*link));

    {
        // The listing is scoped to this block, so it is released before the full bucket listings
        // open.
        auto listing = TRY(open_listing(root));
        if (TRY(next_versioned_packet_dir(listing)) && !options.force)
            return fail(
                "Packet already contains hash_KORVELv5_/2ha_KORVELv5_ dirs. Use --force to override (not "
                "recommended).");
    }

    const auto hash_buckets = TRY(list_buckets(root, BucketKind::Hash));
    const auto twoha_buckets = TRY(list_buckets(root, BucketKind::TwoHa));
    if (hash_buckets.empty() || twoha_buckets.empty())
        return fail("Need both hash_* and 2ha_* dirs at top-level in {}", path_display(root));

    // Keyed by digest: equal basename lists give equal digests.
    std::map<std::string, KeyGroups> groups;
    for (const auto& bucket : hash_buckets) {
        auto key = TRY(bucket_key(bucket, BucketKind::Hash));
        // operator[] creates the group the first time a digest is seen, so hash and 2ha buckets
        // with equal basenames land in one group.
        auto& group = groups[key.digest];
        group.key = std::move(key);
        group.hash.push_back(bucket);
    }
    for (const auto& bucket : twoha_buckets) {
        auto key = TRY(bucket_key(bucket, BucketKind::TwoHa));
        auto& group = groups[key.digest];
        group.key = std::move(key);
        group.twoha.push_back(bucket);
    }

    size_t hash_only = 0;
    size_t twoha_only = 0;
    for (const auto& [digest, group] : groups) {
        if (group.twoha.empty()) ++hash_only;
        if (group.hash.empty()) ++twoha_only;
    }
    // Unpaired hash keys are reported before unpaired 2ha keys. Only the counts are shown, not the
    // names.
    if (hash_only) return fail("Unpaired hash bucket key(s) (no matching 2ha bucket): {}", hash_only);
    if (twoha_only) return fail("Unpaired 2ha bucket key(s) (no matching hash bucket): {}", twoha_only);
    for (const auto& [digest, group] : groups) {
        // For example, two hash buckets and one 2ha bucket that share a key fail here, because no
        // one-to-one pairing exists.
        if (group.hash.size() != group.twoha.size())
            return fail(
                "Multiplicity mismatch for a bucket key:\n   key_digest={} count={}\n   hash_dirs={} twoha_dirs={}",
                digest, group.key.count(), group.hash.size(), group.twoha.size());
    }

    // Pair numbers follow the key digests (the map's order); within a key the
    // buckets pair up in name order.
    for (auto& [digest, group] : groups) {
        std::stable_sort(group.hash.begin(), group.hash.end(), cmp_file_name_lossy);
        std::stable_sort(group.twoha.begin(), group.twoha.end(), cmp_file_name_lossy);
        for (size_t i = 0; i < group.hash.size(); ++i)
            summary.pairs.push_back(
                BucketPair{summary.pairs.size() + 1, digest, group.key.count(), group.hash[i], group.twoha[i]});
    }

    // One stamp names the default map and every temporary folder, which keeps a run's temporary
    // names distinct from another run's.
    const std::string stamp = format_utc_compact(read_clock(options.clock));
    // A map named by its time is created anew; find a clash before anything moves.
    const bool default_map = !options.map_path.has_value();
    summary.map_path = default_map ? pair_map_path(root, stamp) : *options.map_path;
    // Only the default, time-named map must be new. A map path given in the options is replaced
    // when written (see WriteMode below).
    if (default_map && TRY(name_taken(summary.map_path, Reach::Write)))
        return fail("Pair map already exists (must not exist): {}", path_display(summary.map_path));

    auto tmp_hash = [&](size_t i) { return root / fmt::format("__TMP_HASH__{}__{:04}", stamp, i); };
    auto tmp_twoha = [&](size_t i) { return root / fmt::format("__TMP_2HA__{}__{:04}", stamp, i); };
    // Moving every bucket to a temporary name first frees the final names. With --force, a folder
    // already called hash_KORVELv5_0002 might be the bucket assigned pair 1, and renaming it
    // straight to its new name would collide.
    for (const BucketPair& pair : summary.pairs) {
        TRY(rename_no_clobber(pair.hash_dir, tmp_hash(pair.pair_index)));
        TRY(rename_no_clobber(pair.twoha_dir, tmp_twoha(pair.pair_index)));
    }

    Json records = Json::array();
    for (const BucketPair& pair : summary.pairs) {
        const fs::path hash_after = root / fmt::format("hash_KORVELv5_{:04}", pair.pair_index);
        const fs::path twoha_after = root / fmt::format("2ha_KORVELv5_{:04}", pair.pair_index);
        TRY(rename_no_clobber(tmp_hash(pair.pair_index), hash_after));
        TRY(rename_no_clobber(tmp_twoha(pair.pair_index), twoha_after));
        Json record = Json::object();
        record["pair_index"] = pair.pair_index;
        record["key_digest"] = pair.key_digest;
        record["key_count"] = pair.key_count;
        // The former names are not kept: they may carry the evidence's folder names.
        record["hash_dir_before"] = "(renamed via tmp)";
        record["twoha_dir_before"] = "(renamed via tmp)";
        record["hash_dir_after"] = path_display(hash_after);
        record["twoha_dir_after"] = path_display(twoha_after);
        records.push_back(std::move(record));
    }

    // The header's time comes from the same clock as the stamp, so a set clock makes both
    // predictable.
    Json map = stamped_header("created_utc", kVersion, options.clock);
    map["packet_root"] = path_display(root);
    map["pairs"] = summary.pairs.size();
    Json policy = Json::object();
    policy["pairing_key"] = "exact basename multiset match (hash basenames == 2ha basenames)";
    policy["files_untouched"] = true;
    policy["dirs_renamed_only"] = true;
    policy["fail_closed"] = true;
    map["policy"] = std::move(policy);
    map["pair_records"] = std::move(records);
    TRY(write_json_pretty(summary.map_path, map, default_map ? WriteMode::CreateNew : WriteMode::Replace));

    out_line("[DONE] {} complete", kVersion);
    // options.shown_folder affects only these console lines. The map records the root as
    // path_display(root).
    out_line("   packet_root: {}", path_display(root, options.shown_folder));
    out_line("   pairs: {}", summary.pairs.size());
    out_line("   map: {}", path_display(summary.map_path, options.shown_folder));
    return summary;
}

}  // namespace ostraval
