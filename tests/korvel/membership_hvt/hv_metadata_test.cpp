/*
 * Checks write_hv_metadata, which seals the FINAL artifact and an optional derived PDF with
 * sidecars. It chooses the start time from typed text, the START artifact's file time or the FINAL
 * file time, and takes the end time from one clock reading. It hashes the required and optional
 * compare artifacts, writes one JSON record named by that end time, and prints a summary. HvFolder
 * builds a compare folder with fixed file times, so start times and durations are exact.
 * find_latest_hv_metadata is checked at the end.
 */
#include "korvel/membership_hvt/hv_metadata.hpp"

#include <gtest/gtest.h>

#include "korvel/membership_hvt/hv_fixtures.hpp"
#include "korvel/utils/json.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::fixed_clock;
using testing::independent_digests;
using testing::read_text;
using testing::set_mtime;
using testing::TempDir;
using testing::utc;

// The single clock reading used for the end time, the generation time and the stamp in
// metadata_path's file name.
const SystemTime kEnd = utc(2026, 12, 13, 18, 33, 6);

// A compare folder with its FINAL envelope and a START artifact.
struct HvFolder {
    TempDir dir;
    fs::path compare;
    fs::path final_md;
    fs::path start_md;

    explicit HvFolder(bool all_artifacts = true) {
        // Kept canonical because the record's paths are compared as canonical strings.
        compare = fs::canonical(dir.mkdir("COMPARE_BASELINE_vs_AUDIT"));
        final_md = dir.write("COMPARE_BASELINE_vs_AUDIT/AB_HV_FINAL_COMPARE_BASELINE_vs_AUDIT___x.md", "# FINAL\n");
        start_md = dir.write("COMPARE_BASELINE_vs_AUDIT/HV_START_ENVELOPE_x.md", "# START\n");
        // START is set to 17:00:00 and FINAL to 18:00:00 UTC. Against the 18:33:06 end, these give
        // durations of 5586 and 1986 seconds.
        set_mtime(start_md, utc(2026, 12, 13, 17, 0, 0));
        set_mtime(final_md, utc(2026, 12, 13, 18, 0, 0));
        dir.write("COMPARE_BASELINE_vs_AUDIT/COMPARE_SUMMARY.json", R"({"result": "HASH PARITY PASS"})");
        // Passing false leaves COMPARE_SUMMARY.json as the only required artifact present, for the
        // warning test.
        if (all_artifacts) {
            dir.write("COMPARE_BASELINE_vs_AUDIT/MISSING_GLOBAL.ndjson", "");
            dir.write("COMPARE_BASELINE_vs_AUDIT/EXTRAS_GLOBAL.ndjson", "");
        }
    }

    // compare_dir is left unset, so the record is expected in the FINAL artifact's own folder.
    HvMetadataOptions options() const {
        HvMetadataOptions o;
        o.hv_final = final_md;
        o.validator_name = "Ada Lovelace";
        o.clock = fixed_clock(kEnd);
        return o;
    }

    // Fixed prefix, the compare folder's name, then kEnd in compact UTC form.
    fs::path metadata_path() const {
        return compare / "HV_METADATA_KORVELv5___COMPARE_BASELINE_vs_AUDIT___20261213T183306Z.json";
    }

    Json metadata() const { return *parse_json(read_text(metadata_path())); }
};

