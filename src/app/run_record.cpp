#include "app/run_record.hpp"

#include <algorithm>
#include <utility>

#include "commands/dispatcher.hpp"

namespace ostraval {

namespace {

int64_t epoch_ms(std::chrono::system_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

}  // namespace

uint64_t record_run_start(RunRecord& record, std::string command, Json args,
                          std::chrono::system_clock::time_point started) {
    std::erase_if(record.runs, [&](const SessionRun& run) { return run.command == command; });
    const uint64_t serial = ++record.last_serial;
    record.runs.push_back(SessionRun{.serial = serial, .command = std::move(command), .args = std::move(args),
                                     .started = started});
    return serial;
}

const SessionRun* record_run_end(RunRecord& record, uint64_t serial, bool ok, std::string reply,
                                 std::chrono::system_clock::time_point ended, RunLog log) {
    const auto it = std::find_if(record.runs.begin(), record.runs.end(),
                                 [&](const SessionRun& run) { return run.serial == serial; });
    if (it == record.runs.end()) return nullptr;
    if (it->ended) return &*it;
    it->ended = true;
    it->ended_at = ended;
    it->ok = ok;
    it->reply = std::move(reply);
    it->log = std::move(log);
    return &*it;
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
    if (!run.log.path.empty()) word["logLines"] = run.log.lines;
    return word;
}

Json session_runs_word(const RunRecord& record) {
    Json runs = Json::array();
    for (const auto& run : record.runs) runs.push_back(session_run_word(run));
    return runs;
}

}  // namespace ostraval
