#include "commands/look_place.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/mount_table.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using namespace std::literals;

// A desktop's table: shares mounted under the home folder, beside the user's
// own folders, one of them with a space in its name; lines the kernel would
// never write are passed over.
constexpr std::string_view kTable =
    "21 27 0:20 / /proc rw,nosuid - proc proc rw\n"
    "27 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 27 8:2 / /home rw,relatime shared:2 - ext4 /dev/sda2 rw\n"
    "40 30 0:50 / /home/ana/nas rw,nosuid - fuse.sshfs ana@nas: rw\n"
    "41 30 0:51 / /home/ana/My\\040Share rw - cifs //srv/x rw\n"
    "42 27 0:52 / /mnt/a\\134b\\011c rw - tmpfs tmpfs rw\n"
    "43 27 0:53 /sub /srv/data\\0 rw - tmpfs tmpfs rw\n"
    "not a mount\n"
    "44 27 0:54 / relative rw - tmpfs tmpfs rw\n"
    "45 27 0:55 /";

TEST(LookPlace, APathsPlaceIsTheLongestMountPointThatHoldsIt) {
    struct Case {
        std::string_view path;
        std::string_view place;
    };
    const Case cases[] = {
        {"/home/ana/nas/case/x", "/home/ana/nas"},
        {"/home/ana/nas", "/home/ana/nas"},
        {"/home/ana/work", "/home"},
        // Folder by folder, not letter by letter.
        {"/home/ana/nasty/x", "/home"},
        {"/homeward", "/"},
        {"/mnt/a", "/"},
        {"/proc/self", "/proc"},
        // Written as the user may type it.
        {" \u00a0//home//ana/./nas/x/\t", "/home/ana/nas"},
        {"/home/ana/nas/../work", "/home"},
        {"/home/ana/work/../nas/x", "/home/ana/nas"},
        {"/../home/ana/nas", "/home/ana/nas"},
        // The kernel's escapes read back.
        {"/home/ana/My Share/case", "/home/ana/My Share"},
        {"/home/ana/My\\040Share/case", "/home"},
        {"/mnt/a\\b\tc/y", "/mnt/a\\b\tc"},
        {"/srv/data\\0/x", "/srv/data\\0"},
        // Nothing to go by: the root's place.
        {"/", "/"},
        {"", "/"},
        {"relative/home/ana/nas", "/"},
        {"./home", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(mount_point_of(c.path, kTable), c.place) << c.path;
    EXPECT_EQ(mount_point_of("/home/ana/nas/x", ""), "/");
}

// The table is read from where it is said to be, the kernel's own unless a
// test names another. A look whose place cannot be known (a path that is not
// absolute, a table that cannot be read) waits at a place of its own.
TEST(LookPlace, ThePlaceComesFromTheMountTableRead) {
    TempDir tmp;
    const std::string share = (fs::canonical(tmp.path()) / "nas share").string();
    {
        testing::MountTable mounts({share});
        EXPECT_EQ(look_way(share + "/case").place, share);
        EXPECT_EQ(look_way((tmp / "work").string()).place, "/");
        for (const std::string_view path : {"relative/x"sv, ""sv, "/x\0/y"sv}) {
            const LookWay own = look_way(path);
            EXPECT_TRUE(own.arrived);
            EXPECT_FALSE(own.place.starts_with('/')) << own.place;
            EXPECT_NE(look_way(path).place, own.place);
        }
        set_mount_table_path((tmp / "missing").string());
        const LookWay lost = look_way(share + "/case");
        EXPECT_TRUE(lost.arrived);
        EXPECT_FALSE(lost.place.starts_with('/')) << lost.place;
        EXPECT_NE(look_way(share + "/case").place, lost.place);
    }
    EXPECT_EQ(look_way("/proc/self/mountinfo").place, "/proc");
}

// The places a look at `path` waits at, in turn, as the workers walk it.
std::vector<std::string> places_on_the_way(const std::string& path) {
    LookWay way = look_way(path);
    std::vector<std::string> places{way.place};
    for (int step = 0; !way.arrived && step < 100; ++step) {
        walk_look_way(way);
        if (way.place != places.back()) places.push_back(way.place);
    }
    EXPECT_TRUE(way.arrived) << path;
    return places;
}

// A look goes where its path's links lead, one file system at a time: a link
// on "/" into a share is read by a worker of "/", and the look then waits
// at the share; a link on the share is read there. A link that stays on the
// file system it lies on keeps the look there, and a loop of links ends
// where it stands (the look then reports the system's error).
TEST(LookPlace, ALookWaitsAtTheFileSystemItsLinksLeadTo) {
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    const std::string share = (root / "share").string();
    fs::create_directories(root / "share/sub");
    fs::create_directories(root / "work");
    fs::create_directories(root / "home");
    fs::create_symlink(share, root / "home/nas");
    fs::create_symlink("../share", root / "home/rel");
    fs::create_symlink(root / "work", root / "home/docs");
    fs::create_symlink("hop2", root / "home/hop1");
    fs::create_symlink(root / "home/nas/sub", root / "home/hop2");
    fs::create_symlink("loop2", root / "home/loop1");
    fs::create_symlink("loop1", root / "home/loop2");
    fs::create_symlink(root / "work", root / "share/out");
    fs::create_symlink("../work", root / "share/back");
    testing::MountTable mounts({share});

    struct Case {
        std::string_view path;  // below the temporary folder
        std::vector<std::string> places;
    };
    const Case cases[] = {
        {"share/sub/x", {share}},
        {"home/nas/sub/x", {"/", share}},
        {"home/nas", {"/", share}},
        {"home/rel/sub", {"/", share}},
        {"home/docs/x", {"/"}},
        {"home/hop1/x", {"/", share}},
        {"home/loop1/x", {"/"}},
        {"share/out/x", {share, "/"}},
        {"share/back/x", {share, "/"}},
        // ".." after a link leaves from where the link leads.
        {"home/nas/../work/x", {"/"}},
        {"home/nas/../share/sub", {"/", share}},
        {"missing/nas/x", {"/"}},
    };
    for (const auto& c : cases) EXPECT_EQ(places_on_the_way((root / c.path).string()), c.places) << c.path;
}

// The table is read once and kept; a file named for it is read again when
// it is named again.
TEST(LookPlace, TheMountTableIsReadAgainOnlyWhenItChanges) {
    TempDir tmp;
    const std::string share = (fs::canonical(tmp.path()) / "share").string();
    testing::MountTable mounts({share});
    EXPECT_EQ(look_way(share + "/x").place, share);
    const size_t reads = mount_table_reads();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(look_way(share + fmt::format("/case{}", i)).place, share);
    EXPECT_EQ(mount_table_reads(), reads);
    {
        testing::MountTable other({share + "/inner"});
        EXPECT_EQ(look_way(share + "/inner/x").place, share + "/inner");
        EXPECT_EQ(mount_table_reads(), reads + 1);
    }
}

// The kernel's own table is kept until the kernel reports a mount or an
// unmount: a file system mounted a moment ago counts, and one gone a moment
// ago no longer does. Seen in a mount namespace of the test's own, where it
// may mount.
TEST(LookPlaceDeathTest, TheKernelsTableIsReadAgainAfterAMountOrUnmount) {
    {
        // Whether this machine lets a test mount in a namespace of its own.
        TempDir tmp;
        const pid_t probe = ::fork();
        if (probe == 0) {
            const bool may = ::unshare(CLONE_NEWNS) == 0 &&
                             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                             ::mount("ostraval", tmp.path().c_str(), "tmpfs", 0, nullptr) == 0;
            ::_exit(may ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(probe, &status, 0), probe);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "no mounts of the test's own here";
    }

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto check = [](bool ok, const char* what) {
                if (ok) return;
                std::fprintf(stderr, "failed: %s\n", what);
                std::_Exit(1);
            };
            check(::unshare(CLONE_NEWNS) == 0, "unshare");
            check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private mounts");
            std::string point = (fs::temp_directory_path() / "ostraval-mount-XXXXXX").string();
            check(::mkdtemp(point.data()) != nullptr, "mkdtemp");
            point = fs::canonical(point).string();
            const std::string before = look_way(point + "/x").place;
            const size_t reads = mount_table_reads();
            check(look_way(point + "/y").place == before && mount_table_reads() == reads, "kept");
            check(::mount("ostraval", point.c_str(), "tmpfs", 0, nullptr) == 0, "mount");
            check(look_way(point + "/x").place == point, "mounted");
            check(mount_table_reads() == reads + 1 && look_way(point + "/y").place == point, "kept after mount");
            check(::umount(point.c_str()) == 0, "umount");
            check(look_way(point + "/x").place == before, "unmounted");
            ::rmdir(point.c_str());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ostraval
