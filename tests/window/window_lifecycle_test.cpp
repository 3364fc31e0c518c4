// The window's life around a run, for real under Xvfb, in one run of the
// window: the page's web process ends during a run and the page comes back
// showing that run; then the window is closed during a second run, the user
// is asked, keeps it running once, then quits, and the file the run was
// writing is gone.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "korvel/utils/json.hpp"
#include "window/window_session.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::TempDir;

class WindowLifecycle : public ::testing::Test {
protected:
    static inline TempDir* work = nullptr;
    static inline testing::WindowRun run;

    static void SetUpTestSuite() {
        work = new TempDir();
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

    // Its reply, kept for the new page, shows as any run's result.
    const Json& after = seen("after");
    EXPECT_EQ(after["state"], "status-block success") << json_pretty(after);
    EXPECT_EQ(after["message"], "Compare ZC completed.");
    EXPECT_EQ(after["outputs"], Json::array({(work->path() / "slow-1").string()}));
    const auto log = after["log"].get<std::vector<std::string>>();
    EXPECT_EQ(log.front(), "[INFO] slow run 1 writing");
    EXPECT_EQ(log.back(), "[INFO] after the restart 5 of 5");
    EXPECT_EQ(after["runActionsFree"], true);
    EXPECT_EQ(testing::read_text(work->path() / "slow-1/partial.txt"), "half of it\nand the rest\n");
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
    const std::filesystem::path temporary = pending[0].get<std::string>();
    EXPECT_EQ(temporary.parent_path(), work->path() / "slow-2");
    EXPECT_FALSE(std::filesystem::exists(temporary));
    EXPECT_TRUE(std::filesystem::is_empty(work->path() / "slow-2"));
    // The loop's own status: a quit the user chose is no failure.
    EXPECT_EQ(run.host_exit, 0);
}

}  // namespace
}  // namespace ostraval
