// Stands in for the command dispatcher until the real one is on this branch:
// just enough commands, with the dispatcher's reply forms, for the window
// test to drive the bridge. Compiled only into the window test host, and only
// while src/commands/dispatcher.cpp does not exist.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "commands/dispatcher.hpp"
#include "korvel/run_capture.hpp"
#include "korvel/utils/json.hpp"

namespace ostraval {

namespace {

// Answers a handful of commands for the window test host, using the reply forms the window
// expects. File and folder queries resolve at once on the calling thread. Clearing a folder and
// comparing a ZC archive run on a detached thread and reply when they finish. dispatch_command
// returns false for any other name, leaving that reply to its caller.
std::optional<std::string> text_arg(const CommandArgs& args, const char* key) {
    const Json* object = std::get_if<Json>(&args);
    if (object == nullptr || !object->is_object()) return std::nullopt;
    const auto it = object->find(key);
    if (it == object->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The message is wrapped as a JSON string and compacted, so the rejection carries quoted, escaped
// text rather than bare words.
std::string invalid(std::string_view key, std::string_view command) {
    return json_compact(Json(fmt::format("invalid args `{}` for command `{}`: missing or not a string", key, command)));
}

}  // namespace

const WorkflowBodies& default_workflow_bodies() {
    // A single default-constructed set shared by every caller, built on first use as a
    // function-local static.
    static const WorkflowBodies bodies;
    return bodies;
}

bool dispatch_command(Invocation invocation, const WorkflowBodies& bodies) {
    namespace fs = std::filesystem;
    const std::string& command = invocation.command;
    // The sink is bound before invocation may be moved into a thread below; only the synchronous
    // branches use this reference.
    ReplySink& reply = *invocation.reply;
    if (command == "cmd_get_ui_log") {
        reply.resolve(cmd_get_ui_log());
        return true;
    }
    if (command == "cmd_read_text_file" || command == "cmd_dir_exists" || command == "cmd_dir_is_empty" ||
        command == "cmd_open_path") {
        const auto path = text_arg(invocation.args, "path");
        // A missing or non-string path rejects the call but still returns true, since the command
        // name was recognised.
        if (!path) {
            reply.reject(invalid("path", command));
            return true;
        }
        // Passing ec selects the non-throwing overloads, which return false on error, so a missing
        // folder answers false for both queries.
        std::error_code ec;
        if (command == "cmd_read_text_file") {
            // The file is read whole in binary, so bytes pass through unchanged. A file that
            // cannot be opened reads as empty content, and truncated is always false.
            std::ifstream in(*path, std::ios::binary);
            const std::string content(std::istreambuf_iterator<char>(in), {});
            reply.resolve(json_compact(Json{{"content", content}, {"truncated", false}}));
        } else if (command == "cmd_dir_exists") {
            reply.resolve(fs::is_directory(*path, ec) ? "true" : "false");
        } else if (command == "cmd_dir_is_empty") {
            reply.resolve(fs::is_empty(*path, ec) ? "true" : "false");
        } else {
            reply.resolve("null");
        }
        return true;
    }
    if (command == "cmd_clear_dir" || command == "cmd_compare_zc") {
        // The thread takes ownership of the invocation and its reply sink. bodies is captured by
        // reference and must outlive the thread. The caller gets true back before any reply is
        // sent.
        std::thread([invocation = std::move(invocation), &bodies]() {
            if (invocation.command == "cmd_clear_dir") {
                const auto path = text_arg(invocation.args, "path");
                std::error_code ec;
                // Removes each entry inside path but keeps the folder itself. Errors are absorbed
                // by ec, and the reply is null either way.
                for (const auto& entry : std::filesystem::directory_iterator(*path, ec)) {
                    std::filesystem::remove_all(entry.path(), ec);
                }
                invocation.reply->resolve("null");
                return;
            }
            // The record is built from args.input.path. The result becomes a serialized run result
            // on success, or the error message as a JSON string on failure.
            const Json& input = std::get<Json>(invocation.args).at("input");
            CompareZcInput record{input.at("path").get<std::string>()};
            auto result = bodies.compare_zc(record);
            if (result) invocation.reply->resolve(serialize_run_result(*result));
            else invocation.reply->reject(json_compact(Json(result.error().message())));
        }).detach();
        return true;
    }
    return false;
}

}  // namespace ostraval
