// Human verification in the real window, twice in one session: two small
// comparisons with different verdicts made through the page with the
// system's own workflows, then the step-by-step verification of each. Each
// sign-off must land in its own comparison's folder and name that
// comparison's files, whatever the page held from the one before.

#include <algorithm>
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

namespace fs = std::filesystem;
using testing::EvidenceItem;
using testing::TempDir;

bool inside(const std::string& path, const fs::path& dir) {
    return fs::path(path).parent_path() == dir;
}

TEST(WindowHv, EachVerificationIsWrittenIntoItsOwnComparison) {
    TempDir work;
    const std::vector<EvidenceItem> evidence{
        {"CASE-A", "interview.wav", "recording of 3 May"},
        {"CASE-A", "notes.txt", "field notes"},
        {"CASE-B", "photo-01.jpg", "photo one"},
    };
    std::vector<EvidenceItem> retouched = evidence;
    retouched[2].content = "photo one, retouched";
    testing::write_evidence_source(work, "a-baseline", evidence, true);
    testing::write_evidence_source(work, "a-audit", evidence, true);
    testing::write_evidence_source(work, "b-baseline", evidence, true);
    testing::write_evidence_source(work, "b-audit", retouched, true);

    const std::string shot = OSTRAVAL_WINDOW_SCREENSHOT;
    auto run = testing::run_window_scenario(OSTRAVAL_WINDOW_TEST_HOST, OSTRAVAL_WINDOW_SCENARIO, work.path(), shot);
    ASSERT_EQ(run.failure, "");
    ASSERT_EQ(run.host_exit, 0) << json_pretty(run.report);
    ASSERT_EQ(run.report.value("failure", std::string("no report")), "") << json_pretty(run.report);
    const Json& seen = run.report["scenario"];
    EXPECT_EQ(json_compact(seen["verdicts"]), R"(["HASH PARITY PASS","HASH PARITY FAIL"])") << json_pretty(seen);
    // The Compare tab still shows its own last run after the sign-off.
    EXPECT_EQ(seen["compareTab"].value("title", ""), "Compare") << json_pretty(seen);
    EXPECT_EQ(seen["compareTab"].value("verdict", Json()), Json("HASH PARITY FAIL")) << json_pretty(seen);

    const auto dispatched = run.report["dispatched"].get<std::vector<std::string>>();
    EXPECT_EQ(std::count(dispatched.begin(), dispatched.end(), "cmd_hv_finalize"), 2) << json_pretty(run.report);

    const std::vector<std::string> runs{"a", "b"};
    const std::vector<std::string> verdicts{"HASH PARITY PASS", "HASH PARITY FAIL"};
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE("comparison " + runs[i]);
        const fs::path dir = fs::canonical(work / (runs[i] + "-run/ZC/COMPARE_BASELINE_vs_AUDIT"));
        EXPECT_EQ(testing::read_json(dir / "COMPARE_SUMMARY.json")["result"], verdicts[i]);

        // One sign-off per comparison, in its own folder, naming its own files.
        const auto metadata = testing::files_starting(dir, "HV_METADATA_KORVELv5___");
        ASSERT_EQ(metadata.size(), 1u);
        const Json m = testing::read_json(metadata[0]);
        EXPECT_EQ(m["compare_dir"], dir.string());
        EXPECT_TRUE(inside(m["hv_final_artifact"], dir)) << m["hv_final_artifact"];
        EXPECT_TRUE(inside(m["hv_start_artifact"], dir)) << m["hv_start_artifact"];
        EXPECT_EQ(m["hv_start_source"], "file_mtime:HV_START_ARTIFACT");
        const Json& required = m["compare_artifacts"]["required"];
        ASSERT_EQ(required.size(), 3u) << json_pretty(m);
        for (const auto& artifact : required) EXPECT_TRUE(inside(artifact["path"], dir)) << artifact["path"];
        EXPECT_EQ(required[0]["path"], (dir / "COMPARE_SUMMARY.json").string());
        EXPECT_EQ(required[0]["sha256"], testing::digests_of(testing::read_text(dir / "COMPARE_SUMMARY.json")).sha);

        // The FINAL envelope took the working copy's place.
        EXPECT_EQ(testing::files_starting(dir, "AB_WorkingCopy_").size(), 0u);
        EXPECT_TRUE(fs::exists(m["hv_final_artifact"].get<std::string>()));

        // What the page showed afterwards exists, and is this comparison's.
        const Json& shown = seen["verifications"][i];
        EXPECT_EQ(shown["confirmedPrefilled"], "");
        for (const auto& rows : {shown["review"], shown["outputs"]}) {
            ASSERT_EQ(rows.size(), 3u) << json_pretty(shown);
            for (const auto& row : rows) {
                const std::string path = row[1];
                EXPECT_TRUE(fs::exists(path)) << row;
                EXPECT_TRUE(inside(path, dir)) << row;
            }
        }
        EXPECT_EQ(shown["outputs"][2][1], metadata[0].string());
    }
}

}  // namespace
}  // namespace ostraval
