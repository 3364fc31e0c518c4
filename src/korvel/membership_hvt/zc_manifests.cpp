/*
 * Exports a zero-custody shadow copy of every manifest found under a folder, plus one index that
 * records the digests of each copy. The export checks its inputs and reads the clock once, then
 * refuses to go on if an index of that time stamp already exists. For each manifest it reads the
 * digest pairs and derives the ESF. It writes the NDJSON and optional CSV copies only for the
 * first manifest with each stem, and builds one index row per manifest. A map of written copies
 * links later manifests to files already on disk, and the index is written last with create-new.
 */
#include "korvel/membership_hvt/zc_manifests.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "korvel/membership_hvt/manifest_csv.hpp"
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

// Points into the caller's pair vector, so a row is valid only while that vector lives; the export
// uses the rows within one loop pass.
struct ShadowRow {
    const TextPair* pair;
    uint64_t n;  // occurrences; only written with collapse_dupes
};

struct TextPairHash {
    size_t operator()(const TextPair& p) const noexcept {
        const size_t h = std::hash<std::string>{}(p.first);
        // Mixes the second text's hash with shifted bits of the first, so pairs such as (x, y) and
        // (y, x) usually hash apart.
        return h ^ (std::hash<std::string>{}(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};

// The rows of one shadow manifest: every pair in manifest order, or each
// distinct pair once with its count, in pair order.
std::vector<ShadowRow> shadow_rows(const std::vector<TextPair>& pairs, bool collapse_dupes) {
    std::vector<ShadowRow> rows;
    if (!collapse_dupes) {
        rows.reserve(pairs.size());
        for (const auto& pair : pairs) rows.push_back({&pair, 1});
        return rows;
    }
    std::unordered_map<TextPair, size_t, TextPairHash> index;
    for (const auto& pair : pairs) {
        // The map keeps each distinct pair's position in rows, so a repeat bumps the count of its
        // first row: pairs A, B, A give A with n=2 and B with n=1.
        const auto [it, inserted] = index.try_emplace(pair, rows.size());
        if (inserted)
            rows.push_back({&pair, 1});
        else
            ++rows[it->second].n;
    }
    // Sorting comes after counting because the map holds positions into rows, which a sort would
    // reorder.
    std::sort(rows.begin(), rows.end(),
              [](const ShadowRow& a, const ShadowRow& b) { return cmp_text_pairs(*a.pair, *b.pair); });
    return rows;
}

// {"ripemd160", "rows", "sha256"} of a file just written.
Result<Json> written_file_digests(const fs::path& path, size_t rows) {
    // Read back as a listed file: what stands there now is not this call's
    // file unless it is the regular file just written.
    const std::string sha = TRY(sha256_file_hex(path));
    Json out = Json::object();
    out["ripemd160"] = TRY(ripemd160_of_sha256_hex(sha));
    out["rows"] = rows;
    out["sha256"] = sha;
    return out;
}

Result<Json> write_shadow_ndjson(const fs::path& path, const std::vector<ShadowRow>& rows, bool collapse_dupes) {
    auto writer = TRY(NdjsonWriter::create(path));
    for (const auto& row : rows) {
        NdjsonRow line{{"sha256", row.pair->first}, {"ripemd160_sha256", row.pair->second}};
        // Without collapse_dupes every n is 1, so the field is left out and each line holds just
        // the two digests.
        if (collapse_dupes) line["n"] = row.n;
        TRY(writer.write_row(line));
    }
    TRY(writer.close());
    return written_file_digests(path, writer.rows());
}

Result<Json> write_shadow_csv(const fs::path& path, const std::vector<ShadowRow>& rows, bool collapse_dupes) {
    auto file = TRY(FileWriter::open(path, WriteMode::Replace));
    std::vector<std::string> header = {"sha256", "ripemd160_sha256"};
    if (collapse_dupes) header.push_back("n");
    TRY(file.write(csv_record_text(header)));
    for (const auto& row : rows) {
        std::vector<std::string> fields = {row.pair->first, row.pair->second};
        if (collapse_dupes) fields.push_back(std::to_string(row.n));
        TRY(file.write(csv_record_text(fields)));
    }
    TRY(file.close());
    // The row count is of data records; the header line is not counted.
    return written_file_digests(path, rows.size());
}

// The summary beside an ESF set ("ESF_SET_KORVEL.ndjson" gives
// "ESF_SET_KORVEL.summary.json"); anything unreadable is simply absent.
std::optional<Json> read_esf_set_summary(const fs::path& esf_set) {
    fs::path summary_path = esf_set;
    summary_path.replace_extension(".summary.json");
    struct stat st{};
    // A summary that cannot be stat'ed counts as absent, like one that is not UTF-8 or not JSON,
    // and is no error.
    if (stat_at_path(summary_path, st) != 0) return std::nullopt;
    auto text = read_file_bytes(summary_path);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    auto value = parse_json(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

Json index_policy(bool collapse_dupes) {
    Json policy = Json::object();
    policy["collapse_dupes"] = collapse_dupes;
    policy["no_manifest_row_content_exported_except_hashes"] = true;
    policy["no_paths_exported"] = true;
    // The label follows shadow_rows: collapsed rows are sorted by pair, while uncollapsed rows
    // keep manifest order.
    policy["ordering"] = collapse_dupes ? "sorted_by_pair_for_counts" : "encounter_order";
    policy["zero_custody"] = true;
    return policy;
}

// The digests of the copies written under one stem in this call.
struct WrittenCopies {
    Json zc_ndjson;
    // Left as JSON null when no CSV copy is written, and then not copied into the index row.
    Json zc_csv;  // null without emit_csv
};

}  // namespace

bool cmp_index_rows(const NdjsonRow& a, const NdjsonRow& b) {
    auto key = [](const NdjsonRow& row) -> std::string_view {
        const auto it = row.fields.find("esf_sha256");
        // A row without a text "esf_sha256" gets the empty key and so sorts before every row that
        // has one.
        if (it == row.fields.end() || !it->second.is_string()) return {};
        return it->second.get_ref<const std::string&>();
    };
    return key(a) < key(b);
}

bool cmp_text_pairs(const TextPair& a, const TextPair& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second < b.second;
}

Status export_zc_manifests(const ZcManifestOptions& options) {
    if (!options.dir) return fail("Provide --dir (directory containing manifest_*.csv)");
    const fs::path dir = TRY_CTX(canonical_path_named(*options.dir), "dir");
    struct stat st{};
    // The folder is checked again after canonicalisation, before anything is held or written.
    if (stat_at_path(dir, st) != 0) return fail("dir not found: {}", path_display(dir));
    if (options.esf_set && stat_at_path(*options.esf_set, st) != 0)
        return fail("ESF_SET ndjson not found: {}", path_display(*options.esf_set));
    // The manifests are read beneath their folder, whoever calls.
    const auto held = TRY(hold_run_roots({&dir}, nullptr));

    // One stamp names the index and every shadow stem in this call, so all files of one call share
    // a suffix.
    const std::string stamp = format_utc_compact(read_clock(options.clock));
    const fs::path index_path = options.out_root / zc_manifest_index_name(stamp);
    // A second call within the same second would write shadow manifests
    // under the first call's names and leave them without an index.
    if (TRY(name_taken(index_path, Reach::Write))) return fail(record_exists_error(index_path));
    TRY(refuse_linked_output_dirs(options.out_root, kZcNdjsonDirName));
    TRY(refuse_linked_output_dirs(options.out_root, kZcCsvDirName));
    // Link refusal runs first, so make_folders never creates folders through a linked "ndjson" or
    // "csv".
    TRY(make_folders(options.out_root));

    std::vector<fs::path> manifests = find_manifest_csvs(dir);
    // std::unique drops only repeats that sit next to each other in the list.
    manifests.erase(std::unique(manifests.begin(), manifests.end()), manifests.end());
    if (manifests.empty()) {
        out_line(
            "[WARN] No manifest_*.csv files found. Unable to export zero-custody manifest rows. Do not run the "
            "hv command.");
        // No manifests is a warning and not an error, and no index is written.
        return {};
    }
    const std::optional<Json> esf_summary =
        options.esf_set ? read_esf_set_summary(*options.esf_set) : std::nullopt;

    const ManifestReadRules rules{"Schema mismatch", options.strict};
    // Manifests with the same ESF share file names. A name is written once per
    // call; a later manifest with that ESF points at the copy already on disk,
    // so every index row's digests describe the file that its name holds.
    std::unordered_map<std::string, WrittenCopies> written;
    std::vector<NdjsonRow> index;
    index.reserve(manifests.size());
    for (const auto& manifest : manifests) {
        if (options.before_manifest_open) options.before_manifest_open(manifest);
        // A read error, including a schema mismatch under strict rules, ends the whole export with
        // no index written.
        const std::vector<TextPair> pairs = TRY(read_manifest_pairs(manifest, rules));
        const ManifestEsf esf = esf_of_pairs(pairs);
        const std::string stem = zc_shadow_stem(esf.esf_sha256, stamp);

        auto found = written.find(stem);
        if (found == written.end()) {
            // Rows are built only when this stem is first seen, since later manifests with the
            // same ESF reuse the stored digests.
            const std::vector<ShadowRow> rows = shadow_rows(pairs, options.collapse_dupes);
            WrittenCopies copies;
            const fs::path ndjson_dir = TRY(create_output_dir(options.out_root, kZcNdjsonDirName));
            copies.zc_ndjson =
                TRY(write_shadow_ndjson(ndjson_dir / (stem + ".ndjson"), rows, options.collapse_dupes));
            if (options.emit_csv) {
                const fs::path csv_dir = TRY(create_output_dir(options.out_root, kZcCsvDirName));
                copies.zc_csv = TRY(write_shadow_csv(csv_dir / (stem + ".csv"), rows, options.collapse_dupes));
            }
            found = written.emplace(stem, std::move(copies)).first;
        }

        NdjsonRow row(stamped_header("ts_utc", std::nullopt, options.clock));
        row["esf_sha256"] = esf.esf_sha256;
        row["row_pairs"] = esf.row_pairs;
        // Every row gets the same policy object, because collapse_dupes is fixed for the call.
        row["policy"] = index_policy(options.collapse_dupes);
        row["zc_ndjson"] = found->second.zc_ndjson;
        if (options.emit_csv) row["zc_csv"] = found->second.zc_csv;
        if (options.include_manifest_file_hash) {
            // The hook runs again before this second opening, so a test can replace the file
            // between reading its rows and hashing it.
            if (options.before_manifest_open) options.before_manifest_open(manifest);
            const std::string file_sha = TRY(sha256_file_hex(manifest));
            row["manifest_file_sha256"] = file_sha;
            row["manifest_file_ripemd160"] = TRY(ripemd160_of_sha256_hex(file_sha));
        }
        index.push_back(std::move(row));
    }
    // A stable sort keeps manifest order among rows that share an "esf_sha256".
    std::stable_sort(index.begin(), index.end(), cmp_index_rows);
    if (auto created = write_ndjson_rows(index_path, index, WriteMode::CreateNew); !created) {
        // An index that appears between the earlier name check and this create-new write gets the
        // same record-exists message.
        if (created.error().is_os(EEXIST)) return fail(record_exists_error(index_path));
        return created;
    }

    out_line("=== KORVELv5 Zero-Custody Shadow Manifest Exporter ===");
    out_line("ts_utc: {}", format_utc_iso(read_clock(options.clock)));
    out_line("input_dir: {}", path_display(dir, options.shown_folder));
    // The count is of index rows, one for each manifest left after repeats were removed.
    out_line("manifests_found: {}", index.size());
    out_line("out_root: {}", path_display(options.out_root, options.shown_folder));
    out_line("index_ndjson: {}", path_display(index_path, options.shown_folder));
    out_line("emit_csv: {}", options.emit_csv);
    out_line("collapse_dupes: {}", options.collapse_dupes);
    // The summary's "policy" is echoed only when the summary is a JSON object that has that key.
    if (esf_summary && esf_summary->is_object() && esf_summary->contains("policy")) {
        out_line("");
        out_line("Note: ESF_SET_KORVEL provenance summary detected (optional):");
        out_line(json_pretty(esf_summary->at("policy")));
    }
    return {};
}

}  // namespace ostraval
