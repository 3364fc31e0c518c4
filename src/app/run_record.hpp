#pragma once
// The runs of the window's session, apart from any toolkit: the one memory of
// what ran, which outlives every page. A page shows a run from it, whether it
// made the run itself or came after a page that was lost.
//
// A task command's run is recorded once the back end has taken it and the run
// has begun (a call it refused never ran: another run holds the console, its
// arguments are bad), and its reply when it comes, with the log the run kept;
// the record keeps the last run of each command, and an older one only while
// it still goes on (it is no history). A page that follows a run asks after
// its end here: the window's word of it may never have reached the page.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "commands/invocation.hpp"
#include "korvel/utils/error.hpp"
#include "korvel/utils/json.hpp"

namespace ostraval {

struct SessionRun {
    uint64_t serial = 0;  // the runs of the session in the order they started
    std::string command;
    Json args;  // as the page sent them
    std::chrono::system_clock::time_point started;
    bool ended = false;
    std::chrono::system_clock::time_point ended_at;
    bool ok = false;
    std::string reply;     // the reply's JSON text
    // No path for a run that captured no log. No lines when the reply holds
    // them ("logLines" of a successful run's result): they are kept once.
    RunLog log;
    bool log_in_reply = false;
};

struct RunRecord {
    uint64_t last_serial = 0;
    // In the order they started: the last run of each command, and before
    // it any older run of that command that still went on when it began.
    std::vector<SessionRun> runs;
};

// The back end took a task command's call and its run began: it is the
// command's last. It replaces the command's ended run, never one that still
// goes on. Returns the run's serial, which its reply names.
uint64_t record_run_start(RunRecord& record, std::string command, Json args,
                          std::chrono::system_clock::time_point started);

// The reply of the run `serial` came. The first reply counts; a run that a
// later run of its command replaced is no longer recorded. An older ended run
// of the command goes. Returns the run, or null when it is not recorded.
const SessionRun* record_run_end(RunRecord& record, uint64_t serial, bool ok, std::string reply,
                                 std::chrono::system_clock::time_point ended, RunLog log);

// A run as a page takes it: {"serial","command","label","args","startedAt"}
// and, once ended, "endedAt", "ok", "value" (the reply) and "logLines" (the
// last 2000 lines its log file held when the run ended, when it has one).
// Times are milliseconds since the epoch.
Json session_run_word(const SessionRun& run);

// Every recorded run, oldest first.
Json session_runs_word(const RunRecord& record);

// The serials of a "bridge:runs" question, by which a page asks after the
// runs it follows: {"serials":[N,...]}, at most kMaxAskedRuns of them, none
// twice.
inline constexpr size_t kMaxAskedRuns = 100;
Result<std::vector<uint64_t>> read_run_serials(const CommandArgs& args);

// The answer to "bridge:runs": {"runs":[...],"unknown":[N,...]}: each run
// asked after that the record holds, as session_run_word shows it (ended or
// still going on), and the serials of those it does not hold (no end of
// theirs can come), both in the order asked.
Json run_states_word(const RunRecord& record, const std::vector<uint64_t>& serials);

}  // namespace ostraval
