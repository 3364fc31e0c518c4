#include "korvel/evidence/hash_list_loader.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "korvel/evidence/hash_list_merge.hpp"
#include "korvel/utils/file_names.hpp"
#include "korvel/utils/ndjson.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/presence.hpp"
#include "korvel/utils/unicode.hpp"

namespace ostraval {
namespace {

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

// Reads one list: counts rows, quarantines invalid ones, gathers every valid
// row's pair with its sequence number for the sort that follows.
class ListLoader {
public:
    // With a folder, the valid pairs go to it as they are read and nothing is
    // gathered; without one they are gathered for sorting.
    ListLoader(const fs::path& path, std::string_view label, bool strict, RunFolder* folder = nullptr)
        : path_(path), label_(label), strict_(strict), folder_(folder) {
        if (folder_) return;
        struct stat st{};
        if (stat_at_path(path, st) == 0 && S_ISREG(st.st_mode))
            entries_.reserve(static_cast<uint64_t>(st.st_size) / kCanonicalLineBytes + 16);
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

}  // namespace

Result<fs::path> locate_global_hash_list(const fs::path& run_root, std::string_view label) {
    const fs::path list = run_root / kAuditHashesDirName / kHashesGlobalFileName;
    if (!is_folder_at(run_root))
        return fail("{} RUN root is not a directory:\n    {}", label, path_display(run_root));
    // Whatever else stands at the name is read, and so refused by name.
    if (!file_stands_at(list)) return fail("{} global hash list missing:\n    {}", label, path_display(list));
    return list;
}

Result<LoadedHashList> load_global_hash_list(const fs::path& path, std::string_view label, bool strict) {
    ListLoader loader(path, label, strict);
    TRY(for_each_ndjson_line(
        path, [&](size_t line_no, std::string_view text) { return loader.line(line_no, text); }));
    return loader.finish();
}

Result<LoadedHashList> load_global_hash_list_into(const fs::path& path, std::string_view label, bool strict,
                                                  RunFolder& folder) {
    ListLoader loader(path, label, strict, &folder);
    Status read = for_each_ndjson_line(
        path, [&](size_t line_no, std::string_view text) { return loader.line(line_no, text); });
    folder.finish();
    TRY(std::move(read));
    return loader.finish_streamed();
}

}  // namespace ostraval
