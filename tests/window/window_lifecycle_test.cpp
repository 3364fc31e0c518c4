// The window's life around a run, for real under Xvfb, in one run of the
// window: the page's web process ends during a Compare ZC started from its
// form, and the page comes back showing that run as it would have shown it
// (its form, its log, its verdict and report); then the window is closed
// during a second run, the user is asked, keeps it running once, then quits,
// and the file the run was writing is gone.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "korvel/utils/json.hpp"
#include "window/window_session.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::TempDir;

// A ZC tree as a prepare run leaves it, whose sides differ by one file: its
// comparison fails parity, and with both ESF sets it ends with a report.
void write_failing_zc_tree(const std::filesystem::path& root) {
    auto side = [&](const std::string& name, const std::vector<std::string>& evidence) {
        const auto hashes = root / "ZC" / name / "02_AUDIT_HASHES";
        for (size_t i = 0; i < evidence.size(); ++i) {
            const auto d = testing::digests_of(evidence[i]);
            const std::string file = fmt::format("KORVELv5_0001__FILE_{:06}", i + 1);
            testing::write_text(hashes / "hash_KORVELv5_0001" / (file + ".hash"), d.sha);
            testing::write_text(hashes / "2ha_KORVELv5_0001" / (file + ".2ha"), d.rmd);
        }
        testing::write_text(root / "ZC" / name / "ESF_SET_KORVEL.ndjson",
                            "{\"esf_sha256\":\"" + testing::digests_of("manifest " + name).sha + "\",\"row_pairs\":2}\n");
    };
    side("BASELINE", {"evidence A", "evidence B"});
    side("AUDIT", {"evidence A", "evidence C"});
}

class WindowLifecycle : public ::testing::Test {
protected:
    static inline TempDir* work = nullptr;
    static inline testing::WindowRun run;

    static void SetUpTestSuite() {
        work = new TempDir();
        write_failing_zc_tree(work->path() / "slow-1");
        work->mkdir("slow-2");
        run = testing::run_window_scenario(OSTRAVAL_WINDOW_TEST_HOST, OSTRAVAL_WINDOW_SCENARIO, work->path(),
                                           OSTRAVAL_WINDOW_SCREENSHOT);
    }
    static void TearDownTestSuite() {
        delete work;
        work = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(run.failure, "");
        ASSERT_EQ(run.report.value("failure", std::string("no report")), "") << json_pretty(run.report);
    }
    static const Json& seen(const char* key) { return run.report["scenario"][key]; }
};

TEST_F(WindowLifecycle, APageWhoseWebProcessEndedComesBackAndShowsTheRunThatWentOn) {
    EXPECT_EQ(run.report["loads"], 2);
    EXPECT_EQ(seen("pageLoad"), 2);
    const std::string notice = seen("notice").get<std::string>();
    EXPECT_TRUE(notice.starts_with("The page stopped unexpectedly and was loaded again.")) << notice;
    EXPECT_NE(notice.find("\"Compare ZC\" is still running"), std::string::npos) << notice;

    // While the run went on, the panel followed it and no second run was offered.
    EXPECT_EQ(seen("whileRunning")["title"], "Compare ZC");
    EXPECT_EQ(seen("whileRunning")["runActionsWait"], true);

    // Its reply, kept for the new page, shows as the run's own view shows
    // it: the verdict read from the compare folder, in red, the report with
    // its verification button, the form as the run was started from it.
    const Json& after = seen("after");
    const std::string slow = (work->path() / "slow-1").string();
    const std::string compare_dir = slow + "/ZC/COMPARE_BASELINE_vs_AUDIT";
    EXPECT_EQ(after["state"], "status-block error") << json_pretty(after);
    EXPECT_EQ(after["message"], "Compare ZC completed: HASH PARITY FAIL");
    EXPECT_EQ(after["verdict"], "HASH PARITY FAIL");
    EXPECT_EQ(after["subject"], Json::array({Json::array({"ZC archive or folder", slow})}));
    EXPECT_EQ(after["outputs"][0], Json::array({"Compare folder", compare_dir})) << json_pretty(after);
    ASSERT_EQ(after["extras"].size(), 2u) << json_pretty(after);
    EXPECT_EQ(after["extras"][0][0], "HVT-A report");
    EXPECT_TRUE(after["extras"][0][1].get<std::string>().starts_with(compare_dir + "/HVT_A_REPORT_KORVELv5___"));
    EXPECT_EQ(after["verifyButton"], true);
    EXPECT_EQ(after["formShown"], true);
    EXPECT_EQ(after["form"]["path"], slow);
    EXPECT_EQ(after["form"]["mismatchReport"], false);
    EXPECT_EQ(after["form"]["validateTwoha"], true);
    // The whole log, from the line written before the page was lost.
    const auto log = after["log"].get<std::vector<std::string>>();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "[INFO] slow run 1 writing");
    EXPECT_NE(std::find(log.begin(), log.end(), "[INFO] after the restart 5 of 5"), log.end());
    EXPECT_EQ(after["runActionsFree"], true);
    EXPECT_EQ(testing::read_text(work->path() / "slow-1/partial.txt"), "half of it\nand the rest\n");
    // The notice said nothing more once the next run started.
    EXPECT_EQ(seen("noticeAtNextRun"), 0);
}

TEST_F(WindowLifecycle, ClosingDuringARunAsksFirstAndQuittingRemovesWhatTheRunWasWriting) {
    // Asked twice: "Keep running" kept the window open, "Quit" ended it.
    const Json& dialogs = run.report["dialogs"];
    ASSERT_EQ(dialogs.size(), 2u) << json_pretty(dialogs);
    for (const auto& dialog : dialogs) {
        EXPECT_EQ(dialog["title"], "Quit while a run is going on?");
        EXPECT_EQ(dialog["text"], "\"Compare ZC\" is still running.");
    }
    EXPECT_EQ(run.report["atClose"]["keptOpenAfterKeepRunning"], true);

    // At the close the run's writer held one temporary file; quitting removed it.
    const Json& pending = run.report["atClose"]["pending"];
    ASSERT_EQ(pending.size(), 1u) << json_pretty(run.report["atClose"]);
    // The writer holds its folder and registers the file by its name there.
    const std::filesystem::path temporary = work->path() / "slow-2" / pending[0].get<std::string>();
    EXPECT_TRUE(pending[0].get<std::string>().starts_with(".ostraval-")) << pending[0];
    EXPECT_FALSE(std::filesystem::exists(temporary));
    EXPECT_TRUE(std::filesystem::is_empty(work->path() / "slow-2"));
    // The loop's own status: a quit the user chose is no failure.
    EXPECT_EQ(run.host_exit, 0);
}

}  // namespace
}  // namespace ostraval
