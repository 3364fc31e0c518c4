#pragma once
// One call of a command from the page, as the window layer hands it over.
//
// This is the whole contract between the window (or a test) and the command
// side: a name, the arguments, and a channel that takes exactly one answer.

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvel/run/run_result.hpp"

namespace ostraval {

// The call's arguments: a JSON value whose objects keep the page's key order,
// or a raw byte payload, which carries no keys at all.
struct RawPayload {
    std::string bytes;
};
using CommandArgs = std::variant<nlohmann::ordered_json, RawPayload>;

// Takes exactly one answer per call, from any thread. Success carries the
// compact JSON text of the result; failure carries a JSON value (every failure
// this system produces is a JSON string holding the error text).
class ReplySink {
public:
    virtual ~ReplySink() = default;
    virtual void resolve(std::string json_text) = 0;
    virtual void reject(std::string json_text) = 0;
    // The log the run behind the call kept, told before the answer by a task
    // that captured one: where its file is, and the lines it holds, read on
    // the task's thread once the run has ended.
    virtual void run_log(RunLog /*log*/) {}
    // Told by a task, on its thread and before the answer, once the back end
    // has taken the call and its run has begun: its arguments read and, for
    // a workflow, its console capture begun. Never told of a call refused
    // before that (bad arguments, another run holding the console).
    virtual void run_began() {}
};

struct Invocation {
    std::string command;
    CommandArgs args;
    std::shared_ptr<ReplySink> reply;
};

}  // namespace ostraval
