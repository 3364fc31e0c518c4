#include "app/quit_question.hpp"

#include <chrono>

#include <fmt/format.h>

#include "korvel/utils/pending_files.hpp"

namespace ostraval {
namespace {

// The question says the quit's deadline in whole seconds.
static_assert(kQuitCleanupTime % std::chrono::seconds(1) == std::chrono::milliseconds(0));

// "A" / "A and B" / "A, B and C", each in quotes.
std::string quoted_list(const std::vector<RunningTask>& tasks) {
    std::string text;
    for (size_t i = 0; i < tasks.size(); ++i) {
        if (i > 0) text += i + 1 == tasks.size() ? " and " : ", ";
        text += fmt::format("\"{}\"", tasks[i].label);
    }
    return text;
}

}  // namespace

QuitQuestion quit_question(const std::vector<RunningTask>& running) {
    QuitQuestion question;
    question.title = "Quit while a run is going on?";
    question.text = fmt::format("{} {} still running.", quoted_list(running), running.size() == 1 ? "is" : "are");
    // The quit's clean-up ends by its deadline: what is not removed by then
    // (on a slow share, an export's building folder of thousands of files)
    // stays, and the next export into the same folder removes such a folder.
    question.detail = fmt::format(
        "Quitting now stops it before it has finished: the files it is writing are removed as far as that can be "
        "done within {} seconds, and the outputs it has not written yet will be missing. What is not removed by "
        "then stays; an export's unfinished building folder is removed by the next export into the same folder.",
        std::chrono::duration_cast<std::chrono::seconds>(kQuitCleanupTime).count());
    // What it has written so far stays where the user asked for it, and
    // blocks a rerun into the same folder.
    std::vector<std::string> folders;
    for (const RunningTask& task : running)
        if (!task.output_folder.empty()) folders.push_back(task.output_folder);
    if (folders.size() == 1) {
        question.detail += fmt::format(
            "\n\nIts output folder stays as it is, incomplete:\n{}\nA rerun needs an empty output folder.", folders[0]);
    } else if (!folders.empty()) {
        question.detail += "\n\nTheir output folders stay as they are, incomplete:";
        for (const std::string& folder : folders) question.detail += "\n" + folder;
        question.detail += "\nA rerun needs an empty output folder.";
    }
    return question;
}

std::optional<QuitQuestion> quit_question_now(const std::vector<RunningTask>& running) {
    if (running.empty()) return std::nullopt;
    return quit_question(running);
}

}  // namespace ostraval
