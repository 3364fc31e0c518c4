/*
 * Builds one side's container index from its manifest CSVs. It walks the manifest folder for files
 * whose base names pass the pattern test, reads them in slash-normalised path order, and groups
 * each row's digest pair under the folder part of its "rel_path". read_manifest fills a folder
 * table and a warning list that are shared across all manifests: a problem that only costs one
 * manifest becomes a warning, and any other problem ends the side. After every manifest is read,
 * each folder gets a keyed GUID, a fingerprint over its pair counts, a containers row and its
 * share of the side-wide pair counts, plus an optional local map row.
 */
#include "korvel/membership_hvt/containers.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include "korvel/membership_hvt/container_key.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/unicode.hpp"
#include "korvel/utils/walker.hpp"

namespace ostraval {
namespace {

// Matched by a plain prefix and suffix test instead of a regex; this accepts the same names as the
// wildcard, since "manifest_" and ".csv" cannot overlap.
constexpr std::string_view kDefaultManifestPattern = "manifest_*.csv";
// Leading copies of this mark are stripped from each header field, so a header saved with a byte
// order mark still finds "sha256".
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// A manifest path list in a local map row names at most this many files.
constexpr size_t kMaxManifestPathsPerContainer = 5;

// What the side learns about one row folder while its manifests are read.
struct DirTable {
    // Counts every row grouped here, repeats of a pair included; the number of distinct pairs is
    // the size of `pairs`.
    int64_t rows = 0;
    PairCountMap pairs;
    // Only the first kMaxManifestPathsPerContainer of these, in byte order, reach a local map row.
    std::set<std::string> manifest_paths;  // display texts, ascending by bytes
};


// Reads one manifest into the folder tables. What only costs the manifest
// (it cannot be opened, it has no "rel_path", rows without a folder) becomes a
// warning; anything else ends the side, a listed manifest that is no longer
// the regular file the walk saw too.
Status read_manifest(const ContainerLoadOptions& options, const fs::path& path,
                     std::map<std::string, DirTable>& dirs, std::vector<std::string>& warnings) {
    const std::string path_text = path_display(path);
    // Only the refusal callback sets this. A failed open with it set means the path is no longer
    // the regular file the walk saw, and that ends the side; any other open failure only warns.
    std::optional<Error> refused;
    auto opened = CsvReader::open(path, [&](RefusedSource kind) {
        refused = source_refusal(kind, path_text);
        return *refused;
    });
    if (!opened) {
        if (refused) return fail(std::move(*refused));
        warnings.push_back(
            fmt::format("{} manifest unreadable: {} ({})", options.side, path_text, opened.error().message()));
        return {};
    }
    CsvReader reader = std::move(*opened);
    const CsvRecord header = TRY(reader.header());

    const auto sha_col = csv_column_index(header, "sha256");
    const auto rmd_col = csv_column_index(header, "ripemd160_sha256");
    const auto rel_col = csv_column_index(header, "rel_path");
    // Without both digest columns nothing can be counted, so the schema error ends the side;
    // without "rel_path" the rows cannot be grouped, so only this manifest is lost.
    if (!sha_col || !rmd_col)
        return fail("Schema mismatch: {} fields={} (need {})", path_text, csv_fields_text(header),
                    csv_fields_text({"sha256", "ripemd160_sha256"}));
    if (!rel_col) {
        warnings.push_back(fmt::format("{} manifest missing rel_path column; skipped: {}", options.side, path_text));
        return {};
    }

    // A record shorter than the header reads its missing fields as empty, so the empty-digest test
    // below drops it.
    auto field = [](const CsvRecord& record, size_t index) -> std::string_view {
        return index < record.size() ? std::string_view(record[index]) : std::string_view();
    };
    uint64_t skipped = 0;
    for (;;) {
        auto next = TRY(reader.next_record());
        if (!next) break;
        const CsvRecord& record = *next;
        std::string sha = normalise_digest_text(field(record, *sha_col));
        std::string rmd = normalise_digest_text(field(record, *rmd_col));
        // Rows with an empty digest are dropped without a warning, while rows without a folder are
        // counted into one; the strict hex checks only see non-empty values.
        if (sha.empty() || rmd.empty()) continue;
        if (options.strict) {
            if (!is_sha256_hex(sha)) return fail("sha256: invalid hex value: {}", sha);
            if (!is_ripemd160_hex(rmd)) return fail("ripemd160: invalid hex value: {}", rmd);
        }
        // For example, "a/b/c.bin" is grouped under "a/b", and a bare "c.bin" has no folder and is
        // skipped.
        auto dir = row_directory(field(record, *rel_col));
        if (!dir) {
            ++skipped;
            continue;
        }
        DirTable& table = dirs[*dir];
        ++table.rows;
        ++table.pairs[DigestPair{std::move(sha), std::move(rmd)}];
        table.manifest_paths.insert(path_text);
    }
    if (skipped != 0)
        warnings.push_back(fmt::format("{} manifest rows missing rel_path directory; skipped rows={} in {}",
                                       options.side, skipped, path_text));
    return {};
}

}  // namespace

// Returns the first matching column, e.g. index 0 for a first field of the mark followed by
// "sha256".
std::optional<size_t> csv_column_index(const CsvRecord& header, std::string_view name) {
    for (size_t i = 0; i < header.size(); ++i) {
        std::string_view field = header[i];
        while (field.starts_with(kBom)) field.remove_prefix(kBom.size());
        if (field == name) return i;
    }
    return std::nullopt;
}

// Backslashes compare as slashes, so the manifest reading order, and with it the order of warnings
// and of first paths, does not depend on the separator style.
bool cmp_path_slashed(const fs::path& a, const fs::path& b) {
    std::string ta = path_display(a);
    std::string tb = path_display(b);
    std::replace(ta.begin(), ta.end(), '\\', '/');
    std::replace(tb.begin(), tb.end(), '\\', '/');
    return ta < tb;
}

std::optional<std::string> row_directory(std::string_view rel_path) {
    const std::string_view text = trim_unicode_ws(rel_path);
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '/' || text[i] == '\\') {
            if (i > start) parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.size() < 2) return std::nullopt;
    std::string dir;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (i) dir.push_back('/');
        dir.append(parts[i]);
    }
    return dir;
}

