#include "korvel/utils/walker.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::TempDir;

std::vector<std::string> walk_rels(const fs::path& root, WalkOptions options = {}) {
    std::vector<std::string> out;
    auto st = walk_tree(root, [&](const WalkEntry& e) {
        out.push_back(e.rel.string() + (e.kind == EntryKind::Directory ? "/" : "") +
                      (e.kind == EntryKind::Symlink ? "@" : ""));
        return WalkStep::Continue;
    }, options);
    EXPECT_TRUE(st) << st.error().full();
    return out;
}

TEST(Walker, RootFirstDepthFirstByNameBytes) {
    TempDir dir;
    dir.write("b/z.txt", "");
    dir.write("b/a.txt", "");
    dir.write("B.txt", "");
    dir.write("a/x", "");
    dir.write("\xC3\xA9", "");  // above every ASCII name
    fs::create_symlink(dir / "a", dir / "link");
    const std::vector<std::string> expected = {
        "/", "B.txt", "a/", "a/x", "b/", "b/a.txt", "b/z.txt", "link@", "\xC3\xA9"};
    EXPECT_EQ(walk_rels(dir.path()), expected);
}

TEST(Walker, SkipChildrenAndStop) {
    TempDir dir;
    dir.write("a/x", "");
    dir.write("b/y", "");
    std::vector<std::string> seen;
    ASSERT_TRUE(walk_tree(dir.path(), [&](const WalkEntry& e) {
        seen.push_back(e.rel.string());
        if (e.rel == "a") return WalkStep::SkipChildren;
        if (e.rel == "b/y") return WalkStep::Stop;
        return WalkStep::Continue;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"", "a", "b", "b/y"}));
}

TEST(Walker, ErrorsGoToTheCaller) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    TempDir dir;
    dir.write("locked/x", "");
    dir.write("open/y", "");
    ::chmod((dir / "locked").c_str(), 0);
    auto failed = walk_tree(dir.path(), [](const WalkEntry&) { return WalkStep::Continue; });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), (dir / "locked").string() + ": Permission denied (os error 13)");
    std::vector<fs::path> skipped;
    WalkOptions skip;
    skip.on_error = [&](const fs::path& p, const Error&) {
        skipped.push_back(p);
        return true;
    };
    EXPECT_EQ(walk_rels(dir.path(), skip), (std::vector<std::string>{"/", "locked/", "open/", "open/y"}));
    EXPECT_EQ(skipped, std::vector<fs::path>{dir / "locked"});
}

TEST(Walker, MissingRootFails) {
    TempDir dir;
    auto st = walk_tree(dir / "none", [](const WalkEntry&) { return WalkStep::Continue; });
    ASSERT_FALSE(st);
    // The operating system's error names no path: the walk adds the one it concerns.
    EXPECT_EQ(st.error().message(), (dir / "none").string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(st.error().chain().back(), "No such file or directory (os error 2)");

    // The caller's policy decides for the root too.
    WalkOptions skip;
    skip.on_error = [](const fs::path&, const Error&) { return true; };
    EXPECT_TRUE(walk_tree(dir / "none", [](const WalkEntry&) { return WalkStep::Continue; }, skip));
}

TEST(Walker, DirIsEmpty) {
    TempDir dir;
    dir.mkdir("empty");
    dir.write("hidden/.keep", "");
    dir.mkdir("nested/inner");
    EXPECT_EQ(dir_is_empty(dir / "empty"), true);
    EXPECT_EQ(dir_is_empty(dir / "hidden"), false);
    EXPECT_EQ(dir_is_empty(dir / "nested"), false);
    auto missing = dir_is_empty(dir / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(Walker, FindFirstSymlink) {
    TempDir dir;
    dir.write("tree/a/b/file", "");
    auto none = find_first_symlink(dir / "tree");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    fs::create_directory_symlink(dir / "tree/a", dir / "tree/a/b/loop");
    auto found = find_first_symlink(dir / "tree");
    ASSERT_TRUE(found);
    EXPECT_EQ(**found, dir / "tree/a/b/loop");

    fs::create_directory_symlink(dir / "tree", dir / "rootlink");
    auto root = find_first_symlink(dir / "rootlink");
    ASSERT_TRUE(root);
    EXPECT_EQ(**root, dir / "rootlink");

    EXPECT_FALSE(find_first_symlink(dir / "missing"));
}

}  // namespace
}  // namespace ostraval
