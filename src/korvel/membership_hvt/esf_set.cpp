/*
 * Finds manifest CSVs under a corpus, fingerprints each one and exports the fingerprints as an ESF
 * packet. find_manifest_csvs walks the tree, passes over errors and sorts the hits with
 * cmp_path_components. read_manifest_pairs checks the header and yields normalised digest pairs,
 * and esf_of_pairs sorts their "sha:ripemd" texts and hashes them. export_esf_packet ties these
 * together, orders the rows with cmp_esf_rows, writes the NDJSON and then the summary. The same
 * byte order compares path components and ESF texts.
 */
#include "korvel/membership_hvt/esf_set.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "korvel/membership_hvt/manifest_csv.hpp"
#include "korvel/utils/console.hpp"
#include "korvel/utils/digest.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/presence.hpp"
#include "korvel/utils/time.hpp"
#include "korvel/utils/unicode.hpp"
#include "korvel/utils/walker.hpp"

namespace ostraval {
namespace {

constexpr std::string_view kManifestPrefix = "manifest_";
constexpr std::string_view kManifestSuffix = ".csv";

// Byte order where a leading part sorts first; std::string_view compares
// through char_traits<char>, which is memcmp and so unsigned.
bool bytes_less(std::string_view a, std::string_view b) { return a < b; }


}  // namespace

bool is_manifest_csv_name(std::string_view name) {
    return name.size() >= kManifestPrefix.size() + kManifestSuffix.size() && name.starts_with(kManifestPrefix) &&
           name.ends_with(kManifestSuffix);
}

bool cmp_path_components(const fs::path& a, const fs::path& b) {
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
        const std::string& ca = ia->native();
        const std::string& cb = ib->native();
        if (ca != cb) return bytes_less(ca, cb);
    }
    // When every shared component is equal, the path with fewer components sorts first; two equal
    // paths give false, which keeps the order strict.
    return ia == a.end() && ib != b.end();
}

std::vector<fs::path> find_manifest_csvs(const fs::path& dir) {
    std::vector<fs::path> found;
    WalkOptions options;
    options.on_error = [](const fs::path&, const Error&) { return true; };
    // Unreadable entries were passed over by the walk, so it cannot fail.
    (void)walk_tree(
        dir,
        [&](const WalkEntry& e) {
            // Only the final name is tested, so folder names never decide whether a file is a
            // manifest.
            if (e.kind == EntryKind::File && is_manifest_csv_name(utf8_lossy(e.path.filename().native())))
                found.push_back(e.path);
            return WalkStep::Continue;
        },
        options);
    // Stable, so paths that compare equal keep the order of the walk.
    std::stable_sort(found.begin(), found.end(), cmp_path_components);
    return found;
}

Result<std::vector<TextPair>> read_manifest_pairs(const fs::path& manifest, const ManifestReadRules& rules) {
    auto reader = TRY(CsvReader::open(manifest));
    const CsvRecord header = TRY(reader.header());
    // The column names are compared as exact text, so a header spelled "SHA256" is a schema
    // mismatch.
    const bool has_sha = std::ranges::find(header, "sha256") != header.end();
    const bool has_ripemd = std::ranges::find(header, "ripemd160_sha256") != header.end();
    if (!has_sha || !has_ripemd)
        return fail("{}: {} fields={}", rules.schema_mismatch, path_display(manifest), csv_fields_text(header));

    std::vector<TextPair> pairs;
    for (;;) {
        const auto record = TRY(reader.next_record());
        if (!record) break;
        // A missing field becomes "", and that row is then skipped along with empty values.
        std::string sha = normalise_digest_text(csv_field_by_name(header, *record, "sha256").value_or(""));
        std::string ripemd = normalise_digest_text(csv_field_by_name(header, *record, "ripemd160_sha256").value_or(""));
        if (sha.empty() || ripemd.empty()) continue;
        // Strict checks run only on rows that survived the emptiness skip, so blank rows never
        // fail strict mode.
        if (rules.strict) {
            if (!is_sha256_hex(sha)) return fail("Invalid sha256 in {}: {}", path_display(manifest), sha);
            if (!is_ripemd160_hex(ripemd))
                return fail("Invalid ripemd160_sha256 in {}: {}", path_display(manifest), ripemd);
        }
        pairs.emplace_back(std::move(sha), std::move(ripemd));
    }
    return pairs;
}

