/*
 * Exercises the human verification (HV) commands against temporary compare folders: how pasted
 * paths are cleaned, how a START working copy is rewritten into a FINAL record, and how the
 * preview, hv and finalize tasks behave. CompareFolder builds a folder holding a pre-HV report and
 * the compare artifacts, and it can write a START envelope at a chosen time. Every task runs on a
 * fixed clock, so each timestamped file name, reply and FINAL text can be spelled out exactly. The
 * helpers render a result as its reply without the log, build the expected reply and FINAL text,
 * collect what a task printed, and snapshot a folder so that a refused command can be shown to
 * leave it exactly as it was.
 */
#include "korvel/workflows/hv_commands.hpp"


#include <functional>
#include <map>
#include <utility>

#include <gtest/gtest.h>

#include "korvel/membership_hvt/hv_fixtures.hpp"
#include "korvel/workflows/hv_start_preview.hpp"
#include "korvel/membership_hvt/hv_start.hpp"
#include "korvel/run/run_capture.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::fixed_clock;
using testing::independent_digests;
using testing::read_json;
using testing::read_text;
using testing::set_mtime;
using testing::TempDir;
using testing::tree_of;
using testing::utc;

// Three fixed instants: 09:00, 09:30 and 10:15 UTC. Task file names embed them as compact UTC
// stamps. From the first to the third is 75 minutes, or 4500 seconds, which the finalize test
// expects as the recorded duration.
const SystemTime kT1 = utc(2026, 3, 1, 9, 0, 0);
const SystemTime kT2 = utc(2026, 3, 1, 9, 30, 0);
const SystemTime kT3 = utc(2026, 3, 1, 10, 15, 0);

// These copy the library's title constants into std::string so that expected texts can be built
// with +.
const std::string kStartTitle(kHvStartTitle);
const std::string kFinalTitle(kHvFinalTitle);

// Every entry below root with its bytes (folders empty, links their target).
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    // tree_of yields relative names in which folders end with '/'. Comparing two of these maps
    // therefore catches any entry that was added, removed or changed.
    for (const auto& rel : tree_of(root)) {
        const fs::path p = root / rel;
        // The link test comes first and does not follow the link, so a dangling link is recorded
        // by its target instead of failing a read.
        if (fs::is_symlink(p))
            out[rel] = "-> " + fs::read_symlink(p).string();
        else
            out[rel] = rel.ends_with('/') ? "" : read_text(p);
    }
    return out;
}

// The result's message and outputs in their reply form, without the log.
std::string reply_without_log(const RunResult& r) { return serialize_run_result({r.message, r.outputs, {}}); }

// Builds the exact reply JSON that a task is expected to give. Field order is fixed, the
// compare-only outputs are null, and logLines is empty to match reply_without_log. Values are
// quoted without escaping, so this only fits paths with no quotes or backslashes.
std::string hv_reply(const std::string& message, const std::string& start, const std::string& working_copy,
                     const std::string& final_artifact, const std::string& metadata) {
    // An empty argument stands for an absent output and becomes JSON null.
    auto text = [](const std::string& v) { return v.empty() ? std::string("null") : "\"" + v + "\""; };
    return "{\"message\":\"" + message +
           "\",\"outputs\":{\"compare_dir\":null,\"duration_hhmmss\":null,\"zc_zip\":null,\"zc_dir\":null,"
           "\"hv_start_envelope\":" + text(start) + ",\"hv_working_copy\":" + text(working_copy) +
           ",\"hv_final\":" + text(final_artifact) + ",\"hv_metadata\":" + text(metadata) +
           "},\"logLines\":[]}";
}

// What a body printed, whether the run capture kept it in the log lines or it
// reached standard output.
template <class Body>
std::pair<Result<RunResult>, std::string> run_printing(Body&& body) {
    ::testing::internal::CaptureStdout();
    // The body runs while stdout is captured, so anything it prints goes into printed and not to
    // the test output.
    Result<RunResult> result = body();
    std::string printed = ::testing::internal::GetCapturedStdout();
    // Log lines are appended only on success, because a failed Result holds no RunResult. Callers
    // can then search one string, whichever route the text took.
    if (result)
        for (const auto& line : result->logLines) printed += line + "\n";
    return {std::move(result), std::move(printed)};
}

