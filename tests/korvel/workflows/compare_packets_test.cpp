// Two small sources exported, then the two exports compared without their
// sources: the verdicts, what the run leaves, and the refusals that write
// nothing.

#include "korvel/utils/presence.hpp"
#include "korvel/workflows/compare_packets.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "korvel/workflows/export_hash_packets.hpp"
#include "support/fixtures.hpp"

namespace ostraval {
namespace {

using testing::input_for;

using testing::digests_of;
using testing::EvidenceItem;
using testing::files_starting;
using testing::read_json;
using testing::read_text;
using testing::TempDir;
using testing::tree_of;
using testing::write_evidence_source;

// Three evidence items; the changed-source test edits only the third item's content.
const std::vector<EvidenceItem> kBaseline = {{"A", "x.bin", "x"}, {"A", "p.bin", "p"}, {"B", "y.bin", "y"}};

// Exports a source into `exports` as it would be exported at `second` past a
// fixed minute; returns the export folder.
fs::path export_source(const fs::path& source, const fs::path& exports, int second, bool zip = false) {
    // The clock lambda below pins the export time, so the export folder's name can be rebuilt at
    // the end without reading the folder.
    ExportHashPacketsInput input;
    input.source_root = source.native();
    input.out_root = exports.native();
    input.zip_output = zip;
    const SystemTime at = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + std::chrono::seconds(second);
    ::testing::internal::CaptureStdout();
    // The export's printed output is captured and dropped; only its result is checked here.
    const auto exported = run_export_hash_packets_task(input, [at] { return at; });
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(exported) << exported.error().full();
    // The name must match the one the export derives from the pinned time; {:02} pads second 1 to
    // 01.
    return exports / fmt::format("KORVELv5_HASHES_20250304T0000{:02}Z", second);
}

struct PacketsRun {
    Result<RunResult> result;
    std::string out;  // standard output when no capture took it
};

PacketsRun run_packets(const RunRequest& input) {
    ::testing::internal::CaptureStdout();
    // Capture starts before the compare and ends after it, so out holds everything the compare
    // task printed.
    PacketsRun run{cmd_compare_packets_task(input), {}};
    run.out = ::testing::internal::GetCapturedStdout();
    return run;
}

std::string error_text(const PacketsRun& run) {
    // A success maps to the marker text <success>, so a test expecting an error gets a readable
    // mismatch rather than calling error() on a success.
    return run.result ? std::string("<success>") : run.result.error().message();
}

std::vector<std::string> sha_of_rows(const fs::path& file) {
    std::vector<std::string> out;
    // Reads each row of an NDJSON file and keeps only its sha256 field, in file order.
    for (const auto& row : testing::ndjson_values(file)) out.push_back(row["sha256"]);
    return out;
}

constexpr std::string_view kSwapWarning = "Swap detection not run in exported hash-packet comparison.";

TEST(ComparePackets, EqualSourcesPassWithTheOffsiteReport) {
    TempDir dir;
    const fs::path exports = dir / "exports";
    // The same evidence hashed twice, in runs of other names.
    const fs::path a = export_source(write_evidence_source(dir, "src/REGULATORY-RUN-1", kBaseline, true), exports, 1, true);
    const fs::path b = export_source(write_evidence_source(dir, "src/REGULATORY-RUN-6", kBaseline, true), exports, 2);
    // Snapshot of the exports tree taken before the compare, for the check at the end.
    const auto exports_before = tree_of(exports);
    const fs::path out = dir / "out";

    const PacketsRun run = run_packets(input_for(a, b, out));
    ASSERT_TRUE(run.result) << run.result.error().full();
    const RunResult& result = *run.result;
    EXPECT_EQ(result.message, "Compare completed.");
    const fs::path compare = out / "ZC/COMPARE_BASELINE_vs_AUDIT";
    EXPECT_EQ(result.outputs.compare_dir, compare.native());
    ASSERT_TRUE(result.outputs.duration_hhmmss);
    // The duration needs at least two hour digits and valid minutes and seconds, for example
    // 00:00:03 or 123:05:59.
    EXPECT_TRUE(std::regex_match(*result.outputs.duration_hhmmss, std::regex("[0-9]{2,}:[0-5][0-9]:[0-5][0-9]")));
    // A packet comparison makes no archive, no ZC folder output and no HV outputs, so each of
    // these optional outputs stays unset.
    for (const auto* unset : {&result.outputs.zc_zip, &result.outputs.zc_dir, &result.outputs.hv_start_envelope,
                              &result.outputs.hv_working_copy, &result.outputs.hv_final, &result.outputs.hv_metadata})
        EXPECT_FALSE(unset->has_value());

    const Json summary = read_json(compare / "COMPARE_SUMMARY.json");
    EXPECT_EQ(summary["result"], "HASH PARITY PASS");
    // The summary's warnings are exactly the one line saying swap detection was not run.
    EXPECT_EQ(summary["warnings"], Json::array({kSwapWarning}));
    EXPECT_EQ(read_json(compare / "ESF_SET_EQUIVALENCE_KORVEL.json")["result"], "ESF SET EQUIVALENT");
    const auto reports = files_starting(compare, "HVT_A_REPORT_KORVELv5___");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(read_text(reports[0]).find("### Workflow 2 Part B - Offsite Zero-Custody HVT-A Verification"),
              std::string::npos);
    const auto packets = files_starting(compare, "HVT_A_PACKET_SUMMARY_KORVELv5___");
    ASSERT_EQ(packets.size(), 1u);
    // The packet summary records the same duration the run returned.
    EXPECT_EQ(read_json(packets[0])["duration_hhmmss"], *result.outputs.duration_hhmmss);

    // Each side: its own anonymised packet, the export's zero-custody
    // manifests and newest index as its ESF set, its global list.
    for (const auto& [side, exported] : {std::pair{"BASELINE", a}, std::pair{"AUDIT", b}}) {
        SCOPED_TRACE(side);
        const fs::path zc_side = out / "ZC" / side;
        EXPECT_TRUE(exists_no_follow(zc_side / "02_AUDIT_HASHES/hash_KORVELv5_0001"));
        EXPECT_TRUE(exists_no_follow(zc_side / "02_AUDIT_HASHES/HASHES_GLOBAL.ndjson"));
        // The side's ESF set must equal, byte for byte, the text of the export's one manifest
        // index.
        const auto index = files_starting(exported / "ZC/ZC_MANIFESTS", "ZC_MANIFEST_INDEX___");
        ASSERT_EQ(index.size(), 1u);
        EXPECT_EQ(read_text(zc_side / "ESF_SET_KORVEL.ndjson"), read_text(index[0]));
        EXPECT_EQ(files_starting(zc_side / "ZC_MANIFESTS", "ZC_MANIFEST_INDEX___").size(), 1u);
        EXPECT_EQ(files_starting(out / "Maps_Provenance" / side, "korvel_rename_map_v5___").size(), 1u);
    }
    // No working folders, no archive; the exports are only read.
    EXPECT_FALSE(exists_no_follow(out / "BASELINE"));
    EXPECT_FALSE(exists_no_follow(out / "AUDIT"));
    EXPECT_FALSE(exists_no_follow(out / "ZC.zip"));
    EXPECT_EQ(tree_of(exports), exports_before);
}

TEST(ComparePackets, ChangedSourcesFailWithTheDifferingPairs) {
    TempDir dir;
    const fs::path exports = dir / "exports";
    std::vector<EvidenceItem> changed = kBaseline;
    // Only y's content changes, so exactly one digest should be missing and one extra.
    changed[2].content = "y, edited";
    const fs::path a = export_source(write_evidence_source(dir, "src/base", kBaseline, true), exports, 1);
    const fs::path b = export_source(write_evidence_source(dir, "src/audit", changed, true), exports, 2);
    const fs::path out = dir / "out";

    // The baseline selected by the folder that holds both exports: the two
    // candidates tie on every key but the path, and the first path wins.
    const PacketsRun run = run_packets(input_for(a.parent_path(), b, out));
    ASSERT_TRUE(run.result) << run.result.error().full();
    EXPECT_EQ(run.result->message, "Compare completed.");
    const fs::path compare = out / "ZC/COMPARE_BASELINE_vs_AUDIT";
    EXPECT_EQ(read_json(compare / "COMPARE_SUMMARY.json")["result"], "HASH PARITY FAIL");
    // The missing row is y's original digest, which shows the export of the unchanged source was
    // picked as the baseline.
    EXPECT_EQ(sha_of_rows(compare / "MISSING_GLOBAL.ndjson"), std::vector<std::string>{digests_of("y").sha});
    // The edited content appears only as an extra on the audit side.
    EXPECT_EQ(sha_of_rows(compare / "EXTRAS_GLOBAL.ndjson"), std::vector<std::string>{digests_of("y, edited").sha});
    EXPECT_EQ(read_json(compare / "ESF_SET_EQUIVALENCE_KORVEL.json")["result"], "ESF SET NOT EQUIVALENT");
}

TEST(ComparePackets, RefusalsBeforeAnythingIsWritten) {
    TempDir dir;
    const fs::path exports = dir / "exports";
    const fs::path good = export_source(write_evidence_source(dir, "src/base", kBaseline, true), exports, 1);
    // Written with false as the last argument, this source's export is the one the cases below
    // treat as made without manifests.
    const fs::path bare = export_source(write_evidence_source(dir, "src/bare", kBaseline, false), exports, 2);
    const fs::path no_index = dir / "no_index";
    // A full copy of the good export with its index files removed, leaving a ZC_MANIFESTS folder
    // that holds no index.
    fs::copy(good, no_index, fs::copy_options::recursive);
    for (const auto& index : files_starting(no_index / "ZC/ZC_MANIFESTS", "ZC_MANIFEST_INDEX___")) fs::remove(index);
    dir.mkdir("empty");

    struct Case {
        const char* what;
        fs::path baseline;
        fs::path audit;
        std::string error;
    };
    // The first case shows the baseline is checked first: the audit path does not exist either,
    // yet only the baseline error appears.
    const std::vector<Case> cases = {
        {"a baseline without a packet; the audit is not searched", dir / "empty", dir / "nowhere",
         "Reference (Tk) is missing hash_KORVELv5_* / 2ha_KORVELv5_* artifacts under the selected export packet."},
        {"an audit that is no folder", good, dir / "nowhere",
         "Audit Target (Tn) is missing hash_KORVELv5_* / 2ha_KORVELv5_* artifacts under the selected export packet."},
        {"an export made without manifests", good, bare,
         "Audit Target (Tn) is missing ZC_MANIFESTS/ESF artifacts under the selected export packet."},
        {"an export whose ZC_MANIFESTS holds no index", no_index, good,
         "Reference (Tk) is missing ESF manifest index ZC_MANIFEST_INDEX___*.ndjson."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path out = dir / "out";
        const PacketsRun run = run_packets(input_for(c.baseline, c.audit, out));
        EXPECT_EQ(error_text(run), c.error);
        // Every refusal happens before the output root is even created.
        EXPECT_FALSE(exists_no_follow(out));
    }
}

// The packets are copied into "ZC" and compared into its comparison folder: a
// link at either is refused before anything is copied, its target untouched.
TEST(ComparePackets, LinksAtTheFoldersOfZcAreRefused) {
    TempDir dir;
    const fs::path a = export_source(write_evidence_source(dir, "src/base", kBaseline, true), dir / "exports", 1);
    // Each path becomes the link in turn, with its own output root and target; these are told
    // apart by the string length of rel (2, 8 and 28).
    const std::vector<std::string> linked = {"ZC", "ZC/AUDIT", "ZC/COMPARE_BASELINE_vs_AUDIT"};
    for (const std::string& rel : linked) {
        SCOPED_TRACE(rel);
        const fs::path out = dir / ("out-" + std::to_string(rel.size()));
        const fs::path target = dir.mkdir("elsewhere-" + std::to_string(rel.size()));
        // Only the parent folders are made as real folders, so the link sits exactly at rel.
        fs::create_directories((out / rel).parent_path());
        fs::create_directory_symlink(target, out / rel);
        const PacketsRun run = run_packets(input_for(a, a, out));
        EXPECT_EQ(error_text(run), "Output folder is a link (fail closed): " + (out / rel).string());
        // The target stays empty, so nothing was copied through the link.
        EXPECT_TRUE(fs::is_empty(target));
    }
}

TEST(ComparePackets, ASecondRunIntoTheSameOutputRootChangesNothing) {
    TempDir dir;
    const fs::path exports = dir / "exports";
    const fs::path a = export_source(write_evidence_source(dir, "src/base", kBaseline, true), exports, 1);
    const fs::path out = dir / "out";
    // The same export on both sides: each side gets its own copies.
    ASSERT_TRUE(run_packets(input_for(a, a, out)).result);
    const auto before = tree_of(out);
    const std::string summary = read_text(out / "ZC/COMPARE_BASELINE_vs_AUDIT/COMPARE_SUMMARY.json");

    const PacketsRun again = run_packets(input_for(a, a, out));
    // The second run stops at the baseline side's copy target, which already exists, and its error
    // names that folder.
    EXPECT_EQ(error_text(again),
              "out-root already exists (must not exist): " + (out / "ZC/BASELINE/02_AUDIT_HASHES").string());
    EXPECT_EQ(tree_of(out), before);
    EXPECT_EQ(read_text(out / "ZC/COMPARE_BASELINE_vs_AUDIT/COMPARE_SUMMARY.json"), summary);
}

TEST(ComparePacketsStage, AMissingEsfSetSkipsTheReportWithWarnings) {
    TempDir dir;
    const fs::path exports = dir / "exports";
    const fs::path a = export_source(write_evidence_source(dir, "src/base", kBaseline, true), exports, 1);
    const fs::path out = dir / "out";
    ASSERT_TRUE(run_packets(input_for(a, a, out)).result);
    // The audit side's set gone, as when its index vanished before the copy,
    // and the first run's report files cleared away.
    const RunRequest request = input_for(a, a, out);
    // The request and layout are rebuilt from the same inputs, so the paths point into the first
    // run's output.
    const RunLayout layout = resolve_run_layout(request);
    fs::remove(layout.audit_esf_set);
    for (const char* prefix : {"HVT_A_", "ESF_SET_"})
        for (const auto& f : files_starting(layout.compare_dir, prefix)) fs::remove(f);

    ::testing::internal::CaptureStdout();
    // The stage runs by itself, without the copy steps, against what the first run left.
    const auto staged = compare_packets_stage(request, layout);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(staged) << staged.error().full();
    // An ok result holding no value means the stage finished but produced no report.
    EXPECT_FALSE(staged->has_value());
    const std::string warnings = "[WARN] Audit export ESF set missing: " + layout.audit_esf_set.string() +
                                 "\n[WARN] Skipping manifest-esf-set-equivalence and HVT-A finalize.\n";
    // ends_with requires the two warnings to be the last lines printed, in this order; only the
    // audit side's set is reported missing.
    EXPECT_TRUE(printed.ends_with(warnings)) << printed;
    EXPECT_EQ(printed.find("Baseline export ESF set missing"), std::string::npos);
    EXPECT_TRUE(files_starting(layout.compare_dir, "HVT_A_").empty());
    EXPECT_FALSE(exists_no_follow(layout.esf_equivalence_json));
    // The rewritten comparison summary carries the warning again, once.
    EXPECT_EQ(read_json(layout.compare_dir / "COMPARE_SUMMARY.json")["warnings"], Json::array({kSwapWarning}));
}

}  // namespace
}  // namespace ostraval
