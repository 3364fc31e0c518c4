#include "app/call_book.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "korvel/utils/json.hpp"

namespace ostraval {

namespace {

// Takes a kept reply out of the book: its call, and its place among the
// kept ones.
void forget_kept(CallBook& book, std::map<uint64_t, BookedCall>::iterator it) {
    book.kept_bytes -= it->second.json_text.size();
    const auto place = std::find(book.kept.begin(), book.kept.end(), it->first);
    if (place != book.kept.end()) book.kept.erase(place);
    book.calls.erase(it);
}

}  // namespace

Status check_call_id_free(const CallBook& book, uint64_t id) {
    if (book.calls.contains(id)) return fail("bridge message refused: the call id is in use");
    return {};
}

Status book_call(CallBook& book, uint64_t id, std::string command) {
    TRY(check_call_id_free(book, id));
    book.calls.emplace(id, BookedCall{.command = std::move(command)});
    return {};
}

namespace {

// The stretch that a question arriving at `now` opens anew.
bool stretch_over(const CallBook& book, std::chrono::steady_clock::time_point now) {
    return book.questions == 0 || now - book.stretch_began >= kQuestionStretch;
}

}  // namespace

Status question_admissible(const CallBook& book, std::chrono::steady_clock::time_point now) {
    if (!stretch_over(book, now) && book.questions >= kMaxQuestions) {
        return fail("bridge message refused: more than {} questions about calls in {} seconds", kMaxQuestions,
                    kQuestionStretch.count());
    }
    return {};
}

Status admit_question(CallBook& book, std::chrono::steady_clock::time_point now) {
    if (stretch_over(book, now)) {
        book.stretch_began = now;
        book.questions = 0;
    }
    TRY(question_admissible(book, now));
    ++book.questions;
    return {};
}

std::vector<uint64_t> book_reply(CallBook& book, uint64_t id, bool ok, std::string json_text) {
    const auto it = book.calls.find(id);
    if (it == book.calls.end() || it->second.replied) return {};
    BookedCall& call = it->second;
    call.replied = true;
    call.ok = ok;
    call.json_text = std::move(json_text);
    book.kept.push_back(id);
    book.kept_bytes += call.json_text.size();

    // The oldest untaken replies make room; the newest stays.
    std::vector<uint64_t> dropped;
    while (book.kept.size() > 1 &&
           (book.kept.size() > kMaxKeptReplies || book.kept_bytes > kMaxKeptReplyBytes)) {
        const uint64_t oldest = book.kept.front();
        dropped.push_back(oldest);
        forget_kept(book, book.calls.find(oldest));
    }
    return dropped;
}

void book_taken(CallBook& book, const std::vector<uint64_t>& ids) {
    for (const uint64_t id : ids) {
        const auto it = book.calls.find(id);
        if (it != book.calls.end() && it->second.replied) forget_kept(book, it);
    }
}

std::optional<std::string> note_dropped_replies(RefusalLog& log, size_t count) {
    const std::string text = fmt::format(
        "a reply the page did not take was dropped: at most {} replies ({} MiB) are kept for it", kMaxKeptReplies,
        kMaxKeptReplyBytes >> 20);
    bool first = false;
    for (size_t i = 0; i < count; ++i) first = note_refusal(log, text) || first;
    if (!first) return std::nullopt;
    return text;
}

Result<std::vector<uint64_t>> read_id_list(const CommandArgs& args, std::string_view key, std::string_view noun,
                                           size_t most) {
    const Json* object = std::get_if<Json>(&args);
    if (object == nullptr || !object->is_object()) return fail("the arguments must be an object");
    const auto ids = object->find(key);
    if (ids == object->end() || !ids->is_array()) return fail("`{}` must be an array of {}s", key, noun);
    // Counted before anything is read: a question about a million ids costs
    // no more than one about the most allowed and one.
    if (ids->size() > most) return fail("`{}` may hold at most {} {}s", key, most, noun);
    std::vector<uint64_t> out;
    std::set<uint64_t> seen;
    for (const auto& id : *ids) {
        if (!id.is_number_unsigned()) return fail("`{}` must be an array of {}s", key, noun);
        if (!seen.insert(id.get<uint64_t>()).second) return fail("`{}` must not repeat a {}", key, noun);
        out.push_back(id.get<uint64_t>());
    }
    return out;
}

Result<std::vector<uint64_t>> read_call_ids(const CommandArgs& args) {
    return read_id_list(args, "ids", "call id", kMaxAskedCallIds);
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
