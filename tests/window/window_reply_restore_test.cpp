// A run whose reply has left for the page when the page's web process dies,
// before the page could say that it took it, in one real window under Xvfb:
// a compare, then the sign-off of its report; each time the page that
// replaced it is lost too as soon as it has loaded, and the page after the
// sign-off is lost once more after it showed it. Each page loaded again
// shows the run on its own view, its form filled, with what it wrote and its
// log as the log file holds it.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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

// True when the lines shown are, line for line, those of one of the run logs
// the program wrote.
bool is_a_run_log(const Json& shown) {
    const auto lines = shown.get<std::vector<std::string>>();
    if (lines.empty()) return false;
    const fs::path folder = fs::temp_directory_path() / ("ostraval-logs-" + std::to_string(::getuid()));
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::ifstream in(entry.path());
        std::vector<std::string> file;
        for (std::string line; std::getline(in, line);) file.push_back(line);
        if (file == lines) return true;
    }
    return false;
}

TEST(WindowReplyRestore, ARunsReplyLostWithThePageReachesThePageLoadedAgain) {
    TempDir work;
    const std::vector<EvidenceItem> evidence{
        {"CASE-A", "interview.wav", "recording of 3 May"},
        {"CASE-B", "photo-01.jpg", "photo one"},
    };
    testing::write_evidence_source(work, "a-baseline", evidence, true);
    testing::write_evidence_source(work, "a-audit", evidence, true);

    auto run = testing::run_window_scenario(OSTRAVAL_WINDOW_TEST_HOST, OSTRAVAL_WINDOW_SCENARIO, work.path(),
                                            OSTRAVAL_WINDOW_SCREENSHOT);
    ASSERT_EQ(run.failure, "");
    ASSERT_EQ(run.report.value("failure", std::string("no report")), "") << json_pretty(run.report);
    EXPECT_EQ(run.report["loads"], 6);
    // What each page showed, kept across the pages lost since.
    for (const Json* shown : {&run.report["scenario"]["compare"], &run.report["kept"]["finalize"],
                              &run.report["scenario"]["again"]}) {
        ASSERT_TRUE(shown->is_object()) << json_pretty(run.report);
    }
    // Each run was made once: the page loaded again took over its result.
    const auto dispatched = run.report["dispatched"].get<std::vector<std::string>>();
    EXPECT_EQ(std::count(dispatched.begin(), dispatched.end(), "cmd_compare"), 1);
    EXPECT_EQ(std::count(dispatched.begin(), dispatched.end(), "cmd_hv_finalize"), 1);

    const fs::path dir = work / "a-run/ZC/COMPARE_BASELINE_vs_AUDIT";
    const Json& compare = run.report["scenario"]["compare"];
    EXPECT_TRUE(compare["notice"].get<std::string>().starts_with("The page stopped unexpectedly and was loaded again."))
        << json_pretty(compare);
    EXPECT_EQ(compare["title"], "Compare");
    EXPECT_EQ(compare["state"], "status-block success") << json_pretty(compare);
    EXPECT_EQ(compare["message"], "Compare completed: HASH PARITY PASS");
    EXPECT_EQ(compare["verdict"], "HASH PARITY PASS");
    EXPECT_EQ(compare["outputs"][0], Json::array({"Compare folder", dir.string()})) << json_pretty(compare);
    const std::string w = work.path().string();
    EXPECT_EQ(compare["form"], Json::array({w + "/a-baseline", w + "/a-audit", w + "/a-run"}));

    // The sign-off the lost page asked for happened, and the page says so.
    const auto metadata = testing::files_starting(dir, "HV_METADATA_KORVELv5___");
    ASSERT_EQ(metadata.size(), 1u);
    const Json m = testing::read_json(metadata[0]);
    EXPECT_TRUE(fs::exists(m["hv_final_artifact"].get<std::string>()));
    const Json& finalize = run.report["kept"]["finalize"];
    EXPECT_EQ(finalize["title"], "HV finalize") << json_pretty(finalize);
    EXPECT_EQ(finalize["state"], "status-block success") << json_pretty(finalize);
    EXPECT_EQ(finalize["message"], "HV completed.");
    const Json& outputs = finalize["outputs"];
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), Json::array({"HV metadata", metadata[0].string()})),
              outputs.end())
        << json_pretty(finalize);

    // Each sign-off shows on the verification's own view, its validator and
    // the compare's form as they were sent, the log whole and each line once.
    const Json& again = run.report["scenario"]["again"];
    for (const Json* shown : {&finalize, &again}) {
        EXPECT_EQ((*shown)["tab"], Json::array({"view-hv"})) << json_pretty(*shown);
        EXPECT_EQ((*shown)["message"], "HV completed.");
        EXPECT_EQ((*shown)["outputs"], outputs);
        EXPECT_EQ((*shown)["validator"], "Ada Lovelace");
        EXPECT_EQ((*shown)["compareForm"], Json::array({w + "/a-baseline", w + "/a-run"}));
        EXPECT_TRUE(is_a_run_log((*shown)["log"])) << json_pretty(*shown);
    }
    EXPECT_EQ(compare["tab"], Json::array({"view-compare"}));
    EXPECT_TRUE(is_a_run_log(compare["log"])) << json_pretty(compare);
}

}  // namespace
}  // namespace ostraval
