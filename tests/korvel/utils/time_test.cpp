/*
 * Checks the two UTC text forms of a time point, the span of instants those forms can hold, the
 * signed whole-second difference between two instants, and how error context and the TRY macros
 * build and pass results.
 */
#include "korvel/utils/time.hpp"

#include <gtest/gtest.h>

#include "korvel/utils/error.hpp"

namespace ostraval {
namespace {

TEST(Time, Forms) {
    // 6999 milliseconds adds six whole seconds plus 999 ms; both forms below read :06, so the
    // fraction is dropped, not rounded up.
    const SystemTime t = std::chrono::sys_days{std::chrono::year{2026} / 12 / 13} + std::chrono::hours{18} +
                         std::chrono::minutes{33} + std::chrono::milliseconds{6999};
    EXPECT_EQ(format_utc_iso(t), "2026-12-13T18:33:06Z");
    EXPECT_EQ(format_utc_compact(t), "20261213T183306Z");
}

TEST(Time, InstantsOverTheWholeTextRange) {
    using namespace std::chrono;
    const UtcInstant first{sys_days{year{0} / 1 / 1}, 0};
    const UtcInstant last{sys_days{year{9999} / 12 / 31} + hours{23} + minutes{59} + seconds{59}, 999'999'999};
    EXPECT_EQ(format_utc_iso(first), "0000-01-01T00:00:00Z");
    EXPECT_EQ(format_utc_compact(last), "99991231T235959Z");
    EXPECT_TRUE(fits_time_text(first));
    EXPECT_TRUE(fits_time_text(last));
    // One nanosecond before the first instant, and one second past the last, both fall outside the
    // year 0 to 9999 span the text can hold.
    EXPECT_FALSE(fits_time_text(UtcInstant{first.seconds - seconds{1}, 999'999'999}));
    EXPECT_FALSE(fits_time_text(UtcInstant{last.seconds + seconds{1}, 0}));
    EXPECT_EQ(format_utc_iso(UtcInstant{sys_days{year{2999} / 1 / 1}, 0}), "2999-01-01T00:00:00Z");
    // A timespec of -1 s plus 999999999 ns is one nanosecond before the epoch, so it formats in
    // the previous second.
    EXPECT_EQ(format_utc_iso(utc_instant(timespec{-1, 999'999'999})), "1969-12-31T23:59:59Z");

    // Whole seconds between two instants, truncated toward zero.
    struct Case {
        UtcInstant from, to;
        int64_t want;
    };
    const sys_seconds zero{};
    // In the second case 2.999999999 s truncates to 2; in the fourth, -2.5 s truncates toward zero
    // to -2, not -3.
    const Case cases[] = {
        {{zero, 500}, {zero + seconds{1}, 0}, 0},
        {{zero, 0}, {zero + seconds{2}, 999'999'999}, 2},
        {{zero + seconds{1}, 0}, {zero, 500'000'000}, 0},
        {{zero + seconds{2}, 500'000'000}, {zero, 0}, -2},
        {first, last, (last.seconds - first.seconds).count()},
        {last, first, -(last.seconds - first.seconds).count()},
    };
    for (const auto& c : cases) EXPECT_EQ(whole_seconds_between(c.from, c.to), c.want);
}

TEST(ErrorChain, ContextAndMacros) {
    auto inner = []() -> Result<int> { return fail("cause {}", 1); };
    auto outer = [&]() -> Result<int> {
        // TRY_CTX wraps the inner failure in the given context, so message() gives only the outer
        // text while full() joins outer and cause with ": ".
        int v = TRY_CTX(inner(), "open {}", "/x");
        return v + 1;
    };
    auto got = outer();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "open /x");
    EXPECT_EQ(got.error().full(), "open /x: cause 1");
    auto ok = []() -> Result<int> { return 2; };
    auto pass = [&]() -> Result<int> { return TRY(ok()) * 2; };
    EXPECT_EQ(pass(), 4);
}

}  // namespace
}  // namespace ostraval
