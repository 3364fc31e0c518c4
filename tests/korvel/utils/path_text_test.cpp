#include "korvel/utils/path_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <thread>

#include <gtest/gtest.h>

#include "korvel/utils/fs_ops.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::TempDir;

TEST(PathText, DisplayIsLossyUtf8) {
    EXPECT_EQ(path_display(fs::path("/a/caf\xC3\xA9")), "/a/caf\xC3\xA9");
    EXPECT_EQ(path_display(fs::path("/a/b\xFF")), "/a/b\xEF\xBF\xBD");
    EXPECT_FALSE(path_is_utf8(fs::path("/a/b\xFF")));
}

// The file a failure is about goes innermost: the outermost message (the
// reply) stays, and a chain that already names the file is left as it is.
TEST(PathText, AboutFileNamesTheFileOnce) {
    const fs::path file = "/tmp/d/rows.ndjson";
    const Error os = Error::os(ENOENT);
    struct Case {
        std::string what;
        Error given;
        std::vector<std::string> chain;
    };
    const Case cases[] = {
        {"the system's error", os, {os.message(), file.string()}},
        {"under a context without the file", os.context("copy"), {"copy", os.message(), file.string()}},
        {"an open context names it", os.context("open " + file.string()), {"open " + file.string(), os.message()}},
        {"a refusal names it", Error("Symlink detected (fail closed): " + file.string()),
         {"Symlink detected (fail closed): " + file.string()}},
        {"a name that only ends the same", Error("Is a directory: /tmp/d/other_rows.ndjson"),
         {"Is a directory: /tmp/d/other_rows.ndjson", file.string()}},
        {"no message at all", Error(), {}},
    };
    for (const auto& c : cases) {
        const Error got = about_file(c.given, file);
        EXPECT_EQ(got.chain(), c.chain) << c.what;
        EXPECT_EQ(got.message(), c.given.message()) << c.what;
    }
    EXPECT_EQ(not_utf8_error(file).full(), "stream did not contain valid UTF-8: " + file.string());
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

// Reading a file by its name in a held folder must give what reading it by
// its path gives: the text (a file ending exactly at a read's size included)
// and the errors, on a local file system and elsewhere.
TEST(PathText, ReadTextThroughHeldFolderMatchesReadByPath) {
    TempDir dir;
    // As a run reads the files of its trees: beneath the root it holds.
    const auto held = hold_root(dir.path(), Reach::Read);
    ASSERT_TRUE(held);
    std::string big(200000, 'a');
    big += " \n";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty", ""},
        {"digest.hash", "  0123456789abcdef\r\n"},
        {"chunk", std::string(65536, 'b')},
        {"chunk_less_one", std::string(65535, 'c')},
        {"chunk_and_one", std::string(65537, 'd')},
        {"big", big},
        {"not_utf8", "ab\xFF"},
    };
    for (const auto& [name, content] : files) dir.write("in/" + name, content);
    ASSERT_EQ(::symlink("digest.hash", (dir / "in/link.hash").c_str()), 0);
    ASSERT_EQ(::symlink("../elsewhere", (dir / "in/dangling").c_str()), 0);

    // What each read gives, as one comparable text.
    auto shown = [](const Result<std::string_view>& read) -> std::string {
        if (read) return "text:" + std::string(*read);
        std::string out = "error";
        for (const auto& message : read.error().chain()) out += ":" + message;
        return out;
    };
    HeldFolder folder;
    std::string by_path_buffer;
    std::string held_buffer;
    auto expect_same = [&](const fs::path& path) {
        SCOPED_TRACE(path.native());
        const std::string name = path.filename().native();
        folder.hold(path.parent_path().native() + "/");
        const std::string by_path = shown(read_text_trimmed_into(path, by_path_buffer));
        EXPECT_EQ(shown(read_text_trimmed_into(folder, path, name.c_str(), held_buffer)), by_path);
        return by_path;
    };
    for (const auto& [name, content] : files) expect_same(dir / "in" / name);
    // A link is never followed, whether it leads anywhere or not.
    EXPECT_EQ(expect_same(dir / "in/link.hash"),
              "error:Symlink detected (fail closed): " + (dir / "in/link.hash").native());
    EXPECT_EQ(expect_same(dir / "in/dangling"),
              "error:Symlink detected (fail closed): " + (dir / "in/dangling").native());
    expect_same(dir / "in/missing");
    expect_same(dir / "in/big/x");  // a file where a folder is expected
    expect_same(dir / "gone/x");     // no folder to hold
    // Not a local file system: read until a read returns nothing.
    if (::access("/proc/version", R_OK) == 0) {
        expect_same("/proc/version");
        EXPECT_FALSE(folder.short_read_ends_file());
    }

    // A path the system refuses as too long keeps its error.
    const fs::path too_long = dir.path().native() + "/in/" + std::string(PATH_MAX, '/') + "digest.hash";
    folder.hold((dir / "in/").native());
    const auto refused = read_text_trimmed_into(folder, too_long, "digest.hash", held_buffer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain().at(1), "File name too long (os error 36)");
}

// A pipe put where a regular file was listed is refused at once, by path
// and through a held folder, without waiting for a writer that never comes.
TEST(PathText, ReadTextRefusesAPipeWithoutWaitingForItsWriter) {
    TempDir dir;
    dir.mkdir("in");
    const fs::path pipe = dir / "in/x.hash";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held" : "by path");
        const std::string outcome = testing::outcome_in_child([&]() -> Status {
            HeldFolder folder;
            if (held) folder.hold((dir / "in/").native());
            std::string buffer;
            const auto read = held ? read_text_trimmed_into(folder, pipe, "x.hash", buffer)
                                   : read_text_trimmed_into(pipe, buffer);
            if (!read) return fail(read.error());
            return {};
        });
        EXPECT_EQ(outcome, "Not a regular file (fail closed): " + pipe.native());
    }
}

}  // namespace
}  // namespace ostraval
