/*
 * Exercises the tree walk and the listings built beside it: the byte order of visits, the
 * SkipChildren and Stop steps, and the on_error policy that decides whether a failure ends the
 * walk. It checks how entry paths keep the root's written form, and how bare listings of a path or
 * an open descriptor report names and errors. find_first_symlink and the name-only listing are
 * held against what walk_tree itself reports, including on a missing root.
 */
#include "korvel/utils/walker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/permission_bits.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::TempDir;

// Records each entry's relative path, with a trailing slash for folders and @ for links, so one
// string list shows both order and kinds; the root's empty relative path appears as a lone slash.
// A walk failure fails the calling test, but the partial list is still returned.
std::vector<std::string> walk_rels(const fs::path& root, WalkOptions options = {}) {
    std::vector<std::string> out;
    auto st = walk_tree(root, [&](const WalkEntry& e) {
        out.push_back(e.rel.native() + (e.kind == EntryKind::Directory ? "/" : "") +
                      (e.kind == EntryKind::Symlink ? "@" : ""));
        return WalkStep::Continue;
    }, options);
    EXPECT_TRUE(st) << st.error().full();
    return out;
}

// The expected list shows bytewise order: B.txt (0x42) precedes a and b (0x61, 0x62). The root
// comes first, each folder's contents follow it before its next sibling, and the link is reported
// but not entered.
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
        seen.push_back(e.rel.native());
        // SkipChildren on a suppresses a/x, and Stop on b/y ends the walk with success, as the
        // ASSERT_TRUE shows.
        if (e.rel.native() == "a") return WalkStep::SkipChildren;
        if (e.rel.native() == "b/y") return WalkStep::Stop;
        return WalkStep::Continue;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"", "a", "b", "b/y"}));
}

TEST(Walker, ErrorsGoToTheCaller) {
    const testing::PermissionBitsBind bind;
    TempDir dir;
    dir.write("locked/x", "");
    dir.write("open/y", "");
    ::chmod((dir / "locked").c_str(), 0);
    // With no on_error policy, the first failure ends the walk: listing the locked folder fails,
    // and the error names that folder's path.
    auto failed = walk_tree(dir.path(), [](const WalkEntry&) { return WalkStep::Continue; });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), (dir / "locked").string() + ": Permission denied (os error 13)");
    std::vector<fs::path> skipped;
    WalkOptions skip;
    // Returning true tells the walk to skip the failing folder and go on: locked/ is still
    // reported as an entry, none of its children are, and open/y is still reached.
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
    // chain().back() is the innermost cause, the bare OS text, so the path appears only in the
    // outer message.
    EXPECT_EQ(st.error().chain().back(), "No such file or directory (os error 2)");

    // The caller's policy decides for the root too.
    WalkOptions skip;
    // Returning true even for a missing root makes the whole walk report success.
    skip.on_error = [](const fs::path&, const Error&) { return true; };
    EXPECT_TRUE(walk_tree(dir / "none", [](const WalkEntry&) { return WalkStep::Continue; }, skip));
}

// Entries carry their paths as text joined by the walk; the text must be
// what joining the path objects gives, whatever form the root was given in.
TEST(Walker, EntryPathsAreTheRootJoinedWithTheirRelativePaths) {
    TempDir dir;
    dir.write("tree/a/b/f.hash", "");
    dir.write("tree/a/g", "");
    dir.write("tree/\xC3\xA9/h", "");
    // Each form names the same tree through a trailing slash, doubled slashes, a leading ./ or a
    // ./a/.. detour; entry paths must keep the form as given, joined, not normalised.
    for (const std::string form : {"tree", "tree/", "tree//", "./tree", "tree/./a/.."}) {
        const fs::path root = dir / form;
        size_t seen = 0;
        ASSERT_TRUE(walk_tree(root, [&](const WalkEntry& e) {
            ++seen;
            // The root entry has an empty relative path, and its path is the root exactly as
            // written.
            const fs::path expected = e.rel.empty() ? root : root / e.rel.path();
            EXPECT_EQ(e.path.native(), expected.native()) << form;
            EXPECT_EQ(e.path.path(), expected) << form;
            EXPECT_EQ(e.path.filename(), expected.filename()) << form;
            if (!e.rel.empty()) {
                // Relative paths are themselves always in normal form, whatever form the root
                // takes.
                EXPECT_EQ(e.rel.path(), fs::path(e.rel.native()).lexically_normal()) << form;
            }
            return WalkStep::Continue;
        }));
        // Seven entries: the root, a, a/b, a/b/f.hash, a/g, the non-ASCII folder and its h.
        EXPECT_EQ(seen, 7u) << form;
    }
}

