#include "korvel/evidence/pair_key.hpp"

#include <bit>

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

// Eight bytes at a time, each byte a lane of a 64-bit word: lists of millions
// of rows spend much of their time turning hex text into bytes and back. The
// lanes are laid out as the bytes stand in memory, so these run only where
// the lowest byte of a word comes first.
constexpr bool kLanesInMemoryOrder = std::endian::native == std::endian::little;
constexpr uint64_t kEachLane = 0x0101010101010101ull;
constexpr uint64_t kLaneTops = 0x8080808080808080ull;

// Bit 7 of each lane set where lo <= lane <= hi; every lane below 0x80, so no
// sum carries into the next lane.
constexpr uint64_t lanes_in_range(uint64_t lanes, uint8_t lo, uint8_t hi) {
    return (lanes + kEachLane * (0x80 - lo)) & ~(lanes + kEachLane * (0x7F - hi)) & kLaneTops;
}

// Eight hex digits of either case into four bytes; false when any is none.
bool decode_eight(const char* text, uint8_t* out) {
    uint64_t lanes;
    std::memcpy(&lanes, text, 8);
    if (lanes & kLaneTops) return false;
    const uint64_t digit = lanes_in_range(lanes, '0', '9');
    // Setting bit 5 makes "A"-"F" into "a"-"f" and nothing else into them.
    const uint64_t letter = lanes_in_range(lanes | (kEachLane * 0x20), 'a', 'f');
    if ((digit | letter) != kLaneTops) return false;
    const uint64_t nibbles = (lanes & (kEachLane * 0x0F)) + (letter >> 7) * 9;
    // Each pair of lanes (high digit first in memory) into one byte, then the
    // four bytes side by side.
    uint64_t bytes = ((nibbles << 4) | (nibbles >> 8)) & 0x00FF00FF00FF00FFull;
    bytes = (bytes | (bytes >> 8)) & 0x0000FFFF0000FFFFull;
    bytes = (bytes | (bytes >> 16)) & 0x00000000FFFFFFFFull;
    const auto four = static_cast<uint32_t>(bytes);
    std::memcpy(out, &four, 4);
    return true;
}

// Four bytes into eight lowercase hex digits.
void encode_four(const uint8_t* bytes, char* out) {
    uint32_t four;
    std::memcpy(&four, bytes, 4);
    uint64_t lanes = four;
    lanes = (lanes | (lanes << 16)) & 0x0000FFFF0000FFFFull;
    lanes = (lanes | (lanes << 8)) & 0x00FF00FF00FF00FFull;
    // Each byte's high digit in the lane before its low digit.
    uint64_t nibbles = ((lanes >> 4) & 0x000F000F000F000Full) | ((lanes & 0x000F000F000F000Full) << 8);
    const uint64_t letters = ((nibbles + kEachLane * 6) >> 4) & kEachLane;  // digit >= 10
    nibbles += kEachLane * '0' + letters * ('a' - '0' - 10);
    std::memcpy(out, &nibbles, 8);
}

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
    size_t i = 0;
    if constexpr (kLanesInMemoryOrder) {
        for (; i + 4 <= out.size(); i += 4)
            if (!decode_eight(trimmed.data() + 2 * i, out.data() + i)) return false;
    }
    const auto* text = reinterpret_cast<const unsigned char*>(trimmed.data());
    uint8_t bad = 0;
    for (; i < out.size(); ++i) {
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
    size_t i = 0;
    if constexpr (kLanesInMemoryOrder) {
        for (; i + 4 <= bytes.size(); i += 4, p += 8) encode_four(bytes.data() + i, p);
    }
    for (; i < bytes.size(); ++i, p += 2) std::memcpy(p, kHexPairs.data() + 2 * bytes[i], 2);
}

}  // namespace ostraval
