#pragma once
// A digest pair as 52 fixed bytes: the 32 bytes of the SHA-256 followed by the
// 20 bytes of the RIPEMD-160.
//
// Lists of millions of pairs are counted and sorted in this form, never as
// JSON objects or texts. Comparing the bytes with memcmp orders pairs exactly
// as comparing their lowercase hex texts byte by byte, sha256 first, then
// ripemd160, since "0"-"9" sort below "a"-"f" and every byte is two digits.

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvel/utils/digest.hpp"

namespace ostraval {

struct PairKey {
    static constexpr size_t kSha256Size = 32;
    static constexpr size_t kRipemd160Size = 20;
    static constexpr size_t kSize = kSha256Size + kRipemd160Size;
    static constexpr size_t kSha256HexSize = 2 * kSha256Size;
    static constexpr size_t kRipemd160HexSize = 2 * kRipemd160Size;

    std::array<uint8_t, kSize> bytes{};

    static PairKey from_bytes(std::span<const uint8_t, kSha256Size> sha256,
                              std::span<const uint8_t, kRipemd160Size> ripemd160);
    // Both texts in hex of exactly the right length (either letter case);
    // nothing on any other text.
    static std::optional<PairKey> from_hex(std::string_view sha256, std::string_view ripemd160);
    static std::optional<PairKey> from_pair(const DigestPair& pair) {
        return from_hex(pair.sha256, pair.ripemd160);
    }

    std::span<const uint8_t, kSha256Size> sha256() const {
        return std::span<const uint8_t, kSha256Size>(bytes.data(), kSha256Size);
    }
    std::span<const uint8_t, kRipemd160Size> ripemd160() const {
        return std::span<const uint8_t, kRipemd160Size>(bytes.data() + kSha256Size, kRipemd160Size);
    }

    // Lowercase hex texts.
    std::string sha256_hex() const;
    std::string ripemd160_hex() const;
    DigestPair to_pair() const { return DigestPair{sha256_hex(), ripemd160_hex()}; }

    friend bool operator==(const PairKey& a, const PairKey& b) {
        return std::memcmp(a.bytes.data(), b.bytes.data(), kSize) == 0;
    }
    friend std::strong_ordering operator<=>(const PairKey& a, const PairKey& b) {
        return std::memcmp(a.bytes.data(), b.bytes.data(), kSize) <=> 0;
    }
};

// A pair with a count (or, while a list is being read, a row sequence number):
// 56 bytes, so millions of them sort quickly in one flat vector.
struct PairCount {
    PairKey key;
    uint32_t count = 0;
    friend bool operator==(const PairCount&, const PairCount&) = default;
};

// Reads a digest text that has already been trimmed: true, with the bytes in
// `out`, when the text lower-cased is exactly 2 * out.size() characters of
// "0123456789abcdef". Full Unicode lower-casing maps no non-ASCII character to
// a hex digit (the Kelvin sign becomes "k"), so the check is made on the ASCII
// text directly, in either letter case, without building the lowered copy
// (hex_decode_into).
bool decode_digest_text(std::string_view trimmed, std::span<uint8_t> out);

}  // namespace ostraval
