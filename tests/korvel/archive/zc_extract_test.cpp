#include "korvel/archive/zc_extract.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/archive/zip_fixtures.hpp"
#include "korvel/utils/pending_files.hpp"
#include "support/failing_alloc.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::make_zip;
using testing::RawZipEntry;
using testing::read_text;
using testing::TempDir;
using testing::tree_of;
using testing::write_raw_zip;
using testing::ZipEntry;

std::string error_text(const Status& status) { return status ? "<success>" : status.error().message(); }

TEST(ZipEntryNames, SafeNamesBecomePlainRelativePaths) {
    struct Case {
        std::string name;
        std::string rel;  // "!" for the unsafe-name error
    };
    const Case cases[] = {
        {"ZC/BASELINE/a.hash", "ZC/BASELINE/a.hash"},
        {"ZC\\BASELINE\\a.hash", "ZC/BASELINE/a.hash"},
        {"ZC//BASELINE\\/a.hash", "ZC/BASELINE/a.hash"},
        {"./ZC/a.hash", "ZC/a.hash"},
        {"ZC/./a.hash", "ZC/a.hash"},
        {"ZC/", "ZC"},
        {"ZC/.../a..b", "ZC/.../a..b"},
        {"ZC/C:x", "ZC/C:x"},
        {"1:x", "1:x"},
        {"", ""},
        {".", ""},
        {"./", ""},
        {"./\\.", ""},
        {"../x", "!"},
        {"ZC/../x", "!"},
        {"ZC/..", "!"},
        {"ZC\\..\\x", "!"},
        {"..", "!"},
        {"/ZC/x", "!"},
        {"\\ZC\\x", "!"},
        {"//server/share/x", "!"},
        {"\\\\server\\share\\x", "!"},
        {"C:ZC/x", "!"},
        {"c:\\x", "!"},
        {"C:", "!"},
    };
    for (const auto& c : cases) {
        auto got = zip_entry_relative_path(c.name);
        if (c.rel == "!") {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().message(), "Invalid zip entry path (unsafe components): " + c.name);
        } else {
            ASSERT_TRUE(got) << c.name;
            EXPECT_EQ(got->string(), c.rel) << c.name;
        }
    }
}

// An extraction that throws (a failed allocation, wherever it comes) leaves
// no name registered: a file it was writing goes, a name taken keeps what it
// held.
TEST(ZipExtract, AnExtractionThatThrowsLeavesNoNameRegistered) {
    TempDir dir;
    const fs::path archive = dir / "in.zip";
    make_zip(archive, {
                          {"ZC/a_name_longer_than_a_short_string.hash", "new", "deflate"},
                          {"ZC/a_name_already_taken_in_the_target.hash", "new", "stored"},
                      });
    const auto extract_failing_at = [&](long fail_at, const fs::path& out) {
        testing::write_text(out / "ZC/a_name_already_taken_in_the_target.hash", "old");
        testing::FailingAllocation failing(fail_at, testing::Counted::ThisThread);
        try {
            [[maybe_unused]] auto extracted = extract_zip_archive(archive, out);
        } catch (const std::bad_alloc&) {
        }
        return failing.counted();
    };
    const long count = extract_failing_at(testing::kNeverFail, dir / "counting");
    ASSERT_GT(count, 0);
    for (long n = 0; n < count; ++n) {
        SCOPED_TRACE(fmt::format("allocation {} of {}", n, count));
        const fs::path out = dir / fmt::format("out{}", n);
        extract_failing_at(n, out);
        EXPECT_EQ(pending_files(), std::vector<std::string>{});
        const std::string taken = read_text(out / "ZC/a_name_already_taken_in_the_target.hash");
        EXPECT_TRUE(taken == "old" || taken == "new") << taken;
        for (const std::string& name : tree_of(out)) EXPECT_FALSE(name.ends_with(".part")) << name;
    }
}