TEST(Walker, DirIsEmpty) {
    TempDir dir;
    dir.mkdir("empty");
    dir.write("hidden/.keep", "");
    dir.mkdir("nested/inner");
    // hidden holds only a dot file and nested only an empty folder; both count as not empty, so
    // dotted names and subfolders both count.
    EXPECT_EQ(dir_is_empty(dir / "empty"), true);
    EXPECT_EQ(dir_is_empty(dir / "hidden"), false);
    EXPECT_EQ(dir_is_empty(dir / "nested"), false);
    auto missing = dir_is_empty(dir / "none");
    ASSERT_FALSE(missing);
    // Unlike walk_tree, this check gives the bare OS text for a missing folder, with no path
    // added.
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

// The listing reads through a duplicate, which shares the descriptor's
// position: a second listing of the same descriptor still starts at the top.
TEST(Walker, NamesOfAnOpenFolder) {
    TempDir dir;
    dir.write("b", "");
    dir.write("a", "");
    dir.mkdir("C");
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::vector<std::string> want = {"C", "a", "b"};
    // Names sort by bytes, so C precedes a and b; a second call on the same descriptor must return
    // the same full list.
    EXPECT_EQ(list_names_sorted_at(fd), want);
    EXPECT_EQ(list_names_sorted_at(fd), want);
    ::close(fd);
    // After close the descriptor is no longer valid, so the listing fails with the bare EBADF
    // text.
    auto closed = list_names_sorted_at(fd);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "Bad file descriptor (os error 9)");
}

TEST(Walker, FindFirstSymlink) {
    TempDir dir;
    dir.write("tree/a/b/file", "");
    // An ok result holding an empty optional means the search ran and found no link; an error
    // would mean the search itself failed.
    auto none = find_first_symlink(dir / "tree");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    // loop points back up at tree/a, forming a cycle; the search returns that link's path rather
    // than going through it.
    fs::create_directory_symlink(dir / "tree/a", dir / "tree/a/b/loop");
    auto found = find_first_symlink(dir / "tree");
    ASSERT_TRUE(found);
    EXPECT_EQ(**found, dir / "tree/a/b/loop");

    fs::create_directory_symlink(dir / "tree", dir / "rootlink");
    // When the root is itself a link, that link is the first one found.
    auto root = find_first_symlink(dir / "rootlink");
    ASSERT_TRUE(root);
    EXPECT_EQ(**root, dir / "rootlink");

    // A missing root is an error, not an empty result.
    EXPECT_FALSE(find_first_symlink(dir / "missing"));
}

// The link search must find the link the walk meets first, and the name-only
// listing must agree with the general listing.
TEST(Walker, LinkSearchAndNameListingAgreeWithTheWalk) {
    // Each case builds a tree and checks find_first_symlink against the first link walk_tree
    // reports; root names a plain file in the last case.
    struct Case {
        std::string name;
        std::vector<std::string> files, links;  // links point at "/"
        std::string root = "tree";
    };
    const std::vector<Case> cases = {
        {"no link", {"a/b/f", "a/c", "z"}, {}},
        {"a link in a folder before a later file", {"a/f", "b/f"}, {"b/l", "a/sub/m"}},
        {"a deep link before a shallow one", {"a/b/c/f", "z"}, {"a/b/c/x", "y"}},
        {"name order, not creation order", {"m/f"}, {"m/z", "m/a"}},
        {"bytes above 0x7f last", {"d/f"}, {"d/\xC3\xA9", "d/e"}},
        {"root is a file", {"file"}, {}, "file"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (const auto& f : c.files) dir.write("tree/" + f, "");
        for (const auto& l : c.links) {
            fs::create_directories((dir / "tree" / l).parent_path());
            fs::create_symlink("/", dir / "tree" / l);
        }
        // For "root is a file" the walk and the search both start at tree/file, see no link, and
        // so expect an empty result.
        const fs::path root = c.root == "tree" ? dir / "tree" : dir / "tree" / c.root;
        std::optional<fs::path> expected;
        ASSERT_TRUE(walk_tree(root, [&](const WalkEntry& e) {
            if (e.kind != EntryKind::Symlink) return WalkStep::Continue;
            expected = e.path;
            return WalkStep::Stop;
        }));
        auto found = find_first_symlink(root);
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(*found, expected) << c.name;

        // The listing checks need a folder root, so the file case ends here.
        if (c.root != "tree") continue;
        ASSERT_TRUE(walk_tree(root, [&](const WalkEntry& e) {
            if (e.kind != EntryKind::Directory) return WalkStep::Continue;
            // Both listings of every folder the walk reaches must hold the same names with the
            // same kinds in the same order.
            auto full = list_dir_sorted(e.path);
            auto named = list_dir_names_sorted(e.path);
            EXPECT_TRUE(full && named) << c.name;
            if (!full || !named) return WalkStep::Stop;
            EXPECT_EQ(full->size(), named->size()) << c.name;
            for (size_t i = 0; i < std::min(full->size(), named->size()); ++i) {
                EXPECT_EQ((*named)[i].name, (*full)[i].name) << c.name;
                EXPECT_EQ((*named)[i].kind, (*full)[i].kind) << c.name;
            }
            return WalkStep::Continue;
        }));
    }

    TempDir dir;
    const auto walked = walk_tree(dir / "missing", [](const WalkEntry&) { return WalkStep::Continue; });
    const auto searched = find_first_symlink(dir / "missing");
    ASSERT_FALSE(walked);
    ASSERT_FALSE(searched);
    // On a missing root the search must fail with the same full error text as the walk, and the
    // two listings likewise.
    EXPECT_EQ(searched.error().full(), walked.error().full());
    const auto listed = list_dir_sorted(dir / "missing");
    const auto named = list_dir_names_sorted(dir / "missing");
    ASSERT_FALSE(listed);
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().full(), listed.error().full());
}

}  // namespace
}  // namespace ostraval
