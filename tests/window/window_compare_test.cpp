// A compare as a person makes it in the real window: two small evidence
// source folders, the Compare form filled in through the page's own fields,
// its Run button, Ostraval's own compare workflow behind the bridge, and
// the verdict the page reads back. The window's screenshot goes into the
// build folder; with OSTRAVAL_UPDATE_DOCS=1 it also replaces the one in docs/.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/utils/json.hpp"
#include "window/window_session.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::EvidenceItem;
using testing::TempDir;

TEST(WindowCompare, ShowsTheVerdictOfARealCompareRunFromTheForm) {
    TempDir work;
    // The audit run differs from its baseline as an auditor meets it: one
    // file changed (one pair missing, one extra), one moved to another case
    // folder, and two swapped between case folders.
    const std::vector<EvidenceItem> baseline{
        {"CASE-A", "interview.wav", "recording of 3 May"},
        {"CASE-A", "notes.txt", "field notes"},
        {"CASE-A", "consent.pdf", "consent form"},
        {"CASE-B", "photo-01.jpg", "photo one"},
        {"CASE-B", "photo-02.jpg", "photo two"},
        {"CASE-C", "map.png", "site map"},
    };
    std::vector<EvidenceItem> audit = baseline;
    audit[4].content = "photo two, retouched";
    audit[2].folder = "CASE-C";
    audit[3].folder = "CASE-C";
    audit[5].folder = "CASE-B";
    testing::write_evidence_source(work, "evidence-baseline", baseline, true);
    testing::write_evidence_source(work, "evidence-audit", audit, true);

    const std::string shot = OSTRAVAL_WINDOW_SCREENSHOT;
    std::filesystem::remove(shot);
    auto run = testing::run_window_scenario(OSTRAVAL_WINDOW_TEST_HOST, OSTRAVAL_WINDOW_SCENARIO, work.path(), shot);
    ASSERT_EQ(run.failure, "");
    ASSERT_EQ(run.host_exit, 0) << json_pretty(run.report);
    ASSERT_EQ(run.report.value("failure", std::string("no report")), "") << json_pretty(run.report);
    const Json& seen = run.report["scenario"];

    // The page's one compare call went through the bridge.
    const auto dispatched = run.report["dispatched"].get<std::vector<std::string>>();
    EXPECT_EQ(std::count(dispatched.begin(), dispatched.end(), "cmd_compare"), 1) << json_pretty(run.report);

    // What the page shows agrees with what the run wrote.
    const std::string compare_dir = (work / "compare-run/ZC/COMPARE_BASELINE_vs_AUDIT").string();
    const Json summary = testing::read_json(compare_dir + "/COMPARE_SUMMARY.json");
    EXPECT_EQ(summary["result"], "HASH PARITY FAIL");
    // The run completed and its verdict failed: one red band says both.
    EXPECT_EQ(seen["status"]["state"], "status-block error") << json_pretty(seen);
    EXPECT_EQ(seen["status"]["message"], "Compare completed: HASH PARITY FAIL");
    EXPECT_EQ(seen["runTitle"], "Compare");
    EXPECT_EQ(seen["verdict"], "HASH PARITY FAIL");
    EXPECT_EQ(seen["verdictClass"], "verdict verdict-fail");
    EXPECT_EQ(seen["focused"], "verdict");
    EXPECT_EQ(seen["counts"]["Baseline valid rows"], "6");
    EXPECT_EQ(seen["counts"]["Audit valid rows"], "6");
    EXPECT_EQ(seen["counts"]["Missing pairs (in baseline, not in audit)"], "1");
    EXPECT_EQ(seen["counts"]["Extra pairs (in audit, not in baseline)"], "1");
    // Which files differ, read from the run's own files.
    const auto sha_of = [](const std::string& content) { return testing::digests_of(content).sha; };
    const Json& diff = seen["diff"];
    ASSERT_EQ(diff.size(), 4u) << json_pretty(seen);
    EXPECT_EQ(diff[0]["title"], "Missing pairs (in baseline, not in audit): 1");
    EXPECT_EQ(diff[0]["rows"][0][1], sha_of("photo two"));
    EXPECT_EQ(diff[1]["title"], "Extra pairs (in audit, not in baseline): 1");
    EXPECT_EQ(diff[1]["rows"][0][1], sha_of("photo two, retouched"));
    EXPECT_EQ(diff[2]["title"], "Moved pairs (between containers): 3");
    EXPECT_EQ(diff[3]["title"], "Swap candidates: 1");
    // The result names the folders compared.
    EXPECT_EQ(seen["outputs"]["Baseline source folder"], (work / "evidence-baseline").string());
    EXPECT_EQ(seen["outputs"]["Audit source folder"], (work / "evidence-audit").string());
    EXPECT_EQ(seen["outputs"]["Compare folder"], compare_dir);
    EXPECT_TRUE(std::string(seen["outputs"]["Duration (hh:mm:ss)"]).starts_with("00:00:"));
    ASSERT_TRUE(seen["outputs"].contains("HVT-A report")) << json_pretty(seen);
    EXPECT_TRUE(std::filesystem::exists(seen["outputs"]["HVT-A report"].get<std::string>()));
    EXPECT_TRUE(seen["esf"].get<std::string>().starts_with("Manifest sets: ")) << seen["esf"];
    // Every output path too long for its box shows its end.
    ASSERT_FALSE(seen["pathEndsShown"].empty());
    for (const auto& shown : seen["pathEndsShown"]) EXPECT_EQ(shown, true) << json_pretty(seen["pathEndsShown"]);
    EXPECT_EQ(seen["runActionFree"], true);

    // The log is the run's own: the workflow's lines, in the page.
    const auto log = seen["log"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(log.begin(), log.end(), "[INFO] ZC manifest index already exists (baseline). Skipping export."),
              log.end())
        << json_pretty(seen["log"]);

    ASSERT_TRUE(std::filesystem::exists(shot));
    if (const char* update = std::getenv("OSTRAVAL_UPDATE_DOCS"); update != nullptr && std::string(update) == "1") {
        std::filesystem::create_directories(std::filesystem::path(OSTRAVAL_DOCS_SCREENSHOT).parent_path());
        std::filesystem::copy_file(shot, OSTRAVAL_DOCS_SCREENSHOT, std::filesystem::copy_options::overwrite_existing);
    }
}

}  // namespace
}  // namespace ostraval
