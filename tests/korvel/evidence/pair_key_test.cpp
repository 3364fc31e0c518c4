/*
 * Tests the hex helpers and PairKey ordering. decode_digest_text accepts exactly two hex digits
 * per output byte, in either case, and rejects anything else. append_hex and hex_encode write
 * lowercase. Sorting PairKey values as bytes must match sorting their SHA-256 then RIPEMD-160 hex
 * texts, and keys must survive round trips through hex and pair forms.
 */
#include "korvel/evidence/pair_key.hpp"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

namespace ostraval {
namespace {

TEST(PairKey, DigestTextDecoding) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The output holds 3 bytes, so only exactly 6 hex digits decode; 5, 7 and empty texts fail.
    const Case cases[] = {
        {"00ff7a", true},
        {"00FF7A", true},
        {"00fF7a", true},
        {"00ff7", false},
        {"00ff7a0", false},
        {"00fg7a", false},
        {"00 f7a", false},
        {"\xff\xff\xff\xff\xff\xff", false},
        {"00ff\xc3\xa9", false},
        {"", false},
    };
    for (const Case& c : cases) {
        std::array<uint8_t, 3> out{};
        EXPECT_EQ(decode_digest_text(c.text, out), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(out, (std::array<uint8_t, 3>{0x00, 0xff, 0x7a})) << c.text;
        }
    }
}

// Digests are decoded and written several digits at a time: every byte value
// at every place of a digest text must still be judged as one digit alone.
TEST(PairKey, EveryCharacterAtEveryPlace) {
    // A one-digit-at-a-time decoder that serves as the expected answer.
    auto reference = [](std::string_view text, std::span<uint8_t> out) {
        auto value = [](unsigned char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        for (size_t i = 0; i < out.size(); ++i) {
            const int hi = value(static_cast<unsigned char>(text[2 * i]));
            const int lo = value(static_cast<unsigned char>(text[2 * i + 1]));
            if (hi < 0 || lo < 0) return false;
            out[i] = static_cast<uint8_t>(hi * 16 + lo);
        }
        return true;
    };
    const std::string base = "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdefABCD";
    // 40 and 64 digits are the RIPEMD-160 and SHA-256 text lengths; every one of the 256 byte
    // values is tried at each place.
    for (const size_t size : {40u, 64u}) {
        for (size_t at = 0; at < size; ++at) {
            for (int c = 0; c < 256; ++c) {
                std::string text = base.substr(0, size);
                text[at] = static_cast<char>(c);
                std::array<uint8_t, 32> got{};
                std::array<uint8_t, 32> want{};
                const bool valid = reference(text, std::span(want).first(size / 2));
                ASSERT_EQ(decode_digest_text(text, std::span(got).first(size / 2)), valid) << at << " " << c;
                if (valid) {
                    ASSERT_EQ(got, want) << at << " " << c;
                }
            }
        }
    }

    // Lengths 0 to 60 include the empty input, which must leave the prefix alone.
    std::mt19937 rng(11);
    for (size_t size = 0; size <= 60; ++size) {
        std::vector<uint8_t> bytes(size);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        std::string text = "x";
        append_hex(text, bytes);
        std::string want = "x";
        for (const uint8_t b : bytes) {
            want.push_back("0123456789abcdef"[b >> 4]);
            want.push_back("0123456789abcdef"[b & 0x0F]);
        }
        EXPECT_EQ(text, want);
        EXPECT_EQ(hex_encode(bytes), want.substr(1));
    }
}

// Sorting keys as bytes must give the order of their lowercase hex texts.
TEST(PairKey, ByteOrderIsHexTextOrder) {
    std::mt19937 rng(7);
    std::vector<PairKey> keys(200);
    for (auto& key : keys) {
        // About one byte in four is forced to zero, so long shared prefixes occur.
        for (auto& b : key.bytes) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
    }
    // A duplicate checks that equal keys stay adjacent in both orders.
    keys.push_back(keys[3]);
    std::vector<PairKey> by_bytes = keys;
    std::sort(by_bytes.begin(), by_bytes.end());
    std::vector<PairKey> by_text = keys;
    std::stable_sort(by_text.begin(), by_text.end(), [](const PairKey& a, const PairKey& b) {
        return std::pair(a.sha256_hex(), a.ripemd160_hex()) < std::pair(b.sha256_hex(), b.ripemd160_hex());
    });
    EXPECT_EQ(by_bytes, by_text);

    const PairKey& k = keys[0];
    EXPECT_EQ(PairKey::from_hex(k.sha256_hex(), k.ripemd160_hex()), k);
    EXPECT_EQ(PairKey::from_pair(k.to_pair()), k);
    // Swapped arguments have the wrong lengths and must be refused.
    EXPECT_FALSE(PairKey::from_hex(k.ripemd160_hex(), k.sha256_hex()));
}

}  // namespace
}  // namespace ostraval
