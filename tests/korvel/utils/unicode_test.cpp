#include "korvel/utils/unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace ostraval {
namespace {

TEST(Unicode, LossyReplacesEachMaximalSubpart) {
    struct Case {
        std::string input, expected;
    };
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain"},
        {"a\xFF" "b", "a" + R + "b"},
        // A truncated three-byte sequence is one maximal subpart.
        {"\xE2\x82" "x", R + "x"},
        // Surrogates: ED A0 is not a valid start, so each byte stands alone.
        {"\xED\xA0\x80", R + R + R},
        {"\xF0\x9F\x98", R},
        {"\xC0\xAF", R + R},
        {"\xC3\xA9", "\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.input), c.expected);
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
    EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
}

TEST(Unicode, TrimUsesWhiteSpacePropertyExactly) {
    struct Case {
        std::string input, expected;
    };
    const Case cases[] = {
        {"  abc \t\r\n", "abc"},
        {"\xC2\xA0" "abc" "\xE3\x80\x80", "abc"},    // NO-BREAK SPACE, IDEOGRAPHIC SPACE
        {"\xC2\x85" "abc" "\xE2\x80\xA8", "abc"},    // NEL, LINE SEPARATOR
        {"\xE2\x80\x8B" "abc", "\xE2\x80\x8B" "abc"},  // ZERO WIDTH SPACE is not white space
        {"\xEF\xBB\xBF" "abc", "\xEF\xBB\xBF" "abc"},  // a byte-order mark stays
        {" \x0B\x0C ", ""},
        {"a b", "a b"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_ws(c.input), c.expected) << c.input;
}

// ASCII is answered without the character database: it must agree with it.
TEST(Unicode, AsciiWhiteSpaceAgreesWithTheDatabase) {
    for (int32_t c = 0; c < 0x80; ++c) EXPECT_EQ(is_unicode_white_space(c), u_isUWhiteSpace(c) != 0) << c;
    // Long ASCII runs are checked many bytes at a time; a bad byte anywhere
    // counts, a good sequence anywhere (across any block edge) passes.
    std::string text(70, 'a');
    EXPECT_TRUE(is_valid_utf8(text));
    for (size_t at = 0; at < text.size(); ++at) {
        std::string bad = text;
        bad[at] = '\xFF';
        EXPECT_FALSE(is_valid_utf8(bad)) << at;
        if (at + 1 < text.size()) {
            std::string good = text;
            good.replace(at, 2, "\xC3\xA9");
            EXPECT_TRUE(is_valid_utf8(good)) << at;
            good[at + 1] = 'a';
            EXPECT_FALSE(is_valid_utf8(good)) << at;
        }
    }
}

TEST(Unicode, FullLowerCasing) {
    EXPECT_EQ(to_lower_full("ABCdef09"), "abcdef09");
    EXPECT_EQ(to_lower_full("\xC3\x89"), "\xC3\xA9");          // É -> é
    EXPECT_EQ(to_lower_full("\xC4\xB0"), "i\xCC\x87");         // İ -> i + combining dot
    EXPECT_EQ(to_lower_full("\xEF\xBC\xA1"), "\xEF\xBD\x81");  // fullwidth A -> fullwidth a
}

TEST(Unicode, ControlCharacters) {
    EXPECT_TRUE(has_control_char("a\nb"));
    EXPECT_TRUE(has_control_char("a\x7F"));
    EXPECT_TRUE(has_control_char("a\xC2\x85"));
    EXPECT_FALSE(has_control_char("caf\xC3\xA9 name"));
}

}  // namespace
}  // namespace ostraval
