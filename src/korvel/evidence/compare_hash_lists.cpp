#include "korvel/evidence/compare_hash_lists.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <openssl/evp.h>

#include "korvel/evidence/hashes_global.hpp"
#include "korvel/utils/console.hpp"
#include "korvel/utils/digest.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/time.hpp"
#include "korvel/utils/unicode.hpp"

namespace ostraval {
namespace {

constexpr std::string_view kNullSampleMembers = R"("basename":null,"run_id":null,"bundle_id":null)";
constexpr std::array<std::string_view, 3> kSampleKeys = {"basename", "run_id", "bundle_id"};
// The length of a row as the global list writes it, with its line feed: a
// first guess at how many rows a file of a given size holds.
constexpr uint64_t kCanonicalLineBytes = 133;

// The fields of one row that the comparison reads: each value exactly as it
// stands between its quotes, or nothing when the row lacks the key.
struct PlainRow {
    std::optional<std::string_view> sha256;
    std::optional<std::string_view> ripemd160;
    std::array<std::optional<std::string_view>, 3> sample;
};

bool is_json_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A JSON string with no escape and no control character: its text between
// the quotes is its value.
bool scan_plain_string(std::string_view line, size_t& i, std::string_view& out) {
    if (i >= line.size() || line[i] != '"') return false;
    const size_t start = ++i;
    while (i < line.size()) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c == '"') {
            out = line.substr(start, i - start);
            ++i;
            return true;
        }
        if (c == '\\' || c < 0x20) return false;
        ++i;
    }
    return false;
}

// The fast reading of a row: a flat object whose keys and values are all
// plain strings, each of the keys read here at most once. Such a line is
// valid JSON and means exactly what the full parser would make of it; any
// other line (numbers, nesting, escapes, a repeated key, a syntax error) is
// left to the full parser, which also gives the error messages.
bool scan_plain_row(std::string_view line, PlainRow& row) {
    size_t i = 0;
    auto skip_ws = [&] {
        while (i < line.size() && is_json_ws(line[i])) ++i;
    };
    if (line.empty() || line[i++] != '{') return false;
    skip_ws();
    if (i < line.size() && line[i] == '}') {
        ++i;
    } else {
        for (;;) {
            std::string_view key;
            std::string_view value;
            if (!scan_plain_string(line, i, key)) return false;
            skip_ws();
            if (i >= line.size() || line[i++] != ':') return false;
            skip_ws();
            if (!scan_plain_string(line, i, value)) return false;
            skip_ws();
            std::optional<std::string_view>* slot = nullptr;
            if (key == "sha256") slot = &row.sha256;
            else if (key == "ripemd160") slot = &row.ripemd160;
            else if (key == kSampleKeys[0]) slot = &row.sample[0];
            else if (key == kSampleKeys[1]) slot = &row.sample[1];
            else if (key == kSampleKeys[2]) slot = &row.sample[2];
            if (slot) {
                if (slot->has_value()) return false;  // the parser decides which value stays
                *slot = value;
            }
            if (i >= line.size()) return false;
            const char c = line[i++];
            if (c == '}') break;
            if (c != ',') return false;
            skip_ws();
        }
    }
    return i == line.size();
}

// The row exactly as the global hash list writes it,
// {"ripemd160":"<40 hex>","sha256":"<64 hex>"}, read at fixed places. Such a
// row is a flat object of plain strings without samples, so the general
// reading would make the same pair of it; any other line goes that way.
constexpr std::string_view kCanonicalHead = R"({"ripemd160":")";
constexpr std::string_view kCanonicalMiddle = R"(","sha256":")";
constexpr std::string_view kCanonicalTail = R"("})";
constexpr size_t kCanonicalRipemdAt = kCanonicalHead.size();
constexpr size_t kCanonicalMiddleAt = kCanonicalRipemdAt + PairKey::kRipemd160HexSize;
constexpr size_t kCanonicalShaAt = kCanonicalMiddleAt + kCanonicalMiddle.size();
constexpr size_t kCanonicalTailAt = kCanonicalShaAt + PairKey::kSha256HexSize;
constexpr size_t kCanonicalSize = kCanonicalTailAt + kCanonicalTail.size();

static_assert(kCanonicalSize + 1 == kCanonicalLineBytes);

// Whether `line` holds `part` at `at`; the sizes are known when compiling, so
// the check needs no call.
template <size_t kAt, size_t kSize>
bool holds_at(std::string_view line, const std::string_view& part) {
    return std::memcmp(line.data() + kAt, part.data(), kSize) == 0;
}

bool read_canonical_row(std::string_view line, PairKey& key) {
    if (line.size() != kCanonicalSize || !holds_at<0, kCanonicalHead.size()>(line, kCanonicalHead) ||
        !holds_at<kCanonicalMiddleAt, kCanonicalMiddle.size()>(line, kCanonicalMiddle) ||
        !holds_at<kCanonicalTailAt, kCanonicalTail.size()>(line, kCanonicalTail))
        return false;
    const std::span<uint8_t> bytes(key.bytes);
    return decode_digest_text(line.substr(kCanonicalShaAt, PairKey::kSha256HexSize),
                              bytes.first(PairKey::kSha256Size)) &&
           decode_digest_text(line.substr(kCanonicalRipemdAt, PairKey::kRipemd160HexSize),
                              bytes.subspan(PairKey::kSha256Size));
}