// The record is compared byte for byte: two-space indent, fixed key order, and required artifacts
// in a set order. The empty MISSING and EXTRAS files share digests {9} and {10}. The optional DIFF
// summary is listed because it exists. An upper-case ".PDF" is accepted as the derived PDF.
TEST(HvMetadata, GoldenDocumentAndSummary) {
    HvFolder f;
    f.dir.write("COMPARE_BASELINE_vs_AUDIT/DIFF_TO_MANIFEST_KORVEL.summary.json", "{}");
    const auto pdf = f.dir.write("COMPARE_BASELINE_vs_AUDIT/final.PDF", "%PDF-1.7");
    auto options = f.options();
    options.hv_start_artifact = f.start_md;
    options.derived_pdf = pdf;

    ::testing::internal::CaptureStdout();
    auto got = write_hv_metadata(options);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(got) << got.error().full();

    const auto fin = independent_digests("# FINAL\n");
    const auto der = independent_digests("%PDF-1.7");
    const auto sum = independent_digests(R"({"result": "HASH PARITY PASS"})");
    const auto empty = independent_digests("");
    const std::string c = f.compare.string();
    // Duration 5586 runs from the START artifact's 17:00:00 to the clock's 18:33:06, which is
    // 1h33m6s.
    const std::string expected = fmt::format(R"({{
  "schema": "KORVELv5_HV_Metadata@1.0",
  "ts_generated_utc": "2026-12-13T18:33:06Z",
  "compare_dir": "{0}",
  "hv_final_artifact": "{1}",
  "hv_final_type": "md",
  "hv_final_sha256": "{2}",
  "hv_final_ripemd160": "{3}",
  "hv_validator_name": "Ada Lovelace",
  "hv_start_utc": "2026-12-13T17:00:00Z",
  "hv_end_utc": "2026-12-13T18:33:06Z",
  "hv_duration_seconds": 5586,
  "hv_start_source": "file_mtime:HV_START_ARTIFACT",
  "hv_start_artifact": "{4}",
  "hv_start_artifact_mtime_utc": "2026-12-13T17:00:00Z",
  "derived_pdf": "{0}/final.PDF",
  "derived_pdf_sha256": "{5}",
  "derived_pdf_ripemd160": "{6}",
  "compare_artifacts": {{
    "required": [
      {{
        "path": "{0}/COMPARE_SUMMARY.json",
        "sha256": "{7}",
        "ripemd160": "{8}"
      }},
      {{
        "path": "{0}/MISSING_GLOBAL.ndjson",
        "sha256": "{9}",
        "ripemd160": "{10}"
      }},
      {{
        "path": "{0}/EXTRAS_GLOBAL.ndjson",
        "sha256": "{9}",
        "ripemd160": "{10}"
      }}
    ],
    "optional": [
      {{
        "path": "{0}/DIFF_TO_MANIFEST_KORVEL.summary.json",
        "sha256": "{11}",
        "ripemd160": "{12}"
      }}
    ]
  }},
  "script_name": "korvel_hv_metadata_v5.py",
  "script_version": "5.0.0",
  "note": "KORVEL v5 HVT END metadata. Compare artifacts referenced by hash only."
}})",
                                             c, f.final_md.string(), fin.sha256, fin.ripemd160, f.start_md.string(),
                                             der.sha256, der.ripemd160, sum.sha256, sum.ripemd160, empty.sha256,
                                             empty.ripemd160, independent_digests("{}").sha256,
                                             independent_digests("{}").ripemd160);
    EXPECT_EQ(read_text(f.metadata_path()), expected);
    // Sealing writes sidecars beside both the FINAL artifact and the derived PDF.
    EXPECT_EQ(read_text(f.final_md.string() + ".hash"), fin.sha256 + "\n");
    EXPECT_EQ(read_text(pdf.string() + ".2ha"), der.ripemd160 + "\n");

    // Only FINAL's sidecars are named on the last detail line, by file name.
    const std::string want_out = fmt::format(
        "Final summary:\n"
        "  Compare dir         : {0}\n"
        "  HV FINAL artifact   : {1}\n"
        "  Validator           : Ada Lovelace\n"
        "  HV START (UTC)      : 2026-12-13T17:00:00Z  (source=file_mtime:HV_START_ARTIFACT)\n"
        "  HV END   (UTC)      : 2026-12-13T18:33:06Z\n"
        "  HV duration (sec)   : 5586\n"
        "  FINAL SHA-256       : {2}\n"
        "  FINAL RIPEMD-160    : {3}\n"
        "  DERIVED PDF         : {0}/final.PDF\n"
        "  DERIVED SHA-256     : {4}\n"
        "  DERIVED RIPEMD-160  : {5}\n"
        "  HV metadata JSON    : {6}\n"
        "  Sidecars written    : {7}.hash, {7}.2ha\n"
        "[OK] HV metadata written to: {6}\n",
        c, f.final_md.string(), fin.sha256, fin.ripemd160, der.sha256, der.ripemd160, f.metadata_path().string(),
        f.final_md.filename().string());
    EXPECT_EQ(out, want_out);
}

