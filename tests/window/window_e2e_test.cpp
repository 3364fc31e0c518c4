// The application's window for real: an X server of the test's own (Xvfb),
// the window test host (the program's window layer, bundle, bridge and
// dispatcher, with the layer's seams replaced), and a scenario driven from
// JavaScript in the page. One run of the window serves every test below.

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvel/utils/json.hpp"
#include "window/window_session.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::TempDir;

// Objects compared whatever the order of their keys.
bool same(const Json& a, const Json& b) {
    return nlohmann::json::parse(json_compact(a)) == nlohmann::json::parse(json_compact(b));
}
#define EXPECT_SAME(a, b) EXPECT_TRUE(same(a, Json::parse(b))) << json_compact(a)

class WindowE2E : public ::testing::Test {
protected:
    static inline TempDir* work = nullptr;
    static inline Json report;
    static inline int host_exit = -1;
    static inline std::string host_stderr;

    static void SetUpTestSuite() {
        work = new TempDir();
        work->write("hello.txt", "hello from the page\n");
        work->write("mebibyte.txt", std::string(size_t(1) << 20, 'm'));
        work->write("keep/evidence.hash", "0000\n");
        work->write("frame-keep/evidence.hash", "0000\n");

        const auto stderr_path = work->path() / "host.stderr";
        auto run = testing::run_window_scenario(OSTRAVAL_WINDOW_TEST_HOST, OSTRAVAL_WINDOW_SCENARIO, work->path(),
                                                OSTRAVAL_WINDOW_SCREENSHOT, stderr_path.string());
        std::ostringstream err;
        err << std::ifstream(stderr_path).rdbuf();
        host_stderr = err.str();
        ASSERT_EQ(run.failure, "");
        host_exit = run.host_exit;
        report = std::move(run.report);
    }

    static void TearDownTestSuite() {
        delete work;
        work = nullptr;
    }

    void SetUp() override {
        ASSERT_EQ(host_exit, 0) << "the window test host failed; report: " << json_pretty(report)
                                << "\nstandard error:\n" << host_stderr;
        ASSERT_EQ(report.value("failure", std::string("no report")), "") << json_pretty(report);
    }

    static const Json& seen(const char* key) { return report["scenario"][key]; }
    static std::vector<std::string> dispatched() { return report["dispatched"].get<std::vector<std::string>>(); }
};

TEST_F(WindowE2E, OpensTheMainWindowOnTheEmbeddedPage) {
    EXPECT_EQ(report["window"]["title"], "Ostraval_v5");
    EXPECT_EQ(report["window"]["width"], 900);
    EXPECT_EQ(report["window"]["height"], 680);
    const Json& page = seen("page");
    EXPECT_EQ(page["origin"], "ostraval://localhost");
    EXPECT_EQ(page["title"], "Ostraval_v5");
    EXPECT_EQ(page["version"], "5.0.0");
    EXPECT_EQ(page["frozen"], true);
    ASSERT_FALSE(page["scripts"].empty());
    EXPECT_TRUE(page["scripts"][0].get<std::string>().starts_with("ostraval://localhost/assets/"));
    EXPECT_EQ(page["rootBuilt"], true);  // the main script ran
}

TEST_F(WindowE2E, CommandsMakeTheRoundTrip) {
    EXPECT_SAME(seen("readText"), R"({"ok":true,"value":{"content":"hello from the page\n","truncated":false}})");
    EXPECT_SAME(seen("dirExists"), R"({"ok":true,"value":true})");
}

TEST_F(WindowE2E, RejectsBadArgumentsAndUnknownNames) {
    EXPECT_EQ(seen("invalidArg")["ok"], false);
    EXPECT_TRUE(seen("invalidArg")["value"].get<std::string>().starts_with(
        "invalid args `path` for command `cmd_open_path`: "));
    EXPECT_SAME(seen("unknown"), R"({"ok":false,"value":"command `cmd_dir_exist` not found"})");
    EXPECT_SAME(seen("unknownPlugin"), R"({"ok":false,"value":"command `plugin:shell|execute` not found"})");
}

TEST_F(WindowE2E, RefusesCallsWithoutTheKeyAndRunsNothing) {
    // The handler is the bridge world's alone: the page's scripts cannot even
    // post to it, and what they send through the bridge's event is keyed by
    // the bridge and refused when it is no call.
    EXPECT_EQ(seen("handlerInPage"), false);
    EXPECT_SAME(seen("afterForged"), R"({"ok":true,"value":false})");
    const auto names = dispatched();
    EXPECT_EQ(std::count(names.begin(), names.end(), "cmd_clear_dir"), 0);
    EXPECT_TRUE(std::filesystem::exists(work->path() / "keep/evidence.hash"));
}

