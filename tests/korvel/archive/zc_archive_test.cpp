// The ZC archive writer: its headers read byte by byte, its entries read back
// by Info-ZIP's unzip, its refusals and limits.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdint>
#include <functional>
#include <new>

#include <gtest/gtest.h>

#include "korvel/membership_hvt/hv_fixtures.hpp"
#include "korvel/archive/zc_archive.hpp"
#include "korvel/utils/pending_files.hpp"
#include "support/failing_alloc.hpp"
#include "support/fixtures.hpp"

namespace ostraval {
namespace {

using testing::fixed_clock;
using testing::printed;
using testing::read_text;
using testing::TempDir;
using testing::utc;

// ---------------------------------------------------------------------------
// A reader of exactly what the writer promises: no comment, no data
// descriptors, local headers that agree with the central directory.

uint16_t u16(const std::string& b, size_t at) {
    // Little-endian: the byte at `at` is the low half; bytes 0x50 0x4B read as 0x4B50. u32 and u64
    // build on this the same way.
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t u32(const std::string& b, size_t at) { return u16(b, at) | static_cast<uint32_t>(u16(b, at + 2)) << 16; }
uint64_t u64(const std::string& b, size_t at) { return u32(b, at) | static_cast<uint64_t>(u32(b, at + 4)) << 32; }

// One central directory record, with fields in file order. local_offset holds the 32-bit field
// widened to 64 bits.
struct Entry {
    uint16_t made_by, needed, flags, method, time, date;
    uint32_t crc, compressed, size, external;
    uint64_t local_offset;
    std::string name;
};

struct Archive {
    std::vector<Entry> entries;
    bool zip64_end = false;
    uint16_t end_count = 0;  // the 16-bit count of the classic end record
};

// Relies on the archive having no comment, so the 22-byte end record sits at the very end. If a
// zip64 locator sits 20 bytes before it, the count and directory offset come from the zip64 end
// record it points to.
Archive parse(const std::string& b) {
    Archive a;
    const size_t end = b.size() - 22;
    EXPECT_EQ(u32(b, end), 0x06054b50u);
    EXPECT_EQ(u16(b, end + 20), 0);  // no comment
    a.end_count = u16(b, end + 10);
    uint64_t count = a.end_count;
    uint64_t cd_offset = u32(b, end + 16);
    if (end >= 20 && u32(b, end - 20) == 0x07064b50u) {
        a.zip64_end = true;
        const uint64_t record = u64(b, end - 20 + 8);
        EXPECT_EQ(u32(b, record), 0x06064b50u);
        // The zip64 end record must carry the same made-by value as each entry, 0x032E.
        EXPECT_EQ(u16(b, record + 12), 0x032E);
        count = u64(b, record + 32);
        cd_offset = u64(b, record + 48);
    }
    size_t at = cd_offset;
    for (uint64_t i = 0; i < count; ++i) {
        EXPECT_EQ(u32(b, at), 0x02014b50u);
        // Fields are read from the fixed 46-byte central header: versions at 4 and 6, flags,
        // method, time and date, then CRC and sizes at 16 to 24, external attributes at 38 and the
        // local offset at 42.
        Entry e{u16(b, at + 4), u16(b, at + 6), u16(b, at + 8),  u16(b, at + 10), u16(b, at + 12), u16(b, at + 14),
                u32(b, at + 16), u32(b, at + 20), u32(b, at + 24), u32(b, at + 38),  u32(b, at + 42), {}};
        const uint16_t name_len = u16(b, at + 28);
        const uint16_t extra_len = u16(b, at + 30);
        EXPECT_EQ(extra_len, 0);
        EXPECT_EQ(u16(b, at + 32), 0);  // no comment
        EXPECT_EQ(u16(b, at + 36), 0);  // internal attributes
        e.name = b.substr(at + 46, name_len);
        // Moves past the fixed header, the name and the extra field to reach the next record.
        at += static_cast<size_t>(46 + name_len + extra_len + 0);

        // The local header repeats everything, sizes included: no descriptor.
        const size_t l = e.local_offset;
        EXPECT_EQ(u32(b, l), 0x04034b50u);
        EXPECT_EQ(u16(b, l + 4), e.needed);
        EXPECT_EQ(u16(b, l + 6), e.flags);
        EXPECT_EQ(u16(b, l + 8), e.method);
        EXPECT_EQ(u16(b, l + 10), e.time);
        EXPECT_EQ(u16(b, l + 12), e.date);
        EXPECT_EQ(u32(b, l + 14), e.crc);
        EXPECT_EQ(u32(b, l + 18), e.compressed);
        EXPECT_EQ(u32(b, l + 22), e.size);
        // The local name, whose length is at offset 26, must equal the central name byte for byte.
        EXPECT_EQ(b.substr(l + 30, u16(b, l + 26)), e.name);
        EXPECT_EQ(u16(b, l + 28), 0);  // no extra field
        a.entries.push_back(std::move(e));
    }
    return a;
}

std::vector<std::string> names_of(const Archive& a) {
    std::vector<std::string> out;
    for (const auto& e : a.entries) out.push_back(e.name);
    return out;
}

// Runs a shell command; its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {-1, ""};
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Single quotes pass paths with spaces or UTF-8 names to the shell as one word.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// unzip tests every entry's CRC and reads the names back.
void expect_unzip_reads(const fs::path& archive, const std::vector<std::string>& names) {
    // -tqq checks every entry's CRC quietly, and -Z1 lists one name per line in archive order.
    const auto [tested, test_out] = run("unzip -tqq " + quoted(archive) + " 2>&1");
    EXPECT_EQ(tested, 0) << test_out;
    const auto [listed, list_out] = run("unzip -Z1 " + quoted(archive));
    ASSERT_EQ(listed, 0);
    std::string want;
    for (const auto& n : names) want += n + "\n";
    EXPECT_EQ(list_out, want);
}

Status zip(const fs::path& source, const fs::path& archive, uint64_t limit = kZipMaxFileBytes) {
    ZipFolderOptions options;
    options.max_file_bytes = limit;
    // A fixed clock (2024-02-29 13:45:17 UTC) makes every entry's DOS time and date known in
    // advance.
    options.clock = fixed_clock(utc(2024, 2, 29, 13, 45, 17));
    return zip_folder(source, archive, options);
}

// Nothing but the archive itself beside it: no temporary file stays.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    // A listing failure is recorded as a test failure and gives an empty result.
    const auto entries = list_dir_sorted(dir);
    EXPECT_TRUE(entries);
    if (entries)
        for (const auto& e : *entries) out.push_back(e.name);
    return out;
}

// ---------------------------------------------------------------------------

// Writing an archive that throws (a failed allocation, wherever it comes)
// leaves no temporary file beside it and no name registered.
TEST(ZipFolder, AnArchiveThatThrowsLeavesNoTemporaryFileAndNoName) {
    TempDir dir;
    testing::write_text(dir / "ZC/a_name_longer_than_a_short_string.hash", "digest");
    const auto zip_failing_at = [&](long fail_at, const fs::path& out) {
        // The output folder is made before FailingAllocation starts counting, so the folder's own
        // allocations are not counted.
        fs::create_directories(out);
        testing::FailingAllocation failing(fail_at, testing::Counted::ThisThread);
        try {
            [[maybe_unused]] auto zipped =
                zip_folder(dir / "ZC", out / "an_archive_name_longer_than_a_short_string.zip", {});
        } catch (const std::bad_alloc&) {
        }
        return failing.counted();
    };
    // A run that never fails counts the allocations; each later run fails at one of them in turn,
    // from 0 to count - 1.
    const long count = zip_failing_at(testing::kNeverFail, dir / "counting");
    ASSERT_GT(count, 0);
    for (long n = 0; n < count; ++n) {
        SCOPED_TRACE(fmt::format("allocation {} of {}", n, count));
        const fs::path out = dir / fmt::format("out{}", n);
        zip_failing_at(n, out);
        EXPECT_EQ(pending_files(), std::vector<std::string>{});
        // Whether the write got far enough to leave the archive or not, no other name may remain
        // in the folder.
        for (const auto& entry : fs::directory_iterator(out))
            EXPECT_EQ(entry.path().filename(), "an_archive_name_longer_than_a_short_string.zip");
    }
}

TEST(ZipFolder, EntriesAndHeadersByteByByte) {
    TempDir dir;
    dir.write("out/ZC/BASELINE/a.hash", "0123456789abcdef0123456789abcdef\n");
    dir.mkdir("out/ZC/BASELINE/b");
    dir.write("out/ZC/empty.txt", "");
    dir.write("out/ZC/\xc3\xa9.hash", "caf\xc3\xa9");
    const fs::path archive = dir / "out/ZC.zip";
    // A trailing separator does not change the folder's own name.
    for (const std::string source : {"out/ZC", "out/ZC/"}) {
        SCOPED_TRACE(source);
        const Status st = zip(dir / source, archive);
        ASSERT_TRUE(st) << st.error().full();

        const Archive a = parse(read_text(archive));
        // The folder itself comes first, then its contents depth-first in byte order: "B" sorts
        // before "e", and the byte 0xC3 of é sorts last.
        const std::vector<std::string> names = {"ZC/",           "ZC/BASELINE/", "ZC/BASELINE/a.hash", "ZC/BASELINE/b/",
                                                "ZC/empty.txt", "ZC/\xc3\xa9.hash"};
        EXPECT_EQ(names_of(a), names);
        EXPECT_FALSE(a.zip64_end);
        // The DOS time is hour << 11 | minute << 5 | seconds / 2, so 13:45:17 stores 8. The date
        // is (year - 1980) << 9 | month << 5 | day, so 2024-02-29 gives 44, 2 and 29.
        const uint16_t dos_time = (13 << 11) | (45 << 5) | 8;  // 17 s stored as 16
        const uint16_t dos_date = (44 << 9) | (2 << 5) | 29;
        for (const auto& e : a.entries) {
            SCOPED_TRACE(e.name);
            const bool folder = e.name.ends_with("/");
            EXPECT_EQ(e.made_by, 0x032E);  // Unix, 4.6
            EXPECT_EQ(e.needed, 20);
            // Bit 11 (0x0800) marks a UTF-8 name and is set only on the é entry, whose name is not
            // plain ASCII.
            EXPECT_EQ(e.flags, e.name.starts_with("ZC/\xc3") ? 0x0800 : 0);
            // Folders are stored with method 0; every file, even the empty one, uses method 8
            // (deflate).
            EXPECT_EQ(e.method, folder ? 0 : 8);
            // The Unix mode sits in the high 16 bits: 040755 for folders and 0100644 for files.
            EXPECT_EQ(e.external, folder ? 040755u << 16 : 0100644u << 16);
            EXPECT_EQ(e.time, dos_time);
            EXPECT_EQ(e.date, dos_date);
            if (folder) {
                EXPECT_EQ(e.compressed, 0u);
            }
        }
        // Entry 2 is a.hash: 33 bytes, and its CRC is checked against zlib's crc32 of the same
        // text.
        EXPECT_EQ(a.entries[2].size, 33u);
        EXPECT_EQ(a.entries[2].crc, ::crc32(0, reinterpret_cast<const Bytef*>("0123456789abcdef0123456789abcdef\n"), 33));
        expect_unzip_reads(archive, names);
        EXPECT_EQ(run("unzip -p " + quoted(archive) + " 'ZC/\xc3\xa9.hash'").second, "caf\xc3\xa9");
        // Only the source folder and the archive remain, so no temporary file was left behind.
        EXPECT_EQ(listing(dir / "out"), (std::vector<std::string>{"ZC", "ZC.zip"}));
    }
}

TEST(ZipFolder, EmptyFolderAndFolderReachedThroughALink) {
    TempDir dir;
    dir.mkdir("real/ZC");
    ASSERT_EQ(::symlink((dir / "real/ZC").c_str(), (dir / "Linked").c_str()), 0);
    ASSERT_TRUE(zip(dir / "real/ZC", dir / "a.zip"));
    // An empty folder still gets one entry, its own name with a slash.
    EXPECT_EQ(names_of(parse(read_text(dir / "a.zip"))), std::vector<std::string>{"ZC/"});
    // The folder itself may be a link; it is named as given.
    dir.write("real/ZC/x.hash", "x");
    ASSERT_TRUE(zip(dir / "Linked", dir / "new/folder/b.zip"));  // the archive's folder is made
    // Entries are named after the link "Linked", not the folder "ZC" it points to.
    EXPECT_EQ(names_of(parse(read_text(dir / "new/folder/b.zip"))),
              (std::vector<std::string>{"Linked/", "Linked/x.hash"}));
}

TEST(DosDateTime, UtcFieldsAndTheRange) {
    struct Case {
        SystemTime t;
        uint16_t date, time;
    };
    // Day 1 of month 1 of 1980 with time 0. Times before 1980 or from 2108 on fall back to this
    // value.
    const uint16_t first_day = (1 << 5) | 1;
    const std::vector<Case> cases = {
        {utc(1980, 1, 1, 0, 0, 1), first_day, 0},
        {utc(1979, 12, 31, 23, 59, 59), first_day, 0},
        {utc(2108, 1, 1, 0, 0, 0), first_day, 0},
        {utc(1900, 6, 1, 12, 0, 0), first_day, 0},
        {utc(2107, 12, 31, 23, 59, 59), (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
        {utc(2024, 7, 4, 9, 5, 2), (44 << 9) | (7 << 5) | 4, (9 << 11) | (5 << 5) | 1},
    };
    for (const auto& c : cases) {
        const DosDateTime d = dos_date_time(c.t);
        EXPECT_EQ(d.date, c.date) << format_utc_iso(c.t);
        EXPECT_EQ(d.time, c.time) << format_utc_iso(c.t);
    }
}

TEST(ZipFolder, SizeLimitFailsAndKeepsTheEarlierArchive) {
    TempDir dir;
    dir.write("out/ZC/a.hash", std::string(10, 'a'));
    const fs::path archive = dir / "out/ZC.zip";
    // A 10-byte file with a limit of 10 is accepted, so only sizes above the limit fail.
    ASSERT_TRUE(zip(dir / "out/ZC", archive, 10));  // exactly at the limit
    const std::string earlier = read_text(archive);

    dir.write("out/ZC/b.hash", std::string(11, 'b'));
    const Status st = zip(dir / "out/ZC", archive, 10);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Large file option has not been set");
    // The failed run leaves the earlier archive byte for byte and no temporary file.
    EXPECT_EQ(read_text(archive), earlier);
    EXPECT_EQ(listing(dir / "out"), (std::vector<std::string>{"ZC", "ZC.zip"}));
}

TEST(ZipFolder, RefusesLinksAndSpecialFilesBelowTheFolder) {
    struct Case {
        std::string what;
        std::function<void(const fs::path& zc)> make;
        std::string message;  // the path follows it
    };
    const std::vector<Case> cases = {
        {"link to a file", [](const fs::path& zc) { ASSERT_EQ(::symlink("/etc/hostname", (zc / "x").c_str()), 0); },
         "Cannot archive a symbolic link (links are never followed): "},
        {"link to a folder", [](const fs::path& zc) { ASSERT_EQ(::symlink("/etc", (zc / "x").c_str()), 0); },
         "Cannot archive a symbolic link (links are never followed): "},
        {"pipe", [](const fs::path& zc) { ASSERT_EQ(::mkfifo((zc / "x").c_str(), 0644), 0); },
         "Cannot archive an entry that is neither a folder nor a regular file: "},
        {"backslash", [](const fs::path& zc) { testing::write_text(zc / "x", ""); },
         "Cannot archive a name that holds a backslash: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path zc = dir.mkdir("ZC/sub");
        c.make(zc);
        fs::path bad = zc / "x";
        if (c.what == "backslash") {
            // Renaming gives the file a name that holds a backslash, and the expected message
            // carries that name.
            fs::rename(bad, zc / "..\\x");
            bad = zc / "..\\x";
        }
        const Status st = zip(dir / "ZC", dir / "ZC.zip");
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.message + bad.string());
        // Each refusal leaves no archive and no temporary file beside ZC.
        EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"ZC"});
    }
}

TEST(ZipFolder, FolderErrors) {
    TempDir dir;
    for (const std::string source : {"", "/", "."}) {
        const Status st = zip(source, dir / "ZC.zip");
        ASSERT_FALSE(st);
        // "", "/" and "." have no parent folder to name the archive's top entry from.
        EXPECT_EQ(st.error().message(), "ZC directory has no parent: " + source);
    }
    const Status missing = zip(dir / "missing", dir / "ZC.zip");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "IO error for operation on " + (dir / "missing").string() + ": No such file or directory (os error 2)");
    // Neither failure creates anything in the folder.
    EXPECT_TRUE(listing(dir.path()).empty());
}

TEST(ZipProgress, EveryThousandthFileAndEach256MiB) {
    constexpr uint64_t MiB = 1 << 20;
    struct Case {
        std::string what;
        std::vector<uint64_t> sizes;
        std::vector<std::pair<uint64_t, uint64_t>> lines;  // files, MB
        uint64_t next_mark;
    };
    std::vector<uint64_t> thousand(999, 5);
    thousand.push_back(100 * MiB);
    const std::vector<Case> cases = {
        {"999 small files", std::vector<uint64_t>(999, 10), {}, 256 * MiB},
        {"1000 small files", std::vector<uint64_t>(1000, 10), {{1000, 0}}, 256 * MiB},
        {"2000 small files", std::vector<uint64_t>(2000, 10), {{1000, 0}, {2000, 0}}, 256 * MiB},
        {"two files of 300 MiB", {300 * MiB, 300 * MiB}, {{1, 300}, {2, 600}}, 768 * MiB},
        {"999 small, then 100 MiB", thousand, {{1000, 100}}, 256 * MiB},
        {"one file of exactly 256 MiB", {256 * MiB}, {{1, 256}}, 512 * MiB},
        {"bytes saturate", {UINT64_MAX - 1, 5}, {{1, (UINT64_MAX - 1) / MiB}, {2, UINT64_MAX / MiB}}, UINT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZipProgress p;
        std::vector<std::pair<uint64_t, uint64_t>> lines;
        for (const uint64_t size : c.sizes)
            if (p.add_file(size)) lines.emplace_back(p.files, p.bytes / MiB);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(p.next_mark, c.next_mark);
    }
}

TEST(ZipFolder, ProgressLinesAndZip64EndRecordsForManyEntries) {
    TempDir dir;
    const fs::path zc = dir.mkdir("ZC");
    // 65,535 files and the folder: one entry more than the classic record counts.
    for (int i = 0; i < 65535; ++i) {
        const int fd = ::open((zc / fmt::format("f{:05}", i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const auto p = printed([&] { return zip(zc, dir / "ZC.zip"); });
    ASSERT_TRUE(p.status) << p.status.error().full();
    std::string want;
    // The files are empty, so the 65 lines come only from the thousand-file marks, each with 0 MB.
    for (int k = 1; k <= 65; ++k) want += fmt::format("[INFO] Zipping... files={}, bytes=0 MB\n", k * 1000);
    EXPECT_EQ(p.out, want);

    const Archive a = parse(read_text(dir / "ZC.zip"));
    EXPECT_TRUE(a.zip64_end);
    // The classic record's count is capped at 0xFFFF, and the true count of 65,536 is read from
    // the zip64 end record.
    EXPECT_EQ(a.end_count, 0xFFFF);
    ASSERT_EQ(a.entries.size(), 65536u);
    EXPECT_EQ(a.entries.back().name, "ZC/f65534");
    const auto [tested, out] = run("unzip -tqq " + quoted(dir / "ZC.zip") + " 2>&1");
    EXPECT_EQ(tested, 0) << out;
}

}  // namespace
}  // namespace ostraval
