/*
 * Exercises write_hv_start_envelope, which reads a .md report and writes an envelope beside it: a
 * header naming the validator, the resolved folder and the start time, followed by the report's
 * bytes. The envelope is then sealed with SHA-256 and RIPEMD-160 sidecar files, and when initials
 * are given a working copy is also made. Each test builds its inputs under a TempDir and pins time
 * with a fixed clock, so every file name carries one known stamp. The tests compare exact bytes,
 * digests computed without the code under test and modification times. They also check that
 * refused or failed runs leave the folder's entry count unchanged.
 */
#include "korvel/membership_hvt/hv_start.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "korvel/membership_hvt/hv_fixtures.hpp"
#include "support/fixtures.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/path_text.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::fixed_clock;
using testing::independent_digests;
using testing::read_text;
using testing::TempDir;
using testing::utc;

// One fixed instant shared by every test; it appears in each expected file name as the compact UTC
// stamp after the triple underscore.
const SystemTime kNow = utc(2026, 12, 13, 18, 33, 6);

// Sets a fixed validator name and clock for the given report; initials default to none, which the
// tests show means no working copy is made.
HvStartOptions start_options(const fs::path& report, std::optional<std::string> initials = std::nullopt) {
    HvStartOptions o;
    o.report = report;
    o.validator_name = "Ada Lovelace";
    o.validator_initials = std::move(initials);
    o.clock = fixed_clock(kNow);
    return o;
}

// Counts only the direct entries of dir, not recursively; the tests use it to show that a refused
// or failed run left no extra file behind.
size_t entry_count(const fs::path& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

// Covers the successful path from end to end: the envelope text, both sidecars and the working
// copy with its timestamp.
TEST(HvStart, EnvelopeBytesSidecarsAndWorkingCopy) {
    TempDir dir;
    // CRLF endings and no final line break must come through untouched.
    const std::string body = "# pre-HV\r\nline two\r\nlast";
    // The report sits in a folder named cmp, and that folder name becomes part of the envelope's
    // file name.
    const auto report = dir.write("cmp/HVT_A_REPORT.md", body);
    // The expected envelope records the compare directory in resolved form, so the expected text
    // is built from the canonical path.
    const fs::path folder = fs::canonical(dir / "cmp");

    // The initials are padded with spaces and a tab to show that they are trimmed before they go
    // into the working copy's name.
    auto got = write_hv_start_envelope(start_options(report, "  AB \t"));
    ASSERT_TRUE(got) << got.error().full();

    // Envelope name: fixed prefix, the folder name, a triple underscore, then the clock's stamp.
    const fs::path envelope = folder / "HV_START_ENVELOPE_cmp___20261213T183306Z.md";
    EXPECT_EQ(got->envelope, envelope);
    // The header ends with a rule and two blank lines, and then the report body follows byte for
    // byte.
    const std::string expected =
        "# KORVEL v5 - Human Verification START (Envelope)\n"
        "\n"
        "**Validator:** Ada Lovelace\n"
        "**Compare directory:** " + folder.string() + "\n"
        "**pre_HV markdown:** HVT_A_REPORT.md\n"
        "**Start (UTC):** 2026-12-13T18:33:06Z\n"
        "\n"
        "## Purpose\n"
        "This file is the immutable START envelope for Human Verification (HVT).\n"
        "It is hashed at creation time and must not be edited.\n"
        "Duplicate for working notes if required.\n"
        "\n"
        "---\n"
        "\n"
        "\n" + body;
    const std::string written = read_text(envelope);
    EXPECT_EQ(written, expected);

    // The sidecars hold the digests of the bytes on disk, computed here
    // without the code under test.
    const auto want = independent_digests(written);
    EXPECT_EQ(got->sha256, want.sha256);
    EXPECT_EQ(got->ripemd160, want.ripemd160);
    const std::string hash_side = read_text(envelope.string() + ".hash");
    const std::string twoha_side = read_text(envelope.string() + ".2ha");
    EXPECT_EQ(hash_side, want.sha256 + "\n");
    EXPECT_EQ(twoha_side, want.ripemd160 + "\n");
    // 65 bytes is 64 hex digits of SHA-256 plus the newline; the 41 below is 40 hex digits of
    // RIPEMD-160 plus the newline.
    EXPECT_EQ(hash_side.size(), 65u);
    EXPECT_EQ(twoha_side.size(), 41u);

    // The working copy: trimmed initials, the marker, the envelope's name;
    // the envelope's bytes and modification time.
    const fs::path copy = folder / "AB_WorkingCopy_HV_START_ENVELOPE_cmp___20261213T183306Z.md";
    ASSERT_EQ(got->working_copy, copy);
    EXPECT_EQ(read_text(copy), expected);
    // The copy must carry the envelope's modification time to the nanosecond, not the time at
    // which the copy itself was written.
    struct stat a{}, b{};
    ASSERT_EQ(::stat(envelope.c_str(), &a), 0);
    ASSERT_EQ(::stat(copy.c_str(), &b), 0);
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
    EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);
}

