#pragma once
// The question asked when the window is closed while tasks run: it says
// which tasks run and, truthfully, what quitting leaves behind.

#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"

namespace ostraval {

struct QuitQuestion {
    std::string title;
    std::string text;    // the tasks that run
    std::string detail;  // what quitting does and what stays
};

// The question for the running tasks (at least one).
QuitQuestion quit_question(const std::vector<RunningTask>& running);

// The question as it stands now, for an open one whose tasks may have ended
// since it was asked: it names the tasks still running, and once none is
// left there is none (the window then closes as it does when no task runs).
std::optional<QuitQuestion> quit_question_now(const std::vector<RunningTask>& running);

}  // namespace ostraval
