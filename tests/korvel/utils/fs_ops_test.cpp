#include "korvel/utils/fs_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::read_text;
using testing::TempDir;

TEST(FsOps, WriteModes) {
    TempDir dir;
    const auto p = dir / "f";
    ASSERT_TRUE(write_file(p, "long content", WriteMode::CreateNew));
    auto again = write_file(p, "x", WriteMode::CreateNew);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "File exists (os error 17)");
    EXPECT_EQ(read_text(p), "long content");
    ASSERT_TRUE(write_file(p, "short", WriteMode::Replace));
    EXPECT_EQ(read_text(p), "short");
    EXPECT_FALSE(write_file(dir / "no/such/dir/f", "x", WriteMode::Replace));
}

TEST(FsOps, WriterBuffersLargeAndSmallWrites) {
    TempDir dir;
    auto w = FileWriter::open(dir / "big", WriteMode::Replace);
    ASSERT_TRUE(w);
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        const std::string piece = std::string(static_cast<size_t>(i % 97), 'x') + "\n";
        ASSERT_TRUE(w->write(piece));
        expected += piece;
    }
    const std::string huge(300000, 'y');
    ASSERT_TRUE(w->write(huge));
    expected += huge;
    ASSERT_TRUE(w->close());
    EXPECT_EQ(read_text(dir / "big"), expected);
}

TEST(FsOps, CopyKeepsModificationTime) {
    TempDir dir;
    const auto src = dir.write("src", "evidence");
    const struct timespec times[2] = {{1000000000, 0}, {1234567890, 500}};
    ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
    ASSERT_TRUE(copy_file_keep_mtime(src, dir / "dst"));
    struct stat st{};
    ASSERT_EQ(::stat((dir / "dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500);
    EXPECT_EQ(read_text(dir / "dst"), "evidence");

    auto taken = copy_file_keep_mtime(src, dir / "dst");
    ASSERT_FALSE(taken);
    EXPECT_EQ(read_text(dir / "dst"), "evidence");
    EXPECT_FALSE(copy_file_keep_mtime(dir / "missing", dir / "dst2"));
    EXPECT_FALSE(exists_no_follow(dir / "dst2"));
}

TEST(FsOps, RenameNeverReplaces) {
    TempDir dir;
    dir.write("a", "A");
    dir.write("b", "B");
    auto st = rename_no_replace(dir / "a", dir / "b");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "File exists (os error 17)");
    EXPECT_EQ(read_text(dir / "b"), "B");
    ASSERT_TRUE(rename_no_replace(dir / "a", dir / "c"));
    EXPECT_EQ(read_text(dir / "c"), "A");
    EXPECT_FALSE(exists_no_follow(dir / "a"));
}

}  // namespace
}  // namespace ostraval