// Runs twice, once with initials absent and once with initials that are blank after trimming; both
// cases must skip the working copy.
TEST(HvStart, NoWorkingCopyWithoutInitialsAndEmptyNameKept) {
    for (const std::optional<std::string>& initials : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
        TempDir dir;
        // An upper-case .MD extension is accepted, so the extension check does not depend on case.
        const auto report = dir.write("cmp/r.MD", "body\n");
        auto options = start_options(report, initials);
        // An empty validator name is not refused; it is written as an empty value after the label.
        options.validator_name = "";
        auto got = write_hv_start_envelope(options);
        ASSERT_TRUE(got) << got.error().full();
        EXPECT_FALSE(got->working_copy);
        EXPECT_EQ(entry_count(dir / "cmp"), 4u);  // report, envelope, two sidecars
        const std::string text = read_text(got->envelope);
        EXPECT_NE(text.find("\n**Validator:** \n"), std::string::npos);
        // The body still follows the rule and the two blank lines unchanged, including its final
        // newline.
        EXPECT_TRUE(text.ends_with("---\n\n\nbody\n"));
    }
}

// A folder name that is not valid UTF-8 is replaced by COMPARE in both file names, and the run
// still succeeds.
TEST(HvStart, FolderNameThatIsNotUtf8BecomesCompare) {
    TempDir dir;
    // A lone 0xFF byte is never valid UTF-8, so the folder name cannot be decoded.
    const auto report = dir.write("bad\xff/r.md", "x");
    auto got = write_hv_start_envelope(start_options(report, "CD"));
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(got->envelope.filename(), "HV_START_ENVELOPE_COMPARE___20261213T183306Z.md");
    EXPECT_EQ(got->working_copy->filename(), "CD_WorkingCopy_HV_START_ENVELOPE_COMPARE___20261213T183306Z.md");
}

// Each refused report gives its own message, and none of them leaves a file behind.
TEST(HvStart, RefusedReports) {
    TempDir dir;
    dir.write("cmp/r.markdown", "x");
    dir.write("cmp/noext", "x");
    // A name that is only .md counts as having no extension, as its expected message shows.
    dir.write("cmp/.md", "x");
    // A directory whose name ends in .md passes the extension check and fails only when it is
    // read.
    dir.mkdir("cmp/folder.md");
    const fs::path folder = fs::canonical(dir / "cmp");
    struct Case {
        fs::path report;
        std::string message;
    };
    const Case cases[] = {
        {folder / "r.markdown", "[ERROR] Expected .md, got: " + (folder / "r.markdown").string()},
        {folder / "noext", "[ERROR] Expected .md, got: " + (folder / "noext").string()},
        {folder / ".md", "[ERROR] Expected .md, got: " + (folder / ".md").string()},
        // Shown exactly as the caller passed it.
        {dir / "cmp/../cmp/absent.md", "report not found: " + (dir / "cmp/../cmp/absent.md").string()},
        {folder / "folder.md", "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        auto got = write_hv_start_envelope(start_options(c.report, "AB"));
        ASSERT_FALSE(got) << c.report;
        EXPECT_EQ(got.error().message(), c.message);
    }
    // Four entries match the three files and one folder made above, so no case wrote anything.
    EXPECT_EQ(entry_count(folder), 4u);  // nothing was written

    // A lone 0xE9 byte with no continuation bytes is invalid UTF-8; the report is refused at
    // decoding even though its extension is fine.
    dir.write("cmp/latin1.md", "caf\xe9");
    auto not_utf8 = write_hv_start_envelope(start_options(folder / "latin1.md"));
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().message(), "stream did not contain valid UTF-8");
}

// The report may be named through a link, but only a regular file is read
// behind it, at once: a pipe would keep the step waiting for a writer that
// never comes. Nothing is written then.
TEST(HvStart, AReportThatIsNoRegularFileIsRefusedWithoutWaiting) {
    TempDir dir;
    const fs::path folder = fs::canonical(dir.mkdir("cmp"));
    const fs::path pipe = folder / "pipe.md";
    // A FIFO named like a report; opening it for reading would block until some writer opened it.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The link resolves to the pipe, so both cases expect the message to name the pipe's path, not
    // the link's.
    fs::create_symlink(pipe, folder / "link.md");
    for (const char* name : {"pipe.md", "link.md"}) {
        SCOPED_TRACE(name);
        // The call runs inside testing::outcome_in_child, and the text that function returns is
        // compared with the refusal.
        EXPECT_EQ(testing::outcome_in_child([&]() -> Status {
                      TRY(write_hv_start_envelope(start_options(folder / name, "AB")));
                      return {};
                  }),
                  "Not a regular file (fail closed): " + pipe.string());
        // Two entries: the pipe and the link, and no envelope or sidecar.
        EXPECT_EQ(entry_count(folder), 2u);
    }
}