std::string quoted(std::string_view plain) {
    std::string out;
    out.reserve(plain.size() + 2);
    out.push_back('"');
    out += plain;
    out.push_back('"');
    return out;
}

// The three sample members as compact text, from their compact values.
std::string sample_members_text(const std::array<std::string, 3>& values) {
    std::string out;
    for (size_t k = 0; k < kSampleKeys.size(); ++k) {
        if (k > 0) out.push_back(',');
        out.push_back('"');
        out += kSampleKeys[k];
        out += "\":";
        out += values[k];
    }
    return out;
}

Json parse_members(std::string_view members) {
    auto parsed = parse_json("{" + std::string(members) + "}");
    return parsed ? std::move(*parsed) : Json::object();
}

Json sample_object(std::string_view members, const PairKey& key) {
    Json sample = parse_members(members);
    sample["sha256"] = key.sha256_hex();
    sample["ripemd160"] = key.ripemd160_hex();
    return sample;
}

// The fingerprint of a multiset whose pairs come one by one, ascending: the
// line "{sha256}|{ripemd160}|{count}\n" of each pair into one SHA-256.
class MultisetFingerprint {
public:
    MultisetFingerprint() { buffer_.reserve(kFlushAt + kLongestLine); }

    void add(const PairCount& entry) {
        const size_t at = buffer_.size();
        buffer_.resize_and_overwrite(at + kLongestLine, [&](char* data, size_t) {
            char* p = write_hex(entry.key.sha256(), data + at);
            *p++ = '|';
            p = write_hex(entry.key.ripemd160(), p);
            *p++ = '|';
            p = std::to_chars(p, p + kCountDigits, entry.count).ptr;
            *p++ = '\n';
            return static_cast<size_t>(p - data);
        });
        if (buffer_.size() >= kFlushAt) {
            stream_.update(buffer_);
            buffer_.clear();
        }
    }

    // {"sha256_fingerprint", "ripemd160_fingerprint"}.
    Json finish() {
        stream_.update(buffer_);
        buffer_.clear();
        const Sha256Bytes digest = stream_.finish();
        Json out = Json::object();
        out["sha256_fingerprint"] = hex_encode(digest);
        out["ripemd160_fingerprint"] = hex_encode(ripemd160_bytes(digest));
        return out;
    }

private:
    static constexpr size_t kFlushAt = 1 << 16;
    static constexpr size_t kCountDigits = std::numeric_limits<uint32_t>::digits10 + 1;
    static constexpr size_t kLongestLine =
        PairKey::kSha256HexSize + 1 + PairKey::kRipemd160HexSize + 1 + kCountDigits + 1;
    Sha256Stream stream_;
    std::string buffer_;
};

// The counts of a multiset that the summary reports, pair by pair.
struct MultisetTally {
    uint64_t keys_with_duplicates = 0;
    uint64_t duplicate_instances = 0;
    uint64_t total = 0;

    void add(uint32_t count) {
        if (count > 1) ++keys_with_duplicates;
        duplicate_instances += count - 1;
        total += count;
    }
    // {"keys_with_duplicates", "duplicate_instances"}.
    Json duplicates() const {
        Json out = Json::object();
        out["keys_with_duplicates"] = keys_with_duplicates;
        out["duplicate_instances"] = duplicate_instances;
        return out;
    }
};

// What the summary reports of one side's multiset.
struct SideFigures {
    Json fingerprint;
    Json duplicates;
    uint64_t valid_rows = 0;
};

// A batch of one list's pairs, ascending, each with how many valid rows hold
// it; beside them the sample members of the pairs whose first row has any,
// by index into `runs`, ascending.
struct RunChunk {
    std::vector<PairCount> runs;
    std::vector<std::pair<uint32_t, std::string>> members;
};

// Hands one side's chunks from the thread that reads its list to the one that
// compares. Giving up (a list out of pair order) wakes and releases both.
//
// Chunks go round: a chunk taken is handed back for the next, so that its
// memory, once touched, serves the whole list (first use of fresh memory is
// costly where page faults are).
class RunChannel {
public:
    // Takes the chunk's runs, leaving a spare chunk's (empty) in their place.
    void push(RunChunk& chunk) {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] { return queue_.size() < kDepth || abandoned_.load(std::memory_order_relaxed); });
        if (abandoned_.load(std::memory_order_relaxed)) return;
        queue_.push_back(std::move(chunk));
        chunk = {};
        if (!spares_.empty()) {
            chunk = std::move(spares_.back());
            spares_.pop_back();
        }
        ready_.notify_one();
    }

    // No further chunk comes.
    void close() {
        {
            const std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    // Replaces `chunk`, whose runs are done with, by the next; false once the
    // channel is closed and empty, or given up.
    bool pop(RunChunk& chunk) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || closed_ || abandoned_.load(std::memory_order_relaxed); });
        if (queue_.empty() || abandoned_.load(std::memory_order_relaxed)) return false;
        if (chunk.runs.capacity() > 0) {
            chunk.runs.clear();
            chunk.members.clear();
            spares_.push_back(std::move(chunk));
        }
        chunk = std::move(queue_.front());
        queue_.pop_front();
        space_.notify_one();
        return true;
    }

    void abandon() {
        {
            const std::lock_guard lock(mutex_);
            abandoned_.store(true, std::memory_order_relaxed);
        }
        space_.notify_all();
        ready_.notify_all();
    }
    bool abandoned() const { return abandoned_.load(std::memory_order_relaxed); }

