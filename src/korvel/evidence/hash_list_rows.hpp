#pragma once
// One row of a global hash list as the comparison reads it: the row exactly
// as the list writes it, read at fixed places; any flat row of plain strings,
// scanned without the full parser; and the sample members ("basename",
// "run_id", "bundle_id") a row may carry, kept as compact text.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/evidence/pair_key.hpp"
#include "korvel/utils/json.hpp"

namespace ostraval {

inline constexpr std::string_view kNullSampleMembers = R"("basename":null,"run_id":null,"bundle_id":null)";
inline constexpr std::array<std::string_view, 3> kSampleKeys = {"basename", "run_id", "bundle_id"};
// The length of a row as the global list writes it, with its line feed: a
// first guess at how many rows a file of a given size holds.
inline constexpr uint64_t kCanonicalLineBytes = 133;

// The fields of one row that the comparison reads: each value exactly as it
// stands between its quotes, or nothing when the row lacks the key.
struct PlainRow {
    std::optional<std::string_view> sha256;
    std::optional<std::string_view> ripemd160;
    std::array<std::optional<std::string_view>, 3> sample;
};

// The fast reading of a row: a flat object whose keys and values are all
// plain strings, each of the keys read here at most once. Such a line is
// valid JSON and means exactly what the full parser would make of it; any
// other line (numbers, nesting, escapes, a repeated key, a syntax error) is
// left to the full parser, which also gives the error messages.
bool scan_plain_row(std::string_view line, PlainRow& row);

// The row exactly as the global hash list writes it,
// {"ripemd160":"<40 hex>","sha256":"<64 hex>"}, read at fixed places. Such a
// row is a flat object of plain strings without samples, so the general
// reading would make the same pair of it; any other line goes that way.
inline constexpr std::string_view kCanonicalHead = R"({"ripemd160":")";
inline constexpr std::string_view kCanonicalMiddle = R"(","sha256":")";
inline constexpr std::string_view kCanonicalTail = R"("})";
inline constexpr size_t kCanonicalRipemdAt = kCanonicalHead.size();
inline constexpr size_t kCanonicalMiddleAt = kCanonicalRipemdAt + PairKey::kRipemd160HexSize;
inline constexpr size_t kCanonicalShaAt = kCanonicalMiddleAt + kCanonicalMiddle.size();
inline constexpr size_t kCanonicalTailAt = kCanonicalShaAt + PairKey::kSha256HexSize;
inline constexpr size_t kCanonicalSize = kCanonicalTailAt + kCanonicalTail.size();

static_assert(kCanonicalSize + 1 == kCanonicalLineBytes);

namespace detail {
// Whether `line` holds `part` at `at`; the sizes are known when compiling, so
// the check needs no call.
template <size_t kAt, size_t kSize>
bool holds_at(std::string_view line, const std::string_view& part) {
    return std::memcmp(line.data() + kAt, part.data(), kSize) == 0;
}
}  // namespace detail

// True, with the row's pair in `key`, for a row in exactly that layout.
inline bool read_canonical_row(std::string_view line, PairKey& key) {
    if (line.size() != kCanonicalSize || !detail::holds_at<0, kCanonicalHead.size()>(line, kCanonicalHead) ||
        !detail::holds_at<kCanonicalMiddleAt, kCanonicalMiddle.size()>(line, kCanonicalMiddle) ||
        !detail::holds_at<kCanonicalTailAt, kCanonicalTail.size()>(line, kCanonicalTail))
        return false;
    const std::span<uint8_t> bytes(key.bytes);
    return decode_digest_text(line.substr(kCanonicalShaAt, PairKey::kSha256HexSize),
                              bytes.first(PairKey::kSha256Size)) &&
           decode_digest_text(line.substr(kCanonicalRipemdAt, PairKey::kRipemd160HexSize),
                              bytes.subspan(PairKey::kSha256Size));
}

// The sample of each pair: the "basename", "run_id" and "bundle_id" of the
// first valid row holding it. Only pairs whose first row has any of the three
// keys are stored, as the compact text of the three members
// ("basename":…,"run_id":…,"bundle_id":…), ascending by pair; every other pair
// has all three null.
struct PairSamples {
    std::vector<std::pair<PairKey, std::string>> members;

    // The members text of a pair's sample, all three null when none is stored.
    std::string_view members_of(const PairKey& key) const;
    // The sample object: "basename", "run_id", "bundle_id", "sha256", "ripemd160".
    Json object_of(const PairKey& key) const;
};

// A sample object from its members text and its pair.
Json sample_object(std::string_view members, const PairKey& key);

}  // namespace ostraval
