#include "app/quit_question.hpp"

#include <gtest/gtest.h>

namespace ostraval {
namespace {

constexpr std::string_view kStops =
    "Quitting now stops it before it has finished: the files it is writing are removed as far as that can be done "
    "within 2 seconds, and the outputs it has not written yet will be missing. What is not removed by then stays; "
    "an export's unfinished building folder is removed by the next export into the same folder.";

// The question names the running tasks, what a stop removes and what it may
// leave, and, for a run that writes into a folder the user named, that the
// folder stays incomplete and blocks a rerun.
TEST(QuitQuestion, SaysWhatRunsAndWhatStays) {
    struct Case {
        const char* what;
        std::vector<RunningTask> running;
        std::string text;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"a run without an output folder",
         {{"cmd_export_hash_packets", "Export hash packets", {}, {}, ""}},
         "\"Export hash packets\" is still running.",
         std::string(kStops)},
        {"a run with its output folder",
         {{"cmd_compare", "Compare", {}, {}, "/cases/out"}},
         "\"Compare\" is still running.",
         std::string(kStops) +
             "\n\nIts output folder stays as it is, incomplete:\n/cases/out\nA rerun needs an empty output folder."},
        {"three tasks, two with folders",
         {{"cmd_compare", "Compare", {}, {}, "/a"},
          {"cmd_remove_dir", "Remove folder", {}, {}, ""},
          {"cmd_prepare_zc", "Prepare ZC", {}, {}, "/b"}},
         "\"Compare\", \"Remove folder\" and \"Prepare ZC\" are still running.",
         std::string(kStops) +
             "\n\nTheir output folders stay as they are, incomplete:\n/a\n/b\nA rerun needs an empty output folder."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QuitQuestion question = quit_question(c.running);
        EXPECT_EQ(question.title, "Quit while a run is going on?");
        EXPECT_EQ(question.text, c.text);
        EXPECT_EQ(question.detail, c.detail);
    }
}

// An open question follows the runs it names: as they end it names only
// those still going on, and with none left there is no question (the window
// closes as it does when no run goes on).
TEST(QuitQuestion, AnOpenQuestionFollowsTheRunsItNames) {
    const RunningTask compare{"cmd_compare", "Compare", {}, {}, "/a"};
    const RunningTask exported{"cmd_export_hash_packets", "Export hash packets", {}, {}, ""};
    struct Case {
        const char* what;
        std::vector<RunningTask> running;
        std::optional<std::string> text;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"both still running", {compare, exported}, "\"Compare\" and \"Export hash packets\" are still running.",
         std::string(kStops) + "\n\nIts output folder stays as it is, incomplete:\n/a\nA rerun needs an empty output folder."},
        {"the compare ended", {exported}, "\"Export hash packets\" is still running.", std::string(kStops)},
        {"both ended", {}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<QuitQuestion> question = quit_question_now(c.running);
        ASSERT_EQ(question.has_value(), c.text.has_value());
        if (!question) continue;
        EXPECT_EQ(question->title, "Quit while a run is going on?");
        EXPECT_EQ(question->text, *c.text);
        EXPECT_EQ(question->detail, c.detail);
    }
}

}  // namespace
}  // namespace ostraval
