#include "korvel/evidence/hashes_global.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "korvel/utils/console.hpp"
#include "korvel/utils/digest.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/ndjson.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/presence.hpp"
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

// A growing array of plain records, for the hundreds of thousands of rows
// and twins of one run. On a virtual machine every page touched for the
// first time is a fault that costs about as much as reading a small file;
// asking the kernel for a run of pages at once costs a twentieth of that a
// page. So the storage grows with realloc, which moves a large block by
// remapping its pages rather than copying them into fresh ones, and the
// pages just ahead of the end are asked for a quarter of a MiB at a time.
template <typename T>
class PlainArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    PlainArray() = default;
    PlainArray(const PlainArray&) = delete;
    PlainArray& operator=(const PlainArray&) = delete;
    ~PlainArray() { std::free(data_); }

    void push_back(const T& value) { append(&value, 1); }
    void append(const T* values, size_t count) {
        if (count == 0) return;
        if (capacity_ - size_ < count) reserve_for(count);
        if ((size_ + count) * sizeof(T) > ready_) make_ready((size_ + count) * sizeof(T));
        std::memcpy(static_cast<void*>(data_ + size_), values, count * sizeof(T));
        size_ += count;
    }
    // Gives the storage back.
    void release() {
        std::free(data_);
        data_ = nullptr;
        size_ = capacity_ = ready_ = 0;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    T& operator[](size_t index) { return data_[index]; }
    const T& operator[](size_t index) const { return data_[index]; }

private:
    static constexpr size_t kReadyStep = size_t{256} << 10;

    void reserve_for(size_t more) {
        size_t capacity = std::max<size_t>(capacity_ * 2, 4096 / sizeof(T) + 1);
        while (capacity - size_ < more) capacity *= 2;
        void* grown = std::realloc(data_, capacity * sizeof(T));
        if (!grown) throw std::bad_alloc();
        // The pages of the old storage came along, remapped or copied.
        data_ = static_cast<T*>(grown);
        capacity_ = capacity;
    }
    // Asks for the whole pages up to at least `bytes` and a step beyond (none
    // past the storage); a page left out is simply faulted in when written.
    void make_ready(size_t bytes) {
        const size_t ready = std::min(capacity_ * sizeof(T), std::max(bytes, ready_ + kReadyStep));
#ifdef MADV_POPULATE_WRITE
        static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        const auto base = reinterpret_cast<uintptr_t>(data_);
        const uintptr_t first = (base + ready_) & ~(page - 1);
        const uintptr_t last = (base + ready) & ~(page - 1);
        if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#endif
        ready_ = ready;
    }

    T* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    size_t ready_ = 0;  // bytes from the start whose pages were asked for
};

// What the walk read from each ".2ha", by key: its digest, or nothing when the
// text was not a valid RIPEMD-160 (already counted as invalid then). One flat
// table with every key in one text, so that hundreds of thousands of twins
// cost no allocation each. Every key comes from the one path of its file, so
// no key is ever added twice.
//
// Look-ups mostly follow the order of the additions (a "hash_" bucket lists
// the same names as its "2ha_" twin), so each look-up first tries the entry
// after the last one found; only when that fails does it fall back on the
// hash index, which is built the first time it is needed. A key whose folder
// holds no twin at all is answered without either.
class TwinTable {
public:
    void add(std::string_view key, const std::optional<Ripemd160Bytes>& digest) {
        const std::string_view folder = folder_of(key);
        if (folders_.empty() || folder != last_folder_) {
            folders_.emplace(folder);
            last_folder_.assign(folder);
        }
        Entry entry{keys_.size() + key.size(), false, {}};
        if (digest) {
            entry.valid = true;
            entry.digest = *digest;
        }
        entries_.push_back(entry);
        keys_.append(key.data(), key.size());
        if (!slots_.empty()) index_last();
    }

    // Nothing when the key has no twin; else the twin's digest, or nothing
    // there when its text was not valid.
    std::optional<std::optional<Ripemd160Bytes>> find(std::string_view key) {
        if (next_ < entries_.size() && key_at(next_) == key) return digest_of(next_++);
        if (!folders_.contains(folder_of(key))) return std::nullopt;
        if (slots_.empty()) grow();
        const auto at = index_of(key);
        if (!at) return std::nullopt;
        next_ = *at + 1;
        return digest_of(*at);
    }