private:
    static constexpr size_t kDepth = 4;
    std::mutex mutex_;
    std::condition_variable space_;
    std::condition_variable ready_;
    std::deque<RunChunk> queue_;
    std::vector<RunChunk> spares_;
    bool closed_ = false;
    std::atomic<bool> abandoned_{false};
};

// The order of two pairs, as their bytes compare. Sorted pairs seldom share
// their first eight bytes: those decide without a call.
std::strong_ordering key_order(const PairKey& a, const PairKey& b) {
    uint64_t head_a;
    uint64_t head_b;
    std::memcpy(&head_a, a.bytes.data(), sizeof head_a);
    std::memcpy(&head_b, b.bytes.data(), sizeof head_b);
    if (head_a != head_b) {
        if constexpr (std::endian::native == std::endian::little) {
            head_a = __builtin_bswap64(head_a);
            head_b = __builtin_bswap64(head_b);
        }
        return head_a <=> head_b;
    }
    return a <=> b;
}

// Folds the valid pairs of a list in pair order, as they are read, into runs
// of equal pairs; the first row of a run is the pair's first valid row, whose
// sample members the run keeps. Computes the side's figures on the way and
// hands full batches on. A pair below the one before ends it: the list is not
// in pair order, and the streaming comparison is given up.
class RunFolder {
public:
    // Takes a full chunk's runs, or only reads them; the chunk is emptied after.
    using Flush = std::function<void(RunChunk&)>;

    RunFolder(RunChannel& channel, Flush flush) : channel_(channel), flush_(std::move(flush)) {
        chunk_.runs.reserve(kChunkRuns);
    }

    bool abandoned() const { return channel_.abandoned(); }

    void add(const PairKey& key) {
        if (open_) {
            const auto order = key_order(key, run_.key);
            if (order == 0) {
                ++run_.count;
                last_opened_ = false;
                return;
            }
            if (order < 0) {
                channel_.abandon();
                return;
            }
            close_run();
        }
        run_ = PairCount{key, 1};
        open_ = true;
        last_opened_ = true;
    }

    void members_of_last(std::string members) {
        if (!last_opened_) return;
        run_members_ = std::move(members);
        has_members_ = true;
    }

    // After the last row: hands on what is left.
    void finish() {
        if (abandoned()) return;
        if (open_) close_run();
        open_ = false;
        if (!chunk_.runs.empty()) flush_(chunk_);
        chunk_ = {};
    }

    SideFigures figures() { return SideFigures{fingerprint_.finish(), tally_.duplicates(), tally_.total}; }

private:
    static constexpr size_t kChunkRuns = 4096;

    void close_run() {
        fingerprint_.add(run_);
        tally_.add(run_.count);
        if (has_members_) {
            chunk_.members.emplace_back(static_cast<uint32_t>(chunk_.runs.size()), std::move(run_members_));
            has_members_ = false;
        }
        chunk_.runs.push_back(run_);
        if (chunk_.runs.size() == kChunkRuns) {
            flush_(chunk_);
            chunk_.runs.clear();
            chunk_.members.clear();
            chunk_.runs.reserve(kChunkRuns);
        }
    }

    RunChannel& channel_;
    Flush flush_;
    RunChunk chunk_;
    PairCount run_;
    bool open_ = false;
    bool last_opened_ = false;
    std::string run_members_;
    bool has_members_ = false;
    MultisetFingerprint fingerprint_;
    MultisetTally tally_;
};

// The sample members of a chunk's run, all three null when it has none;
// `cursor` walks the chunk's members as the index grows.
std::string members_at(const RunChunk& chunk, size_t index, size_t& cursor) {
    while (cursor < chunk.members.size() && chunk.members[cursor].first < index) ++cursor;
    if (cursor < chunk.members.size() && chunk.members[cursor].first == index) return chunk.members[cursor].second;
    return std::string(kNullSampleMembers);
}

// Compares the source's runs, as the source list is read, with the windows
// list's runs from its channel: both ascending, so one pass finds each side's
// surplus and the distinct pairs of both.
class RunMerger {
public:
    explicit RunMerger(RunChannel& windows) : windows_(windows) {}

    void source_chunk(const RunChunk& chunk) {
        size_t cursor = 0;
        for (size_t i = 0; i < chunk.runs.size(); ++i) {
            if (windows_.abandoned()) return;
            const PairCount& source = chunk.runs[i];
            const PairCount* windows = windows_head();
            auto order = std::strong_ordering::greater;
            while (windows && (order = key_order(windows->key, source.key)) < 0) {
                windows_only(*windows);
                windows = windows_head();
            }
            uint32_t there = 0;
            if (windows && order == 0) {
                there = windows->count;
                if (there > source.count) add_extra(*windows, there - source.count);
                next_windows();
            }
            ++union_;
            if (source.count > there)
                missing_.push_back(DiffRows::Run{source.key, source.count - there, members_at(chunk, i, cursor)});
        }
    }