// The same folder text and key always give the same GUID; a different key gives unrelated GUIDs
// for the same folder.
std::string container_guid(std::string_view dir, const Sha256Bytes& hmac_key) {
    const std::string message = fmt::format("KORVELv5_CONTAINER_GUID|{}", dir);
    return hex_encode(hmac_sha256(hmac_key, message));
}

// Each pair's line is fed once per occurrence, so a pair counted 3 times adds its line three
// times; the result depends on the counts, not on where the rows stood in the manifests.
std::string container_fingerprint(const PairCountMap& pairs) {
    Sha256Stream digest;
    for (const auto& [pair, count] : pairs) {
        const std::string line = fmt::format("{}|{}\n", pair.sha256, pair.ripemd160);
        for (int64_t i = 0; i < count; ++i) digest.update(line);
    }
    return digest.finish_hex();
}

// For example, "m?_*.csv" becomes "^m._.*\.csv$": "*" and "?" become wildcards, regex
// metacharacters are escaped and all other characters stay literal.
Result<std::unique_ptr<re2::RE2>> wildcard_to_regex(std::string_view pattern) {
    std::string expr = "^";
    for (const char c : pattern) {
        switch (c) {
            case '*': expr += ".*"; break;
            case '?': expr += "."; break;
            case '$': case '(': case ')': case '+': case '.': case '[':
            case '\\': case ']': case '^': case '{': case '|': case '}':
                expr.push_back('\\');
                expr.push_back(c);
                break;
            default: expr.push_back(c); break;
        }
    }
    expr += "$";
    re2::RE2::Options opts;  // UTF-8: "." is one character, not one byte
    opts.set_log_errors(false);
    // A file name may hold a line feed; "any character" means any.
    opts.set_dot_nl(true);
    auto re = std::make_unique<re2::RE2>(expr, opts);
    // Errors are not logged (set_log_errors is off), so a bad pattern surfaces only as this
    // failure.
    if (!re->ok()) return fail(re->error());
    return re;
}