ManifestEsf esf_of_pairs(const std::vector<TextPair>& pairs) {
    // Sorted as whole "sha:ripemd" texts, not pair by pair: the colon takes
    // part in the order when one digest text is a leading part of another.
    std::vector<std::string> texts;
    texts.reserve(pairs.size());
    for (const auto& [sha, ripemd] : pairs) texts.push_back(sha + ":" + ripemd);
    // Sorting makes the fingerprint independent of row order; duplicates stay, so a repeated row
    // changes the ESF.
    std::sort(texts.begin(), texts.end());
    Sha256Stream digest;
    // The texts are fed with no separator between rows.
    for (const auto& text : texts) digest.update(text);
    return ManifestEsf{digest.finish_hex(), pairs.size()};
}

bool cmp_esf_rows(const NdjsonRow& a, const NdjsonRow& b) {
    auto key = [](const NdjsonRow& row) -> std::string_view {
        const auto it = row.fields.find("esf_sha256");
        // A missing or non-string ESF is an empty key, which sorts before every real ESF.
        if (it == row.fields.end() || !it->second.is_string()) return {};
        return it->second.get_ref<const std::string&>();
    };
    auto count = [](const NdjsonRow& row) -> int64_t {
        const auto it = row.fields.find("row_pairs");
        if (it == row.fields.end()) return 0;
        const Json& v = it->second;
        if (v.is_number_unsigned()) {
            const auto u = v.get<uint64_t>();
            // A value above INT64_MAX counts as 0, matching how load_esf_set reads it; negative
            // integers are kept as they are.
            return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : 0;
        }
        if (v.is_number_integer()) return v.get<int64_t>();
        return 0;
    };
    const std::string_view ka = key(a);
    const std::string_view kb = key(b);
    if (ka != kb) return bytes_less(ka, kb);
    return count(a) < count(b);
}

Status export_esf_packet(const EsfPacketOptions& options) {
    const fs::path root = TRY_CTX(canonical_path_named(options.corpus_root), "corpus-root");
    struct stat st{};
    if (stat_at_path(root, st) != 0) return fail("corpus-root not found: {}", path_display(root));
    // The manifests are read beneath their folder, whoever calls.
    const auto held = TRY(hold_run_roots({&root}, nullptr));

    const std::vector<fs::path> manifests = find_manifest_csvs(root);
    // Returns success without creating or writing either output.
    if (manifests.empty()) {
        out_line(
            "[WARN] No manifest_*.csv found under: {}. Unable to export ESF packet. Do not run the hv command.",
            path_display(root));
        return {};
    }

    std::vector<NdjsonRow> rows;
    rows.reserve(manifests.size());
    for (const auto& manifest : manifests) {
        if (options.before_manifest_open) options.before_manifest_open(manifest);
        // Default rules, so parsing is non-strict; any manifest error aborts the export before
        // anything is written.
        const ManifestEsf esf = esf_of_pairs(TRY(read_manifest_pairs(manifest, ManifestReadRules{})));
        NdjsonRow row{{"esf_sha256", esf.esf_sha256}, {"row_pairs", esf.row_pairs}};
        if (options.include_manifest_file_hash) {
            // The file is opened a second time to hash its raw bytes, so the hook runs again.
            if (options.before_manifest_open) options.before_manifest_open(manifest);
            const std::string file_sha = TRY(sha256_file_hex(manifest));
            row["manifest_file_sha256"] = file_sha;
            row["manifest_file_ripemd160"] = TRY(ripemd160_of_sha256_hex(file_sha));
        }
        rows.push_back(std::move(row));
    }
    // Stable, so rows with equal ESF and row count stay in path order.
    std::stable_sort(rows.begin(), rows.end(), cmp_esf_rows);
    TRY(write_ndjson_rows(options.out_ndjson, rows));

    Json policy = Json::object();
    policy["korvel_safe"] = true;
    policy["no_paths_exported"] = true;
    policy["no_manifest_row_content_exported"] = true;
    policy["esf_definition"] = "SHA256(concat(sorted(sha256:ripemd160_sha256)))";
    policy["include_manifest_file_hash"] = options.include_manifest_file_hash;
    Json summary = stamped_header("ts_utc", std::nullopt, options.clock);
    summary["corpus_root"] = path_display(root);
    summary["manifests_found"] = manifests.size();
    summary["esf_rows_written"] = rows.size();
    summary["out_ndjson"] = path_display(options.out_ndjson);
    summary["policy"] = std::move(policy);

    // The summary's parent folders are created only here, after the rows file is written.
    TRY(create_parent_dirs(options.out_summary));
    TRY(write_json_pretty(options.out_summary, summary, WriteMode::Replace));

    out_line("[DONE] ESF packet written");
    out_line(json_pretty(summary));
    return {};
}

}  // namespace ostraval
