/*
 * Tests remove_empty_dirs on real temporary trees. It deletes every folder that ends up empty,
 * from the bottom up, and counts each one. The root itself is kept, and a missing root counts
 * zero. In dry-run mode it prints and counts only the innermost empty folder and deletes nothing.
 */
#include "korvel/evidence/empty_dirs.hpp"

#include <gtest/gtest.h>

#include "bucket_test_support.hpp"

namespace ostraval {
namespace {

using testing::TempDir;
using testing::tree_of;

TEST(RemoveEmptyDirs, RemovesNestedChainsButNeverTheRoot) {
    TempDir dir;
    dir.mkdir("r/a/b/c");
    dir.write("r/keep/f.hash", "x");
    dir.mkdir("r/keep/empty");
    auto removed = remove_empty_dirs(dir / "r", false);
    ASSERT_TRUE(removed) << removed.error().full();
    // Four removals: c, then b, then a once it empties, plus keep/empty. keep stays because it
    // holds f.hash.
    EXPECT_EQ(*removed, 4u);
    EXPECT_EQ(tree_of(dir / "r"), (std::vector<std::string>{"keep/", "keep/f.hash"}));

    dir.mkdir("empty_root");
    EXPECT_EQ(remove_empty_dirs(dir / "empty_root", false).value(), 0u);
    EXPECT_TRUE(fs::is_directory(dir / "empty_root"));
    EXPECT_EQ(remove_empty_dirs(dir / "missing", false).value(), 0u);
}

// A dry run deletes nothing, so b and a never become empty and are neither printed nor counted.
TEST(RemoveEmptyDirs, DryRunReportsOnlyTheInnermost) {
    TempDir dir;
    dir.mkdir("r/a/b/c");
    ::testing::internal::CaptureStdout();
    auto counted = remove_empty_dirs(dir / "r", true);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(counted);
    EXPECT_EQ(*counted, 1u);
    EXPECT_EQ(out, "[DRY-RUN] RMDIR " + (dir / "r/a/b/c").string() + "\n");
    EXPECT_TRUE(fs::is_directory(dir / "r/a/b/c"));
}

}  // namespace
}  // namespace ostraval