// The START envelope's header lines (after the title) and the report, as the
// FINAL step turns them: "\n" endings and no final line break.
std::string final_text(const fs::path& folder, const std::string& start_iso, const std::string& initials,
                       const std::string& final_iso, const std::string& report_lines) {
    // Expected FINAL text. The START header gains the confirmed-initials and Final lines right
    // after the Start line, and the report follows. CRLF becomes "\n" and the last line break is
    // dropped, so "# pre-HV\r\nline two\r\n" ends up as "# pre-HV\nline two".
    return kFinalTitle +
           "\n"
           "\n"
           "**Validator:** Ada\n"
           "**Compare directory:** " + folder.string() + "\n"
           "**pre_HV markdown:** HVT_A_REPORT.md\n"
           "**Start (UTC):** " + start_iso + "\n"
           "**Confirmed by (initials):** " + initials + "\n"
           "**Final (UTC):** " + final_iso + "\n"
           "\n"
           "## Purpose\n"
           "This file is the immutable START envelope for Human Verification (HVT).\n"
           "It is hashed at creation time and must not be edited.\n"
           "Duplicate for working notes if required.\n"
           "\n"
           "---\n"
           "\n"
           "\n" + report_lines;
}

// A compare folder "cmp" with its pre-HV report and the machine compare
// artifacts the metadata digests.
struct CompareFolder {
    // This owns the temporary tree, and everything the tests write lives beneath it.
    TempDir dir;
    // The canonical path of cmp, used to build every expected output path.
    fs::path folder;
    fs::path report;

    CompareFolder() {
        // The report is written with CRLF endings so that tests can check the FINAL step turns
        // them into "\n".
        report = dir.write("cmp/HVT_A_REPORT.md", "# pre-HV\r\nline two\r\n");
        // These three files are what the metadata lists as required compare artifacts; the
        // end-to-end test expects exactly three.
        dir.write("cmp/COMPARE_SUMMARY.json", "{}");
        dir.write("cmp/MISSING_GLOBAL.ndjson", "");
        dir.write("cmp/EXTRAS_GLOBAL.ndjson", "");
        // Canonicalising resolves any links in the temporary location, so the paths built here
        // equal the paths the tasks report.
        folder = fs::canonical(dir / "cmp");
        // The report is reassigned under the canonical folder for the same reason.
        report = folder / "HVT_A_REPORT.md";
    }

    // A START envelope with the working copy "AB_WorkingCopy_..." at time t.
    HvStartResult start(SystemTime t) const {
        // The initials become the prefix of the working copy's name, giving the AB_WorkingCopy_
        // names used below.
        HvStartOptions o;
        o.report = report;
        o.validator_name = "Ada";
        o.validator_initials = "AB";
        o.clock = fixed_clock(t);
        auto got = write_hv_start_envelope(o);
        EXPECT_TRUE(got) << got.error().full();
        return *got;
    }
};

// Cleaning order, as these cases show: trim white space, including the ideographic space U+3000,
// then strip every double quote at either end, then single quotes. Quotes of the other kind that
// end up inside are kept.
TEST(HvCommands, PathCleaning) {
    struct Case {
        std::string given;
        std::string cleaned;
    };
    const Case cases[] = {
        {" \t\"/a b/c.md\"\u3000", "/a b/c.md"},  // Unicode white space, then the quotes
        {"'/a'", "/a"},
        {"\"'/a'\"", "/a"},                         // double quotes first, then single
        {"'\"/a\"'", "\"/a\""},                     // so inner double quotes stay here
        {"\"\"/a\"", "/a"},                         // every quote at an end, not one pair
        {"\" /a \"", " /a "},                       // white space inside the quotes stays
        {"\"\"\"", ""},
        {"  ", ""},
    };
    // The given text is streamed on failure so the failing case can be identified.
    for (const auto& c : cases) EXPECT_EQ(clean_hv_path_text(c.given), c.cleaned) << c.given;
}

