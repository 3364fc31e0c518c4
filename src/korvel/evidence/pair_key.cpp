/*
 * Builds PairKey values from raw digest bytes or from hex texts, and turns the key's two halves
 * back into lowercase hex; from_hex decodes each text straight into its slice of the 52 bytes.
 */
#include "korvel/evidence/pair_key.hpp"

namespace ostraval {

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
    // The SHA-256 text fills bytes 0–31 and the RIPEMD-160 text bytes 32–51; if either text fails
    // to decode, nothing is returned.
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

bool decode_digest_text(std::string_view trimmed, std::span<uint8_t> out) { return hex_decode_into(trimmed, out); }

}  // namespace ostraval
