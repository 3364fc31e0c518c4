/*
 * Checks parse_rfc3339, which turns a timestamp text into a UtcInstant of whole seconds plus
 * nanoseconds, or into one of a few fixed error messages. Accepted cases cover lowercase
 * separators, signed offsets folded into UTC, fractions up to and past nine digits, a leap second,
 * and the full year range 0000 through 9999. Each accepted instant must also pass fits_time_text.
 * Refused cases group short, malformed, over-long and impossible texts by the message each must
 * produce.
 */
#include "korvel/membership_hvt/rfc3339.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace ostraval {
namespace {

TEST(Rfc3339, AcceptedTexts) {
    using namespace std::chrono;
    // Builds an instant from a calendar day, a duration into that day and a nanosecond part.
    auto at = [](sys_days day, seconds into = seconds{0}, uint32_t nanos = 0) { return UtcInstant{day + into, nanos}; };
    const UtcInstant base = at(sys_days{year{2024} / 5 / 1}, hours{10});
    // Keeps base's seconds and replaces only the nanoseconds.
    auto plus_nanos = [&](uint32_t n) { return UtcInstant{base.seconds, n}; };
    struct Case {
        const char* text;
        UtcInstant want;
    };
    // Offsets are subtracted to reach UTC: 12:30 at +02:30 is 10:00Z, and 05:00 at -05:00 is
    // 10:00Z. A fraction with more than nine digits keeps its first nine. The leap second 23:59:60
    // comes back as the last nanosecond of 23:59:59.
    const Case cases[] = {
        {"2024-05-01T10:00:00Z", base},
        {"2024-05-01t10:00:00z", base},
        {"2024-05-01T10:00:00+00:00", base},
        {"2024-05-01T10:00:00-00:00", base},
        {"2024-05-01T12:30:00+02:30", base},
        {"2024-05-01T05:00:00-05:00", base},
        {"2024-05-01T10:00:00.5Z", plus_nanos(500'000'000)},
        {"2024-05-01T10:00:00.123456789Z", plus_nanos(123456789)},
        {"2024-05-01T10:00:00.1234567891234Z", plus_nanos(123456789)},
        {"2024-02-29T00:00:00Z", at(sys_days{year{2024} / 2 / 29})},
        {"2016-12-31T23:59:60Z", at(sys_days{year{2016} / 12 / 31}, hours{23} + minutes{59} + seconds{59}, 999'999'999)},
        // The whole range of the text, well beyond what one count of
        // nanoseconds since 1970 can hold (about 1678-2261).
        {"0000-01-01T00:00:00Z", at(sys_days{year{0} / 1 / 1})},
        {"1600-01-01T00:00:00Z", at(sys_days{year{1600} / 1 / 1})},
        {"2999-01-01T00:00:00Z", at(sys_days{year{2999} / 1 / 1})},
        {"9999-12-31T23:59:59.999999999Z", at(sys_days{year{9999} / 12 / 31}, hours{23} + minutes{59} + seconds{59},
                                              999'999'999)},
        {"0000-01-01T01:00:00+01:00", at(sys_days{year{0} / 1 / 1})},
    };
    for (const auto& c : cases) {
        // Any failure aborts the case and prints the full error chain.
        auto got = parse_rfc3339(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error().full();
        EXPECT_EQ(got->seconds, c.want.seconds) << c.text;
        EXPECT_EQ(got->nanos, c.want.nanos) << c.text;
        // Every accepted instant can be written back.
        EXPECT_TRUE(fits_time_text(*got)) << c.text;
    }
    // The ISO writer keeps a four-digit year and the Z suffix; the compact writer drops the
    // separators, so year 0 appears as "0000".
    EXPECT_EQ(format_utc_iso(*parse_rfc3339("2999-01-01T00:00:00Z")), "2999-01-01T00:00:00Z");
    EXPECT_EQ(format_utc_compact(*parse_rfc3339("0000-01-01T00:00:00Z")), "00000101T000000Z");
}

TEST(Rfc3339, RefusedTexts) {
    struct Case {
        const char* text;
        const char* message;
    };
    // "premature end" means the text stops where more was required. "Invalid characters" means a
    // wrong character where a fixed one was expected, for example a space instead of T, a
    // one-digit month, or +0200 without its colon. "Trailing input" means a complete timestamp was
    // followed by more text. "Out of range" means every field is well formed but the value is
    // impossible: second 61 is refused while 60 above is accepted, and hour offsets stop below 24.
    const Case cases[] = {
        {"", "premature end of input"},
        {"2024-05-01", "premature end of input"},
        {"2024-05-01T10:00:00", "premature end of input"},
        {"2024-05-01T10:00:00.", "premature end of input"},
        {"2024-05-01T10:00:00+02", "premature end of input"},
        {"2024-05-01 10:00:00Z", "input contains invalid characters"},
        {"2024-5-01T10:00:00Z", "input contains invalid characters"},
        {"2024-05-01T10:00Z", "input contains invalid characters"},
        {"2024-05-01T10:00:00.Z", "input contains invalid characters"},
        {"2024-05-01T10:00:00+0200", "input contains invalid characters"},
        {" 2024-05-01T10:00:00Z", "input contains invalid characters"},
        {"2024-05-01T10:00:00ZZ", "trailing input"},
        {"2024-05-01T10:00:00Z ", "trailing input"},
        {"2024-05-01T10:00:00+02:00Z", "trailing input"},
        {"2024-13-01T10:00:00Z", "input is out of range"},
        {"2023-02-29T10:00:00Z", "input is out of range"},
        {"2024-04-31T10:00:00Z", "input is out of range"},
        {"2024-05-00T10:00:00Z", "input is out of range"},
        {"2024-05-01T24:00:00Z", "input is out of range"},
        {"2024-05-01T10:60:00Z", "input is out of range"},
        {"2024-05-01T10:00:61Z", "input is out of range"},
        {"2024-05-01T10:00:00+24:00", "input is out of range"},
        // An offset must not carry the instant past either end of the range.
        {"0000-01-01T00:30:00+01:00", "input is out of range"},
        {"9999-12-31T23:30:00-01:00", "input is out of range"},
    };
    for (const auto& c : cases) {
        auto got = parse_rfc3339(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().message(), c.message) << c.text;
    }
}

}  // namespace
}  // namespace ostraval