TEST(HvCommands, WorkingCopyRewrites) {
    // A Start header line. After the rewrite it is followed by the confirmed initials XY and a
    // Final line taken from the clock.
    const std::string start = "**Start (UTC):** 2026-01-01T00:00:00Z";
    const std::string confirmed = "**Confirmed by (initials):** XY";
    struct Case {
        std::string what;
        std::string content;
        std::string rewritten;
    };
    // Rules these cases fix: only the first line whose trimmed text is the START title becomes the
    // FINAL title, and a Start line counts only when its trimmed text begins with the prefix. CRLF
    // and LF both end a line while a lone CR does not. The output is joined with "\n" and has no
    // final line break, so "\n" and "" both become "".
    const Case cases[] = {
        {"title and start line", kStartTitle + "\n\n" + start + "\nbody\n",
         kFinalTitle + "\n\n" + start + "\n" + confirmed + "\n**Final (UTC):** 2026-03-01T09:00:00Z\nbody"},
        {"only the first title", kStartTitle + "\n" + kStartTitle + "\n", kFinalTitle + "\n" + kStartTitle},
        {"title with white space around it", " \t" + kStartTitle + "  \r\n", kFinalTitle},
        // Each start line gets its own pair, with a fresh final time.
        {"two start lines, one indented", "  " + start + "\n**Start (UTC):**x\n",
         "  " + start + "\n" + confirmed + "\n**Final (UTC):** 2026-03-01T09:00:00Z\n**Start (UTC):**x\n" +
             confirmed + "\n**Final (UTC):** 2026-03-01T09:00:01Z"},
        {"the prefix inside a line", "see " + start + "\n", "see " + start},
        {"CRLF endings", kStartTitle + "\r\n" + start + "\r\nx\r\n\r\n",
         kFinalTitle + "\n" + start + "\n" + confirmed + "\n**Final (UTC):** 2026-03-01T09:00:00Z\nx\n"},
        {"a carriage return without a line feed stays", "a\rb\r", "a\rb\r"},
        {"no expected header", "just notes\nmore\n", "just notes\nmore"},
        {"only a line feed", "\n", ""},
        {"empty file", "", ""},
    };
    // The _WorkingCopy_HV_START_ENVELOPE_ part of the name becomes
    // _HV_FINAL_COMPARE_BASELINE_vs_AUDIT___, and the rest of the name stays as it is.
    const std::string marked = "XY_WorkingCopy_HV_START_ENVELOPE_cmp___20260301T090000Z.md";
    const std::string final_name = "XY_HV_FINAL_COMPARE_BASELINE_vs_AUDIT___cmp___20260301T090000Z.md";
    for (const auto& c : cases) {
        // The same rewrite whether the name moves to the FINAL name or stays.
        for (const bool with_marker : {true, false}) {
            TempDir dir;
            const fs::path copy = dir.write(with_marker ? marked : "notes.md", c.content);
            // std::exchange returns the current tick and advances it by one second. Two Start
            // lines therefore get 09:00:00 and then 09:00:01, which shows that each one reads the
            // clock afresh.
            SystemTime tick = kT1;
            auto got = finalize_hv_working_copy(copy, "XY", [&tick] { return std::exchange(tick, tick + std::chrono::seconds(1)); });
            ASSERT_TRUE(got) << c.what << ": " << got.error().full();
            const std::string now_named = with_marker ? final_name : "notes.md";
            // The result holds the new path only when the file was renamed; a name without the
            // marker yields nullopt.
            EXPECT_EQ(*got, with_marker ? std::optional(dir / final_name) : std::nullopt) << c.what;
            // Nothing else is left in the folder: no old name, no temporary file.
            EXPECT_EQ(tree_of(dir.path()), std::vector<std::string>{now_named}) << c.what;
            EXPECT_EQ(read_text(dir / now_named), c.rewritten) << c.what;
        }
    }
}

// When the marker appears twice in a name, both occurrences are replaced, not just the first.
TEST(HvCommands, EveryMarkerInTheNameIsReplaced) {
    TempDir dir;
    const fs::path copy = dir.write("A_WorkingCopy_HV_START_ENVELOPE_x_WorkingCopy_HV_START_ENVELOPE_y.md", "n");
    auto got = finalize_hv_working_copy(copy, "A", fixed_clock(kT1));
    ASSERT_TRUE(got) << got.error().full();
    // The first dereference unwraps the Result and the second unwraps the optional new path.
    EXPECT_EQ(**got, dir / "A_HV_FINAL_COMPARE_BASELINE_vs_AUDIT___x_HV_FINAL_COMPARE_BASELINE_vs_AUDIT___y.md");
}