// Typed text beats the START artifact, which beats the FINAL file time. Typed text records a null
// artifact time even when an artifact is given. A START artifact that is missing or not md/pdf
// silently falls back to FINAL. A start after the end gives a duration of 0.
TEST(HvMetadata, StartTimeSources) {
    struct Case {
        const char* what;
        std::optional<std::string> start_utc;
        std::optional<std::string> start_artifact;  // name in the compare folder
        const char* want_start;
        const char* want_source;
        bool want_artifact;
        const char* want_mtime;  // nullptr: null
        int64_t want_duration;
    };
    const Case cases[] = {
        {"typed time beats artifact", "2026-12-13T18:00:00Z", "HV_START_ENVELOPE_x.md", "2026-12-13T18:00:00Z",
         "user_input", true, nullptr, 1986},
        {"typed without zone", "2026-12-13T18:00:00", std::nullopt, "2026-12-13T18:00:00Z", "user_input", false,
         nullptr, 1986},
        {"typed with blanks and fraction", " \t2026-12-13T18:33:00.900Z\n", std::nullopt, "2026-12-13T18:33:00Z",
         "user_input", false, nullptr, 5},
        {"typed in the future", "2026-12-13T19:00:00Z", std::nullopt, "2026-12-13T19:00:00Z", "user_input", false,
         nullptr, 0},
        {"start artifact", std::nullopt, "HV_START_ENVELOPE_x.md", "2026-12-13T17:00:00Z",
         "file_mtime:HV_START_ARTIFACT", true, "2026-12-13T17:00:00Z", 5586},
        {"start artifact missing", std::nullopt, "absent.md", "2026-12-13T18:00:00Z", "file_mtime:HV_FINAL_ARTIFACT",
         false, "2026-12-13T18:00:00Z", 1986},
        {"start artifact of another type", std::nullopt, "notes.txt", "2026-12-13T18:00:00Z",
         "file_mtime:HV_FINAL_ARTIFACT", false, "2026-12-13T18:00:00Z", 1986},
        {"nothing given", std::nullopt, std::nullopt, "2026-12-13T18:00:00Z", "file_mtime:HV_FINAL_ARTIFACT", false,
         "2026-12-13T18:00:00Z", 1986},
    };
    for (const auto& c : cases) {
        HvFolder f;
        // Makes a real file of the wrong type for the "another type" case.
        f.dir.write("COMPARE_BASELINE_vs_AUDIT/notes.txt", "x");
        auto options = f.options();
        options.hv_start_utc = c.start_utc;
        // Artifact names are resolved inside the compare folder.
        if (c.start_artifact) options.hv_start_artifact = f.compare / *c.start_artifact;
        ::testing::internal::CaptureStdout();
        auto got = write_hv_metadata(options);
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(got) << c.what << ": " << got.error().full();
        const Json doc = f.metadata();
        EXPECT_EQ(doc["hv_start_utc"], c.want_start) << c.what;
        EXPECT_EQ(doc["hv_start_source"], c.want_source) << c.what;
        EXPECT_EQ(doc["hv_start_artifact"].is_string(), c.want_artifact) << c.what;
        EXPECT_EQ(doc["hv_start_artifact_mtime_utc"], c.want_mtime ? Json(c.want_mtime) : Json(nullptr)) << c.what;
        EXPECT_EQ(doc["hv_duration_seconds"], c.want_duration) << c.what;
    }
}