    // After the source's last run: the rest of the windows runs.
    void finish() {
        while (const PairCount* windows = windows_head()) windows_only(*windows);
    }

    uint64_t distinct_pairs_union() const { return union_; }
    std::vector<DiffRows::Run> take_missing() { return std::move(missing_); }
    std::vector<DiffRows::Run> take_extras() { return std::move(extras_); }

private:
    const PairCount* windows_head() {
        while (at_ >= chunk_.runs.size()) {
            if (ended_) return nullptr;
            if (!windows_.pop(chunk_)) {
                ended_ = true;
                return nullptr;
            }
            at_ = 0;
            cursor_ = 0;
        }
        return &chunk_.runs[at_];
    }
    void next_windows() { ++at_; }
    void add_extra(const PairCount& windows, uint32_t surplus) {
        extras_.push_back(DiffRows::Run{windows.key, surplus, members_at(chunk_, at_, cursor_)});
    }
    void windows_only(const PairCount& windows) {
        add_extra(windows, windows.count);
        ++union_;
        next_windows();
    }

    RunChannel& windows_;
    RunChunk chunk_;
    size_t at_ = 0;
    size_t cursor_ = 0;
    bool ended_ = false;
    uint64_t union_ = 0;
    std::vector<DiffRows::Run> missing_;
    std::vector<DiffRows::Run> extras_;
};

// Reads one list: counts rows, quarantines invalid ones, gathers every valid
// row's pair with its sequence number for the sort that follows.
class ListLoader {
public:
    // With a folder, the valid pairs go to it as they are read and nothing is
    // gathered; without one they are gathered for sorting.
    ListLoader(const fs::path& path, std::string_view label, bool strict, RunFolder* folder = nullptr)
        : path_(path), label_(label), strict_(strict), folder_(folder) {
        if (folder_) return;
        std::error_code ec;
        const uint64_t size = fs::file_size(path, ec);
        if (!ec) entries_.reserve(static_cast<size_t>(size / kCanonicalLineBytes) + 16);
    }

    Status line(size_t line_no, std::string_view text) {
        // Once the streaming comparison is given up, the rest of its reading
        // serves nothing.
        if (folder_ && folder_->abandoned()) return {};
        ++list_.rows_read;
        if (PairKey key; read_canonical_row(text, key)) return add_valid(key);
        PlainRow plain;
        if (scan_plain_row(text, plain)) {
            return row(line_no, plain.sha256.value_or(""), plain.ripemd160.value_or(""), [&] {
                std::array<Json, 3> values;
                for (size_t k = 0; k < 3; ++k)
                    if (plain.sample[k]) values[k] = std::string(*plain.sample[k]);
                return values;
            }, [&]() -> std::optional<std::string> {
                if (!plain.sample[0] && !plain.sample[1] && !plain.sample[2]) return std::nullopt;
                std::array<std::string, 3> values;
                for (size_t k = 0; k < 3; ++k) values[k] = plain.sample[k] ? quoted(*plain.sample[k]) : "null";
                return sample_members_text(values);
            });
        }

        auto parsed = parse_json(text);
        if (!parsed)
            return fail(std::move(parsed).error().context(
                fmt::format("Invalid NDJSON at {}:{}", path_display(path_), line_no)));
        if (!parsed->is_object())
            return fail("NDJSON row is not an object at {}:{}", path_display(path_), line_no);
        const Json& object = *parsed;
        auto text_of = [&](const char* key) -> std::string_view {
            const auto it = object.find(key);
            if (it == object.end() || !it->is_string()) return {};
            return it->get_ref<const std::string&>();
        };
        auto find_sample = [&](size_t k) -> const Json* {
            const auto it = object.find(std::string(kSampleKeys[k]));
            return it == object.end() ? nullptr : &*it;
        };
        return row(line_no, text_of("sha256"), text_of("ripemd160"), [&] {
            std::array<Json, 3> values;
            for (size_t k = 0; k < 3; ++k)
                if (const Json* v = find_sample(k)) values[k] = *v;
            return values;
        }, [&]() -> std::optional<std::string> {
            if (!find_sample(0) && !find_sample(1) && !find_sample(2)) return std::nullopt;
            std::array<std::string, 3> values;
            for (size_t k = 0; k < 3; ++k) {
                const Json* v = find_sample(k);
                values[k] = v ? json_compact(*v) : "null";
            }
            return sample_members_text(values);
        });
    }

    // The list's own errors, judged once every line has been read.
    Status check() {
        if (strict_failure_) return fail(std::move(*strict_failure_));
        if (list_.rows_read == 0)
            return fail("{} global hash list is empty: {}", label_, path_display(path_));
        if (valid_rows_ == 0)
            return fail("{} contained no valid hash pairs after validation: {}", label_, path_display(path_));
        return {};
    }

    // The list without its pairs, which went to the folder.
    Result<LoadedHashList> finish_streamed() {
        TRY(check());
        return std::move(list_);
    }