// The envelope is sealed as the program wrote it: whatever stands at its
// name between its writing and its sealing (a link to an outside file, a
// pipe, someone else's file renamed over it) is neither sealed, nor copied,
// nor waited on. The sidecars hold the digests of the bytes written and the
// working copy those bytes, with the time the envelope was written at; what
// was put at the name stays as it is.
TEST(HvStart, AFileSwappedInBeforeTheSealIsNeverSealedNorCopied) {
    using testing::SwapIn;
    // Three kinds of replacement at the envelope's name, each tried in its own TempDir.
    for (const SwapIn swap : {SwapIn::Link, SwapIn::Pipe, SwapIn::Renamed}) {
        SCOPED_TRACE(static_cast<int>(swap));
        TempDir dir;
        // A file outside the compare folder that the link case points to; it must stay unchanged.
        const fs::path outside = dir.write("private.md", "a private file");
        const auto report = dir.write("cmp/r.md", "report");
        const fs::path folder = fs::canonical(dir / "cmp");
        const fs::path envelope = folder / "HV_START_ENVELOPE_cmp___20261213T183306Z.md";
        const fs::path copy = folder / "AB_WorkingCopy_HV_START_ENVELOPE_cmp___20261213T183306Z.md";
        HvStartOptions options = start_options(report, "AB");
        // What the program wrote and when, seen before the swap.
        std::string wrote;
        struct stat wrote_st{};
        // The hook runs after the envelope is written and before it is sealed; it records the
        // written bytes and their stat, then puts something else at the name.
        options.after_envelope_written = [&, swap] {
            wrote = read_text(envelope);
            // An ASSERT inside a lambda returns only from the lambda, so a failed stat skips the
            // swap rather than ending the test.
            ASSERT_EQ(::stat(envelope.c_str(), &wrote_st), 0);
            testing::swap_in(envelope, swap, outside);
        };
        // utimensat gives wrote.md the access and modification times recorded before the swap, so
        // the parent can compare the working copy's time with them.
        const std::string outcome = testing::outcome_in_child([&]() -> Status {
            TRY(write_hv_start_envelope(options));
            // The child's view of what was written, for the parent.
            testing::write_text(dir / "wrote.md", wrote);
            const struct timespec times[2] = {wrote_st.st_atim, wrote_st.st_mtim};
            ::utimensat(AT_FDCWD, (dir / "wrote.md").c_str(), times, 0);
            return {};
        });
        EXPECT_EQ(outcome, "<success>");
        // When the outcome is not success, the checks below would only repeat that failure.
        if (outcome != "<success>") continue;
        const std::string written = read_text(dir / "wrote.md");
        // Shows that the hook read the program's own envelope and not the swapped-in file.
        ASSERT_TRUE(written.starts_with(kHvStartTitle)) << written;
        const auto want = independent_digests(written);
        EXPECT_EQ(read_text(envelope.string() + ".hash"), want.sha256 + "\n");
        EXPECT_EQ(read_text(envelope.string() + ".2ha"), want.ripemd160 + "\n");
        // The working copy holds the bytes the program wrote, not whatever stood at the name
        // afterwards.
        EXPECT_EQ(read_text(copy), written);
        struct stat wrote_at{}, copy_at{};
        ASSERT_EQ(::stat((dir / "wrote.md").c_str(), &wrote_at), 0);
        ASSERT_EQ(::stat(copy.c_str(), &copy_at), 0);
        // Its modification time matches the one the envelope had as first written.
        EXPECT_EQ(copy_at.st_mtim.tv_sec, wrote_at.st_mtim.tv_sec);
        EXPECT_EQ(copy_at.st_mtim.tv_nsec, wrote_at.st_mtim.tv_nsec);
        // The file put at the name is left as it stands.
        struct stat at_name{};
        // lstat examines the name itself, so a link is seen as a link and not followed.
        ASSERT_EQ(::lstat(envelope.c_str(), &at_name), 0);
        EXPECT_EQ(S_ISLNK(at_name.st_mode), swap == SwapIn::Link);
        EXPECT_EQ(S_ISFIFO(at_name.st_mode), swap == SwapIn::Pipe);
        if (swap == SwapIn::Renamed) {
            EXPECT_EQ(read_text(envelope), "a private file");
        }
        // The outside file is unchanged in every case, including the link case where writing
        // through the link would have reached it.
        EXPECT_EQ(read_text(outside), "a private file");
    }
}

