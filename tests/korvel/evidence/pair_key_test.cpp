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

// Sorting keys as bytes must give the order of their lowercase hex texts.
TEST(PairKey, ByteOrderIsHexTextOrder) {
    std::mt19937 rng(7);
    std::vector<PairKey> keys(200);
    for (auto& key : keys) {
        for (auto& b : key.bytes) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
    }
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
    EXPECT_FALSE(PairKey::from_hex(k.ripemd160_hex(), k.sha256_hex()));
}

}  // namespace
}  // namespace ostraval
