#include "app/run_record.hpp"

#include <algorithm>
#include <utility>

#include "app/call_book.hpp"
#include "commands/dispatcher.hpp"

namespace ostraval {

namespace {

int64_t epoch_ms(std::chrono::system_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

SessionRun* find_run(RunRecord& record, uint64_t serial) {
    const auto it = std::find_if(record.runs.begin(), record.runs.end(),
                                 [&](const SessionRun& run) { return run.serial == serial; });
    return it == record.runs.end() ? nullptr : &*it;
}

}  // namespace

uint64_t record_run_start(RunRecord& record, std::string command, Json args,
                          std::chrono::system_clock::time_point started) {
    // A run that still goes on stays: its end is still to be shown, to the
    // page that follows it as to the next page loaded.
    std::erase_if(record.runs, [&](const SessionRun& run) { return run.command == command && run.ended; });
    const uint64_t serial = ++record.last_serial;
    record.runs.push_back(SessionRun{.serial = serial, .command = std::move(command), .args = std::move(args),
                                     .started = started});
    return serial;
}

const SessionRun* record_run_end(RunRecord& record, uint64_t serial, bool ok, std::string reply,
                                 std::chrono::system_clock::time_point ended, RunLog log) {
    SessionRun* run = find_run(record, serial);
    if (run == nullptr) return nullptr;
    if (run->ended) return run;
    run->ended = true;
    run->ended_at = ended;
    run->ok = ok;
    run->reply = std::move(reply);
    run->log = std::move(log);
    // A successful run's result carries the lines its log file held when it
    // ended: the same lines, kept once, in the reply.
    if (ok && !run->log.path.empty()) {
        const auto value = parse_json(run->reply);
        if (value && value->is_object()) {
            const auto lines = value->find("logLines");
            if (lines != value->end() && *lines == Json(run->log.lines)) {
                run->log.lines = {};
                run->log_in_reply = true;
            }
        }
    }
    // Erasing moves the runs: the command is copied first.
    const std::string command = run->command;
    std::erase_if(record.runs, [&](const SessionRun& other) {
        return other.command == command && other.ended && other.serial < serial;
    });
    return find_run(record, serial);
}

Json session_run_word(const SessionRun& run) {
    Json word{{"serial", run.serial},
              {"command", run.command},
              {"label", task_command_label(run.command).value_or(run.command)},
              {"args", run.args},
              {"startedAt", epoch_ms(run.started)}};
    if (!run.ended) return word;
    word["endedAt"] = epoch_ms(run.ended_at);
    word["ok"] = run.ok;
    auto value = parse_json(run.reply);
    word["value"] = value ? std::move(*value) : Json(run.reply);
    // The lines its log file held once the run had ended, each once, whatever
    // the page before had caught of them.
    if (run.log_in_reply) {
        word["logLines"] = word["value"]["logLines"];
    } else if (!run.log.path.empty()) {
        word["logLines"] = run.log.lines;
    }
    return word;
}

Json session_runs_word(const RunRecord& record) {
    Json runs = Json::array();
    for (const auto& run : record.runs) runs.push_back(session_run_word(run));
    return runs;
}

Result<std::vector<uint64_t>> read_run_serials(const CommandArgs& args) {
    return read_id_list(args, "serials", "run serial", kMaxAskedRuns);
}

Json run_states_word(const RunRecord& record, const std::vector<uint64_t>& serials) {
    Json runs = Json::array();
    Json unknown = Json::array();
    for (const uint64_t serial : serials) {
        const auto it = std::find_if(record.runs.begin(), record.runs.end(),
                                     [&](const SessionRun& run) { return run.serial == serial; });
        if (it == record.runs.end()) {
            unknown.push_back(serial);
        } else {
            runs.push_back(session_run_word(*it));
        }
    }
    return Json{{"runs", std::move(runs)}, {"unknown", std::move(unknown)}};
}

}  // namespace ostraval