    Result<LoadedHashList> finish() {
        TRY(check());

        // Equal pairs end up adjacent, the first valid row of each in front.
        // A list as the global hash list writes it is in this order already.
        const auto by_pair_then_row = [](const PairCount& a, const PairCount& b) {
            if (const auto c = a.key <=> b.key; c != 0) return c < 0;
            return a.count < b.count;
        };
        if (!std::is_sorted(entries_.begin(), entries_.end(), by_pair_then_row))
            std::sort(entries_.begin(), entries_.end(), by_pair_then_row);
        size_t out = 0;
        for (size_t i = 0; i < entries_.size();) {
            size_t j = i + 1;
            while (j < entries_.size() && entries_[j].key == entries_[i].key) ++j;
            const uint32_t first_seq = entries_[i].count;
            if (!extras_.empty()) {
                const auto it = std::lower_bound(extras_.begin(), extras_.end(), first_seq,
                                                 [](const auto& e, uint32_t seq) { return e.first < seq; });
                if (it != extras_.end() && it->first == first_seq)
                    list_.samples.members.emplace_back(entries_[i].key, std::move(it->second));
            }
            entries_[out++] = PairCount{entries_[i].key, static_cast<uint32_t>(j - i)};
            i = j;
        }
        entries_.resize(out);
        // Giving back spare room copies the list; worth it only when many
        // rows folded into duplicates.
        if (entries_.capacity() - out > out / 4) entries_.shrink_to_fit();
        extras_ = {};
        list_.pair_counts = std::move(entries_);
        return std::move(list_);
    }

private:
    // A valid row's pair, numbered in file order.
    Status add_valid(const PairKey& key) {
        if (valid_rows_ == std::numeric_limits<uint32_t>::max())
            return fail("{} global hash list holds too many rows: {}", label_, path_display(path_));
        if (folder_)
            folder_->add(key);
        else
            entries_.push_back(PairCount{key, valid_rows_});
        ++valid_rows_;
        return {};
    }

    // The sample members of the valid row just added.
    void add_members(std::string members) {
        if (folder_)
            folder_->members_of_last(std::move(members));
        else
            extras_.emplace_back(valid_rows_ - 1, std::move(members));
    }

    template <class SampleValues, class SampleMembers>
    Status row(size_t line_no, std::string_view sha_raw, std::string_view rmd_raw,
               const SampleValues& sample_values, const SampleMembers& sample_members) {
        const std::string_view sha = trim_unicode_ws(sha_raw);
        const std::string_view rmd = trim_unicode_ws(rmd_raw);
        PairKey key;
        const std::span<uint8_t> bytes(key.bytes);
        std::string error;
        if (sha.empty() || rmd.empty()) {
            error = "missing sha256 or ripemd160";
        } else if (!decode_digest_text(sha, bytes.first(PairKey::kSha256Size))) {
            error = "invalid sha256 format: " + to_lower_full(sha);
        } else if (!decode_digest_text(rmd, bytes.subspan(PairKey::kSha256Size))) {
            error = "invalid ripemd160 format: " + to_lower_full(rmd);
        }

        if (error.empty()) {
            TRY(add_valid(key));
            if (auto members = sample_members()) add_members(std::move(*members));
            return {};
        }

        if (list_.invalid_rows.size() < kMaxKeptInvalidRows) {
            const std::array<Json, 3> values = sample_values();
            Json invalid = Json::object();
            invalid["lineno"] = line_no;
            invalid["error"] = error;
            invalid["sha256"] = to_lower_full(sha);
            invalid["ripemd160"] = to_lower_full(rmd);
            for (size_t k = 0; k < 3; ++k) invalid[std::string(kSampleKeys[k])] = values[k];
            list_.invalid_rows.push_back(std::move(invalid));
        }
        if (strict_) {
            // The first invalid row decides, once every line has been read:
            // a line that is no JSON object, anywhere in the list, comes first.
            if (!strict_failure_)
                strict_failure_ = Error(fmt::format("{} invalid row at {}:{}: {}", label_, path_display(path_), line_no, error));
            return {};
        }
        ++list_.invalid_count;
        return {};
    }

    const fs::path& path_;
    std::string_view label_;
    bool strict_;
    std::optional<Error> strict_failure_;
    RunFolder* folder_;
    LoadedHashList list_;
    uint32_t valid_rows_ = 0;
    std::vector<PairCount> entries_;  // key and valid-row sequence number
    std::vector<std::pair<uint32_t, std::string>> extras_;  // sample members by sequence number
};

// Runs the work on a thread beside the caller's; where no thread can be
// started it runs when its result is asked for.
template <class Work>
auto beside(Work&& work) {
    return std::async(std::launch::async | std::launch::deferred, std::forward<Work>(work));
}

std::string diff_line(std::string_view origin, const DiffRows::Run& run) {
    std::string line;
    line.reserve(300 + run.sample_members.size());
    line += "{\"origin\":";
    line += origin;
    line += ",\"ripemd160\":\"";
    append_hex(line, run.key.ripemd160());
    line += "\",\"sample\":{";
    line += run.sample_members;
    line += ",\"sha256\":\"";
    append_hex(line, run.key.sha256());
    line += "\",\"ripemd160\":\"";
    append_hex(line, run.key.ripemd160());
    line += "\"},\"sha256\":\"";
    append_hex(line, run.key.sha256());
    line += "\"}";
    return line;
}

}  // namespace