TEST(HvCommands, PreviewThenHvThenFinalize) {
    CompareFolder cmp;
    const fs::path& folder = cmp.folder;

    // 1. The preview writes the START envelope and the working copy, nothing more.
    auto preview = run_hv_start_preview_task({cmp.report.string(), "Ada", " AB "}, fixed_clock(kT1));
    ASSERT_TRUE(preview) << preview.error().full();
    const fs::path envelope1 = folder / "HV_START_ENVELOPE_cmp___20260301T090000Z.md";
    const fs::path copy1 = folder / "AB_WorkingCopy_HV_START_ENVELOPE_cmp___20260301T090000Z.md";
    EXPECT_EQ(reply_without_log(*preview),
              hv_reply("HV preview generated.", envelope1.string(), copy1.string(), "", ""));
    // The metadata takes the start time from the START file's modification time. Pinning it to
    // 09:00 makes step 3 record a start of 09:00 and a duration of 4500 seconds.
    set_mtime(envelope1, kT1);

    // 2. cmd_hv opens and closes a second verification in one call.
    HvInput hv;
    hv.report = cmp.report.string();
    hv.validator_name = "Ada";
    hv.validator_initials = "AB";
    // Padded confirmed initials, which the expected FINAL text shows trimmed to XY.
    hv.confirmed_initials = "  XY ";
    // At 09:30 this one call writes a fresh envelope and working copy, then finalizes that copy,
    // so its Start and Final lines both read 09:30.
    auto closed = run_hv_task(hv, fixed_clock(kT2));
    ASSERT_TRUE(closed) << closed.error().full();
    const fs::path envelope2 = folder / "HV_START_ENVELOPE_cmp___20260301T093000Z.md";
    const fs::path copy2 = folder / "AB_WorkingCopy_HV_START_ENVELOPE_cmp___20260301T093000Z.md";
    const fs::path final2 = folder / "AB_HV_FINAL_COMPARE_BASELINE_vs_AUDIT___cmp___20260301T093000Z.md";
    const fs::path metadata2 = folder / "HV_METADATA_KORVELv5___cmp___20260301T093000Z.json";
    // The working copy is reported under the name the START step gave it.
    EXPECT_EQ(reply_without_log(*closed),
              hv_reply("HV completed.", envelope2.string(), copy2.string(), final2.string(), metadata2.string()));
    const std::string final2_text = read_text(final2);
    EXPECT_EQ(final2_text, final_text(folder, "2026-03-01T09:30:00Z", "XY", "2026-03-01T09:30:00Z",
                                      "# pre-HV\nline two"));
    // The two sidecars hold the SHA-256 (.hash) and RIPEMD-160 (.2ha) digests of the FINAL text,
    // each followed by a line break, checked against digests computed independently.
    const auto digests2 = independent_digests(final2_text);
    EXPECT_EQ(read_text(final2.string() + ".hash"), digests2.sha256 + "\n");
    EXPECT_EQ(read_text(final2.string() + ".2ha"), digests2.ripemd160 + "\n");
    const Json meta2 = read_json(metadata2);
    EXPECT_EQ(meta2["hv_final_artifact"], final2.string());
    EXPECT_EQ(meta2["hv_final_sha256"], digests2.sha256);
    EXPECT_EQ(meta2["hv_start_artifact"], envelope2.string());
    EXPECT_EQ(meta2["hv_start_source"], "file_mtime:HV_START_ARTIFACT");
    EXPECT_EQ(meta2["compare_dir"], folder.string());
    EXPECT_EQ(meta2["compare_artifacts"]["required"].size(), 3u);
    set_mtime(metadata2, kT2);  // so that the next run's file is the newest

    // 3. cmd_hv_finalize closes the preview's verification from its working
    // copy alone, given in quotes.
    HvFinalizeInput fin;
    fin.confirmed_initials = "CD";
    fin.validator_name = "Ada";
    // White space and double quotes around the path are removed by the same cleaning rules as in
    // PathCleaning.
    fin.hv_working_copy = " \"" + copy1.string() + "\" ";
    // The clock reads 10:15, so the metadata file carries the 10:15 stamp while the FINAL file
    // keeps the 09:00 stamp from the working copy's name.
    auto finalized = run_hv_finalize_task(fin, fixed_clock(kT3));
    ASSERT_TRUE(finalized) << finalized.error().full();
    const fs::path final1 = folder / "AB_HV_FINAL_COMPARE_BASELINE_vs_AUDIT___cmp___20260301T090000Z.md";
    const fs::path metadata3 = folder / "HV_METADATA_KORVELv5___cmp___20260301T101500Z.json";
    // The START artifact is the envelope the working copy was made from.
    EXPECT_EQ(reply_without_log(*finalized),
              hv_reply("HV completed.", envelope1.string(), copy1.string(), final1.string(), metadata3.string()));
    // The Start line is still the 09:00 one from the first envelope; only the initials and the
    // Final time come from this run.
    EXPECT_EQ(read_text(final1), final_text(folder, "2026-03-01T09:00:00Z", "CD", "2026-03-01T10:15:00Z",
                                            "# pre-HV\nline two"));
    const Json meta3 = read_json(metadata3);
    EXPECT_EQ(meta3["hv_final_artifact"], final1.string());
    EXPECT_EQ(meta3["hv_start_artifact"], envelope1.string());
    EXPECT_EQ(meta3["hv_start_source"], "file_mtime:HV_START_ARTIFACT");
    EXPECT_EQ(meta3["hv_start_utc"], "2026-03-01T09:00:00Z");
    EXPECT_EQ(meta3["hv_end_utc"], "2026-03-01T10:15:00Z");
    // From 09:00 to 10:15 is 75 minutes, and 75 × 60 = 4500.
    EXPECT_EQ(meta3["hv_duration_seconds"], 4500);

    // Every file the three runs left, and only those.
    const std::vector<std::string> want = {
        "AB_HV_FINAL_COMPARE_BASELINE_vs_AUDIT___cmp___20260301T090000Z.md",
        "AB_HV_FINAL_COMPARE_BASELINE_vs_AUDIT___cmp___20260301T090000Z.md.2ha",
        "AB_HV_FINAL_COMPARE_BASELINE_vs_AUDIT___cmp___20260301T090000Z.md.hash",
        "AB_HV_FINAL_COMPARE_BASELINE_vs_AUDIT___cmp___20260301T093000Z.md",
        "AB_HV_FINAL_COMPARE_BASELINE_vs_AUDIT___cmp___20260301T093000Z.md.2ha",
        "AB_HV_FINAL_COMPARE_BASELINE_vs_AUDIT___cmp___20260301T093000Z.md.hash",
        "COMPARE_SUMMARY.json",
        "EXTRAS_GLOBAL.ndjson",
        "HVT_A_REPORT.md",
        "HV_METADATA_KORVELv5___cmp___20260301T093000Z.json",
        "HV_METADATA_KORVELv5___cmp___20260301T101500Z.json",
        "HV_START_ENVELOPE_cmp___20260301T090000Z.md",
        "HV_START_ENVELOPE_cmp___20260301T090000Z.md.2ha",
        "HV_START_ENVELOPE_cmp___20260301T090000Z.md.hash",
        "HV_START_ENVELOPE_cmp___20260301T093000Z.md",
        "HV_START_ENVELOPE_cmp___20260301T093000Z.md.2ha",
        "HV_START_ENVELOPE_cmp___20260301T093000Z.md.hash",
        "MISSING_GLOBAL.ndjson",
    };
    EXPECT_EQ(tree_of(folder), want);
}