    // Gives the memory back.
    void release() {
        keys_.release();
        entries_.release();
        slots_ = {};
        folders_ = {};
    }

private:
    struct Entry {
        size_t key_end;  // the key is the text between the previous entry's end and this one
        bool valid;
        Ripemd160Bytes digest;
    };
    // Hashes a text for a set of folders without building a string.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    // Everything before the last separator, that included; "" for the root.
    static std::string_view folder_of(std::string_view key) {
        const size_t slash = key.rfind('/');
        return slash == std::string_view::npos ? std::string_view() : key.substr(0, slash + 1);
    }
    static size_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }
    std::string_view key_at(size_t index) const {
        const size_t begin = index == 0 ? 0 : entries_[index - 1].key_end;
        return std::string_view(keys_.begin() + begin, entries_[index].key_end - begin);
    }
    std::optional<Ripemd160Bytes> digest_of(size_t index) const {
        if (!entries_[index].valid) return std::nullopt;
        return entries_[index].digest;
    }

    // A slot holds the entry's index + 1 (0: empty) and, above it, the top
    // half of the key's hash, so that probing past other keys stays inside
    // the slot table.
    static uint64_t slot_of(size_t index, size_t hash) {
        return ((hash >> 32) << 32) | (index + 1);
    }
    static bool same_tag(uint64_t slot, size_t hash) { return (slot >> 32) == (hash >> 32); }

    // Linear probing in a power-of-two table kept at most half full.
    std::optional<size_t> index_of(std::string_view key) const {
        const size_t hash = hash_of(key);
        for (size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            const uint64_t slot = slots_[i];
            if (slot == 0) return std::nullopt;
            if (!same_tag(slot, hash)) continue;
            const size_t index = static_cast<uint32_t>(slot) - 1;
            if (key_at(index) == key) return index;
        }
    }
    void place(size_t index, size_t hash) {
        for (size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i] != 0) continue;
            slots_[i] = slot_of(index, hash);
            return;
        }
    }
    void index_last() {
        if (2 * entries_.size() > slots_.size()) {
            grow();
            return;
        }
        place(entries_.size() - 1, hash_of(key_at(entries_.size() - 1)));
    }
    // (Re)builds the slots of every entry in a table at most half full.
    void grow() {
        size_t size = std::max<size_t>(1024, 2 * slots_.size());
        while (2 * entries_.size() > size) size *= 2;
        slots_.assign(size, 0);
        for (size_t i = 0; i < entries_.size(); ++i) place(i, hash_of(key_at(i)));
    }

    PlainArray<char> keys_;
    PlainArray<Entry> entries_;
    std::vector<uint64_t> slots_;  // empty until the first look-up that needs it
    size_t next_ = 0;              // the entry after the last one found
    std::unordered_set<std::string, TextHash, std::equal_to<>> folders_;
    std::string last_folder_;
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

// The list's order, that of PairKey (the bytes as memcmp compares them),
// decided on the first eight bytes read as one big-endian number whenever
// they differ, as they nearly always do between digests.
bool list_order(const PairKey& a, const PairKey& b) {
    uint64_t head_a;
    uint64_t head_b;
    std::memcpy(&head_a, a.bytes.data(), sizeof head_a);
    std::memcpy(&head_b, b.bytes.data(), sizeof head_b);
    if (head_a != head_b) {
        if constexpr (std::endian::native == std::endian::little) return std::byteswap(head_a) < std::byteswap(head_b);
        return head_a < head_b;
    }
    return std::memcmp(a.bytes.data() + sizeof head_a, b.bytes.data() + sizeof head_b,
                       PairKey::kSize - sizeof head_a) < 0;
}

// The pairing key: the path relative to the hash folder without the suffix.
std::string_view key_of(std::string_view rel, std::string_view suffix) {
    return rel.substr(0, rel.size() - suffix.size());
}

