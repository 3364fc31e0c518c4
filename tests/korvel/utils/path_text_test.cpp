#include "korvel/utils/path_text.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::TempDir;

TEST(PathText, DisplayIsLossyUtf8) {
    EXPECT_EQ(path_display(fs::path("/a/caf\xC3\xA9")), "/a/caf\xC3\xA9");
    EXPECT_EQ(path_display(fs::path("/a/b\xFF")), "/a/b\xEF\xBF\xBD");
    EXPECT_FALSE(path_is_utf8(fs::path("/a/b\xFF")));
}

TEST(PathText, ExtendedPrefix) {
    EXPECT_EQ(strip_extended_prefix("\\\\?\\UNC\\server\\share\\x"), "\\\\server\\share\\x");
    EXPECT_EQ(strip_extended_prefix("\\\\?\\C:\\data"), "C:\\data");
    EXPECT_EQ(strip_extended_prefix("\\\\?\\unc\\s"), "unc\\s");  // case-sensitive
    EXPECT_EQ(strip_extended_prefix("C:\\data"), "C:\\data");
}

TEST(PathText, CanonicalPath) {
    TempDir dir;
    dir.mkdir("a/b");
    auto got = canonical_path(dir / "a/./b/..");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, fs::canonical(dir / "a"));
    EXPECT_TRUE(got->is_absolute());
    auto missing = canonical_path(dir / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(PathText, RelDisplayByComponents) {
    struct Case {
        std::string path, base, expected;
    };
    const Case cases[] = {
        {"/data/x/y", "/data", "x/y"},
        {"/data", "/data", ""},
        {"/data/", "/data", ""},
        {"/data/./x", "/data", "x"},
        {"/database/x", "/data", "/database/x"},
        {"/other/x", "/data", "/other/x"},
        {"/Data/x", "/data", "/Data/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(rel_display(c.path, c.base), c.expected) << c.path;
}

TEST(PathText, LastComponent) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"a/b", "b"},     {"a/b/", "b"},     {"a/b/.", "b"},      {"/x", "x"},      {"a//b//", "b"},
        {"", std::nullopt}, {"/", std::nullopt}, {".", std::nullopt}, {"./", std::nullopt},
        {"..", std::nullopt}, {"a/..", std::nullopt},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(last_component(path), expected) << path;
}

TEST(PathText, ReadTextTrimmed) {
    TempDir dir;
    EXPECT_EQ(read_text_trimmed(dir.write("a", " \xC2\xA0" "abc\r\n")), "abc");
    EXPECT_EQ(read_text_trimmed(dir.write("b", " \n\t ")), "");
    EXPECT_EQ(read_text_trimmed(dir.write("c", "\xEF\xBB\xBF" "abc")), "\xEF\xBB\xBF" "abc");

    auto bad = read_text_trimmed(dir.write("d", "ab\xFF"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "read " + (dir / "d").string());
    EXPECT_EQ(bad.error().chain().at(1), "stream did not contain valid UTF-8");

    auto missing = read_text_trimmed(dir / "e");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "open " + (dir / "e").string());
}

}  // namespace
}  // namespace ostraval
