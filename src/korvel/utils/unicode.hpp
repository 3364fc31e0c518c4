#pragma once
// UTF-8 and Unicode rules that decide what digests, names and lines become.

#include <cstdint>
#include <string>
#include <string_view>

namespace ostraval {

// One step of UTF-8 decoding at `pos`: the code point (or -1 when the bytes
// there are not a well-formed sequence) and how many bytes it covers. An
// ill-formed sequence covers its maximal subpart (at least one byte), so that
// lossy decoding yields one U+FFFD per maximal subpart.
struct Utf8Step {
    int32_t code_point;
    size_t length;
};
Utf8Step decode_utf8_step(std::string_view text, size_t pos);

bool is_valid_utf8(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The Unicode White_Space property, exactly (not isspace).
bool is_unicode_white_space(int32_t code_point);

// Removes White_Space characters at both ends. The text must be valid UTF-8;
// an ill-formed byte at an end counts as not white space.
std::string_view trim_unicode_ws(std::string_view text);

// Full Unicode lower-casing (root locale): "İ" may grow to two code points.
// ASCII text takes a fast path with the same result.
std::string to_lower_full(std::string_view text);

// A control character: C0, DEL or C1.
bool is_control_code_point(int32_t code_point);

// True when the text holds a control character.
bool has_control_char(std::string_view text);

}  // namespace ostraval