std::string_view PairSamples::members_of(const PairKey& key) const {
    const auto it = std::lower_bound(members.begin(), members.end(), key,
                                     [](const auto& entry, const PairKey& k) { return entry.first < k; });
    if (it != members.end() && it->first == key) return it->second;
    return kNullSampleMembers;
}

Json PairSamples::object_of(const PairKey& key) const { return sample_object(members_of(key), key); }

uint64_t DiffRows::row_count() const {
    uint64_t total = 0;
    for (const Run& run : runs) total += run.count;
    return total;
}

Status DiffRows::for_each_line(const std::function<Status(std::string_view)>& line) const {
    const std::string origin = json_compact(Json(label));
    for (const Run& run : runs) {
        const std::string text = diff_line(origin, run);
        for (uint32_t n = 0; n < run.count; ++n) TRY(line(text));
    }
    return {};
}

std::vector<NdjsonRow> DiffRows::rows() const {
    std::vector<NdjsonRow> out;
    for (const Run& run : runs) {
        NdjsonRow row;
        row["sha256"] = run.key.sha256_hex();
        row["ripemd160"] = run.key.ripemd160_hex();
        row["origin"] = label;
        row["sample"] = sample_object(run.sample_members, run.key);
        for (uint32_t n = 0; n < run.count; ++n) out.push_back(row);
    }
    return out;
}

Result<fs::path> locate_global_hash_list(const fs::path& run_root, std::string_view label) {
    const fs::path list = run_root / kAuditHashesDirName / kHashesGlobalFileName;
    std::error_code ec;
    if (!fs::is_directory(run_root, ec))
        return fail("{} RUN root is not a directory:\n    {}", label, path_display(run_root));
    if (!fs::is_regular_file(list, ec))
        return fail("{} global hash list missing:\n    {}", label, path_display(list));
    return list;
}

Result<LoadedHashList> load_global_hash_list(const fs::path& path, std::string_view label, bool strict) {
    ListLoader loader(path, label, strict);
    TRY(for_each_ndjson_line(path, [&](size_t line_no, std::string_view text) { return loader.line(line_no, text); }));
    return loader.finish();
}

Json pair_multiset_fingerprint(const PairCounts& counts) {
    MultisetFingerprint fingerprint;
    for (const PairCount& entry : counts) fingerprint.add(entry);
    return fingerprint.finish();
}

Json duplicates_summary(const PairCounts& counts) {
    MultisetTally tally;
    for (const PairCount& entry : counts) tally.add(entry.count);
    return tally.duplicates();
}

uint64_t sum_multiset_counts(const PairCounts& counts) {
    uint64_t total = 0;
    for (const PairCount& entry : counts) total += entry.count;
    return total;
}

PairCounts multiset_surplus(const PairCounts& side, const PairCounts& other) {
    PairCounts out;
    size_t j = 0;
    for (const PairCount& entry : side) {
        while (j < other.size() && other[j].key < entry.key) ++j;
        const uint32_t there = j < other.size() && other[j].key == entry.key ? other[j].count : 0;
        if (entry.count > there) out.push_back(PairCount{entry.key, entry.count - there});
    }
    return out;
}

uint64_t distinct_pairs_union(const PairCounts& a, const PairCounts& b) {
    uint64_t total = 0;
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() || j < b.size()) {
        ++total;
        if (j >= b.size() || (i < a.size() && a[i].key < b[j].key)) {
            ++i;
        } else if (i >= a.size() || b[j].key < a[i].key) {
            ++j;
        } else {
            ++i;
            ++j;
        }
    }
    return total;
}

DiffRows diff_pair_multisets(const PairCounts& surplus, std::string_view label, const PairSamples& samples) {
    DiffRows rows;
    rows.label = std::string(label);
    rows.runs.reserve(surplus.size());
    for (const PairCount& entry : surplus)  // ascending already
        rows.runs.push_back(DiffRows::Run{entry.key, entry.count, std::string(samples.members_of(entry.key))});
    return rows;
}

Result<uint64_t> write_diff_rows(const fs::path& path, const DiffRows& rows) {
    auto writer = TRY(NdjsonWriter::create(path));
    TRY(rows.for_each_line([&](std::string_view line) { return writer.write_line(line); }));
    TRY(writer.close());
    return static_cast<uint64_t>(writer.rows());
}