// Names and initials are checked before any file is touched: a slash, a backslash, ".." or a
// control character is refused.
TEST(HvStart, UnsafeInitialsAndNamesAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        std::string name;
        std::optional<std::string> initials;
        std::string message;
    };
    // Each message quotes the value with C-style escapes, doubling a backslash and showing a tab,
    // newline or CR as \t, \n or \r. The newline case would otherwise add a second Start line to
    // the envelope header.
    const Case cases[] = {
        {"Ada", "A/B", "validator-initials must not contain a path separator, \"..\" or a control character: \"A/B\""},
        {"Ada", "A\\B", "validator-initials must not contain a path separator, \"..\" or a control character: \"A\\\\B\""},
        {"Ada", "..", "validator-initials must not contain a path separator, \"..\" or a control character: \"..\""},
        {"Ada", "A\tB", "validator-initials must not contain a path separator, \"..\" or a control character: \"A\\tB\""},
        {"Ada\n**Start (UTC):** 1999-01-01T00:00:00Z", std::nullopt,
         "validator-name must not contain a path separator, \"..\" or a control character: "
         "\"Ada\\n**Start (UTC):** 1999-01-01T00:00:00Z\""},
        {"Ada\r", "AB", "validator-name must not contain a path separator, \"..\" or a control character: \"Ada\\r\""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto report = dir.write("cmp/r.md", "x");
        auto options = start_options(report, c.initials);
        options.validator_name = c.name;
        auto got = write_hv_start_envelope(options);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message(), c.message);
        // Only the report is present: not even the envelope was started.
        EXPECT_EQ(entry_count(dir / "cmp"), 1u);
    }
}

// Within the scope of full, writes past 4096 bytes fail with File too large; the 8000-byte body
// pushes the envelope past that mark.
TEST(HvStart, FullDiskLeavesNoEnvelopeThatBlocksARerun) {
    TempDir dir;
    const auto report = dir.write("cmp/r.md", std::string(8000, 'r'));
    {
        testing::FileSizeLimit full(4096);
        auto got = write_hv_start_envelope(start_options(report, "AB"));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "File too large (os error 27)");
    }
    // The partial envelope was removed, so its name is free and the rerun below can succeed.
    EXPECT_EQ(entry_count(dir / "cmp"), 1u);  // the report alone
    auto rerun = write_hv_start_envelope(start_options(report, "AB"));
    ASSERT_TRUE(rerun) << rerun.error().full();
    // The rerun writes the whole body, so the earlier failure left nothing that cuts it short.
    EXPECT_TRUE(read_text(rerun->envelope).ends_with(std::string(8000, 'r')));
}

// Each output is created only if its name is free; a taken name fails the run instead of
// overwriting what is there.
TEST(HvStart, RecordsAreNeverReplaced) {
    TempDir dir;
    const auto report = dir.write("cmp/r.md", "first");
    const fs::path folder = fs::canonical(dir / "cmp");
    auto first = write_hv_start_envelope(start_options(report, "AB"));
    ASSERT_TRUE(first);
    const std::string kept = read_text(first->envelope);

    // The same second again: the envelope's name is taken.
    testing::write_text(report, "second");
    // With the same fixed clock, the second run targets the same envelope name as the first.
    auto again = write_hv_start_envelope(start_options(report, "AB"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "refusing to replace an existing record: " + first->envelope.string());
    // full() appends the underlying OS error to the message.
    EXPECT_EQ(again.error().full(), again.error().message() + ": File exists (os error 17)");
    EXPECT_EQ(read_text(first->envelope), kept);

    // Only a sidecar's or the working copy's name taken: still nothing written.
    for (const std::string taken : {".2ha", "wc"}) {
        TempDir other;
        const auto r = other.write("cmp/r.md", "x");
        const fs::path f = fs::canonical(other / "cmp");
        const fs::path blocker = taken == "wc" ? f / "AB_WorkingCopy_HV_START_ENVELOPE_cmp___20261213T183306Z.md"
                                               : f / ("HV_START_ENVELOPE_cmp___20261213T183306Z.md" + taken);
        testing::write_text(blocker, "someone else's");
        auto got = write_hv_start_envelope(start_options(r, "AB"));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "refusing to replace an existing record: " + blocker.string());
        // Two entries: the report and the blocker.
        EXPECT_EQ(entry_count(f), 2u);
        EXPECT_EQ(read_text(blocker), "someone else's");
    }
}

}  // namespace
}  // namespace ostraval