// With blank validator initials no working copy is made: the working copy output is null, and the
// START envelope itself is recorded as the FINAL artifact.
TEST(HvCommands, HvWithoutInitialsRecordsTheStartEnvelope) {
    CompareFolder cmp;
    HvInput hv;
    hv.report = cmp.report.string();
    hv.validator_name = "Ada";
    hv.validator_initials = "   ";
    hv.confirmed_initials = "XY";
    auto got = run_hv_task(hv, fixed_clock(kT2));
    ASSERT_TRUE(got) << got.error().full();
    const fs::path envelope = cmp.folder / "HV_START_ENVELOPE_cmp___20260301T093000Z.md";
    const fs::path metadata = cmp.folder / "HV_METADATA_KORVELv5___cmp___20260301T093000Z.json";
    EXPECT_EQ(reply_without_log(*got),
              hv_reply("HV completed.", envelope.string(), "", envelope.string(), metadata.string()));
    const Json meta = read_json(metadata);
    EXPECT_EQ(meta["hv_final_artifact"], envelope.string());
    EXPECT_EQ(meta["hv_start_artifact"], envelope.string());
    // The envelope keeps its bytes: its sidecars still hold its digests.
    EXPECT_EQ(read_text(envelope.string() + ".hash"), independent_digests(read_text(envelope)).sha256 + "\n");

    // A given FINAL artifact (quoted) and compare folder are what the metadata records.
    const fs::path pdf = cmp.dir.write("cmp/signed.pdf", "%PDF");
    // The FINAL path is single-quoted and the compare folder double-quoted; both are cleaned
    // before use.
    hv.hv_final = "'" + pdf.string() + "'";
    hv.compare_dir = "\"" + cmp.folder.string() + "\"";
    auto given = run_hv_task(hv, fixed_clock(kT3));
    ASSERT_TRUE(given) << given.error().full();
    const fs::path metadata3 = cmp.folder / "HV_METADATA_KORVELv5___cmp___20260301T101500Z.json";
    EXPECT_EQ(given->outputs.hv_final, pdf.string());
    EXPECT_EQ(read_json(metadata3)["hv_final_artifact"], pdf.string());
    // The metadata records this FINAL artifact's type as pdf.
    EXPECT_EQ(read_json(metadata3)["hv_final_type"], "pdf");
}

