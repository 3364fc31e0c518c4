#pragma once
// The one entry from the page into the back end: 18 named commands.
//
// Only the UI log is answered before dispatch_command returns, on the thread
// that delivered the call. Every other command becomes a task whose work runs
// on a blocking worker thread and which answers later, from that thread: the
// eight workflow commands on a thread each, and the commands that look at the
// user's files and the two folder-deleting commands (a folder may sit on a
// share that takes long to answer, or never does), which share a few look
// workers. Those looks only read: they are not among the running tasks below;
// a folder command is, once a worker runs it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_args.hpp"
#include "commands/invocation.hpp"
#include "korvel/run/run_result.hpp"
#include "korvel/utils/error.hpp"
#include "korvel/utils/json.hpp"

namespace ostraval {

// The blocking bodies of the workflow commands. Each takes its decoded record
// and answers a RunResult or an error whose outermost message is the reply.
// Injectable, so the command mechanism is testable on its own.
struct WorkflowBodies {
    std::function<Result<RunResult>(RunRequest)> compare;
    std::function<Result<RunResult>(RunRequest)> compare_packets;
    std::function<Result<RunResult>(RunRequest)> prepare_zc;
    std::function<Result<RunResult>(ExportHashPacketsInput)> export_hash_packets;
    std::function<Result<RunResult>(CompareZcInput)> compare_zc;
    std::function<Result<RunResult>(HvStartPreviewInput)> hv_start_preview;
    std::function<Result<RunResult>(HvInput)> hv;
    std::function<Result<RunResult>(HvFinalizeInput)> hv_finalize;
};

// Ostraval's own workflow bodies.
const WorkflowBodies& default_workflow_bodies();

// The rejection text of a call whose work threw instead of answering: the
// call is rejected with it and the program goes on.
std::string unexpected_failure_text(std::string_view command, std::string_view what);

// Runs one look at the user's files on a look worker, as the file commands
// run (commands/look_queue.hpp), never on the calling thread: for the
// window's own looks, such as showing a path in the file manager. `path` is
// what it looks at, which gives its place in the queue. `look` answers
// through the reply; what it throws rejects the call with
// unexpected_failure_text(command, ...), and when no worker can be started
// the call is rejected at once with the operating system's reason.
void run_look(std::shared_ptr<ReplySink> reply, std::string command, std::string_view path,
              std::function<void(ReplySink&)> look);

// True when the name is one of the 18 commands: the call has been answered or
// handed to a task that will answer it. False: nothing was answered, and the
// caller (the window layer) rejects the call with its own not-found text.
bool dispatch_command(Invocation invocation, const WorkflowBodies& bodies = default_workflow_bodies());

// A task command whose work has not ended yet (a folder command from when a
// look worker takes it, not while it waits its turn): its name, the name a
// person knows it by ("Compare ZC", "Remove folder"), the arguments as the
// page sent them (null for a raw payload), when it was dispatched (when a
// worker took it, for a folder command) and, for a run that writes into a
// folder the user named (compare, compare packets, prepare ZC), that folder
// as the page sent it: stopped midway, the run leaves it incomplete, and a
// rerun needs an empty one (empty for the other tasks, and until the task's
// arguments are read).
struct RunningTask {
    std::string command;
    std::string label;
    Json args;
    std::chrono::system_clock::time_point started;
    std::string output_folder;
};
// The task commands dispatched and not yet ended, oldest first (from any
// thread). A task leaves the list once its work has ended, before it answers.
std::vector<RunningTask> running_tasks();
// The label of a task command (a workflow or folder command); none for any
// other name.
std::optional<std::string> task_command_label(std::string_view command);

// The user quits through the window while tasks run: the log of the run
// being captured ends with the line that says the user stopped it, and the
// files and folders that the writers are writing are removed, both within the
// quit's deadline (sweep_pending_files). The process ends right after; the
// tasks are not waited for. (A quit signal takes its own road, with its own
// line: install_quit_signal_thread.)
void stop_running_tasks();

}  // namespace ostraval