TEST(ZipExtract, ReadsEveryMethodIntoTheTree) {
    TempDir dir;
    std::string large;
    for (int i = 0; large.size() < 100000; ++i) large += std::to_string(i * 7919) + ",";
    const fs::path archive = dir / "in.zip";
    make_zip(archive, {
                          {"ZC/", "", "stored"},
                          {"ZC/EMPTY/", "", "stored"},
                          {"ZC/stored.hash", "stored bytes", "stored"},
                          {"ZC/deflate.hash", large, "deflate"},
                          {"ZC/bzip2.hash", large + "b", "bzip2"},
                          {"ZC/zstd.hash", large + "z", "zstd"},
                          {"ZC/zstd_empty.hash", "", "zstd"},
                          {"ZC/empty.hash", "", "deflate"},
                          {"ZC\\SIDE\\back.hash", "backslashes", "deflate"},
                          {"./ZC/./dot.hash", "dots", "deflate"},
                          {"ZC/twice.hash", "first, and longer", "deflate"},
                          {"ZC/twice.hash", "second", "stored"},
                          {"ZC/CP437_X.hash", "cp437", "stored", false, "ZC/CP437_\x81.hash"},
                          {"ZC/utf8_\xC3\xA9.hash", "utf8", "deflate"},
                      });
    const fs::path out = dir.mkdir("out");
    ASSERT_EQ(error_text(extract_zip_archive(archive, out)), "<success>");
    EXPECT_EQ(tree_of(out), (std::vector<std::string>{
                                "ZC/", "ZC/CP437_\xC3\xBC.hash", "ZC/EMPTY/", "ZC/SIDE/", "ZC/SIDE/back.hash",
                                "ZC/bzip2.hash", "ZC/deflate.hash", "ZC/dot.hash", "ZC/empty.hash", "ZC/stored.hash",
                                "ZC/twice.hash", "ZC/utf8_\xC3\xA9.hash", "ZC/zstd.hash", "ZC/zstd_empty.hash"}));
    EXPECT_EQ(read_text(out / "ZC/stored.hash"), "stored bytes");
    EXPECT_EQ(read_text(out / "ZC/deflate.hash"), large);
    EXPECT_EQ(read_text(out / "ZC/bzip2.hash"), large + "b");
    EXPECT_EQ(read_text(out / "ZC/zstd.hash"), large + "z");
    EXPECT_EQ(read_text(out / "ZC/zstd_empty.hash"), "");
    EXPECT_EQ(read_text(out / "ZC/SIDE/back.hash"), "backslashes");
    EXPECT_EQ(read_text(out / "ZC/twice.hash"), "second");
    EXPECT_EQ(read_text(out / "ZC/CP437_\xC3\xBC.hash"), "cp437");
}

TEST(ZipExtract, RefusesWhatItCannotReadFaithfully) {
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        std::string error;
    };
    const std::string data = "0123456789abcdef digest text";
    const std::vector<Case> cases = {
        {"lzma", {{"ZC/a.hash", data, "lzma"}}, "unsupported Zip archive: Compression method not supported"},
        {"stored, bad crc", {{"ZC/a.hash", data, "stored", true}}, "Invalid checksum"},
        {"deflate, bad crc", {{"ZC/a.hash", data, "deflate", true}}, "Invalid checksum"},
        {"bzip2, bad crc", {{"ZC/a.hash", data, "bzip2", true}}, "Invalid checksum"},
        {"zstd, bad crc", {{"ZC/a.hash", data, "zstd", true}}, "Invalid checksum"},
    };
    TempDir cases_dir;
    std::vector<testing::ZipPlan> plans;
    for (size_t i = 0; i < cases.size(); ++i) plans.push_back({cases_dir / fmt::format("{}.zip", i), cases[i].entries});
    testing::make_zips(plans);
    for (size_t i = 0; i < cases.size(); ++i) {
        const fs::path out = cases_dir.mkdir(fmt::format("out{}", i));
        EXPECT_EQ(error_text(extract_zip_archive(plans[i].archive, out)), cases[i].error) << cases[i].what;
    }

    // An encrypted entry, as Info-ZIP writes one; nothing of it is written.
    TempDir dir;
    dir.write("src/ZC/a.hash", data);
    testing::info_zip(dir / "src", "-P secret", dir / "enc.zip", "ZC");
    const fs::path out = dir.mkdir("out");
    EXPECT_EQ(error_text(extract_zip_archive(dir / "enc.zip", out)),
              "unsupported Zip archive: Password required to decrypt file");
    EXPECT_EQ(tree_of(out), (std::vector<std::string>{"ZC/"}));

    // Not an archive at all, or an empty file.
    dir.write("text.zip", "just text, no central directory");
    dir.write("empty.zip", "");
    EXPECT_EQ(error_text(extract_zip_archive(dir / "text.zip", out)), "invalid Zip archive: Not a zip archive");
    EXPECT_EQ(error_text(extract_zip_archive(dir / "empty.zip", out)), "invalid Zip archive: Not a zip archive");
    EXPECT_EQ(error_text(extract_zip_archive(dir / "missing.zip", out)), "No such file or directory (os error 2)");

    // A pipe put at the archive's name, even behind a link (followed, as the
    // user may name the archive through one), is refused without waiting for
    // a writer.
    const fs::path pipe = dir / "pipe.zip";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_symlink(pipe, dir / "link.zip");
    for (const char* name : {"pipe.zip", "link.zip"})
        EXPECT_EQ(testing::outcome_in_child([&] { return extract_zip_archive(dir / name, out); }),
                  "Not a regular file (fail closed): " + (dir / name).string())
            << name;
}