TEST(HvCommands, FinalizeWithoutTheStartEnvelopeWarnsWhichPathItRecords) {
    CompareFolder cmp;
    const HvStartResult started = cmp.start(kT1);
    // Removing the envelope means finalize cannot find a START envelope beside the working copy.
    fs::remove(started.envelope);
    HvFinalizeInput fin;
    fin.confirmed_initials = "XY";
    fin.validator_name = "Ada";
    fin.hv_working_copy = started.working_copy->string();
    // run_printing is used because the warning may be printed or kept in the log lines, and the
    // check accepts either.
    auto [got, printed] = run_printing([&] { return run_hv_finalize_task(fin, fixed_clock(kT3)); });
    ASSERT_TRUE(got) << got.error().full();
    // Reported as the start: the former working-copy path, which the
    // metadata step then ignores, taking the start from the FINAL envelope.
    EXPECT_EQ(got->outputs.hv_start_envelope, started.working_copy->string());
    EXPECT_NE(printed.find("[WARN] START envelope not found beside the working copy; HV start artifact recorded "
                           "as the working copy's former path: " + started.working_copy->string() + "\n"),
              std::string::npos)
        << printed;
    const Json meta = read_json(*got->outputs.hv_metadata);
    // The metadata records no start artifact and instead takes the start time from the FINAL
    // artifact's modification time.
    EXPECT_EQ(meta["hv_start_artifact"], nullptr);
    EXPECT_EQ(meta["hv_start_source"], "file_mtime:HV_FINAL_ARTIFACT");
}

