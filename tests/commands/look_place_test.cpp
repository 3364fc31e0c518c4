#include "commands/look_place.hpp"

#include <gtest/gtest.h>

#include "support/mount_table.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::TempDir;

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
// test names another; one that cannot be read puts every path on "/".
TEST(LookPlace, ThePlaceComesFromTheMountTableRead) {
    TempDir tmp;
    const std::string share = (tmp / "nas share").string();
    {
        testing::MountTable mounts({share});
        EXPECT_EQ(look_place(share + "/case"), share);
        EXPECT_EQ(look_place((tmp / "work").string()), "/");
        set_mount_table_path((tmp / "missing").string());
        EXPECT_EQ(look_place(share + "/case"), "/");
    }
    EXPECT_EQ(look_place("/proc/self/mountinfo"), "/proc");
}

}  // namespace
}  // namespace ostraval
