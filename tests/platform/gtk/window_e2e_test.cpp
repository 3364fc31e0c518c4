// The application's window for real: an X server of the test's own (Xvfb),
// the window test host (the program's window layer, bundle, bridge and
// dispatcher, built with the layer's test hooks), and a scenario driven from
// JavaScript in the page. One run of the window serves every test below.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/utils/json.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::TempDir;

// Objects compared whatever the order of their keys.
bool same(const Json& a, const Json& b) {
    // Starts a private X server and the window test host once for the whole suite, waits for the
    // host to finish its scripted page session, and loads the JSON report it writes. Each test
    // then only inspects parts of that report. spawn forks and execs a child with extra
    // environment entries, and wait_for polls that child against a deadline. SetUp fails every
    // test when the host exited non-zero or its report names a failure. same reparses both sides,
    // so key order does not matter.
    return nlohmann::json::parse(json_compact(a)) == nlohmann::json::parse(json_compact(b));
}
// The expected text is parsed first, and the actual value is printed compacted when the two
// differ.
#define EXPECT_SAME(a, b) EXPECT_TRUE(same(a, Json::parse(b))) << json_compact(a)

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int keep_fd = -1) {
    const pid_t pid = fork();
    // The parent gets the child's pid, or -1 if fork failed, and returns; only the child goes on
    // below.
    if (pid != 0) return pid;
    // putenv stores the given pointer rather than a copy. The child's copy of env stays alive up
    // to execvp, which replaces the process.
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // keep_fd only skips this redirect; any descriptor the child inherits stays open regardless.
    // Without it, the child's stdout goes to /dev/null, out of the test log.
    if (keep_fd < 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
    }
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips the atexit handlers and stdio buffers copied
    // from the parent, and 127 matches a shell's command-not-found code.
    _exit(127);
}