// Start times long before 1970 or long after the end must still format correctly. Durations are
// exact seconds, or 0 when the start lies after the end.
TEST(HvMetadata, StartTimesFarFromTheEpoch) {
    using namespace std::chrono;
    const auto end = sys_days{year{2026} / 12 / 13} + hours{18} + minutes{33} + seconds{6};
    struct Case {
        const char* typed;  // nullptr: the START artifact's time decides
        const char* want_start;
        int64_t want_duration;
    };
    // end has second precision, so subtracting a day-precision point yields seconds directly.
    const Case cases[] = {
        {"1600-01-01T00:00:00Z", "1600-01-01T00:00:00Z", (end - sys_days{year{1600} / 1 / 1}).count()},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", (end - sys_days{year{0} / 1 / 1}).count()},
        {"2999-01-01T00:00:00Z", "2999-01-01T00:00:00Z", 0},
        {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z", 0},
        {nullptr, "2400-01-01T00:00:00Z", 0},
    };
    for (const auto& c : cases) {
        HvFolder f;
        auto options = f.options();
        if (c.typed) {
            options.hv_start_utc = c.typed;
        } else {
            options.hv_start_artifact = f.start_md;
            // Days since 1970 times 86400 gives seconds. The whole-seconds setter is used because
            // this time overflows a signed 64-bit nanosecond count.
            testing::set_mtime_seconds(f.start_md, sys_days{year{2400} / 1 / 1}.time_since_epoch().count() * 86400);
        }
        ::testing::internal::CaptureStdout();
        auto got = write_hv_metadata(options);
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(got) << c.want_start << ": " << got.error().full();
        const Json doc = f.metadata();
        EXPECT_EQ(doc["hv_start_utc"], c.want_start);
        EXPECT_EQ(doc["hv_duration_seconds"], c.want_duration) << c.want_start;
        if (!c.typed) {
            EXPECT_EQ(doc["hv_start_artifact_mtime_utc"], c.want_start);
        }
    }
}

// Refused start texts fail before any record is written. Empty or blank text, a date alone and a
// numeric zone offset are all refused, as is an impossible calendar day.
TEST(HvMetadata, RefusedStartTexts) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"", "input contains invalid characters"},
        {"   ", "input contains invalid characters"},
        {"2026-12-13T18:00:00+02:00", "trailing input"},
        {"2026-12-13", "input contains invalid characters"},
        {"2026-02-30T18:00:00Z", "input is out of range"},
    };
    for (const auto& c : cases) {
        HvFolder f;
        auto options = f.options();
        options.hv_start_utc = c.text;
        auto got = write_hv_metadata(options);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().message(), c.message) << c.text;
        EXPECT_FALSE(fs::exists(f.metadata_path()));
    }
}

// Missing required artifacts are listed on standard error and the record is still written. Only
// present artifacts are listed, and the optional list stays empty when the DIFF summary is absent.
TEST(HvMetadata, MissingRequiredArtifactsWarnAndStillWrite) {
    HvFolder f(false);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto got = write_hv_metadata(f.options());
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(err, fmt::format("[WARN] Missing required compare artifacts (metadata will still write):\n"
                               "  - {0}/MISSING_GLOBAL.ndjson\n  - {0}/EXTRAS_GLOBAL.ndjson\n",
                               f.compare.string()));
    const Json doc = f.metadata();
    EXPECT_EQ(doc["compare_artifacts"]["required"].size(), 1u);
    EXPECT_EQ(doc["compare_artifacts"]["optional"], Json::array());
    // With no derived PDF given, all three derived fields are null.
    EXPECT_EQ(doc["derived_pdf"], nullptr);
    EXPECT_EQ(doc["derived_pdf_sha256"], nullptr);
    EXPECT_EQ(doc["derived_pdf_ripemd160"], nullptr);
}