namespace {

// Everything the outputs are made of, however the lists were compared.
struct Comparison {
    LoadedHashList source;
    LoadedHashList windows;
    SideFigures source_figures;
    SideFigures windows_figures;
    uint64_t distinct_pairs_union = 0;
    DiffRows missing;
    DiffRows extras;
};

// Each list read whole and sorted, then compared. The two lists are
// independent until they are compared: each is read on a thread of its own.
// The source's error still comes first.
Result<Comparison> compare_gathered(const fs::path& source_list, const fs::path& windows_list, bool strict) {
    auto windows_loaded = beside([&] { return load_global_hash_list(windows_list, "WINDOWS", strict); });
    Result<LoadedHashList> source_loaded = load_global_hash_list(source_list, "SOURCE", strict);
    Comparison c;
    c.source = TRY(std::move(source_loaded));
    c.windows = TRY(windows_loaded.get());
    const PairCounts& source = c.source.pair_counts;
    const PairCounts& windows = c.windows.pair_counts;
    c.missing = diff_pair_multisets(multiset_surplus(source, windows), "SOURCE", c.source.samples);
    c.extras = diff_pair_multisets(multiset_surplus(windows, source), "WINDOWS", c.windows.samples);
    auto windows_fingerprint = beside([&] { return pair_multiset_fingerprint(windows); });
    c.source_figures = SideFigures{pair_multiset_fingerprint(source), duplicates_summary(source), sum_multiset_counts(source)};
    c.windows_figures =
        SideFigures{windows_fingerprint.get(), duplicates_summary(windows), sum_multiset_counts(windows)};
    c.distinct_pairs_union = distinct_pairs_union(source, windows);
    return c;
}

// Reads a list into its folder; the folder is finished also after an error,
// so that the side comparing with it sees its end.
Result<LoadedHashList> load_streamed(const fs::path& path, std::string_view label, bool strict, RunFolder& folder) {
    ListLoader loader(path, label, strict, &folder);
    Status read = for_each_ndjson_line(path, [&](size_t line_no, std::string_view text) { return loader.line(line_no, text); });
    folder.finish();
    TRY(std::move(read));
    return loader.finish_streamed();
}

// Lists in pair order, as the global hash list writes them, are compared as
// they are read, each on a thread of its own, without holding their pairs:
// the same results as compare_gathered in one pass and little memory. Sets
// `streamed` to false, with nothing else done that counts, when a list turns
// out not to be in pair order or no thread can be started; the lists are
// then gathered. The source's error still comes first.
Result<Comparison> compare_streamed(const fs::path& source_list, const fs::path& windows_list, bool strict,
                                    bool& streamed) {
    streamed = true;
    RunChannel channel;
    RunMerger merger(channel);
    RunFolder windows_folder(channel, [&](RunChunk& chunk) { channel.push(chunk); });
    RunFolder source_folder(channel, [&](RunChunk& chunk) { merger.source_chunk(chunk); });
    std::optional<Result<LoadedHashList>> windows_loaded;
    std::thread windows_reader;
    try {
        windows_reader = std::thread([&] {
            windows_loaded = load_streamed(windows_list, "WINDOWS", strict, windows_folder);
            channel.close();
        });
    } catch (const std::system_error&) {
        streamed = false;
        return Comparison{};
    }
    Result<LoadedHashList> source_loaded = load_streamed(source_list, "SOURCE", strict, source_folder);
    merger.finish();
    windows_reader.join();
    if (channel.abandoned()) {
        streamed = false;
        return Comparison{};
    }

    Comparison c;
    c.source = TRY(std::move(source_loaded));
    c.windows = TRY(std::move(*windows_loaded));
    c.source_figures = source_folder.figures();
    c.windows_figures = windows_folder.figures();
    c.distinct_pairs_union = merger.distinct_pairs_union();
    c.missing = DiffRows{"SOURCE", merger.take_missing()};
    c.extras = DiffRows{"WINDOWS", merger.take_extras()};
    return c;
}

}  // namespace

