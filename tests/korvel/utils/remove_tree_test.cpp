#include "korvel/utils/remove_tree.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/utils/run_roots.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::tree_of;

constexpr int kDeep = 300;

// A chain of `depth` folders named "n" under `root`, each holding "z.txt"
// (sorted after "n", so it is removed once the folder below is gone).
void build_chain(const fs::path& root, int depth, std::string_view text) {
    fs::path at = root;
    for (int i = 0; i < depth; ++i) {
        at /= "n";
        fs::create_directories(at);
        testing::write_text(at / "z.txt", text);
    }
}

// How many "z.txt" files of the chain under `root` read `text`.
int chain_files_reading(const fs::path& root, std::string_view text) {
    int count = 0;
    fs::path at = root;
    for (int i = 0; i < kDeep; ++i) {
        at /= "n";
        std::error_code ec;
        if (fs::exists(at / "z.txt", ec) && read_text(at / "z.txt") == text) ++count;
    }
    return count;
}

// The folder the hooks below act in.
fs::path g_dir;
int g_folders_opened = 0;

// Before the removal opens "inner": it becomes a link to "outside".
void swap_inner_for_a_link(const char* name) {
    if (std::string_view(name) != "inner") return;
    fs::rename(g_dir / "tree/inner", g_dir / "inner_moved");
    fs::create_directory_symlink(g_dir / "outside", g_dir / "tree/inner");
}

// As the removal opens the deepest folder of the chain (after "tree" and the
// others): the chain is moved away and another one, someone else's, put under
// the first folder's name.
void replace_the_chain_when_deepest(const char*) {
    if (++g_folders_opened != kDeep + 1) return;
    fs::rename(g_dir / "tree/n", g_dir / "moved");
    build_chain(g_dir / "tree", kDeep, "precious");
}

std::chrono::steady_clock::time_point g_deadline;

// As the removal opens "b" (after "a" is gone): the step outlasts the
// deadline, as on a share that answers slowly.
void outlast_the_deadline_at_b(const char* name) {
    if (std::string_view(name) != "b") return;
    while (std::chrono::steady_clock::now() < g_deadline) std::this_thread::yield();
}

// Removes "tree" in `dir` by `deadline`.
Status remove_by(const fs::path& dir, std::chrono::steady_clock::time_point deadline) {
    g_deadline = deadline;
    const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    Status removed = remove_tree_at(fd, "tree", nullptr, deadline);
    ::close(fd);
    return removed;
}

void build_three_folders(const fs::path& dir) {
    for (const char* folder : {"a", "b", "c"}) testing::write_text(dir / "tree" / folder / "deep.txt", "ours");
}

// The descriptors open in this process now.
int open_descriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Whatever the depth, the removal holds a few dozen descriptors: the soft
// limit is set far below one per level while it runs.
Status remove_with_few_descriptors(const fs::path& path) {
    struct rlimit before{};
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    struct rlimit low = before;
    low.rlim_cur = static_cast<rlim_t>(open_descriptors() + 64);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    Status removed = remove_tree(path);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    return removed;
}

