#pragma once
// The runs of the window's session, apart from any toolkit: the one memory of
// what ran, which outlives every page. A page shows a run from it, whether it
// made the run itself or came after a page that was lost.
//
// Each task command's call is recorded when the window books it, and its
// reply when it comes, with where the run kept its log; the record keeps the
// last run of each command, nothing older (it is no history).

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "commands/invocation.hpp"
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
    RunLog log;  // no path for a run that captured no log
};

struct RunRecord {
    uint64_t last_serial = 0;
    std::vector<SessionRun> runs;  // at most one per command, in the order they started
};

// A task command's call was booked: its run is the command's last. Returns
// the run's serial, which its reply names.
uint64_t record_run_start(RunRecord& record, std::string command, Json args,
                          std::chrono::system_clock::time_point started);

// The reply of the run `serial` came. The first reply counts; a run that a
// later run of its command replaced is no longer recorded. Returns the run,
// or null when it is not recorded.
const SessionRun* record_run_end(RunRecord& record, uint64_t serial, bool ok, std::string reply,
                                 std::chrono::system_clock::time_point ended, RunLog log);

// A run as a page takes it: {"serial","command","label","args","startedAt"}
// and, once ended, "endedAt", "ok", "value" (the reply) and "logLines" (the
// last 2000 lines its log file held when the run ended, when it has one).
// Times are milliseconds since the epoch.
Json session_run_word(const SessionRun& run);

// Every recorded run, oldest first.
Json session_runs_word(const RunRecord& record);

}  // namespace ostraval
