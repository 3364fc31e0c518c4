/*
 * Checks the JSON helpers against the Json library they wrap. json_compact writes numbers in their
 * shortest round-trip form and every other value exactly as the library's own dump does, and
 * json_pretty matches the library's two-space dump. parse_json either accepts what the library's
 * parse accepts or fails with a message naming a line and column. Each test builds values or texts
 * in memory and compares strings, and stamped_header gets an injected clock so its timestamp is
 * fixed.
 */
#include "korvel/utils/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace ostraval {
namespace {

// Builds depth opening brackets followed by as many closing ones, so the array nests exactly depth
// levels; nested(3) is "[[[]]]". This is used to probe the 512-level limit.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Json, ShortestRoundTripNumbers) {
    // Fixed cases cover signs, negative zero, whole numbers (which keep ".0"), subnormals and the
    // largest double. They also cover where plain form gives way to exponent form:
    // 123456789012345.0 stays plain but 1e15 becomes "1e+15", and 0.0001 stays plain while 0.00001
    // becomes "1e-05". Infinity is written as null.
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.002157977347603776, "0.002157977347603776"},  // the library writes 0.0021579773476037758
        {0.1, "0.1"},
        {1.0, "1.0"},
        {-0.0, "-0.0"},
        {-2.5, "-2.5"},
        {123456789012345.0, "123456789012345.0"},
        {1e15, "1e+15"},
        {1e20, "1e+20"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-300, "1.5e-300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_compact(c.value), c.text) << c.text;

    // Any finite double: the text reads back as the same value and has no
    // more digits than the shortest form that does.
    std::mt19937_64 random(20260101);
    // Random 64-bit patterns read as doubles reach subnormals, huge exponents and both signs. NaN
    // and the infinities are skipped, because they are written as null and cannot read back.
    for (int i = 0; i < 200000; ++i) {
        uint64_t bits = random();
        double value;
        // memcpy is the defined way to reuse the bits as a double.
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) continue;
        const std::string text = json_compact(value);
        auto back = parse_json(text);
        ASSERT_TRUE(back) << text;
        // This is a == comparison, so -0.0 and 0.0 count as equal here; only the fixed "-0.0" case
        // checks the sign of zero.
        ASSERT_EQ(back->get<double>(), value) << text;
        char shortest[64];
        // to_chars in scientific format with no precision gives the shortest digits that read back
        // to the same value, and 64 bytes holds any such text.
        const auto end = std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific).ptr;
        const std::string_view sci(shortest, static_cast<size_t>(end - shortest));
        size_t digits = 0;
        // Counts the mantissa digits before 'e', skipping the sign and the point.
        for (char c : sci.substr(0, sci.find('e')))
            if (c >= '0' && c <= '9') ++digits;
        size_t written = 0;
        bool leading = true;
        // Counts the significant digits of the written text. Leading zeros such as those in
        // "0.0001" are skipped, but zeros after the first non-zero digit count.
        for (char c : std::string_view(text).substr(0, text.find('e'))) {
            if (c < '0' || c > '9') continue;
            if (leading && c == '0') continue;
            leading = false;
            ++written;
        }
        // A whole number is written with ".0" and plain zeros up to its point.
        if (text.find('e') == std::string::npos && text.ends_with(".0")) continue;
        // For 0.1, "0.1" has 1 digit and "1e-01" has 1, so the check passes. For 1.0, "1.0" would
        // count 2 digits against 1, which is why the ".0" form is skipped above.
        ASSERT_LE(written, digits) << text;
    }
}

