#include "korvel/evidence/pair_key.hpp"

namespace ostraval {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Value of each byte as a hex digit (either case), 0xFF for every other byte:
// one table look-up per character on lists of millions of rows.
constexpr std::array<uint8_t, 256> kHexValues = [] {
    std::array<uint8_t, 256> table{};
    table.fill(0xFF);
    for (int c = 0; c < 10; ++c) table['0' + c] = static_cast<uint8_t>(c);
    for (int c = 0; c < 6; ++c) {
        table['a' + c] = static_cast<uint8_t>(10 + c);
        table['A' + c] = static_cast<uint8_t>(10 + c);
    }
    return table;
}();

// The two digits of every byte value, side by side: one copy per byte when
// millions of pairs are written out as text.
constexpr std::array<char, 512> kHexPairs = [] {
    std::array<char, 512> table{};
    for (int b = 0; b < 256; ++b) {
        table[2 * b] = kHexDigits[b >> 4];
        table[2 * b + 1] = kHexDigits[b & 0x0F];
    }
    return table;
}();

}  // namespace

PairKey PairKey::from_bytes(std::span<const uint8_t, kSha256Size> sha256,
                            std::span<const uint8_t, kRipemd160Size> ripemd160) {
    PairKey key;
    std::memcpy(key.bytes.data(), sha256.data(), kSha256Size);
    std::memcpy(key.bytes.data() + kSha256Size, ripemd160.data(), kRipemd160Size);
    return key;
}

std::optional<PairKey> PairKey::from_hex(std::string_view sha256, std::string_view ripemd160) {
    PairKey key;
    const std::span<uint8_t> all(key.bytes);
    if (!decode_digest_text(sha256, all.first(kSha256Size))) return std::nullopt;
    if (!decode_digest_text(ripemd160, all.subspan(kSha256Size))) return std::nullopt;
    return key;
}

std::string PairKey::sha256_hex() const {
    std::string out;
    append_hex(out, sha256());
    return out;
}

std::string PairKey::ripemd160_hex() const {
    std::string out;
    append_hex(out, ripemd160());
    return out;
}

bool decode_digest_text(std::string_view trimmed, std::span<uint8_t> out) {
    if (trimmed.size() != 2 * out.size()) return false;
    const auto* text = reinterpret_cast<const unsigned char*>(trimmed.data());
    uint8_t bad = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        const uint8_t hi = kHexValues[text[2 * i]];
        const uint8_t lo = kHexValues[text[2 * i + 1]];
        bad |= hi | lo;  // any 0xFF leaves the top bits set
        out[i] = static_cast<uint8_t>((hi << 4) | (lo & 0x0F));
    }
    return (bad & 0xF0) == 0;
}

void append_hex(std::string& out, std::span<const uint8_t> bytes) {
    const size_t start = out.size();
    out.resize(start + 2 * bytes.size());
    char* p = out.data() + start;
    for (const uint8_t b : bytes) {
        std::memcpy(p, kHexPairs.data() + 2 * b, 2);
        p += 2;
    }
}

}  // namespace ostraval
