#pragma once
// Digests and their lowercase hex form.
//
// A DigestPair is a file's content identity: its SHA-256 and the RIPEMD-160
// of the 32 raw bytes of that SHA-256 (never of the file, never of the text).

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/utils/error.hpp"
#include "korvel/utils/fs_ops.hpp"

namespace ostraval {

using Sha256Bytes = std::array<uint8_t, 32>;
using Ripemd160Bytes = std::array<uint8_t, 20>;

struct DigestPair {
    std::string sha256;     // 64 lowercase hex digits
    std::string ripemd160;  // 40 lowercase hex digits
    friend bool operator==(const DigestPair&, const DigestPair&) = default;
};

// Lowercase hex, two digits per byte, high half first. Ostraval's one hex
// encoder: lists of millions of rows are written through it.
std::string hex_encode(std::span<const uint8_t> bytes);
// The same digits appended to `out`.
void append_hex(std::string& out, std::span<const uint8_t> bytes);
// The same digits written at `out`, which has room for 2 * bytes.size();
// returns the end of what was written.
char* write_hex(std::span<const uint8_t> bytes, char* out);
// Both letter cases accepted. Errors: "Odd number of digits",
// "Invalid character {} at position {}".
Result<std::vector<uint8_t>> hex_decode(std::string_view text);
// Decodes exactly out.size() bytes of lowercase or uppercase hex; false on any
// other text. For hot paths that already know the length.
bool hex_decode_into(std::string_view text, std::span<uint8_t> out);

// Exactly `length` characters of "0123456789abcdef".
bool is_lower_hex(std::string_view text, size_t length);
inline bool is_sha256_hex(std::string_view text) { return is_lower_hex(text, 64); }
inline bool is_ripemd160_hex(std::string_view text) { return is_lower_hex(text, 40); }

Sha256Bytes sha256_bytes(std::string_view data);
Ripemd160Bytes ripemd160_bytes(std::span<const uint8_t> data);
Sha256Bytes hmac_sha256(std::span<const uint8_t> key, std::string_view data);

// One running SHA-256 fed piece by piece, so large inputs are never joined
// into one text first.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(std::string_view data);
    Sha256Bytes finish();
    std::string finish_hex() { return hex_encode(finish()); }

private:
    void* ctx_;  // EVP_MD_CTX, kept out of this header
};

// A digest as read from a file or a row: trimmed of Unicode white space at
// both ends and lower-cased by the full Unicode rules (not validated).
std::string normalise_digest_text(std::string_view raw);

std::string sha256_hex(std::string_view data);
// The file read in 1 MiB pieces through one buffer. "open {}" on open failure.
// Only a regular file is read, and its open never waits (open_regular_file):
// a file a walk listed is never read through a link at its name (`links`
// Refuse), a path the user named may be one. Anything else is the readers'
// refusal naming the path ("Symlink detected (fail closed): {}", "Not a
// regular file (fail closed): {}").
Result<std::string> sha256_file_hex(const std::filesystem::path& path);
// Hex-decodes a SHA-256 text and returns the RIPEMD-160 of the decoded bytes.
// "decode sha256 hex" around the decoder's error.
Result<std::string> ripemd160_of_sha256_hex(std::string_view sha256_text);

}  // namespace ostraval