// Outside numbers, the compact and pretty writers must equal the library's dump with no indent and
// with indent 2 respectively, with no ASCII escaping and with invalid UTF-8 replaced.
TEST(Json, WritersMatchTheLibraryBesideNumbers) {
    Json value = Json::object();
    value["s"] = "tab\t \"q\" \\ caf\xC3\xA9 \x01\x1f\x7f /";
    value["bad"] = "a\xFF\xC3(b\xE2\x82";  // not UTF-8: replaced as the library does
    // 18446744073709551615 is the largest uint64_t and must be written unsigned.
    value["n"] = Json::array({-42, 18446744073709551615ull, 0, true, false, nullptr});
    value["o"] = Json::object({{"k\n", Json::object()}, {"e", Json::array()}});
    value["deep"] = Json::array({Json::array({Json::object({{"x", Json::array({1})}})})});
    EXPECT_EQ(json_compact(value), value.dump(-1, ' ', false, Json::error_handler_t::replace));
    EXPECT_EQ(json_pretty(value), value.dump(2, ' ', false, Json::error_handler_t::replace));
}

// Columns count bytes from 1. In "{} {}", column 4 is the second '{'. In {"a": followed by 512
// brackets, the prefix takes 5 bytes and the object is level 1, so the 512th '[' (level 513) sits
// at column 517. The case that opens with a string adds 9 bytes of prefix for column 521, and the
// brackets inside that string do not count.
TEST(Json, RefusedTexts) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        // A value followed by anything but white space, a NUL byte included.
        {std::string("{\"a\":1}\0", 8), "unexpected NUL byte at line 1 column 8"},
        {std::string("123\0", 4), "unexpected NUL byte at line 1 column 4"},
        {std::string("\0{}", 3), "unexpected NUL byte at line 1 column 1"},
        {std::string("[1,\0 2]", 7), "unexpected NUL byte at line 1 column 4"},
        {"{} {}", "syntax error while parsing value - unexpected '{'; expected end of input at line 1 column 4"},
        {"{\"a\":", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"
                    " at line 1 column 6"},
        {"[1,\n 2 x]", "syntax error while parsing array - invalid literal; last read: '2 x'; expected ']'"
                       " at line 2 column 4"},
        {"1e400", "number overflow parsing '1e400' at line 1 column 5"},
        {"\xEF\xBB\xBF{}", "syntax error while parsing value - unexpected byte-order mark at line 1 column 1"},
        {nested(513), "nesting deeper than 512 levels at line 1 column 513"},
        {"{\"a\":" + nested(512) + "}", "nesting deeper than 512 levels at line 1 column 517"},
        {"[\"[[[\\\"\"," + nested(512) + "]", "nesting deeper than 512 levels at line 1 column 521"},
        {nested(500000), "nesting deeper than 512 levels at line 1 column 513"},
    };
    for (const auto& c : cases) {
        auto got = parse_json(c.text);
        // Only 40 characters are streamed, so the 500000-level text does not flood the log.
        ASSERT_FALSE(got) << c.text.substr(0, 40);
        EXPECT_EQ(got.error().message(), c.message) << c.text.substr(0, 40);
    }
}

// Exactly 512 levels, white space around a value and an escaped NUL inside a string are all
// accepted, unlike a raw NUL byte. Each result must match the library's own parse.
TEST(Json, AcceptedTexts) {
    for (const std::string& text : {nested(512), "{\"a\":" + nested(511) + "}", std::string(" \t\r\n{} \n"),
                                   std::string("\"a\\u0000b\"")}) {
        auto got = parse_json(text);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(json_compact(*got), json_compact(Json::parse(text)));
    }
}

TEST(Json, StampedHeaderOpensWithTheTimeThenTheVersion) {
    // The fixed clock makes the timestamp the same on every run. The named time key comes first,
    // "version" follows only when one is given, and later keys keep insertion order.
    const WallClock clock = [] { return SystemTime{std::chrono::seconds{1765650786}}; };
    EXPECT_EQ(json_compact(stamped_header("ts_utc", std::nullopt, clock)), R"({"ts_utc":"2025-12-13T18:33:06Z"})");
    Json map = stamped_header("created_utc", "tool_v5", clock);
    map["rows"] = 2;
    EXPECT_EQ(json_compact(map), R"({"created_utc":"2025-12-13T18:33:06Z","version":"tool_v5","rows":2})");
}

}  // namespace
}  // namespace ostraval