TEST_F(WindowE2E, RefusesTheKeyFromASubframe) {
    EXPECT_EQ(seen("handlerInFrame"), false);  // no world of a subframe holds the handler
    EXPECT_SAME(seen("afterFrame"), R"({"ok":true,"value":false})");
    EXPECT_TRUE(std::filesystem::exists(work->path() / "frame-keep/evidence.hash"));
    const auto names = dispatched();
    EXPECT_EQ(std::count(names.begin(), names.end(), "cmd_clear_dir"), 0);
}

TEST_F(WindowE2E, NoSetterOrToJsonOfThePageSeesTheKey) {
    const Json& traps = seen("prototypeTraps");
    EXPECT_EQ(json_compact(traps["leaks"]), "[]");
    EXPECT_SAME(traps["call"], R"({"ok":true,"value":true})");
    EXPECT_EQ(traps["rawRefused"], true);
}

TEST_F(WindowE2E, AnEntryThatThrowsFailsAloneAndTheWindowAnswersOn) {
    EXPECT_SAME(seen("faultCall"),
                R"({"ok":false,"value":"command `cmd_fault_probe` failed unexpectedly: a fault for the test"})");
    EXPECT_SAME(seen("faultLoad"), R"({"probe":"failed","missing":404})");
    EXPECT_SAME(seen("afterFault"), R"({"ok":true,"value":true})");
    EXPECT_NE(host_stderr.find("[WARN] serving a page request failed unexpectedly: a fault for the test"),
              std::string::npos)
        << host_stderr;
}

// Each kind of refused message is one line; the rest are counted in one line
// more when the window closes.
TEST_F(WindowE2E, SaysEachKindOfRefusalOnceAndCountsTheRest) {
    const std::string prefix = "[WARN] bridge message refused: ";
    const std::string counted = " more not shown)";
    std::map<std::string, int> said;
    long total = 0;
    std::istringstream lines(host_stderr);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(prefix)) continue;
        if (line.ends_with(counted)) {
            const auto open = line.rfind(" (");
            ASSERT_NE(open, std::string::npos) << line;
            total += std::stol(line.substr(open + 2));
        } else {
            ++said[line];
            ++total;
        }
    }
    for (const auto& [line, times] : said) EXPECT_EQ(times, 1) << line;
    EXPECT_GE(total, 50) << host_stderr;
    // The page was told of each of them, with the warning's text.
    const auto told = seen("malformedRefusals").get<std::vector<std::string>>();
    EXPECT_EQ(told.size(), 50u);
    for (const auto& text : told) EXPECT_EQ(text, "bridge message refused: no call id");
}

// Another script of the page sends a command and a question under the id of
// the page's running call: both are refused, with no reply that could reach
// the run's promise, which settles with the run's own result (below).
TEST_F(WindowE2E, RefusesCallsUnderTheIdOfARunningOne) {
    EXPECT_EQ(json_compact(seen("duplicateRefusals")),
              R"(["bridge message refused: the call id is in use","bridge message refused: the call id is in use"])");
    EXPECT_EQ(seen("workflow")["result"]["value"]["message"], "Compare ZC completed.");
}

// Calls under the ids the page would draw next if it counted them take none
// of the page's ids; their replies, never taken, are kept until they pass the
// bound of memory, and those given up are said once, naming how many, and the
// rest counted. Every small one was given up (they were the oldest), and the
// bound kept 63 of the large ones (a mebibyte and a little more each); none
// of the page's own burst of 300 replies, which it took, was given up.
TEST_F(WindowE2E, ThePagesOwnCallsGoOnAndUntakenRepliesAreBounded) {
    EXPECT_EQ(seen("burst"), 300);
    EXPECT_SAME(seen("afterIdsAhead"), R"({"ok":true,"value":{"content":"hello from the page\n","truncated":false}})");
    const std::string dropped = "the page did not take w";
    const std::string bound = " dropped: at most 64 MiB of replies are kept for it";
    long said = 0, given_up = 0;
    std::istringstream lines(host_stderr);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("[WARN] ") || line.find(dropped) == std::string::npos) continue;
        if (line.ends_with(bound)) {
            ++said;
            given_up += line.starts_with("[WARN] a reply ") ? 1 : std::stol(line.substr(7));
        } else if (const auto more = line.find(bound + " ("); more != std::string::npos) {
            given_up += std::stol(line.substr(more + bound.size() + 2));
        } else {
            ADD_FAILURE() << line;
        }
    }
    EXPECT_EQ(said, 1) << host_stderr;
    EXPECT_GE(given_up, 300) << host_stderr;
    EXPECT_LE(given_up, 300 + 80 - 63) << host_stderr;
}