Result<std::function<bool(std::string_view)>> manifest_name_test(std::string_view pattern) {
    if (pattern == kDefaultManifestPattern) {
        return std::function<bool(std::string_view)>([](std::string_view name) {
            return name.size() >= 9 && name.starts_with("manifest_") && name.ends_with(".csv");
        });
    }
    // Held by a shared_ptr so the copyable std::function can carry it.
    std::shared_ptr<re2::RE2> re = TRY(wildcard_to_regex(pattern));
    return std::function<bool(std::string_view)>(
        [re](std::string_view name) { return re2::RE2::FullMatch(name, *re); });
}

Result<ContainerSideIndex> load_container_manifests(const ContainerLoadOptions& options) {
    const auto name_test = TRY(manifest_name_test(options.manifest_pattern));
    // The manifests are read beneath their folder, whoever calls.
    const auto held = TRY(hold_run_roots({&options.manifest_dir}, nullptr));

    std::vector<fs::path> manifests;
    TRY(walk_tree(options.manifest_dir, [&](const WalkEntry& entry) {
        if (entry.kind != EntryKind::File) return WalkStep::Continue;
        // A file found directly at the walk root may have an empty `rel`, so its own path supplies
        // the name; the pattern only ever sees the base name.
        const fs::path name = entry.rel.empty() ? entry.path.filename() : entry.rel.filename();
        if (name_test(utf8_lossy(name.native()))) manifests.push_back(entry.path);
        return WalkStep::Continue;
    }));
    std::stable_sort(manifests.begin(), manifests.end(), cmp_path_slashed);

    ContainerSideIndex index;
    index.manifest_files_found = manifests.size();
    std::map<std::string, DirTable> dirs;  // ascending by folder text bytes
    for (const fs::path& path : manifests) {
        // An optional hook that runs just before each manifest is opened.
        if (options.before_manifest_open) options.before_manifest_open(path);
        TRY(read_manifest(options, path, dirs, index.warnings));
    }

    // One key for the whole side, read once, so every folder of it is keyed alike.
    const Sha256Bytes hmac_key = container_guid_hmac_key(container_guid_namespace_key());
    // Counts folders with at least one grouped row, across every manifest of the side.
    index.containers_used = dirs.size();
    for (const auto& [dir, table] : dirs) {
        const std::string guid = container_guid(dir, hmac_key);
        index.containers[guid] = NdjsonRow{
            {"side", options.side},
            {"container_guid", guid},
            {"container_esf_sha256", container_fingerprint(table.pairs)},
            {"rows_total", table.rows},
            {"distinct_pairs", table.pairs.size()},
        };
        // The side-wide table is keyed by pair and then by GUID, adding this folder's counts.
        for (const auto& [pair, count] : table.pairs) index.pair_counts[pair][guid] += count;
        if (options.write_local_map) {
            Json paths = Json::array();
            for (const std::string& p : table.manifest_paths) {
                // Keeps at most five paths, the first ones in byte order.
                if (paths.size() == kMaxManifestPathsPerContainer) break;
                paths.push_back(p);
            }
            // Unlike the containers row, this row holds the plain folder text, so it is built only
            // when write_local_map asks for it.
            index.local_map_rows.push_back(NdjsonRow{
                {"container_guid", guid},
                {"label_field", options.label_field},
                {"label_source", "relpath_dir"},
                {"label_value", dir},
                {"label_value_sha256", sha256_hex(dir)},
                {"manifest_path", std::move(paths)},
                {"side", options.side},
            });
        }
    }
    return index;
}

}  // namespace ostraval