TEST(ZipExtract, NeverWritesThroughALinkInTheTarget) {
    struct Case {
        const char* what;
        std::string link;    // below out, pointing at the outside folder or file
        std::string target;  // relative to outside
        std::string entry;
    };
    const Case cases[] = {
        {"ZC itself", "ZC", "", "ZC/a.hash"},
        {"a folder inside ZC", "ZC/BASELINE", "", "ZC/BASELINE/a.hash"},
        {"a folder entry", "ZC/BASELINE", "", "ZC/BASELINE/x/"},
        {"the file itself", "ZC/a.hash", "victim.hash", "ZC/a.hash"},
        {"a dangling link", "ZC/a.hash", "absent.hash", "ZC/a.hash"},
    };
    TempDir dir;
    std::vector<testing::ZipPlan> plans;
    for (const auto& c : cases)
        plans.push_back({dir / (std::string(c.what) + ".zip"), {{"first.hash", "first"}, {c.entry, "escaped"}}});
    testing::make_zips(plans);
    for (const auto& c : cases) {
        const fs::path outside = dir.mkdir(fs::path(c.what) / "outside");
        testing::write_text(outside / "victim.hash", "untouched");
        const fs::path out = dir.mkdir(fs::path(c.what) / "out");
        fs::create_directories((out / c.link).parent_path());
        fs::create_symlink(outside / c.target, out / c.link);

        EXPECT_EQ(error_text(extract_zip_archive(dir / (std::string(c.what) + ".zip"), out)),
                  "Zip entry would be written through a link: " + c.entry)
            << c.what;
        EXPECT_EQ(read_text(out / "first.hash"), "first") << c.what;
        EXPECT_EQ(tree_of(outside), std::vector<std::string>{"victim.hash"}) << c.what;
        EXPECT_EQ(read_text(outside / "victim.hash"), "untouched") << c.what;
    }
}

TEST(ZipExtract, NeverWritesOverTheArchiveBeingRead) {
    TempDir dir;
    const fs::path out = dir.mkdir("out");
    const fs::path archive = out / "ZC.zip";
    make_zip(archive, {{"ZC/a.hash", "a", "deflate"}, {"ZC.zip", "overwritten", "stored"}});
    const std::string before = read_text(archive);
    EXPECT_EQ(error_text(extract_zip_archive(archive, out)),
              "Zip entry would overwrite the archive being read: ZC.zip");
    EXPECT_EQ(read_text(archive), before);

    // Another name of the same file is the same archive.
    fs::remove_all(out / "ZC");
    make_zip(archive, {{"ZC/a.hash", "a", "deflate"}, {"./other.zip", "overwritten", "stored"}});
    const std::string second = read_text(archive);
    fs::create_hard_link(archive, out / "other.zip");
    EXPECT_EQ(error_text(extract_zip_archive(archive, out)),
              "Zip entry would overwrite the archive being read: ./other.zip");
    EXPECT_EQ(read_text(archive), second);
}

TEST(ZipExtract, AnUnsafeNameStopsTheExtractionWithNothingOutside) {
    TempDir dir;
    const fs::path out = dir.mkdir("deep/out");
    make_zip(dir / "in.zip", {{"ZC/a.hash", "a", "deflate"}, {"ZC/../../x.hash", "x", "deflate"},
                              {"ZC/b.hash", "b", "deflate"}});
    EXPECT_EQ(error_text(extract_zip_archive(dir / "in.zip", out)),
              "Invalid zip entry path (unsafe components): ZC/../../x.hash");
    // What came before stays; nothing after, nothing above.
    EXPECT_EQ(tree_of(dir.path()),
              (std::vector<std::string>{"deep/", "deep/out/", "deep/out/ZC/", "deep/out/ZC/a.hash", "in.zip"}));
}