TEST_F(WindowE2E, RunsAWorkflowWhosLiveLogThePageReads) {
    const Json& workflow = seen("workflow");
    ASSERT_EQ(workflow["result"]["ok"], true) << json_pretty(workflow);
    const Json& result = workflow["result"]["value"];
    EXPECT_EQ(result["message"], "Compare ZC completed.");
    EXPECT_EQ(result["outputs"]["zc_dir"], (work->path() / "zc-run").string());
    ASSERT_FALSE(result["logLines"].empty()) << json_pretty(result);
    EXPECT_EQ(result["logLines"].back(), "[DONE] " + (work->path() / "zc-run").string());
    // Every line arrived while the run went on, in order: the run printed
    // each only once the page had read the one before. The refusal of the
    // calls sent under the run's id is said while the run may already be
    // captured, and then is a line of its log too.
    auto live = workflow["live"].get<std::vector<std::string>>();
    std::erase(live, "[WARN] bridge message refused: the call id is in use");
    ASSERT_GE(live.size(), 8u) << json_pretty(workflow);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(live[i], fmt::format("[INFO] step {} of 8", i + 1));
    EXPECT_GE(workflow["polls"].get<int>(), 8);
}

TEST_F(WindowE2E, ShowsNativeDialogs) {
    EXPECT_SAME(seen("confirmDialog"), R"({"ok":true,"value":true})");
    EXPECT_SAME(seen("confirmOverride"), R"({"isPromise":true,"answer":true})");
    EXPECT_TRUE(same(seen("saveDialog"), Json{{"ok", true}, {"value", (work->path() / "report.txt").string()}}));
    EXPECT_EQ(seen("badDialog")["ok"], false);
    EXPECT_EQ(seen("badDialog")["value"], "invalid call of `plugin:dialog|open`: `filters` must be a list");

    const Json& dialogs = report["dialogs"];
    ASSERT_EQ(dialogs.size(), 4u) << json_pretty(dialogs);
    EXPECT_SAME(dialogs[0], R"({"title":"Confirm removal","kind":"message","text":"Remove the folder?"})");
    EXPECT_EQ(dialogs[1]["text"], "Replace the file?");
    EXPECT_SAME(dialogs[2], R"({"title":"Ostraval_v5","kind":"message","text":"Report saved."})");
    EXPECT_TRUE(seen("alertReturns").is_null());  // alert does not wait for the box
    EXPECT_EQ(dialogs[3]["title"], "Save the report");
    EXPECT_EQ(dialogs[3]["kind"], "file");
}

TEST_F(WindowE2E, OpenerTakesOnlyItsFourSchemes) {
    EXPECT_SAME(seen("openHttps"), R"({"ok":true})");  // resolves with undefined
    EXPECT_SAME(seen("openFile"), R"({"ok":false,"value":"opening `file:///etc/passwd` is not allowed"})");
    EXPECT_SAME(seen("reveal"), R"({"ok":true})");
    EXPECT_EQ(json_compact(report["revealed"]), json_compact(Json::array({(work->path() / "hello.txt").string()})));
    // The file manager is reached from a look worker: a folder on a share
    // that never answers would hold that, not the window.
    EXPECT_EQ(report["revealedOnMainThread"], false);
}

TEST_F(WindowE2E, KeepsNavigationOnTheOwnOrigin) {
    const Json& navigation = seen("navigation");
    EXPECT_EQ(navigation["after"], navigation["before"]);
    EXPECT_EQ(navigation["stillBridged"], true);
    // The https addresses went to the system's handler; ftp went nowhere.
    // The alt-held click is left to the web view, whose own new-window
    // request for a synthetic click (and so whether it reaches the handler
    // too) is WebKit's business, not ours.
    Json opened = report["opened"];
    if (!opened.empty() && opened.back() == "https://example.org/alt-held") opened.erase(opened.size() - 1);
    EXPECT_EQ(json_compact(opened),
              R"(["https://example.org/docs","https://example.org/elsewhere","https://example.org/new-window"])");
}

// A window that cannot be built ends the program with a failure, said on
// standard error, rather than with a success and no window.
TEST(WindowStart, AWindowThatCannotBeBuiltEndsWithAFailure) {
    TempDir dir;
    const std::filesystem::path scenario = dir.write("no-window.js", "");
    const auto stderr_path = dir.path() / "host.stderr";
    auto run = testing::run_window_scenario(OSTRAVAL_WINDOW_TEST_HOST, scenario.string(), dir.path(),
                                            (dir.path() / "shot.png").string(), stderr_path.string());
    EXPECT_EQ(run.failure, "the host wrote no report; it ended with status 1");
    EXPECT_EQ(run.host_exit, EXIT_FAILURE);
    std::ostringstream err;
    err << std::ifstream(stderr_path).rdbuf();
    EXPECT_THAT(err.str(), ::testing::HasSubstr("[WARN] creating the window failed unexpectedly: a fault for the test"));
}

}  // namespace
}  // namespace ostraval