// Waits up to `limit`; kills the process when it outlives it.
int wait_for(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // Polls without blocking every 50 ms. A 120 s limit therefore allows about 2400 polls before
    // the kill.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            // A timed-out process is killed and reaped, and -1 tells the caller it never finished
            // on its own.
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A signal death maps to 128 plus the signal number, so SIGKILL (9) gives 137 and never 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class WindowE2E : public ::testing::Test {
protected:
    // Suite-wide state, filled once by SetUpTestSuite and read by every test; work is deleted in
    // TearDownTestSuite.
    static inline TempDir* work = nullptr;
    static inline Json report;
    // Stays -1 when setup stops before the host runs, and becomes -1 when the host times out.
    // Either way SetUp fails every test.
    static inline int host_exit = -1;

    static void SetUpTestSuite() {
        work = new TempDir();
        work->write("hello.txt", "hello from the page\n");
        work->write("keep/evidence.hash", "0000\n");

        // An X server on a free display, which it reports once it listens.
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        // -displayfd has the server write its display number and a newline to the pipe's write
        // end. Passing that end as keep_fd leaves this child's stdout alone.
        const pid_t xvfb = spawn({"Xvfb", "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0", "1280x800x24",
                                  "-nolisten", "tcp"},
                                 {}, pipe_fds[1]);
        // The parent closes its copy of the write end, so the read loop sees end of file if the
        // server exits without writing, instead of blocking forever.
        close(pipe_fds[1]);
        std::string display;
        char c;
        while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') display += c;
        close(pipe_fds[0]);
        if (display.empty()) {
            kill(xvfb, SIGKILL);
            waitpid(xvfb, nullptr, 0);
            // FAIL returns from SetUpTestSuite, leaving host_exit at -1 so each test's SetUp
            // reports the failure.
            FAIL() << "Xvfb did not start (is it installed? scripts/install-deps installs it)";
        }

        const std::string report_path = (work->path() / "report.json").string();
        const pid_t host = spawn({OSTRAVAL_WINDOW_TEST_HOST, OSTRAVAL_WINDOW_SCENARIO, work->path().string(),
                                  report_path, OSTRAVAL_WINDOW_SCREENSHOT},
                                 {"DISPLAY=:" + display, "GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory"});
        // The host runs the whole scenario and then exits. It is killed if it takes longer than
        // 120 s.
        host_exit = wait_for(host, std::chrono::seconds(120));
        // The server is stopped only after the host is done, since the host's window lives on it.
        kill(xvfb, SIGTERM);
        wait_for(xvfb, std::chrono::seconds(10));
        // The report is read only if the host wrote one; otherwise report keeps its default value.
        if (std::filesystem::exists(report_path)) report = testing::read_json(report_path);
    }

    static void TearDownTestSuite() {
        delete work;
        work = nullptr;
    }

    void SetUp() override {
        ASSERT_EQ(host_exit, 0) << "the window test host failed; report: " << json_pretty(report);
        // An empty failure field marks a clean scenario. A missing field counts as the text "no
        // report", which fails.
        ASSERT_EQ(report.value("failure", std::string("no report")), "") << json_pretty(report);
    }

    // operator[] on the non-const shared report inserts null for a missing key, so the test's
    // comparison fails instead of throwing.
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
    // The forged call reads back false, and the folder that cmd_clear_dir would empty still holds
    // its file. Together they show the call was refused before it ran.
    EXPECT_SAME(seen("afterForged"), R"({"ok":true,"value":false})");
    const auto names = dispatched();
    EXPECT_EQ(std::count(names.begin(), names.end(), "cmd_clear_dir"), 0);
    EXPECT_TRUE(std::filesystem::exists(work->path() / "keep/evidence.hash"));
}

TEST_F(WindowE2E, RunsAWorkflowWhosLiveLogThePageReads) {
    const Json& workflow = seen("workflow");
    ASSERT_EQ(workflow["result"]["ok"], true) << json_pretty(workflow);
    const Json& result = workflow["result"]["value"];
    EXPECT_EQ(result["message"], "Compare ZC completed.");
    EXPECT_EQ(result["outputs"]["zc_dir"], (work->path() / "zc-run").string());
    ASSERT_FALSE(result["logLines"].empty()) << json_pretty(result);
    EXPECT_EQ(result["logLines"].back(), "[DONE] " + (work->path() / "zc-run").string());
    // Lines arrived while the run went on, in order.
    const auto live = workflow["live"].get<std::vector<std::string>>();
    ASSERT_FALSE(live.empty()) << json_pretty(workflow);
    EXPECT_EQ(live.front(), "[INFO] step 1 of 8");
    // More than three polls shows the page read the log several times while the run went on, not
    // just once at the end.
    EXPECT_GT(workflow["polls"].get<int>(), 3);
}

TEST_F(WindowE2E, ShowsNativeDialogs) {
    EXPECT_SAME(seen("confirmDialog"), R"({"ok":true,"value":true})");
    EXPECT_SAME(seen("confirmOverride"), R"({"isPromise":true,"answer":true})");
    EXPECT_TRUE(same(seen("saveDialog"), Json{{"ok", true}, {"value", (work->path() / "report.txt").string()}}));
    EXPECT_EQ(seen("badDialog")["ok"], false);
    EXPECT_EQ(seen("badDialog")["value"], "invalid call of `plugin:dialog|open`: `filters` must be a list");

    const Json& dialogs = report["dialogs"];
    // The three confirm and alert boxes come first, then the save dialog.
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
}

TEST_F(WindowE2E, KeepsNavigationOnTheOwnOrigin) {
    const Json& navigation = seen("navigation");
    // Navigation attempts leave the page's address unchanged, and the bridge still answers
    // afterwards.
    EXPECT_EQ(navigation["after"], navigation["before"]);
    EXPECT_EQ(navigation["stillBridged"], true);
    // The https addresses went to the system's handler (the alt-held click
    // through the web view's own new-window request); ftp went nowhere.
    EXPECT_EQ(json_compact(report["opened"]),
              R"(["https://example.org/docs","https://example.org/elsewhere","https://example.org/new-window",)"
              R"("https://example.org/alt-held"])");
}

}  // namespace
}  // namespace ostraval