TEST(HvMetadata, OneClockReadingStampsEndNameAndGeneration) {
    // A clock that moves one second on every reading: a second reading would
    // show up in the file name or in "ts_generated_utc".
    HvFolder f;
    auto options = f.options();
    // Shared so that every copy of the lambda inside options advances the same time.
    auto next = std::make_shared<SystemTime>(kEnd);
    options.clock = [next] {
        const SystemTime t = *next;
        *next += std::chrono::seconds{1};
        return t;
    };
    ::testing::internal::CaptureStdout();
    auto got = write_hv_metadata(options);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(got) << got.error().full();
    const Json doc = f.metadata();  // named by the end time
    // Both stamps equal the first reading, so the clock was read once.
    EXPECT_EQ(doc["hv_end_utc"], "2026-12-13T18:33:06Z");
    EXPECT_EQ(doc["ts_generated_utc"], "2026-12-13T18:33:06Z");
}

// A derived file that is not a PDF is dropped silently: a null field, no DERIVED lines and no
// sidecars.
TEST(HvMetadata, DerivedPdfIgnoredUnlessPdf) {
    HvFolder f;
    auto options = f.options();
    options.derived_pdf = f.dir.write("COMPARE_BASELINE_vs_AUDIT/derived.md", "not a pdf");
    ::testing::internal::CaptureStdout();
    auto got = write_hv_metadata(options);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(f.metadata()["derived_pdf"], nullptr);
    EXPECT_EQ(out.find("DERIVED"), std::string::npos);
    EXPECT_FALSE(fs::exists(f.compare / "derived.md.hash"));
}

// Each failure stops before the record exists. A missing or absent input reports only the option's
// name, and a wrong file type reports the extension check's message.
TEST(HvMetadata, Failures) {
    struct Case {
        const char* what;
        std::function<void(HvFolder&, HvMetadataOptions&)> setup;
        std::function<std::string(const HvFolder&)> message;
    };
    const Case cases[] = {
        // Nothing is ever asked on standard input: no FINAL path fails at once.
        {"no FINAL artifact", [](HvFolder&, HvMetadataOptions& o) { o.hv_final.reset(); },
         [](const HvFolder&) { return std::string("hv-final"); }},
        {"FINAL artifact absent", [](HvFolder& f, HvMetadataOptions& o) { o.hv_final = f.compare / "absent.md"; },
         [](const HvFolder&) { return std::string("hv-final"); }},
        {"FINAL artifact of another type",
         [](HvFolder& f, HvMetadataOptions& o) { o.hv_final = f.dir.write("COMPARE_BASELINE_vs_AUDIT/f.txt", "x"); },
         [](const HvFolder& f) {
             return "Expected a .md or .pdf file for hv-final, got: " + (f.compare / "f.txt").string();
         }},
        {"compare folder absent", [](HvFolder& f, HvMetadataOptions& o) { o.compare_dir = f.dir / "nowhere"; },
         [](const HvFolder&) { return std::string("compare-dir"); }},
        {"derived PDF absent", [](HvFolder& f, HvMetadataOptions& o) { o.derived_pdf = f.dir / "absent.pdf"; },
         [](const HvFolder&) { return std::string("derived-pdf"); }},
    };
    for (const auto& c : cases) {
        HvFolder f;
        auto options = f.options();
        c.setup(f, options);
        auto got = write_hv_metadata(options);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error().message(), c.message(f)) << c.what;
        EXPECT_FALSE(fs::exists(f.metadata_path())) << c.what;
    }
}

