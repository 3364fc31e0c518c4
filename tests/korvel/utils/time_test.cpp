#include "korvel/utils/time.hpp"

#include <gtest/gtest.h>

#include "korvel/utils/error.hpp"

namespace ostraval {
namespace {

TEST(Time, Forms) {
    const SystemTime t = std::chrono::sys_days{std::chrono::year{2026} / 12 / 13} + std::chrono::hours{18} +
                         std::chrono::minutes{33} + std::chrono::milliseconds{6999};
    EXPECT_EQ(format_utc_iso(t), "2026-12-13T18:33:06Z");
    EXPECT_EQ(format_utc_compact(t), "20261213T183306Z");
    EXPECT_EQ(utc_now_iso().size(), 20u);
    EXPECT_EQ(utc_now_compact().size(), 16u);
}

TEST(Time, Durations) {
    EXPECT_EQ(format_hhmmss(0), "00:00:00");
    EXPECT_EQ(format_hhmmss(3661), "01:01:01");
    EXPECT_EQ(format_hhmmss(100 * 3600 + 59), "100:00:59");
}

TEST(ErrorChain, ContextAndMacros) {
    auto inner = []() -> Result<int> { return fail("cause {}", 1); };
    auto outer = [&]() -> Result<int> {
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