TEST(HvCommands, FinalizeVariants) {
    // A working copy without the marker is rewritten in place, keeps its
    // name, and is both the FINAL and (nothing else given) the START artifact.
    {
        CompareFolder cmp;
        // The file name lacks the marker, and the text after the Start prefix is not a time, yet
        // the line is still kept as a Start line.
        const fs::path notes = cmp.dir.write("cmp/notes.md", kStartTitle + "\n**Start (UTC):** s\n");
        HvFinalizeInput fin;
        fin.confirmed_initials = "XY";
        fin.validator_name = "Ada";
        fin.hv_working_copy = notes.string();
        auto got = run_hv_finalize_task(fin, fixed_clock(kT3));
        ASSERT_TRUE(got) << got.error().full();
        const fs::path metadata = cmp.folder / "HV_METADATA_KORVELv5___cmp___20260301T101500Z.json";
        EXPECT_EQ(reply_without_log(*got),
                  hv_reply("HV completed.", notes.string(), notes.string(), notes.string(), metadata.string()));
        // The title is swapped, the two lines are inserted after the Start line, and the final
        // line break is dropped.
        EXPECT_EQ(read_text(notes), kFinalTitle +
                                        "\n**Start (UTC):** s\n**Confirmed by (initials):** XY\n"
                                        "**Final (UTC):** 2026-03-01T10:15:00Z");
    }
    // Only a FINAL artifact: the metadata is written, then the command fails.
    {
        CompareFolder cmp;
        const HvStartResult started = cmp.start(kT1);
        HvFinalizeInput fin;
        fin.confirmed_initials = "XY";
        fin.validator_name = "Ada";
        // Only a FINAL artifact is given: no working copy and no START artifact.
        fin.hv_final = started.envelope.string();
        auto got = run_hv_finalize_task(fin, fixed_clock(kT3));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "HV start artifact is required.");
        // The metadata file exists even though the command failed, so the metadata is written
        // before the start artifact is checked.
        EXPECT_TRUE(fs::exists(cmp.folder / "HV_METADATA_KORVELv5___cmp___20260301T101500Z.json"));
    }
    // A START artifact given explicitly wins over the one beside the working copy.
    {
        CompareFolder cmp;
        const HvStartResult started = cmp.start(kT1);
        const fs::path other = cmp.dir.write("cmp/other_start.md", "s");
        // The other file's modification time is 09:30, while the envelope beside the working copy
        // was made at 09:00. A recorded start of 09:30 shows the explicit artifact was used.
        set_mtime(other, kT2);
        HvFinalizeInput fin;
        fin.confirmed_initials = "XY";
        fin.validator_name = "Ada";
        fin.hv_working_copy = started.working_copy->string();
        fin.hv_start_artifact = other.string();
        auto got = run_hv_finalize_task(fin, fixed_clock(kT3));
        ASSERT_TRUE(got) << got.error().full();
        EXPECT_EQ(got->outputs.hv_start_envelope, other.string());
        EXPECT_EQ(read_json(*got->outputs.hv_metadata)["hv_start_utc"], "2026-03-01T09:30:00Z");
    }
}

TEST(HvCommands, RefusalsLeaveTheFolderAsItWas) {
    const fs::path final_name = "AB_HV_FINAL_COMPARE_BASELINE_vs_AUDIT___cmp___20260301T090000Z.md";
    struct Case {
        std::string what;
        // Each case runs prepare first, then run, which must fail with the message built by
        // message from the folder.
        std::function<void(const CompareFolder&, const HvStartResult&)> prepare;
        std::function<Result<RunResult>(const CompareFolder&, const HvStartResult&)> run;
        std::function<std::string(const CompareFolder&)> message;
    };
    // An empty report means the fixture's report; any other value is a name inside the compare
    // folder.
    auto hv = [](std::string confirmed, std::string report = "") {
        return [=](const CompareFolder& c, const HvStartResult&) {
            HvInput in;
            in.report = report.empty() ? c.report.string() : (c.folder / report).string();
            in.validator_name = "Ada";
            in.validator_initials = "AB";
            in.confirmed_initials = confirmed;
            return run_hv_task(in, fixed_clock(kT2));
        };
    };
    // copy picks the working-copy path from the START result, or nullopt to give none.
    auto finalize = [](std::string confirmed, std::function<std::optional<std::string>(const HvStartResult&)> copy) {
        return [=](const CompareFolder&, const HvStartResult& s) {
            HvFinalizeInput in;
            in.confirmed_initials = confirmed;
            in.validator_name = "Ada";
            in.hv_working_copy = copy(s);
            return run_hv_finalize_task(in, fixed_clock(kT3));
        };
    };
    auto its_copy = [](const HvStartResult& s) { return std::optional(s.working_copy->string()); };
    auto fixed = [](std::string m) { return [=](const CompareFolder&) { return m; }; };
    // A no-op prepare step for cases that need no extra setup.
    auto nothing = [](const CompareFolder&, const HvStartResult&) {};
    const Case cases[] = {
        {"hv, blank confirmed initials", nothing, hv(" \t "), fixed("Confirmed initials are required.")},
        {"finalize, empty confirmed initials", nothing, finalize("", its_copy),
         fixed("Confirmed initials are required.")},
        {"finalize, a line break in the initials", nothing, finalize("X\nY", its_copy),
         fixed("confirmed-initials must not contain a control character: \"X\\nY\"")},
        {"hv, a report that is not Markdown",
         [](const CompareFolder& c, const HvStartResult&) { testing::write_text(c.folder / "r.txt", "x"); },
         hv("XY", "r.txt"), [](const CompareFolder& c) { return "[ERROR] Expected .md, got: " + (c.folder / "r.txt").string(); }},
        {"finalize, FINAL name taken by a file",
         [&](const CompareFolder& c, const HvStartResult&) { testing::write_text(c.folder / final_name, "earlier"); },
         finalize("XY", its_copy),
         [&](const CompareFolder& c) { return "refusing to replace an existing record: " + (c.folder / final_name).string(); }},
        {"finalize, FINAL name taken by a dangling link",
         [&](const CompareFolder& c, const HvStartResult&) { fs::create_symlink("gone", c.folder / final_name); },
         finalize("XY", its_copy),
         [&](const CompareFolder& c) { return "refusing to replace an existing record: " + (c.folder / final_name).string(); }},
        {"finalize, a working copy that is not UTF-8",
         [](const CompareFolder&, const HvStartResult& s) { testing::write_text(*s.working_copy, "caf\xe9"); },
         finalize("XY", its_copy), fixed("stream did not contain valid UTF-8")},
        {"finalize, a working copy that does not exist", nothing,
         finalize("XY", [](const HvStartResult& s) { return std::optional(s.working_copy->string() + ".gone"); }),
         fixed("No such file or directory (os error 2)")},
        {"finalize, the sealed START envelope given as the working copy", nothing,
         finalize("XY", [](const HvStartResult& s) { return std::optional(s.envelope.string()); }),
         [](const CompareFolder& c) {
             // The expected message names the envelope's .md file found by prefix, not its
             // sidecars; a fresh fixture has exactly one such file.
             for (const auto& p : testing::files_starting(c.folder, "HV_START_ENVELOPE_"))
                 if (p.extension() == ".md") return "refusing to rewrite the START envelope as a working copy: " + p.string();
             // This only applies if no envelope is found, and then the comparison fails.
             return std::string("no envelope");
         }},
        {"finalize, nothing to finalize", nothing,
         finalize("XY", [](const HvStartResult&) { return std::optional<std::string>(); }), fixed("hv-final")},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh folder and a START envelope made at 09:00, so one case's files
        // cannot affect another.
        CompareFolder cmp;
        const HvStartResult started = cmp.start(kT1);
        c.prepare(cmp, started);
        // The snapshot is taken after prepare, so only what the refused run did is compared; no
        // file may be created, renamed, removed or changed.
        const auto before = snapshot(cmp.dir.path());
        auto got = c.run(cmp, started);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error().message(), c.message(cmp)) << c.what;
        EXPECT_EQ(snapshot(cmp.dir.path()), before) << c.what;
    }
}

