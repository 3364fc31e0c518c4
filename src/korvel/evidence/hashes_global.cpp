#include "korvel/evidence/hashes_global.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

#include "korvel/utils/console.hpp"
#include "korvel/utils/digest.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/ndjson.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/time.hpp"
#include "korvel/utils/unicode.hpp"
#include "korvel/utils/walker.hpp"

namespace ostraval {
namespace {

constexpr std::string_view kHashSuffix = ".hash";
constexpr std::string_view kTwohaSuffix = ".2ha";
constexpr std::string_view kHashBucketPrefix = "hash_";
constexpr std::string_view kTwohaBucketPrefix = "2ha_";
constexpr std::string_view kScriptName = "korvel_build_hashes_global_v5.1.py";
constexpr std::string_view kScriptVersion = "5.1.0";
// Keys of a JSON ".2ha" that this tool accepts, in the order they are tried.
constexpr std::array<std::string_view, 3> kTwohaJsonKeys = {"ripemd160", "ripemd_160", "RIPEMD160"};

// What the first walk read from a ".2ha": its digest, or nothing when the text
// was not a valid RIPEMD-160 (already counted as invalid then).
using TwinTable = std::unordered_map<std::string, std::optional<Ripemd160Bytes>>;

struct MismatchRow {
    PairKey expected;  // sha256 and the RIPEMD-160 computed from it
    Ripemd160Bytes observed;
};

struct Counters {
    uint64_t sha_hash_files = 0;
    uint64_t twoha_files = 0;
    uint64_t invalid_sha_count = 0;
    uint64_t invalid_twoha_count = 0;
    uint64_t missing_2ha_count = 0;
    uint64_t mismatched_2ha_count = 0;
    uint64_t rows_written = 0;
};

// The pairing key: the path relative to the hash folder without the suffix.
std::string key_of(const fs::path& rel, std::string_view suffix) {
    std::string key = rel.native();
    key.resize(key.size() - suffix.size());
    return key;
}

// Visits every regular file below the hash folder whose name ends with the
// suffix; links are passed over, never followed.
Status for_each_evidence_file(const fs::path& hash_root, std::string_view suffix,
                              const std::function<Status(const WalkEntry&)>& visit) {
    Status status;
    // A trailing separator lets the walk enter a hash folder that is itself a
    // link to a folder; everything below it is still taken without following.
    TRY(walk_tree(hash_root / "", [&](const WalkEntry& entry) {
        if (entry.kind != EntryKind::File || !entry.rel.native().ends_with(suffix))
            return WalkStep::Continue;
        status = visit(entry);
        return status ? WalkStep::Continue : WalkStep::Stop;
    }));
    return status;
}

// The digest text of a ".2ha": a bare digest, or a JSON object holding it
// under the first present of the accepted keys; lower-cased.
Result<std::string> read_twoha_text(const fs::path& path) {
    const std::string raw = TRY(read_text_trimmed(path));
    const std::string_view text = trim_unicode_ws(raw);
    if (text.empty() || text.front() != '{' || text.back() != '}') return to_lower_full(text);
    auto parsed = parse_json(text);
    if (!parsed) return fail(std::move(parsed).error().context(fmt::format("Invalid JSON in {}", path_display(path))));
    for (const std::string_view name : kTwohaJsonKeys) {
        const auto it = parsed->find(std::string(name));
        if (it == parsed->end()) continue;
        // The first present key decides, even when its value is no text.
        if (!it->is_string()) return std::string();
        return normalise_digest_text(it->get_ref<const std::string&>());
    }
    return std::string();
}

void append_quoted_hex(std::string& out, std::span<const uint8_t> bytes) {
    out.push_back('"');
    append_hex(out, bytes);
    out.push_back('"');
}

std::string mismatch_line(const MismatchRow& row) {
    std::string line = "{\"ripemd160_expected\":";
    append_quoted_hex(line, row.expected.ripemd160());
    line += ",\"ripemd160_observed\":";
    append_quoted_hex(line, row.observed);
    line += ",\"sha256\":";
    append_quoted_hex(line, row.expected.sha256());
    line.push_back('}');
    return line;
}

struct Outputs {
    fs::path list;
    fs::path summary;
    fs::path mismatches;
};

}  // namespace

std::string hashes_global_line(const PairKey& key) {
    std::string line;
    line.reserve(132);
    line += "{\"ripemd160\":";
    append_quoted_hex(line, key.ripemd160());
    line += ",\"sha256\":";
    append_quoted_hex(line, key.sha256());
    line.push_back('}');
    return line;
}

std::optional<std::string> bucket_twin_key(std::string_view hash_key) {
    // Folders are every component before the last "/": the file's own name is
    // never a bucket.
    const size_t name_start = hash_key.rfind('/');
    if (name_start == std::string_view::npos) return std::nullopt;
    size_t end = name_start;
    for (;;) {
        const size_t sep = end == 0 ? std::string_view::npos : hash_key.rfind('/', end - 1);
        const size_t begin = sep == std::string_view::npos ? 0 : sep + 1;
        if (hash_key.substr(begin, end - begin).starts_with(kHashBucketPrefix)) {
            std::string twin(hash_key.substr(0, begin));
            twin += kTwohaBucketPrefix;
            twin += hash_key.substr(begin + kHashBucketPrefix.size());
            return twin;
        }
        if (begin == 0) return std::nullopt;
        end = begin - 1;
    }
}

Status build_hashes_global(const BuildHashesGlobalOptions& options) {
    const fs::path run_root = TRY_CTX(canonical_path(options.run_root), "korvel-run-root");
    const fs::path hash_root = run_root / kAuditHashesDirName;
    std::error_code ec;
    if (!fs::is_directory(hash_root, ec)) return fail("Missing 02_AUDIT_HASHES: {}", path_display(hash_root));

    const Outputs out{options.out_path.value_or(hash_root / kHashesGlobalFileName),
                      hash_root / kHashesGlobalSummaryFileName, hash_root / kHashesGlobalMismatchesFileName};
    Counters counters;

    // First walk: the ".2ha" twins.
    TwinTable twins;
    TRY(for_each_evidence_file(hash_root, kTwohaSuffix, [&](const WalkEntry& entry) -> Status {
        ++counters.twoha_files;
        std::string key = key_of(entry.rel, kTwohaSuffix);
        const std::string text = TRY(read_twoha_text(entry.path));
        std::optional<Ripemd160Bytes> digest;
        if (is_ripemd160_hex(text)) {
            digest.emplace();
            hex_decode_into(text, *digest);
        } else {
            if (options.strict) return fail("Invalid ripemd160 in {}", path_display(entry.path));
            ++counters.invalid_twoha_count;
        }
        twins.insert_or_assign(std::move(key), digest);
        return {};
    }));

    // A ".2ha" beside its ".hash" pairs by the same key; in the packet layout
    // the twin lives in the "2ha_" bucket of the same name.
    auto find_twin = [&](const std::string& key) -> const std::optional<Ripemd160Bytes>* {
        if (const auto it = twins.find(key); it != twins.end()) return &it->second;
        if (const auto twin_key = bucket_twin_key(key)) {
            if (const auto it = twins.find(*twin_key); it != twins.end()) return &it->second;
        }
        return nullptr;
    };

    // Second walk: the ".hash" files.
    std::vector<PairKey> rows;
    std::vector<MismatchRow> mismatches;
    const bool look_up_twins = options.validate_twoha || options.strict;
    TRY(for_each_evidence_file(hash_root, kHashSuffix, [&](const WalkEntry& entry) -> Status {
        ++counters.sha_hash_files;
        const std::string key = key_of(entry.rel, kHashSuffix);
        const std::string text = to_lower_full(TRY(read_text_trimmed(entry.path)));
        Sha256Bytes sha{};
        if (!is_sha256_hex(text) || !hex_decode_into(text, sha)) {
            if (options.strict) return fail("Invalid sha256 in {}", path_display(entry.path));
            ++counters.invalid_sha_count;
            return {};
        }
        const PairKey row = PairKey::from_bytes(sha, ripemd160_bytes(sha));
        rows.push_back(row);
        if (!look_up_twins) return {};

        const auto* twin = find_twin(key);
        if (!twin) {
            if (options.strict) return fail("Missing .2ha for key: {}", path_display(fs::path(key)));
            ++counters.missing_2ha_count;
            return {};
        }
        if (!twin->has_value()) return {};  // counted as invalid in the first walk
        if (std::ranges::equal(**twin, row.ripemd160())) return {};
        ++counters.mismatched_2ha_count;
        if (options.strict || options.mismatch_report) mismatches.push_back(MismatchRow{row, **twin});
        if (options.strict) return fail(".2ha mismatch for key: {}", path_display(fs::path(key)));
        return {};
    }));
    twins = {};

    // The list, sorted by sha256 then ripemd160 (bytes order as hex texts do).
    std::sort(rows.begin(), rows.end());
    {
        auto writer = TRY(NdjsonWriter::create(out.list));
        for (const PairKey& row : rows) TRY(writer.write_line(hashes_global_line(row)));
        TRY(writer.close());
        counters.rows_written = writer.rows();
    }
    rows = {};

    bool mismatch_report_written = false;
    if (options.mismatch_report && !options.strict && !mismatches.empty()) {
        std::sort(mismatches.begin(), mismatches.end(), [](const MismatchRow& a, const MismatchRow& b) {
            if (const auto c = a.expected <=> b.expected; c != 0) return c < 0;
            return a.observed < b.observed;
        });
        auto writer = TRY(NdjsonWriter::create(out.mismatches));
        for (const MismatchRow& row : mismatches) TRY(writer.write_line(mismatch_line(row)));
        TRY(writer.close());
        mismatch_report_written = true;
    }

    Json summary = Json::object();
    summary["ts_utc"] = utc_now_iso();
    summary["script_name"] = kScriptName;
    summary["script_version"] = kScriptVersion;
    summary["korvel_run_root"] = path_display(run_root);
    summary["hash_root"] = path_display(hash_root);
    summary["rows_written"] = counters.rows_written;
    summary["sha_hash_files"] = counters.sha_hash_files;
    summary["twoha_files"] = counters.twoha_files;
    summary["invalid_sha_count"] = counters.invalid_sha_count;
    summary["invalid_twoha_count"] = counters.invalid_twoha_count;
    summary["missing_2ha_count"] = counters.missing_2ha_count;
    summary["mismatched_2ha_count"] = counters.mismatched_2ha_count;
    summary["validate_twoha"] = options.validate_twoha;
    summary["strict"] = options.strict;
    summary["out"] = path_display(out.list);
    summary["mismatch_report_written"] = mismatch_report_written;
    TRY(write_json_pretty(out.summary, summary));

    out_line("[DONE] Built HASHES_GLOBAL.ndjson (v5.1 pairing-safe)");
    out_line(json_pretty(summary));
    return {};
}

}  // namespace ostraval
