#include "korvel/utils/file_copy.hpp"
#include "korvel/utils/run_roots.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/guarded_thread.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/remove_tree.hpp"
#include "korvel/utils/walker.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::TempDir;

template <class T>
Status status_of(const Result<T>& result) {
    if (!result) return fail(result.error());
    return {};
}

// Trades the folder at `at` for a link to `target` in one atomic exchange,
// as someone with write access to the tree may do while a run goes on.
void trade_for_link(const fs::path& at, const fs::path& target) {
    const fs::path link = at.parent_path() / ".traded";
    fs::create_directory_symlink(target, link);
    ASSERT_EQ(::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, at.c_str(), RENAME_EXCHANGE), 0);
}

// The roads below run once where the kernel's openat2 resolves a path
// beneath a root and once over the walk one name at a time, as on a kernel
// without it.
class RunRootsRoads : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { use_openat2(GetParam()); }
    void TearDown() override { use_openat2(true); }
};

INSTANTIATE_TEST_SUITE_P(Resolving, RunRootsRoads, ::testing::Bool(),
                         [](const auto& resolving) { return resolving.param ? "WithOpenat2" : "OneNameAtATime"; });

// Every way a run reaches a file below a root it holds: a folder on the way
// traded for a link to a folder outside the root, after the root was held,
// ends the step with an error that names the link; nothing outside is read,
// written or removed. Below no held root the same path is the caller's, and
// its link is followed.
TEST_P(RunRootsRoads, NoLinkIsFollowedAtAnyLevelBelowAHeldRoot) {
    struct Case {
        const char* what;
        const char* link_text;  // "Symlink detected" or "Output folder is a link"
        std::function<Status(const fs::path& in)> step;  // `in`: the traded folder
    };
    const std::vector<Case> cases = {
        {"a whole file read", "Symlink detected", [](const fs::path& in) { return status_of(read_file_bytes(in / "deep/a.txt")); }},
        {"a file written", "Output folder is a link",
         [](const fs::path& in) { return write_file(in / "deep/new.txt", "x", WriteMode::Replace); }},
        {"a folder listed", "Symlink detected",
         [](const fs::path& in) { return status_of(list_dir_sorted(in / "deep")); }},
        {"a walk", "Symlink detected",
         [](const fs::path& in) { return walk_tree(in / "deep", [](const WalkEntry&) { return WalkStep::Continue; }); }},
        {"folders made", "Output folder is a link", [](const fs::path& in) { return make_folders(in / "deep/made/more"); }},
        {"a tree removed", "Output folder is a link", [](const fs::path& in) { return remove_tree(in / "deep"); }},
        {"an empty folder removed", "Output folder is a link",
         [](const fs::path& in) { return remove_empty_folder(in / "deep/empty"); }},
        {"a file copied out", "Symlink detected",
         [](const fs::path& in) { return copy_file_keep_mtime(in / "deep/a.txt", in.parent_path() / "copy.txt"); }},
        {"a file renamed", "Symlink detected",
         [](const fs::path& in) { return rename_no_replace(in / "deep/a.txt", in.parent_path() / "renamed.txt"); }},
        {"a path made canonical", "Symlink detected",
         [](const fs::path& in) { return status_of(canonical_path(in / "deep/a.txt")); }},
        {"a read on a thread the run started", "Symlink detected", [](const fs::path& in) -> Status {
             Status read;
             auto thread = TRY(GuardedThread::start([&] { read = status_of(read_file_bytes(in / "deep/a.txt")); }));
             thread.join();
             return read;
         }},
        {"a read beside the run", "Symlink detected", [](const fs::path& in) {
             return status_of(beside([&] { return read_file_bytes(in / "deep/a.txt"); }).get());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path base = fs::canonical(dir.path());
        const fs::path root = base / "root";
        const fs::path in = root / "in";
        testing::write_text(in / "deep/a.txt", "the run's own");
        testing::write_text(base / "outside/deep/a.txt", "someone else's private file");
        fs::create_directories(in / "deep/empty");
        fs::create_directories(base / "outside/deep/empty");
        const auto outside_before = testing::tree_of(base / "outside");
        {
            const auto held = hold_root(root, Reach::Read);
            ASSERT_TRUE(held) << held.error().full();
            trade_for_link(in, base / "outside");
            const Status got = c.step(in);
            ASSERT_FALSE(got);
            EXPECT_NE(got.error().full().find(fmt::format("{} (fail closed): {}", c.link_text, in.string())),
                      std::string::npos)
                << got.error().full();
        }
        EXPECT_EQ(testing::tree_of(base / "outside"), outside_before);
        EXPECT_EQ(testing::read_text(base / "outside/deep/a.txt"), "someone else's private file");
        EXPECT_FALSE(fs::exists(root / "copy.txt"));
        EXPECT_FALSE(fs::exists(root / "renamed.txt"));
    }

    // Below no held root the path is one its caller named: followed.
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    testing::write_text(base / "outside/deep/a.txt", "named by the user");
    fs::create_directory_symlink(base / "outside", base / "named");
    const auto read = read_file_bytes(base / "named/deep/a.txt");
    ASSERT_TRUE(read) << read.error().full();
    EXPECT_EQ(*read, "named by the user");
}

// A root may itself be reached through a link, as the user named it; a root
// below another held root is reached beneath that one.
TEST(RunRoots, ARootMayBeNamedThroughALinkButNotBelowAnotherRoot) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    testing::write_text(base / "real/a.txt", "a");
    fs::create_directory_symlink(base / "real", base / "named");
    const auto outer = hold_root(base / "named", Reach::Read);
    ASSERT_TRUE(outer) << outer.error().full();
    const auto read = read_file_bytes(base / "named/a.txt");
    ASSERT_TRUE(read) << read.error().full();
    EXPECT_EQ(*read, "a");
    EXPECT_EQ(canonical_path(base / "named/a.txt"), base / "real/a.txt");

    fs::create_directory_symlink(base / "elsewhere", base / "real/inner");
    const auto inner = hold_root(base / "named/inner", Reach::Read);
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error().message(), "Symlink detected (fail closed): " + (base / "named/inner").string());
}

}  // namespace
}  // namespace ostraval