// A given compare folder replaces the FINAL's folder for both the record's location and its name.
// A second run in the same second is refused, and the first record keeps its bytes.
TEST(HvMetadata, CompareFolderGivenAndRecordNeverReplaced) {
    HvFolder f;
    const fs::path elsewhere = f.dir.mkdir("elsewhere");
    testing::write_text(elsewhere / "COMPARE_SUMMARY.json", "{}");
    auto options = f.options();
    options.compare_dir = elsewhere;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(write_hv_metadata(options));
    // The name uses the given folder's name and the same end-time stamp.
    const fs::path written = fs::canonical(elsewhere) / "HV_METADATA_KORVELv5___elsewhere___20261213T183306Z.json";
    const std::string first = read_text(written);

    // The same second again: the earlier record stays as it was.
    options.validator_name = "Someone Else";
    auto again = write_hv_metadata(options);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "refusing to replace an existing record: " + written.string());
    EXPECT_EQ(read_text(written), first);
}

TEST(HvMetadata, SealedArtifactsKeepTheirDigests) {
    // The START envelope itself as the FINAL artifact: its sidecars already
    // hold its digests and stay as they are.
    HvFolder f;
    const auto d = independent_digests("# START\n");
    // These sidecars hold the correct digests, so sealing the same bytes accepts them.
    testing::write_text(f.start_md.string() + ".hash", d.sha256 + "\n");
    testing::write_text(f.start_md.string() + ".2ha", d.ripemd160 + "\n");
    auto options = f.options();
    options.hv_final = f.start_md;
    ::testing::internal::CaptureStdout();
    auto got = write_hv_metadata(options);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(f.metadata()["hv_final_sha256"], d.sha256);

    // An envelope edited after it was sealed: its sidecars are not rewritten
    // to match, and no metadata is written.
    HvFolder g;
    testing::write_text(g.start_md.string() + ".hash", d.sha256 + "\n");
    // The file no longer matches its .hash, so sealing must refuse.
    testing::write_text(g.start_md, "# START, edited\n");
    options = g.options();
    options.hv_final = g.start_md;
    auto refused = write_hv_metadata(options);
    ASSERT_FALSE(refused);
    // The refusal comes from sealing the FINAL artifact and names its .hash sidecar.
    EXPECT_EQ(refused.error().message(), "refusing to replace an existing record: " + g.start_md.string() + ".hash");
    EXPECT_EQ(read_text(g.start_md.string() + ".hash"), d.sha256 + "\n");
    // Sealing fails before the record is written, so no metadata file appears.
    EXPECT_FALSE(fs::exists(g.metadata_path()));
}

// An absent or empty folder gives nothing. Names that differ in case or pattern are skipped even
// when newer. The newest file time wins, and equal times go to the first name in order.
TEST(HvMetadata, FindLatest) {
    TempDir dir;
    EXPECT_FALSE(find_latest_hv_metadata(dir / "absent"));
    EXPECT_FALSE(find_latest_hv_metadata(dir.path()));
    const auto older = dir.write("HV_METADATA_KORVELv5___C___20260101T000000Z.json", "{}");
    const auto newer = dir.write("HV_METADATA_KORVELv5___C___20260102T000000Z.json", "{}");
    const auto lower = dir.write("hv_metadata_korvelv5___C___20270101T000000Z.json", "{}");
    const auto other = dir.write("HV_METADATA_KORVELv5___C.JSON", "{}");
    set_mtime(older, utc(2026, 1, 1, 0, 0, 0));
    set_mtime(newer, utc(2026, 1, 2, 0, 0, 0));
    set_mtime(lower, utc(2027, 1, 1, 0, 0, 0));
    set_mtime(other, utc(2027, 1, 1, 0, 0, 0));
    // lower and other have the newest times but are not matched, so newer wins.
    EXPECT_EQ(find_latest_hv_metadata(dir.path()), newer);
    set_mtime(older, utc(2026, 1, 2, 0, 0, 0));  // equal times: the first in name order
    // Equal times: "...0101..." comes before "...0102..." by name.
    EXPECT_EQ(find_latest_hv_metadata(dir.path()), older);
}

}  // namespace
}  // namespace ostraval
