#include "korvel/evidence/hashes_global.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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

// What the walk read from each ".2ha", by key: its digest, or nothing when the
// text was not a valid RIPEMD-160 (already counted as invalid then). One flat
// table with every key in one text, so that hundreds of thousands of twins
// cost no allocation each.
class TwinTable {
public:
    void insert_or_assign(std::string_view key, const std::optional<Ripemd160Bytes>& digest) {
        if (const auto at = index_of(key)) {
            entries_[*at].digest = digest;
            return;
        }
        if (2 * (entries_.size() + 1) > slots_.size()) grow();
        entries_.push_back(Entry{hash_of(key), keys_.size(), key.size(), digest});
        keys_.append(key);
        place(entries_.size() - 1);
    }

    const std::optional<Ripemd160Bytes>* find(std::string_view key) const {
        const auto at = index_of(key);
        return at ? &entries_[*at].digest : nullptr;
    }

private:
    struct Entry {
        size_t hash;
        size_t key_at;
        size_t key_size;
        std::optional<Ripemd160Bytes> digest;
    };
    static size_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

    // A slot holds the entry's index + 1 (0: empty) and, above it, the top
    // half of the key's hash, so that probing past other keys stays inside
    // the slot table.
    static uint64_t slot_of(size_t index, size_t hash) {
        return (static_cast<uint64_t>(hash >> 32) << 32) | static_cast<uint64_t>(index + 1);
    }
    static bool same_tag(uint64_t slot, size_t hash) { return (slot >> 32) == static_cast<uint64_t>(hash >> 32); }

    // Linear probing in a power-of-two table kept at most half full.
    std::optional<size_t> index_of(std::string_view key) const {
        if (slots_.empty()) return std::nullopt;
        const size_t hash = hash_of(key);
        for (size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            const uint64_t slot = slots_[i];
            if (slot == 0) return std::nullopt;
            if (!same_tag(slot, hash)) continue;
            const size_t index = static_cast<uint32_t>(slot) - 1;
            const Entry& e = entries_[index];
            if (e.hash == hash && std::string_view(keys_).substr(e.key_at, e.key_size) == key) return index;
        }
    }
    void place(size_t index) {
        const size_t hash = entries_[index].hash;
        for (size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i] != 0) continue;
            slots_[i] = slot_of(index, hash);
            return;
        }
    }
    void grow() {
        slots_.assign(std::max<size_t>(1024, 2 * slots_.size()), 0);
        for (size_t i = 0; i < entries_.size(); ++i) place(i);
    }

    std::string keys_;
    std::vector<Entry> entries_;
    std::vector<uint64_t> slots_;
};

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
std::string_view key_of(std::string_view rel, std::string_view suffix) {
    return rel.substr(0, rel.size() - suffix.size());
}

// The digest of a ".2ha": a bare digest, or a JSON object holding it under the
// first present of the accepted keys; nothing when that text, lower-cased, is
// not 40 hex digits.
Result<std::optional<Ripemd160Bytes>> read_twoha_digest(const fs::path& path) {
    const std::string raw = TRY(read_text_trimmed(path));
    const std::string_view text = trim_unicode_ws(raw);
    Ripemd160Bytes digest{};
    if (text.empty() || text.front() != '{' || text.back() != '}') {
        // Lower-casing turns no character but an ASCII letter into a hex
        // digit, so the text is decoded as it stands, in either case.
        if (!decode_digest_text(text, digest)) return std::nullopt;
        return digest;
    }
    auto parsed = parse_json(text);
    if (!parsed) return fail(std::move(parsed).error().context(fmt::format("Invalid JSON in {}", path_display(path))));
    for (const std::string_view name : kTwohaJsonKeys) {
        const auto it = parsed->find(std::string(name));
        if (it == parsed->end()) continue;
        // The first present key decides, even when its value is no text.
        if (!it->is_string()) return std::nullopt;
        const std::string value = normalise_digest_text(it->get_ref<const std::string&>());
        if (!is_ripemd160_hex(value) || !hex_decode_into(value, digest)) return std::nullopt;
        return digest;
    }
    return std::nullopt;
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

    // One walk takes both kinds. Every ".2ha" that can pair with a ".hash"
    // comes before it in the walk ("a.2ha" sorts before "a.hash", a "2ha_"
    // folder before its "hash_" sibling), so each ".hash" is taken where the
    // walk meets it. A failure of a ".hash" waits for the end of the walk: a
    // failing ".2ha" anywhere in the tree is reported before it, as when all
    // ".2ha" files were read first. A trailing separator lets the walk enter a
    // hash folder that is itself a link to a folder; everything below it is
    // still taken without following.
    TwinTable twins;
    auto read_twin = [&](const WalkEntry& entry) -> Status {
        ++counters.twoha_files;
        const std::optional<Ripemd160Bytes> digest = TRY(read_twoha_digest(entry.path));
        if (!digest) {
            if (options.strict) return fail("Invalid ripemd160 in {}", path_display(entry.path));
            ++counters.invalid_twoha_count;
        }
        twins.insert_or_assign(key_of(entry.rel.native(), kTwohaSuffix), digest);
        return {};
    };

    // A ".2ha" beside its ".hash" pairs by the same key; in the packet layout
    // the twin lives in the "2ha_" bucket of the same name.
    auto find_twin = [&](std::string_view key) -> const std::optional<Ripemd160Bytes>* {
        if (const auto* twin = twins.find(key)) return twin;
        if (const auto twin_key = bucket_twin_key(key)) return twins.find(*twin_key);
        return nullptr;
    };

    std::vector<PairKey> rows;
    std::vector<MismatchRow> mismatches;
    const bool look_up_twins = options.validate_twoha || options.strict;
    auto read_hash = [&](const WalkEntry& entry) -> Status {
        ++counters.sha_hash_files;
        const std::string_view key = key_of(entry.rel.native(), kHashSuffix);
        const std::string text = TRY(read_text_trimmed(entry.path));
        Sha256Bytes sha{};
        // As for ".2ha": valid exactly when the lower-cased text is 64 hex digits.
        if (!decode_digest_text(text, sha)) {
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
        if (!twin->has_value()) return {};  // counted as invalid when it was read
        if (std::ranges::equal(**twin, row.ripemd160())) return {};
        ++counters.mismatched_2ha_count;
        if (options.strict || options.mismatch_report) mismatches.push_back(MismatchRow{row, **twin});
        if (options.strict) return fail(".2ha mismatch for key: {}", path_display(fs::path(key)));
        return {};
    };

    Status twin_status;
    std::optional<Error> hash_failure;  // the first; no ".hash" is taken after it
    TRY(walk_tree(hash_root / "", [&](const WalkEntry& entry) {
        if (entry.kind != EntryKind::File) return WalkStep::Continue;
        const std::string& rel = entry.rel.native();
        if (rel.ends_with(kTwohaSuffix)) {
            twin_status = read_twin(entry);
            if (!twin_status) return WalkStep::Stop;
        } else if (rel.ends_with(kHashSuffix) && !hash_failure) {
            if (auto taken = read_hash(entry); !taken) hash_failure = std::move(taken).error();
        }
        return WalkStep::Continue;
    }));
    TRY(twin_status);
    if (hash_failure) return fail(std::move(*hash_failure));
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
