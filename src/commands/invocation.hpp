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
};

struct Invocation {
    std::string command;
    CommandArgs args;
    std::shared_ptr<ReplySink> reply;
};

}  // namespace ostraval
