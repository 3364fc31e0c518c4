#pragma once
// The question asked when the window is closed while tasks run: it says
// which tasks run and, truthfully, what quitting leaves behind.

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

}  // namespace ostraval
