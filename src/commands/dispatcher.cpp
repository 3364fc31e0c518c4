#include "commands/dispatcher.hpp"

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "commands/arg_extract.hpp"
#include "commands/file_commands.hpp"
#include "commands/look_queue.hpp"
#include "korvel/workflows/compare.hpp"
#include "korvel/workflows/compare_packets.hpp"
#include "korvel/workflows/compare_zc.hpp"
#include "korvel/workflows/export_hash_packets.hpp"
#include "korvel/workflows/hv_start_preview.hpp"
#include "korvel/workflows/hv_commands.hpp"
#include "korvel/workflows/prepare_zc.hpp"
#include "korvel/run/run_capture.hpp"
#include "korvel/utils/barrier.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/pending_files.hpp"

namespace ostraval {

namespace {

void reject(ReplySink& reply, std::string text) { reply.reject(json_compact(Json(std::move(text)))); }

void answer_path(ReplySink& reply, const Result<std::optional<std::string>>& found) {
    if (!found) return reject(reply, found.error().message());
    reply.resolve(*found ? json_compact(Json(**found)) : "null");
}

void answer_status(ReplySink& reply, const Status& status) {
    if (!status) return reject(reply, status.error().message());
    reply.resolve("null");
}

// The registry of running tasks: an entry from dispatch until the task's work
// has ended, so that closing the window can ask first.
std::mutex g_running_mutex;
std::list<RunningTask> g_running;

struct TaskLabel {
    std::string_view command;
    std::string_view label;
};
constexpr TaskLabel kTaskLabels[] = {
    {"cmd_compare", "Compare"},
    {"cmd_compare_packets", "Compare packets"},
    {"cmd_prepare_zc", "Prepare ZC"},
    {"cmd_export_hash_packets", "Export hash packets"},
    {"cmd_compare_zc", "Compare ZC"},
    {"cmd_hv_start_preview", "HV START preview"},
    {"cmd_hv", "Human verification"},
    {"cmd_hv_finalize", "HV finalize"},
    {"cmd_clear_dir", "Clear folder"},
    {"cmd_remove_dir", "Remove folder"},
};

// Holds one entry of the registry; the entry goes with it.
class RunningEntry {
public:
    explicit RunningEntry(const Invocation& invocation) {
        RunningTask task{invocation.command, task_command_label(invocation.command).value_or(invocation.command),
                         std::holds_alternative<Json>(invocation.args) ? std::get<Json>(invocation.args) : Json(),
                         std::chrono::system_clock::now()};
        std::lock_guard lock(g_running_mutex);
        at_ = g_running.insert(g_running.end(), std::move(task));
    }
    RunningEntry(const RunningEntry&) = delete;
    RunningEntry& operator=(const RunningEntry&) = delete;
    ~RunningEntry() {
        std::lock_guard lock(g_running_mutex);
        g_running.erase(at_);
    }
    void set_output_folder(std::string folder) {
        std::lock_guard lock(g_running_mutex);
        at_->output_folder = std::move(folder);
    }

private:
    std::list<RunningTask>::iterator at_;
};

// A task: its own thread takes the arguments, runs the blocking work and
// answers. Nothing keeps a handle to it. When no thread can be started, the
// call is answered at once with the operating system's reason, behind
// `join_prefix`.
// Whatever the work throws rejects the call (`command` names it) and ends
// only the task.
template <class Work>
void start_task(const std::shared_ptr<ReplySink>& reply, std::string_view command, std::string_view join_prefix,
                Work&& work) {
    try {
        // Started below no root: the run the work begins holds its roots on
        // this thread, and its own threads take them along.
        std::thread([reply, command = std::string(command), work = std::forward<Work>(work)]() mutable {
            // The work (with what it holds, its entry among the running
            // tasks) is gone before a fault is answered, as on every other
            // road out of it.
            std::optional<std::decay_t<Work>> held(std::move(work));
            guarded([&] { (*held)(); },
                    [&](std::string_view what) {
                        held.reset();
                        reject(*reply, unexpected_failure_text(command, what));
                    });
        }).detach();
    } catch (const std::system_error& e) {
        reject(*reply, fmt::format("{}{}", join_prefix, Error::os(e.code().value()).message()));
    }
}

template <class Record>
using Decoder = Result<Record> (*)(const CommandArgs&, std::string_view);

// The folder the user named for a run's outputs, which a stopped run leaves
// incomplete; none for a task that leaves no such folder behind (the export
// removes its unfinished folder, compare ZC may run again on its folder).
std::string output_folder_of(const RunRequest& input) { return input.out_root.string(); }
template <class Record>
std::string output_folder_of(const Record&) {
    return {};
}

// The one task of every workflow command: decode "input", run the body, reply
// with the RunResult or the body's error text exactly as it stands.
template <class Record>
void workflow_task(Invocation& invocation, std::function<Result<RunResult>(Record)> body, Decoder<Record> decode) {
    const std::shared_ptr<ReplySink> reply = invocation.reply;
    const std::string command = invocation.command;
    auto running = std::make_unique<RunningEntry>(invocation);
    start_task(reply, command, "", [invocation = std::move(invocation), body = std::move(body), decode,
                                    running = std::move(running)]() mutable {
        ReplySink& sink = *invocation.reply;
        auto record = decode(invocation.args, invocation.command);
        if (!record) {
            running.reset();
            return reject(sink, record.error().message());
        }
        running->set_output_folder(output_folder_of(*record));
        if (!body) {
            running.reset();
            return reject(sink, fmt::format("{} is not available in this build.", invocation.command));
        }
        // The run begins once the body's capture has: the sink learns so
        // then, and never of a run refused before it began.
        when_run_capture_begins([&sink] { sink.run_began(); });
        // A body that throws ends its run as one that failed, and keeps its
        // log as any failed run does.
        std::optional<Result<RunResult>> result;
        std::string fault;
        guarded([&] { result.emplace(body(std::move(*record))); }, [&](std::string_view what) { fault = what; });
        when_run_capture_begins({});
        running.reset();
        if (std::optional<RunLog> log = take_run_log()) sink.run_log(std::move(*log));
        if (!result) return reject(sink, unexpected_failure_text(invocation.command, fault));
        if (!*result) return reject(sink, result->error().message());
        sink.resolve(serialize_run_result(**result));
    });
}

// The text under `key` of the call's arguments; empty when it holds none.
std::string text_arg_or_empty(const CommandArgs& args, std::string_view key) {
    if (const Json* object = std::get_if<Json>(&args); object != nullptr && object->is_object()) {
        if (const auto it = object->find(key); it != object->end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

// Queues `work` at the place of `path` (commands/look_queue.hpp). What it
// throws rejects the call, once the work (and what it holds) is gone, as a
// task's fault is answered; when no worker can be started, the call is
// rejected at once with the operating system's reason, behind `queue_prefix`.
void queue_call(std::shared_ptr<ReplySink> reply, std::string command, std::string_view path,
                std::string_view queue_prefix, std::function<void(ReplySink&)> work) {
    auto guarded_work = [reply, command, work = std::move(work)]() mutable {
        guarded([&] { work(*reply); },
                [&](std::string_view what) {
                    work = nullptr;
                    reject(*reply, unexpected_failure_text(command, what));
                });
    };
    const Status queued = queue_look(path, std::move(guarded_work));
    if (!queued) reject(*reply, fmt::format("{}{}", queue_prefix, queued.error().message()));
}

// The task of the two folder-deleting commands: the path goes to the body
// untrimmed, as it arrived. A folder may sit on a share that never answers,
// and the page may ask again and again: the command waits its turn in the
// queue of looks, at its path's place, so that such a share holds a few
// threads, not one per call, and every call answers once the share does.
// Its run begins, and it is among the running tasks a quit asks about, once
// a worker takes it: a call still waiting has touched nothing, and quitting
// ends it before it has; the running ones are never more than the workers.
void folder_task(Invocation& invocation, Status (*body)(std::string), std::string_view queue_prefix) {
    const std::string place_of = text_arg_or_empty(invocation.args, "path");
    const std::shared_ptr<ReplySink> reply = invocation.reply;
    std::string command = invocation.command;
    queue_call(reply, std::move(command), place_of, queue_prefix,
               [invocation = std::move(invocation), body](ReplySink& sink) mutable {
        auto running = std::make_unique<RunningEntry>(invocation);
        auto path = take_text_arg(invocation.args, invocation.command, "path");
        if (!path) {
            running.reset();
            return reject(sink, path.error().message());
        }
        sink.run_began();
        const Status status = body(std::move(*path));
        running.reset();
        answer_status(sink, status);
    });
}

// The commands that look at the user's files and folders, which may sit on a
// slow or dead network share: each runs on a look worker (never on the
// thread that delivered it, see commands/look_queue.hpp), so the window goes
// on answering however long the file system takes, and answers from there.
// The look at a folder before it is emptied or deleted lists what may be a
// million entries. They only read (or show a path in the file manager),
// leaving nothing behind when the program quits, so they stay out of the
// running tasks that a quit asks about and a page loaded again takes over.
// Each takes its arguments in order; the first refusal is the answer. The
// path it names (`path_key`), when it is a text, gives its place in the
// queue.
void look_task(Invocation& invocation, std::string_view path_key, void (*answer)(Invocation&)) {
    const std::string path = text_arg_or_empty(invocation.args, path_key);
    const std::shared_ptr<ReplySink> reply = invocation.reply;
    std::string command = invocation.command;
    run_look(reply, std::move(command), path,
             [invocation = std::move(invocation), answer](ReplySink&) mutable { answer(invocation); });
}

void answer_evidence_signs(Invocation& call) {
    auto path = take_text_arg(call.args, call.command, "path");
    if (!path) return reject(*call.reply, path.error().message());
    const auto signs = cmd_evidence_signs(*path);
    if (!signs) return reject(*call.reply, signs.error().message());
    call.reply->resolve(serialize_evidence_signs(*signs));
}

void answer_dir_exists(Invocation& call) {
    auto path = take_text_arg(call.args, call.command, "path");
    if (!path) return reject(*call.reply, path.error().message());
    call.reply->resolve(cmd_dir_exists(*path) ? "true" : "false");
}

void answer_dir_is_empty(Invocation& call) {
    auto path = take_text_arg(call.args, call.command, "path");
    if (!path) return reject(*call.reply, path.error().message());
    const auto empty = cmd_dir_is_empty(*path);
    if (!empty) return reject(*call.reply, empty.error().message());
    call.reply->resolve(*empty ? "true" : "false");
}

void answer_open_path(Invocation& call) {
    auto path = take_text_arg(call.args, call.command, "path");
    if (!path) return reject(*call.reply, path.error().message());
    answer_status(*call.reply, cmd_open_path(*path));
}

void answer_read_text_file(Invocation& call) {
    auto path = take_text_arg(call.args, call.command, "path");
    if (!path) return reject(*call.reply, path.error().message());
    auto max_bytes = take_optional_u64_arg(call.args, call.command, "maxBytes");
    if (!max_bytes) return reject(*call.reply, max_bytes.error().message());
    const auto read = cmd_read_text_file(*path, *max_bytes);
    if (!read) return reject(*call.reply, read.error().message());
    call.reply->resolve(serialize_read_text_file_result(*read));
}

void answer_find_hvt_report(Invocation& call) {
    auto dir = take_text_arg(call.args, call.command, "compareDir");
    if (!dir) return reject(*call.reply, dir.error().message());
    answer_path(*call.reply, cmd_find_hvt_report(*dir));
}

void answer_find_hvt_packet_summary(Invocation& call) {
    auto dir = take_text_arg(call.args, call.command, "compareDir");
    if (!dir) return reject(*call.reply, dir.error().message());
    answer_path(*call.reply, cmd_find_hvt_packet_summary(*dir));
}

using Handler = void (*)(Invocation&, const WorkflowBodies&);

struct CommandEntry {
    std::string_view name;
    Handler run;
};

// All 18 commands; a name matches only when it is equal byte for byte.
constexpr CommandEntry kCommands[] = {
    {"cmd_compare",
     [](Invocation& c, const WorkflowBodies& b) { workflow_task(c, b.compare, &packet_report_input_deserialize); }},
    {"cmd_compare_packets",
     [](Invocation& c, const WorkflowBodies& b) {
         workflow_task(c, b.compare_packets, &packet_report_input_deserialize);
     }},
    {"cmd_prepare_zc",
     [](Invocation& c, const WorkflowBodies& b) { workflow_task(c, b.prepare_zc, &packet_report_input_deserialize); }},
    {"cmd_export_hash_packets",
     [](Invocation& c, const WorkflowBodies& b) {
         workflow_task(c, b.export_hash_packets, &export_hash_packets_input_deserialize);
     }},
    {"cmd_compare_zc",
     [](Invocation& c, const WorkflowBodies& b) { workflow_task(c, b.compare_zc, &compare_zc_input_deserialize); }},
    {"cmd_hv_start_preview",
     [](Invocation& c, const WorkflowBodies& b) {
         workflow_task(c, b.hv_start_preview, &hv_start_preview_input_deserialize);
     }},
    {"cmd_hv", [](Invocation& c, const WorkflowBodies& b) { workflow_task(c, b.hv, &hv_input_deserialize); }},
    {"cmd_hv_finalize",
     [](Invocation& c, const WorkflowBodies& b) { workflow_task(c, b.hv_finalize, &hv_finalize_input_deserialize); }},
    {"cmd_clear_dir",
     [](Invocation& c, const WorkflowBodies&) { folder_task(c, &cmd_clear_dir_task, "clear dir task join error: "); }},
    {"cmd_remove_dir",
     [](Invocation& c, const WorkflowBodies&) {
         folder_task(c, &cmd_remove_dir_task, "remove dir task join error: ");
     }},
    {"cmd_open_path", [](Invocation& c, const WorkflowBodies&) { look_task(c, "path", &answer_open_path); }},
    {"cmd_read_text_file",
     [](Invocation& c, const WorkflowBodies&) { look_task(c, "path", &answer_read_text_file); }},
    {"cmd_dir_exists", [](Invocation& c, const WorkflowBodies&) { look_task(c, "path", &answer_dir_exists); }},
    {"cmd_dir_is_empty", [](Invocation& c, const WorkflowBodies&) { look_task(c, "path", &answer_dir_is_empty); }},
    {"cmd_evidence_signs",
     [](Invocation& c, const WorkflowBodies&) { look_task(c, "path", &answer_evidence_signs); }},
    {"cmd_find_hvt_report",
     [](Invocation& c, const WorkflowBodies&) { look_task(c, "compareDir", &answer_find_hvt_report); }},
    {"cmd_find_hvt_packet_summary",
     [](Invocation& c, const WorkflowBodies&) { look_task(c, "compareDir", &answer_find_hvt_packet_summary); }},
    {"cmd_get_ui_log", [](Invocation& c, const WorkflowBodies&) { c.reply->resolve(cmd_get_ui_log()); }},
};

}  // namespace

const WorkflowBodies& default_workflow_bodies() {
    static const WorkflowBodies bodies{
        .compare = &cmd_compare_task,
        .compare_packets = &cmd_compare_packets_task,
        .prepare_zc = &cmd_prepare_zc_task,
        .export_hash_packets = &cmd_export_hash_packets_task,
        .compare_zc = &cmd_compare_zc_task,
        .hv_start_preview = &cmd_hv_start_preview_task,
        .hv = &cmd_hv_task,
        .hv_finalize = &cmd_hv_finalize_task,
    };
    return bodies;
}

std::string unexpected_failure_text(std::string_view command, std::string_view what) {
    return fmt::format("command `{}` failed unexpectedly: {}", command, what);
}

std::optional<std::string> task_command_label(std::string_view command) {
    for (const auto& entry : kTaskLabels) {
        if (entry.command == command) return std::string(entry.label);
    }
    return std::nullopt;
}

std::vector<RunningTask> running_tasks() {
    std::lock_guard lock(g_running_mutex);
    return {g_running.begin(), g_running.end()};
}

void stop_running_tasks() {
    // The line first: what the run prints while its files go (its steps now
    // fail) stays out of its log. Both within the quit's one deadline: a log
    // whose disk no longer answers never holds the window.
    sweep_pending_files(&end_captured_log_as_stopped);
}

void run_look(std::shared_ptr<ReplySink> reply, std::string command, std::string_view path,
              std::function<void(ReplySink&)> look) {
    queue_call(std::move(reply), std::move(command), path, "", std::move(look));
}

bool dispatch_command(Invocation invocation, const WorkflowBodies& bodies) {
    for (const auto& entry : kCommands) {
        if (entry.name != invocation.command) continue;
        // A command that throws on this thread (the UI log, or a task being
        // set up) is rejected like a task that does.
        const std::shared_ptr<ReplySink> reply = invocation.reply;
        guarded([&] { entry.run(invocation, bodies); },
                [&](std::string_view what) { reject(*reply, unexpected_failure_text(entry.name, what)); });
        return true;
    }
    return false;
}

}  // namespace ostraval