// A working copy that cannot be read replies with the system's or the
// decoder's own message, and the run's log names the file it is about.
TEST(HvCommands, AnUnreadableWorkingCopyIsNamedInTheLog) {
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> spoil;
        std::string message;
    };
    const Case cases[] = {
        {"a dangling link",
         [](const fs::path& p) {
             // A dangling link where the working copy was: reading it fails as a missing file.
             fs::remove(p);
             fs::create_symlink("gone", p);
         },
         "No such file or directory (os error 2)"},
        {"a folder",
         [](const fs::path& p) {
             // A directory with the working copy's name: reading it fails with the directory
             // error.
             fs::remove(p);
             fs::create_directory(p);
         },
         "Is a directory (os error 21)"},
        {"not UTF-8", [](const fs::path& p) { testing::write_text(p, "caf\xe9"); },
         "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        CompareFolder cmp;
        const HvStartResult started = cmp.start(kT1);
        const fs::path copy = *started.working_copy;
        c.spoil(copy);
        (void)take_run_log();
        HvFinalizeInput in;
        in.confirmed_initials = "XY";
        in.validator_name = "Ada";
        in.hv_working_copy = copy.string();
        auto got = run_hv_finalize_task(in, fixed_clock(kT3));
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error().message(), c.message) << c.what;
        // full() adds ": " and the working copy's path to the bare message.
        EXPECT_EQ(got.error().full(), c.message + ": " + copy.string()) << c.what;
        const std::string line = failure_log_line(got.error());
        // The failure line is the full message with an "[ERROR] " prefix.
        EXPECT_EQ(line, "[ERROR] " + c.message + ": " + copy.string()) << c.what;
        const auto log = take_run_log();
        ASSERT_TRUE(log && !log->lines.empty()) << c.what;
        // The run log ends with that same line, so the log names the unreadable file.
        EXPECT_EQ(log->lines.back(), line) << c.what;
    }
}

}  // namespace
}  // namespace ostraval
