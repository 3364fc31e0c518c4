#include "korvel/run/run_capture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "korvel/utils/console.hpp"
#include "korvel/utils/pending_files.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/unicode.hpp"
#include "support/failing_alloc.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::TempDir;
using Lines = std::vector<std::string>;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

void raw_write(int fd, std::string_view text) {
    [[maybe_unused]] const auto written = ::write(fd, text.data(), text.size());
}

Lines ui_log_lines() { return parse_json(cmd_get_ui_log())->at("logLines").get<Lines>(); }

struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId&) const = default;
};

FileId id_of_fd(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return {st.st_dev, st.st_ino};
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Every capture test writes its logs below its own temporary folder.
class RunCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("TMPDIR")) saved_ = old;
        ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved_)
            ::setenv("TMPDIR", saved_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    fs::path log_dir() const { return tmp_ / fmt::format("ostraval-logs-{}", ::geteuid()); }
    // The lines of the newest run's log, read from its file.
    Lines newest_log_lines() const {
        unsigned long newest = 0;
        fs::path path;
        for (const auto& e : fs::directory_iterator(log_dir())) {
            const unsigned long n = std::stoul(e.path().stem().string().substr(9));
            if (path.empty() || n > newest) {
                newest = n;
                path = e.path();
            }
        }
        return collect_log_lines(testing::read_text(path));
    }

    TempDir tmp_;
    std::optional<std::string> saved_;
};

TEST_F(RunCaptureTest, EveryStreamAndThreadLandsInTheLogInOrder) {
    const FileId out_before = id_of_fd(1), err_before = id_of_fd(2);
    std::string log_path;
    auto result = run_captured([&]() -> Result<RunSuccess> {
        std::printf("printf line\n");
        std::cout << "iostream line" << '\n';
        std::fprintf(stderr, "stderr line\n");
        std::cerr << "cerr line\n";
        raw_write(1, "raw write line\n");
        std::thread([] {
            out_line("thread line");
            std::printf("thread printf\n");
        }).join();
        raw_write(2, "bad \xFF byte\n");
        std::printf("crlf line\r\n");
        std::printf("unterminated");
        RunOutputs outputs;
        outputs.zc_dir = "/out";
        return RunSuccess{"Done.", outputs};
    });
    // Past the capture: the standard descriptors are the test's own again.
    EXPECT_EQ(id_of_fd(1), out_before);
    EXPECT_EQ(id_of_fd(2), err_before);
    std::fflush(stdout);

    ASSERT_TRUE(result) << result.error().full();
    const Lines expected = {"printf line", "iostream line", "stderr line",     "cerr line",
                            "raw write line", "thread line", "thread printf", "bad " + R + " byte",
                            "crlf line",      "unterminated"};
    EXPECT_EQ(result->message, "Done.");
    EXPECT_EQ(result->outputs.zc_dir, "/out");
    EXPECT_EQ(result->logLines, expected);

    // The live log receives the same lines; the unterminated one when the
    // tail thread ends.
    Lines live;
    for (int i = 0; i < 1000 && live.size() < expected.size(); ++i) {
        for (auto& l : ui_log_lines()) live.push_back(std::move(l));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(live, expected);

    // Private to the user: the folder 0700, the file 0600.
    EXPECT_EQ(mode_of(log_dir()), 0700u);
    bool found = false;
    for (const auto& e : fs::directory_iterator(log_dir())) {
        EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
        found = true;
    }
    EXPECT_TRUE(found);
}

TEST_F(RunCaptureTest, ASecondCaptureFailsAndLeavesTheFirstIntact) {
    auto first = start_run_capture();
    ASSERT_TRUE(first) << first.error().full();
    const auto first_name = fs::path(first->log_path).filename().string();
    out_line("before");
    auto second = start_run_capture();
    out_line("after");
    const bool second_failed = !second;
    const std::string second_error = second_failed ? second.error().message() : "";
    auto result = end_run_capture(std::move(*first), RunSuccess{"ok", {}});

    EXPECT_TRUE(second_failed);
    EXPECT_EQ(second_error, "Redirect already exists.");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->logLines, (Lines{"before", "after"}));

    // The second run used the next number and wrote nothing into its file.
    const auto n = std::stoull(first_name.substr(9));
    EXPECT_EQ(first_name, fmt::format("ostraval-{}.log", n));
    EXPECT_EQ(fs::file_size(log_dir() / fmt::format("ostraval-{}.log", n + 1)), 0u);

    // Both streams are free again.
    auto third = run_captured([] { return Result<RunSuccess>(RunSuccess{"third", {}}); });
    EXPECT_TRUE(third) << third.error().full();
}