Status compare_hash_lists(const CompareHashListsOptions& options) {
    const fs::path source_root = TRY_CTX(canonical_path(options.source_run_root), "source-run-root");
    const fs::path windows_root = TRY_CTX(canonical_path(options.windows_run_root), "windows-run-root");
    const fs::path source_list = TRY(locate_global_hash_list(source_root, "SOURCE"));
    const fs::path windows_list = TRY(locate_global_hash_list(windows_root, "WINDOWS"));
    bool streamed = false;
    Result<Comparison> compared = compare_streamed(source_list, windows_list, options.strict, streamed);
    if (!streamed) compared = compare_gathered(source_list, windows_list, options.strict);
    const Comparison lists = TRY(std::move(compared));
    const LoadedHashList& source = lists.source;
    const LoadedHashList& windows = lists.windows;

    const fs::path& out_dir = options.out_dir;
    const fs::path summary_path = out_dir / kCompareSummaryFileName;
    const fs::path missing_path = out_dir / kMissingGlobalFileName;
    const fs::path extras_path = out_dir / kExtrasGlobalFileName;
    const fs::path invalid_source_path = out_dir / kInvalidSourceFileName;
    const fs::path invalid_windows_path = out_dir / kInvalidWindowsFileName;

    const uint64_t missing_count = TRY(write_diff_rows(missing_path, lists.missing));
    const uint64_t extras_count = TRY(write_diff_rows(extras_path, lists.extras));

    // A side without invalid rows leaves an earlier run's file where it is.
    Json invalid_source_artifact = nullptr;
    Json invalid_windows_artifact = nullptr;
    if (source.invalid_count > 0) {
        TRY(write_ndjson_values(invalid_source_path, source.invalid_rows));
        invalid_source_artifact = path_display(invalid_source_path);
    }
    if (windows.invalid_count > 0) {
        TRY(write_ndjson_values(invalid_windows_path, windows.invalid_rows));
        invalid_windows_artifact = path_display(invalid_windows_path);
    }

    const Json& source_fingerprint = lists.source_figures.fingerprint;
    const Json& windows_fingerprint = lists.windows_figures.fingerprint;
    const bool fingerprints_match = source_fingerprint["sha256_fingerprint"] == windows_fingerprint["sha256_fingerprint"];
    const bool any_invalid = source.invalid_count > 0 || windows.invalid_count > 0;
    const bool pass = missing_count == 0 && extras_count == 0 && (!any_invalid || !options.fail_on_invalid);

    Json summary = Json::object();
    summary["ts_utc"] = format_utc_iso(read_clock(options.clock));
    Json& inputs = summary["inputs"] = Json::object();
    inputs["source_run_root"] = path_display(source_root);
    inputs["windows_run_root"] = path_display(windows_root);
    inputs["source_global_path"] = path_display(source_list);
    inputs["windows_global_path"] = path_display(windows_list);
    Json& counts = summary["counts"] = Json::object();
    counts["source_total_rows_read"] = source.rows_read;
    counts["windows_total_rows_read"] = windows.rows_read;
    counts["source_valid_rows"] = lists.source_figures.valid_rows;
    counts["windows_valid_rows"] = lists.windows_figures.valid_rows;
    counts["source_invalid_rows"] = source.invalid_count;
    counts["windows_invalid_rows"] = windows.invalid_count;
    counts["distinct_pairs_union"] = lists.distinct_pairs_union;
    counts["missing_count"] = missing_count;
    counts["extras_count"] = extras_count;
    Json& fingerprints = summary["fingerprints"] = Json::object();
    fingerprints["source"] = source_fingerprint;
    fingerprints["windows"] = windows_fingerprint;
    fingerprints["match"] = fingerprints_match;
    Json& duplicates = summary["duplicates"] = Json::object();
    duplicates["source"] = lists.source_figures.duplicates;
    duplicates["windows"] = lists.windows_figures.duplicates;
    Json& policy = summary["policy"] = Json::object();
    policy["comparison_key"] = "(sha256,ripemd160) multiset";
    policy["paths_ignored"] = true;
    policy["names_ignored"] = true;
    policy["strict"] = options.strict;
    policy["fail_on_invalid"] = options.fail_on_invalid;
    policy["invalid_rows_quarantined"] = true;
    policy["diff_output_sorted"] = true;
    policy["diff_rows_include_samples"] = true;
    summary["result"] = pass ? kParityPass : kParityFail;
    Json& artifacts = summary["artifacts"] = Json::object();
    artifacts["summary"] = path_display(summary_path);
    artifacts["missing"] = path_display(missing_path);
    artifacts["extras"] = path_display(extras_path);
    artifacts["invalid_source"] = invalid_source_artifact;
    artifacts["invalid_windows"] = invalid_windows_artifact;

    TRY(create_dir_all(out_dir));
    TRY(write_json_pretty(summary_path, summary));

    // The report: values taken from the summary in their compact JSON form,
    // paths as plain text.
    const Json& c = summary.at("counts");
    out_line("=== KORVEL v5 - Compare Hash Lists (HASH-ONLY) ===");
    out_line("\tSOURCE : {}", path_display(source_list));
    out_line("\tWINDOWS: {}", path_display(windows_list));
    out_line("");
    out_line("SOURCE rows read   : {}", json_compact(c.at("source_total_rows_read")));
    out_line("WINDOWS rows read  : {}", json_compact(c.at("windows_total_rows_read")));
    out_line("SOURCE valid rows  : {}", json_compact(c.at("source_valid_rows")));
    out_line("WINDOWS valid rows : {}", json_compact(c.at("windows_valid_rows")));
    out_line("SOURCE invalid rows: {}", json_compact(c.at("source_invalid_rows")));
    out_line("WINDOWS invalid rows:{}", json_compact(c.at("windows_invalid_rows")));
    out_line("");
    out_line("MISSING     : {}", json_compact(c.at("missing_count")));
    out_line("EXTRAS      : {}", json_compact(c.at("extras_count")));
    out_line("");
    const Json& f = summary.at("fingerprints");
    out_line("FINGERPRINTS (multiset canonical):");
    out_line("  SOURCE  sha256: {}", json_compact(f.at("source").at("sha256_fingerprint")));
    out_line("  WINDOWS sha256: {}", json_compact(f.at("windows").at("sha256_fingerprint")));
    out_line("  MATCH         : {}", json_compact(f.at("match")));
    out_line("");
    out_line("RESULT      : {}", json_compact(summary.at("result")));
    out_line("");
    out_line("Artifacts:");
    for (const char* name : {"summary", "missing", "extras", "invalid_source", "invalid_windows"}) {
        const Json& path = summary.at("artifacts").at(name);
        if (path.is_string()) out_line("  {}", path.get_ref<const std::string&>());
    }
    out_line("ts_utc: {}", json_compact(summary.at("ts_utc")));
    return {};
}

}  // namespace ostraval