TEST(ZipExtract, ReplacesExistingFilesAndKeepsNoStoredModes) {
    TempDir dir;
    const fs::path out = dir.mkdir("out");
    dir.write("out/ZC/a.hash", "an older and longer content");
    dir.write("src/ZC/a.hash", "new");
    ::chmod((dir / "src/ZC/a.hash").c_str(), 0600);
    testing::info_zip(dir / "src", "", dir / "in.zip", "ZC");
    ASSERT_EQ(error_text(extract_zip_archive(dir / "in.zip", out)), "<success>");
    EXPECT_EQ(read_text(out / "ZC/a.hash"), "new");
    fs::remove(out / "ZC/a.hash");
    ASSERT_EQ(error_text(extract_zip_archive(dir / "in.zip", out)), "<success>");
    struct stat st{};
    ASSERT_EQ(::stat((out / "ZC/a.hash").c_str(), &st), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(ZipExtract, AFailedEntryLeavesNothingUnderItsName) {
    // Each entry decodes to 100,000 bytes; the lying ones declare 10.
    std::string big;
    for (int i = 0; big.size() < 100000; ++i) big += std::to_string(i % 10);
    const std::string too_long = "Zip entry holds more than its declared 10 bytes: ZC/a.hash";
    struct Case {
        const char* what;
        RawZipEntry entry;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"zip64 deflate, 10 declared", {"ZC/a.hash", big, "deflate", 10, true}, too_long},
        {"zip64 stored, 10 declared", {"ZC/a.hash", big, "stored", 10, true}, too_long},
        {"deflate, 10 declared", {"ZC/a.hash", big, "deflate", 10}, too_long},
        {"zstd, 10 declared", {"ZC/a.hash", big, "zstd", 10}, too_long},
        {"zip64 zstd, 10 declared", {"ZC/a.hash", big, "zstd", 10, true}, too_long},
        {"deflate, bad crc", {"ZC/a.hash", big, "deflate", {}, false, true}, "Invalid checksum"},
        {"zstd, bad crc", {"ZC/a.hash", big, "zstd", {}, true, true}, "Invalid checksum"},
    };
    TempDir dir;
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const fs::path archive = dir / fmt::format("{}.zip", i);
        write_raw_zip(archive, {{"ZC/first.hash", "first"}, c.entry, {"ZC/later.hash", "later"}});
        // A free name stays free; a taken one keeps what it held. No
        // temporary file stays beside it, nothing after it is extracted.
        for (const bool taken : {false, true}) {
            const fs::path out = dir.mkdir(fmt::format("out{}-{}", i, taken));
            if (taken) testing::write_text(out / "ZC/a.hash", "old");
            EXPECT_EQ(error_text(extract_zip_archive(archive, out)), c.error) << c.what;
            if (!taken) {
                EXPECT_EQ(tree_of(out), (std::vector<std::string>{"ZC/", "ZC/first.hash"})) << c.what;
                continue;
            }
            EXPECT_EQ(tree_of(out), (std::vector<std::string>{"ZC/", "ZC/a.hash", "ZC/first.hash"})) << c.what;
            const std::string kept = read_text(out / "ZC/a.hash");
            EXPECT_TRUE(kept == "old") << c.what << ": " << kept.size() << " bytes";
        }
    }

    // The honest twin of the lying entries extracts whole.
    write_raw_zip(dir / "honest.zip", {{"ZC/a.hash", big, "deflate", {}, true}, {"ZC/b.hash", big, "zstd", {}, true}});
    const fs::path out = dir.mkdir("honest");
    ASSERT_EQ(error_text(extract_zip_archive(dir / "honest.zip", out)), "<success>");
    EXPECT_TRUE(read_text(out / "ZC/a.hash") == big);
    EXPECT_TRUE(read_text(out / "ZC/b.hash") == big);
}

