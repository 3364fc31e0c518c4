#include "app/call_book.hpp"

#include <utility>
#include <variant>

#include "korvel/utils/json.hpp"

namespace ostraval {

void book_call(CallBook& book, uint64_t id, std::string command) {
    book.calls[id] = BookedCall{.command = std::move(command)};
}

void book_reply(CallBook& book, uint64_t id, bool ok, std::string json_text) {
    const auto it = book.calls.find(id);
    if (it == book.calls.end()) return;
    BookedCall& call = it->second;
    call.replied = true;
    call.ok = ok;
    call.json_text = std::move(json_text);
}

void book_task_reply(CallBook& book, uint64_t id, TaskCall call, std::chrono::system_clock::time_point ended) {
    const auto it = book.calls.find(id);
    if (it == book.calls.end() || !it->second.replied) return;
    it->second.task = std::move(call);
    it->second.ended = ended;
}

std::vector<BookedCall> take_untaken_task_replies(CallBook& book) {
    std::vector<BookedCall> out;
    for (auto it = book.calls.begin(); it != book.calls.end();) {
        if (it->second.replied && it->second.task) {
            out.push_back(std::move(it->second));
            it = book.calls.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

void book_taken(CallBook& book, const std::vector<uint64_t>& ids) {
    for (const uint64_t id : ids) {
        const auto it = book.calls.find(id);
        if (it != book.calls.end() && it->second.replied) book.calls.erase(it);
    }
}

Result<std::vector<uint64_t>> read_call_ids(const CommandArgs& args) {
    const Json* object = std::get_if<Json>(&args);
    if (object == nullptr || !object->is_object()) return fail("the arguments must be an object");
    const auto ids = object->find("ids");
    if (ids == object->end() || !ids->is_array()) return fail("`ids` must be an array of call ids");
    std::vector<uint64_t> out;
    for (const auto& id : *ids) {
        if (!id.is_number_unsigned()) return fail("`ids` must be an array of call ids");
        out.push_back(id.get<uint64_t>());
    }
    return out;
}

std::string call_states_reply(const CallBook& book, const std::vector<uint64_t>& ids,
                              std::vector<uint64_t>& handed) {
    Json calls = Json::array();
    for (const uint64_t id : ids) {
        Json entry{{"id", id}};
        const auto it = book.calls.find(id);
        if (it == book.calls.end()) {
            entry["state"] = "unknown";
        } else if (!it->second.replied) {
            entry["state"] = "running";
        } else {
            entry["state"] = "answered";
            entry["ok"] = it->second.ok;
            entry["reply"] = it->second.json_text;
            handed.push_back(id);
        }
        calls.push_back(std::move(entry));
    }
    return json_compact(Json{{"calls", std::move(calls)}});
}

}  // namespace ostraval