TEST(RemoveTree, RemovesEveryLevelAndNothingALinkReaches) {
    struct Case {
        const char* name;
        void (*build)(const fs::path& dir);  // "outside/keep.txt" is there already
        void (*hook)(const char*);
        Status (*remove)(const fs::path& dir);
        std::string error;                 // empty: success
        std::vector<std::string> left;     // tree_of(dir) afterwards; unchecked for a chain case
        void (*check)(const fs::path& dir);  // more, where the tree is too deep to spell
    };
    const std::vector<Case> cases = {
        {"a tree deeper than the descriptors the process may hold",
         [](const fs::path& dir) { build_chain(dir / "tree", kDeep, "ours"); }, nullptr,
         [](const fs::path& dir) { return remove_with_few_descriptors(dir / "tree"); }, "",
         {"outside/", "outside/keep.txt"}, nullptr},
        {"links inside to a folder and a file outside",
         [](const fs::path& dir) {
             testing::write_text(dir / "tree/a/b/file.txt", "ours");
             fs::create_directory_symlink(dir / "outside", dir / "tree/a/linked_folder");
             fs::create_symlink(dir / "outside/keep.txt", dir / "tree/a/b/linked_file");
         },
         nullptr, [](const fs::path& dir) { return remove_tree(dir / "tree/"); }, "",
         {"outside/", "outside/keep.txt"}, nullptr},
        {"a folder swapped for a link while removing",
         [](const fs::path& dir) {
             testing::write_text(dir / "tree/a.txt", "ours");
             testing::write_text(dir / "tree/inner/b.txt", "ours");
         },
         swap_inner_for_a_link, [](const fs::path& dir) { return remove_tree(dir / "tree"); }, "",
         {"inner_moved/", "inner_moved/b.txt", "outside/", "outside/keep.txt"}, nullptr},
        {"the path itself a link",
         [](const fs::path& dir) { fs::create_directory_symlink(dir / "outside", dir / "tree"); }, nullptr,
         [](const fs::path& dir) { return remove_tree(dir / "tree"); }, "", {"outside/", "outside/keep.txt"},
         nullptr},
        {"nothing there", [](const fs::path&) {}, nullptr,
         [](const fs::path& dir) { return remove_tree(dir / "tree"); }, "", {"outside/", "outside/keep.txt"},
         nullptr},
        {"a folder replaced while its descriptor was let go",
         [](const fs::path& dir) { build_chain(dir / "tree", kDeep, "ours"); }, replace_the_chain_when_deepest,
         [](const fs::path& dir) { return remove_tree(dir / "tree"); },
         "Folder changed while it was being removed: n", {},
         [](const fs::path& dir) {
             // Someone else's chain is whole; ours was removed from below
             // for as long as it was held.
             EXPECT_EQ(chain_files_reading(dir / "tree", "precious"), kDeep);
             fs::path deepest = dir / "moved";
             for (int i = 1; i < kDeep; ++i) deepest /= "n";
             EXPECT_TRUE(fs::is_directory(dir / "moved"));
             EXPECT_FALSE(fs::exists(deepest));
         }},
        {"a deadline passed before the removal begins", build_three_folders, nullptr,
         [](const fs::path& dir) { return remove_by(dir, std::chrono::steady_clock::now()); },
         "The removal ran out of time: tree",
         {"outside/", "outside/keep.txt", "tree/", "tree/a/", "tree/a/deep.txt", "tree/b/", "tree/b/deep.txt",
          "tree/c/", "tree/c/deep.txt"},
         nullptr},
        {"a deadline that passes during a step", build_three_folders, outlast_the_deadline_at_b,
         [](const fs::path& dir) {
             return remove_by(dir, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
         },
         "The removal ran out of time: tree",
         {"outside/", "outside/keep.txt", "tree/", "tree/b/", "tree/b/deep.txt", "tree/c/", "tree/c/deep.txt"},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        testing::write_text(dir / "outside/keep.txt", "kept");
        c.build(dir.path());
        g_dir = dir.path();
        g_folders_opened = 0;
        set_remove_tree_hook(c.hook);
        const Status removed = c.remove(dir.path());
        set_remove_tree_hook(nullptr);
        EXPECT_EQ(removed ? std::string() : removed.error().message(), c.error);
        if (c.check == nullptr) {
            EXPECT_EQ(tree_of(dir.path()), c.left);
        } else {
            c.check(dir.path());
        }
        EXPECT_EQ(read_text(dir / "outside/keep.txt"), "kept");
    }
}

// With the identity of the folder meant, only that folder is removed: another
// one under its name, or a link there, is someone else's.
TEST(RemoveTree, OnlyTheFolderMeantIsRemoved) {
    TempDir dir;
    testing::write_text(dir / "ours/a/file.txt", "ours");
    struct stat st{};
    ASSERT_EQ(::stat((dir / "ours").c_str(), &st), 0);
    const FolderIdentity ours{st.st_dev, st.st_ino};
    const int root = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(root, 0);

    fs::rename(dir / "ours", dir / "moved");
    testing::write_text(dir / "ours/precious.txt", "precious");
    ASSERT_TRUE(remove_tree_at(root, "ours", &ours));
    fs::create_directory_symlink(dir / "moved", dir / "link");
    ASSERT_TRUE(remove_tree_at(root, "link", &ours));
    EXPECT_EQ(tree_of(dir.path()), (std::vector<std::string>{"link", "moved/", "moved/a/", "moved/a/file.txt",
                                                             "ours/", "ours/precious.txt"}));

    ASSERT_TRUE(remove_tree_at(root, "moved", &ours));
    EXPECT_EQ(tree_of(dir.path()), (std::vector<std::string>{"link", "ours/", "ours/precious.txt"}));
    ::close(root);
}

// An empty folder below a held root is removed from the folder that holds
// it; a full one, or a link at the name, stays, with the error rmdir gives.
TEST(RemoveTree, AnEmptyFolderIsRemovedAsRmdirRemovesIt) {
    TempDir dir;
    fs::create_directories(dir / "root/a/empty");
    testing::write_text(dir / "root/a/full/file.txt", "kept");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "root/a/link");
    const auto held = hold_root(dir / "root", Reach::Read);
    ASSERT_TRUE(held) << held.error().full();

    ASSERT_TRUE(remove_empty_folder(dir / "root/a/empty"));
    const Status full = remove_empty_folder(dir / "root/a/full");
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().is_os(ENOTEMPTY));
    EXPECT_EQ(full.error().full(), "Directory not empty (os error 39)");
    const Status link = remove_empty_folder(dir / "root/a/link");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().full(), "Not a directory (os error 20)");
    EXPECT_EQ(tree_of(dir / "root"), (std::vector<std::string>{"a/", "a/full/", "a/full/file.txt", "a/link"}));
    EXPECT_TRUE(fs::is_directory(dir / "elsewhere"));
}

}  // namespace
}  // namespace ostraval
