// Two compares back to back in one real window, the second one's reply not
// taken by the page when it is first handed over: the page learns of it
// within seconds, shows the run's result as it shows any, and frees the run
// actions.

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

TEST(WindowRunEnd, ARunsReplyThePageDidNotTakeIsHandedOverAgainAndShown) {
    TempDir work;
    const std::vector<EvidenceItem> evidence{
        {"CASE-A", "interview.wav", "recording of 3 May"},
        {"CASE-B", "photo-01.jpg", "photo one"},
    };
    testing::write_evidence_source(work, "evidence-baseline", evidence, true);
    testing::write_evidence_source(work, "evidence-audit", evidence, true);

    auto run = testing::run_window_scenario(OSTRAVAL_WINDOW_TEST_HOST, OSTRAVAL_WINDOW_SCENARIO, work.path(),
                                            OSTRAVAL_WINDOW_SCREENSHOT);
    ASSERT_EQ(run.failure, "");
    ASSERT_EQ(run.report.value("failure", std::string("no report")), "") << json_pretty(run.report);
    const Json& runs = run.report["scenario"]["runs"];
    ASSERT_EQ(runs.size(), 2u) << json_pretty(run.report["scenario"]);
    for (size_t n = 0; n < 2; ++n) {
        const Json& seen = runs[n];
        const std::string compare_dir =
            (work / ("compare-run-" + std::to_string(n + 1)) / "ZC/COMPARE_BASELINE_vs_AUDIT").string();
        EXPECT_EQ(seen["ended"], true) << json_pretty(seen);
        EXPECT_EQ(seen["state"], "status-block success") << json_pretty(seen);
        EXPECT_EQ(seen["message"], "Compare completed: HASH PARITY PASS") << json_pretty(seen);
        EXPECT_EQ(seen["outputs"]["Compare folder"], compare_dir) << json_pretty(seen);
    }
    EXPECT_EQ(run.report["scenario"]["runActionFree"], true);
}

}  // namespace
}  // namespace ostraval