// The digest of a ".2ha": a bare digest, or a JSON object holding it under the
// first present of the accepted keys; nothing when that text, lower-cased, is
// not 40 hex digits.
Result<std::optional<Ripemd160Bytes>> read_twoha_digest(const HeldFolder& folder, const fs::path& path,
                                                        const char* name, std::string& buffer) {
    const std::string_view text = trim_unicode_ws(TRY(read_text_trimmed_into(folder, path, name, buffer)));
    Ripemd160Bytes digest{};
    if (text.empty() || text.front() != '{' || text.back() != '}') {
        // Lower-casing turns no character but an ASCII letter into a hex
        // digit, so the text is decoded as it stands, in either case.
        if (!decode_digest_text(text, digest)) return std::nullopt;
        return digest;
    }
    auto parsed = parse_json(text);
    if (!parsed) return fail(std::move(parsed).error().context(fmt::format("Invalid JSON in {}", path_display(path))));
    for (const std::string_view key : kTwohaJsonKeys) {
        const auto it = parsed->find(std::string(key));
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

namespace {

// Writes the ".2ha" twin's key of a ".hash" key into `out`; false, with `out`
// untouched, when no folder of the key begins with "hash_".
bool bucket_twin_key_into(std::string_view hash_key, std::string& out) {
    // Folders are every component before the last "/": the file's own name is
    // never a bucket.
    const size_t name_start = hash_key.rfind('/');
    if (name_start == std::string_view::npos) return false;
    size_t end = name_start;
    for (;;) {
        const size_t sep = end == 0 ? std::string_view::npos : hash_key.rfind('/', end - 1);
        const size_t begin = sep == std::string_view::npos ? 0 : sep + 1;
        if (hash_key.substr(begin, end - begin).starts_with(kHashBucketPrefix)) {
            out.assign(hash_key.substr(0, begin));
            out += kTwohaBucketPrefix;
            out += hash_key.substr(begin + kHashBucketPrefix.size());
            return true;
        }
        if (begin == 0) return false;
        end = begin - 1;
    }
}

}  // namespace

std::optional<std::string> bucket_twin_key(std::string_view hash_key) {
    std::string twin;
    if (!bucket_twin_key_into(hash_key, twin)) return std::nullopt;
    return twin;
}

namespace {

// What one walk of the hash folder finds: every valid ".hash" as its pair,
// the ".2ha" twins that disagree, and the counts.
struct HashTreeReading {
    PlainArray<PairKey> rows;
    std::vector<MismatchRow> mismatches;
    Counters counters;
};

Status read_hash_tree(const fs::path& hash_root, const BuildHashesGlobalOptions& options, HashTreeReading& reading) {
    // One walk takes both kinds. Every ".2ha" that can pair with a ".hash"
    // comes before it in the walk ("a.2ha" sorts before "a.hash", a "2ha_"
    // folder before its "hash_" sibling), so each ".hash" is taken where the
    // walk meets it. A failure of a ".hash" waits for the end of the walk: a
    // failing ".2ha" anywhere in the tree is reported before it, as when all
    // ".2ha" files were read first. A trailing separator lets the walk enter a
    // hash folder that is itself a link to a folder; everything below it is
    // still taken without following.
    TwinTable twins;
    std::string text_buffer;  // every file's text in turn
    // Each file is opened by its name in its folder, held open while the walk
    // goes through it: one lookup instead of one per component of its path.
    HeldFolder folder;
    auto read_twin = [&](const WalkEntry& entry) -> Status {
        ++reading.counters.twoha_files;
        const char* name = folder.hold_folder_of(entry.path.native());
        const std::optional<Ripemd160Bytes> digest = TRY(read_twoha_digest(folder, entry.path, name, text_buffer));
        if (!digest) {
            if (options.strict) return fail("Invalid ripemd160 in {}", path_display(entry.path));
            ++reading.counters.invalid_twoha_count;
        }
        twins.add(key_of(entry.rel.native(), kTwohaSuffix), digest);
        return {};
    };

    // A ".2ha" beside its ".hash" pairs by the same key; in the packet layout
    // the twin lives in the "2ha_" bucket of the same name.
    std::string twin_key;
    auto find_twin = [&](std::string_view key) -> std::optional<std::optional<Ripemd160Bytes>> {
        if (auto twin = twins.find(key)) return twin;
        if (bucket_twin_key_into(key, twin_key)) return twins.find(twin_key);
        return std::nullopt;
    };

    const bool look_up_twins = options.validate_twoha || options.strict;
    auto read_hash = [&](const WalkEntry& entry) -> Status {
        ++reading.counters.sha_hash_files;
        const std::string_view key = key_of(entry.rel.native(), kHashSuffix);
        const char* name = folder.hold_folder_of(entry.path.native());
        const std::string_view text = TRY(read_text_trimmed_into(folder, entry.path, name, text_buffer));
        Sha256Bytes sha{};
        // As for ".2ha": valid exactly when the lower-cased text is 64 hex digits.
        if (!decode_digest_text(text, sha)) {
            if (options.strict) return fail("Invalid sha256 in {}", path_display(entry.path));
            ++reading.counters.invalid_sha_count;
            return {};
        }
        const PairKey row = PairKey::from_bytes(sha, ripemd160_bytes(sha));
        reading.rows.push_back(row);
        if (!look_up_twins) return {};

        const auto twin = find_twin(key);
        if (!twin) {
            if (options.strict) return fail("Missing .2ha for key: {}", path_display(fs::path(key)));
            ++reading.counters.missing_2ha_count;
            return {};
        }
        if (!twin->has_value()) return {};  // counted as invalid when it was read
        if (std::ranges::equal(**twin, row.ripemd160())) return {};
        ++reading.counters.mismatched_2ha_count;
        if (options.strict || options.mismatch_report) reading.mismatches.push_back(MismatchRow{row, **twin});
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
    folder.release();
    twins.release();
    return {};
}

// The list, sorted by sha256 then ripemd160 (bytes order as hex texts do);
// returns the number of rows written.
Result<uint64_t> write_hashes_global_list(const fs::path& path, PlainArray<PairKey>& rows) {
    std::sort(rows.begin(), rows.end(), list_order);
    auto writer = TRY(NdjsonWriter::create(path));
    for (const PairKey& row : rows) TRY(writer.write_line(hashes_global_line(row)));
    TRY(writer.close());
    return writer.rows();
}

// The mismatched twins, sorted; whether the report was written.
Result<bool> write_mismatch_report(const BuildHashesGlobalOptions& options, const fs::path& path,
                                   std::vector<MismatchRow>& mismatches) {
    if (!options.mismatch_report || options.strict || mismatches.empty()) return false;
    std::sort(mismatches.begin(), mismatches.end(), [](const MismatchRow& a, const MismatchRow& b) {
        if (const auto c = a.expected <=> b.expected; c != 0) return c < 0;
        return a.observed < b.observed;
    });
    auto writer = TRY(NdjsonWriter::create(path));
    for (const MismatchRow& row : mismatches) TRY(writer.write_line(mismatch_line(row)));
    TRY(writer.close());
    return true;
}

Json hashes_global_summary(const BuildHashesGlobalOptions& options, const fs::path& run_root, const fs::path& hash_root,
                           const Outputs& out, const Counters& counters, bool mismatch_report_written) {
    Json summary = stamped_header("ts_utc", std::nullopt, options.clock);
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
    return summary;
}

}  // namespace

Status build_hashes_global(const BuildHashesGlobalOptions& options) {
    const fs::path run_root = TRY_CTX(canonical_path_named(options.run_root), "korvel-run-root");
    const fs::path hash_root = run_root / kAuditHashesDirName;
    if (!is_folder_at(hash_root)) return fail("Missing 02_AUDIT_HASHES: {}", path_display(hash_root));

    const Outputs out{options.out_path.value_or(hash_root / kHashesGlobalFileName),
                      hash_root / kHashesGlobalSummaryFileName, hash_root / kHashesGlobalMismatchesFileName};
    HashTreeReading reading;
    TRY(read_hash_tree(hash_root, options, reading));
    reading.counters.rows_written = TRY(write_hashes_global_list(out.list, reading.rows));
    reading.rows.release();
    const bool mismatch_report_written = TRY(write_mismatch_report(options, out.mismatches, reading.mismatches));
    const Json summary =
        hashes_global_summary(options, run_root, hash_root, out, reading.counters, mismatch_report_written);
    TRY(write_json_pretty(out.summary, summary));

    out_line("[DONE] Built HASHES_GLOBAL.ndjson (v5.1 pairing-safe)");
    out_line(json_pretty(summary));
    return {};
}

}  // namespace ostraval