TEST(ZipExtract, RefusesUpFrontWhatTheFreeSpaceCannotHold) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    struct Case {
        const char* what;
        std::vector<RawZipEntry> entries;
        std::optional<uint64_t> free_space;  // unset: the file system's own
        std::string error;                   // empty: success
    };
    // 150 bytes of files; folder entries hold nothing.
    const std::vector<RawZipEntry> honest = {
        {"ZC/", ""}, {"ZC/a.hash", std::string(100, 'a')}, {"ZC/SIDE/", ""}, {"ZC/SIDE/b.hash", std::string(50, 'b')}};
    const std::vector<Case> cases = {
        {"exactly enough", honest, 150, ""},
        {"one byte short", honest, 149, "Not enough free space to extract zip (150 bytes declared, 149 free): {}"},
        {"20 GiB declared in a small archive",
         {{"ZC/", ""}, {"ZC/a.hash", "a", "deflate", uint64_t{20} << 30, true}},
         uint64_t{1} << 30,
         "Not enough free space to extract zip (21474836480 bytes declared, 1073741824 free): {}"},
        {"sizes that wrap around when added",
         {{"ZC/a.hash", "a", "stored", kMax, true}, {"ZC/b.hash", "b", "stored", 2, true}},
         1000,
         fmt::format("Not enough free space to extract zip ({} bytes declared, 1000 free): {{}}", kMax)},
        {"more than any disk holds", {{"ZC/a.hash", "a", "deflate", uint64_t{1} << 62, true}}, {}, "!"},
    };
    TempDir dir;
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const fs::path archive = dir / fmt::format("{}.zip", i);
        write_raw_zip(archive, c.entries);
        const fs::path out = dir.mkdir(fmt::format("out{}", i));
        const Status done = extract_zip_archive(archive, out, {c.free_space});
        if (c.error.empty()) {
            EXPECT_EQ(error_text(done), "<success>") << c.what;
            continue;
        }
        ASSERT_FALSE(done) << c.what;
        if (c.error == "!")
            EXPECT_TRUE(done.error().message().starts_with("Not enough free space to extract zip (")) << c.what;
        else
            EXPECT_EQ(done.error().message(), fmt::format(fmt::runtime(c.error), archive.string())) << c.what;
        EXPECT_TRUE(tree_of(out).empty()) << c.what;
    }
}

TEST(ZipExtract, ReplacesAHardLinkedNameWithoutTouchingTheOtherName) {
    TempDir dir;
    dir.write("elsewhere/victim.hash", "untouched");
    const fs::path out = dir.mkdir("out/ZC");
    fs::create_hard_link(dir / "elsewhere/victim.hash", out / "a.hash");
    write_raw_zip(dir / "in.zip", {{"ZC/a.hash", "from the archive"}});
    ASSERT_EQ(error_text(extract_zip_archive(dir / "in.zip", dir / "out")), "<success>");
    EXPECT_EQ(read_text(out / "a.hash"), "from the archive");
    EXPECT_EQ(read_text(dir / "elsewhere/victim.hash"), "untouched");
    EXPECT_EQ(tree_of(out), std::vector<std::string>{"a.hash"});
}

// Lowers the soft limit on open descriptors for its lifetime.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        rlimit lowered = old_;
        lowered.rlim_cur = soft;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }

private:
    rlimit old_{};
};

// The highest descriptor open in this process.
int highest_open_fd() {
    int highest = 2;
    for (const auto& e : fs::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::atoi(e.path().filename().c_str()));
    return highest;
}

TEST(ZipExtract, AThousandFoldersDeepNeedsFewDescriptors) {
    TempDir dir;
    std::string deep = "ZC/";
    for (int i = 0; i < 1000; ++i) deep += "d/";
    const std::string half = deep.substr(0, 3 + 2 * 500);
    // Halfway up, past the folders still held, and back down; to the top and
    // down again.
    write_raw_zip(dir / "deep.zip", {{deep, ""},
                                     {deep + "a.hash", "a"},
                                     {half + "half.hash", "half"},
                                     {deep + "b.hash", "b", "zstd"},
                                     {"ZC/top.hash", "top"},
                                     {deep + "c.hash", "c"}});
    const fs::path out = dir.mkdir("out");
    {
        const DescriptorLimit limit(static_cast<rlim_t>(highest_open_fd() + 1 + 64));
        ASSERT_EQ(error_text(extract_zip_archive(dir / "deep.zip", out)), "<success>");
    }
    EXPECT_EQ(read_text(out / deep / "a.hash"), "a");
    EXPECT_EQ(read_text(out / deep / "b.hash"), "b");
    EXPECT_EQ(read_text(out / deep / "c.hash"), "c");
    EXPECT_EQ(read_text(out / half / "half.hash"), "half");
    EXPECT_EQ(read_text(out / "ZC/top.hash"), "top");
}

}  // namespace
}  // namespace ostraval