TEST_F(RunCaptureTest, AFailingRunPassesItsErrorOnAndKeepsItsLinesLive) {
    const FileId out_before = id_of_fd(1);
    auto result = run_captured([]() -> Result<RunSuccess> {
        out_line("[INFO] step one");
        return fail(Error("disk gone").context("Compare failed:\n    /out"));
    });
    EXPECT_EQ(id_of_fd(1), out_before);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Compare failed:\n    /out");

    // The log ends with the whole chain on one line, after the run's own lines.
    Lines live;
    for (int i = 0; i < 1000 && live.size() < 2; ++i) {
        const Lines more = ui_log_lines();
        live.insert(live.end(), more.begin(), more.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(live, (Lines{"[INFO] step one", "[ERROR] Compare failed: /out: disk gone"}));
}

// A run whose work throws still ends its log, with one line naming the fault,
// and gives the standard streams back before the fault goes on to the
// caller's barrier; the next run has its own capture.
TEST_F(RunCaptureTest, ARunThatThrowsEndsItsLogWithTheFault) {
    const FileId out_before = id_of_fd(1), err_before = id_of_fd(2);
    EXPECT_THROW(run_captured([]() -> Result<RunSuccess> {
                     out_line("[INFO] step one");
                     throw std::runtime_error("the disk went away");
                 }),
                 std::runtime_error);
    EXPECT_EQ(id_of_fd(1), out_before);
    EXPECT_EQ(id_of_fd(2), err_before);
    const Lines expected = {"[INFO] step one", "[ERROR] run failed unexpectedly: the disk went away"};
    EXPECT_EQ(newest_log_lines(), expected);
    // The live log has every line by the time the fault goes on.
    EXPECT_EQ(ui_log_lines(), expected);

    auto next = run_captured([]() -> Result<RunSuccess> {
        out_line("next");
        return RunSuccess{"ok", {}};
    });
    ASSERT_TRUE(next) << next.error().full();
    EXPECT_EQ(next->logLines, Lines{"next"});
}

// A failed allocation on the tail thread, at whichever of its allocations,
// fails the run it belongs to instead of the program: the fault goes on once
// the capture has ended with its line, and the next run works.
TEST_F(RunCaptureTest, AFailedAllocationOnTheTailThreadFailsOnlyItsRun) {
    // The run lasts until the tail has passed its lines on, or has failed.
    const auto run = [](const testing::FailingAllocation* failing) {
        return run_captured([&]() -> Result<RunSuccess> {
            for (int i = 0; i < 3; ++i) out_line("[INFO] line {}", i);
            size_t live = 0;
            for (int i = 0; i < 5000 && live < 3 && !(failing && failing->failed()); ++i) {
                live += ui_log_lines().size();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return RunSuccess{"Done.", {}};
        });
    };
    int failures = 0;
    for (long n = 0; n < 1000; ++n) {
        std::optional<Result<RunResult>> result;
        bool threw = false;
        bool failed = false;
        {
            testing::FailingAllocation failing(n, testing::Counted::OtherThreads);
            try {
                result = run(&failing);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            failed = failing.failed();
        }
        if (!failed) {  // past the tail's last allocation
            ASSERT_TRUE(result && *result) << n;
            EXPECT_EQ((*result)->logLines, (Lines{"[INFO] line 0", "[INFO] line 1", "[INFO] line 2"}));
            break;
        }
        ++failures;
        EXPECT_TRUE(threw) << n;
        EXPECT_EQ(newest_log_lines(), (Lines{"[INFO] line 0", "[INFO] line 1", "[INFO] line 2",
                                             "[ERROR] run failed unexpectedly: out of memory"}))
            << n;
        auto next = run(nullptr);
        ASSERT_TRUE(next) << n;
        EXPECT_EQ(next->logLines.size(), 3u) << n;
    }
    EXPECT_GT(failures, 0);
}

// The log file's lines (lossy UTF-8, the last line's feed not required).
Lines log_file_lines(const fs::path& path) {
    Lines lines;
    std::string text = testing::read_text(path);
    for (size_t pos = 0; pos < text.size();) {
        const size_t end = std::min(text.find('\n', pos), text.size());
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// A run is stopped by the user quitting through the window, or by a quit
// signal: the run's log ends with the line that says which, whatever the run
// prints afterwards. Each case runs in a child process, which the stop ends.
TEST_F(RunCaptureTest, AStoppedRunsLogEndsWithTheStoppedLine) {
    struct Case {
        const char* how;
        int signal_number;  // 0: the quit
    };
    for (const Case& c :
         {Case{"quit", 0}, Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT}, Case{"SIGHUP", SIGHUP}}) {
        SCOPED_TRACE(c.how);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        if (child == 0) {
            if (!install_quit_signal_thread(&end_captured_log_as_stopped)) _exit(5);
            auto capture = start_run_capture();
            if (!capture) _exit(3);
            out_line("[INFO] step one");
            const std::string path = capture->log_path + "\n";
            if (write(ready[1], path.data(), path.size()) != static_cast<ssize_t>(path.size())) _exit(4);
            if (c.signal_number == 0) {
                // The window's quit.
                sweep_pending_files(&end_captured_log_as_stopped);
                // The run goes on a moment: its steps fail and it ends.
                out_line("[INFO] step two");
                (void)end_run_capture(std::move(*capture), fail("the program is quitting"));
                _exit(0);
            }
            for (;;) pause();
        }
        close(ready[1]);
        std::string path;
        char ch = 0;
        while (read(ready[0], &ch, 1) == 1 && ch != '\n') path.push_back(ch);
        close(ready[0]);
        if (c.signal_number != 0) kill(child, c.signal_number);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (c.signal_number != 0) {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), c.signal_number);
        } else {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        const std::string stopped =
            c.signal_number == 0 ? "[ERROR] Stopped by the user: the run did not finish."
                                 : fmt::format("[ERROR] Stopped by a signal ({}): the run did not finish.", c.how);
        EXPECT_EQ(log_file_lines(path), (Lines{"[INFO] step one", stopped}));
    }
}

TEST(FailureLogLine, OneLineWithTheWholeChain) {
    struct Case {
        Error error;
        std::string expected;
    };
    const Case cases[] = {
        {Error("No such file or directory (os error 2)").context("/ev/b").context("source-root"),
         "[ERROR] source-root: /ev/b: No such file or directory (os error 2)"},
        {Error("Source root not found or not a directory:\n    /ev/b\r\n"),
         "[ERROR] Source root not found or not a directory: /ev/b"},
        {Error("[ERROR] Compare dir does not exist: /c"), "[ERROR] Compare dir does not exist: /c"},
        {Error("out-root already exists (must not exist)"), "[ERROR] out-root already exists (must not exist)"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_log_line(c.error), c.expected);
}

// Numbers restart with every start of the program: a name already taken is
// passed over, never written into.
TEST_F(RunCaptureTest, ATakenLogNameIsPassedOver) {
    auto first = start_run_capture();
    ASSERT_TRUE(first);
    EXPECT_TRUE(end_run_capture(*first, RunSuccess{"ok", {}}));
    const auto n = std::stoull(fs::path(first->log_path).filename().string().substr(9));
    testing::write_text(log_dir() / fmt::format("ostraval-{}.log", n + 1), "another instance\n");

    auto result = run_captured([]() -> Result<RunSuccess> {
        out_line("mine");
        return RunSuccess{"ok", {}};
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->logLines, Lines{"mine"});
    EXPECT_EQ(testing::read_text(log_dir() / fmt::format("ostraval-{}.log", n + 1)), "another instance\n");
    EXPECT_EQ(testing::read_text(log_dir() / fmt::format("ostraval-{}.log", n + 2)), "mine\n");
}

TEST_F(RunCaptureTest, AnUnsafeLogFolderIsRefused) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string error;
    };
    const std::string shown = log_dir().string();
    std::vector<Case> cases = {
        {"link to a folder",
         [&](const fs::path& dir) {
             fs::create_directory(tmp_ / "elsewhere");
             fs::create_directory_symlink(tmp_ / "elsewhere", dir);
         },
         "Log folder is a symbolic link (refused): " + shown},
        {"dangling link", [&](const fs::path& dir) { fs::create_symlink(tmp_ / "nowhere", dir); },
         "Log folder is a symbolic link (refused): " + shown},
        {"a file", [&](const fs::path& dir) { testing::write_text(dir, "x"); },
         "Log folder is not a folder: " + shown},
    };
    if (::geteuid() == 0)
        cases.push_back({"another user's folder",
                         [&](const fs::path& dir) {
                             fs::create_directory(dir);
                             ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
                         },
                         "Log folder is owned by another user (refused): " + shown});
    for (const auto& c : cases) {
        fs::remove_all(log_dir());
        c.make(log_dir());
        const auto generation = ui_log_reset();
        ui_log_append(generation, {"old line"});
        auto capture = start_run_capture();
        ASSERT_FALSE(capture) << c.name;
        EXPECT_EQ(capture.error().message(), c.error) << c.name;
        // Starting a run clears the live log even when the start fails.
        EXPECT_EQ(cmd_get_ui_log(), R"({"logLines":[]})") << c.name;
        if (fs::exists(tmp_ / "elsewhere")) {
            EXPECT_TRUE(fs::is_empty(tmp_ / "elsewhere")) << c.name;
        }
    }
    fs::remove_all(log_dir());
}

TEST_F(RunCaptureTest, TheUsersOwnFolderIsMadePrivate) {
    fs::create_directory(log_dir());
    fs::permissions(log_dir(), fs::perms(0755));
    auto result = run_captured([] { return Result<RunSuccess>(RunSuccess{"ok", {}}); });
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(mode_of(log_dir()), 0700u);
}

}  // namespace
}  // namespace ostraval
