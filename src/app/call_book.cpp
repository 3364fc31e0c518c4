/*
 * Keeps the window's record of the page's calls. book_call enters a call, and book_reply stores
 * its first reply, dropping the oldest kept replies past the byte bound. book_settled and
 * book_taken release replies once the page took them, and call_states_reply answers the page's
 * questions from the same record. `kept` maps each reply's arrival place to its call id, so its
 * first entry is the oldest reply. kept_bytes must change with every reply kept or forgotten, and
 * admit_question bounds questions per stretch.
 */
#include "app/call_book.hpp"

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
    // The bytes are taken off while the call is still there to be measured, and `kept` is erased
    // before `calls` because erasing `it` invalidates it.
    book.kept_bytes -= kept_reply_bytes(it->second);
    book.kept.erase(it->second.place);
    book.calls.erase(it);
}

}  // namespace

size_t kept_reply_bytes(const BookedCall& call) {
    // A reply "{}" to "dialog:open" counts 2 + 11 + 256 = 269 bytes.
    return call.json_text.size() + call.command.size() + kKeptReplyCost;
}

Status check_call_id_free(const CallBook& book, uint64_t id) {
    if (book.calls.contains(id)) return fail("bridge message refused: the call id is in use");
    return {};
}

Status book_call(CallBook& book, uint64_t id, std::string command) {
    TRY(check_call_id_free(book, id));
    // The call starts unreplied: nothing is kept or counted for it until book_reply.
    book.calls.emplace(id, BookedCall{.command = std::move(command)});
    return {};
}

namespace {

// The stretch that a question arriving at `now` opens anew.
bool stretch_over(const CallBook& book, std::chrono::steady_clock::time_point now) {
    // No questions counted means no stretch is running. A stretch begun at t=0 s is over at
    // exactly t=3 s, since the test is >=.
    return book.questions == 0 || now - book.stretch_began >= kQuestionStretch;
}

}  // namespace

Status question_admissible(const CallBook& book, std::chrono::steady_clock::time_point now) {
    // With 10 questions counted since t=0, an eleventh at t=2.9 s is refused; at t=3.0 s the
    // stretch is over and it is admissible.
    if (!stretch_over(book, now) && book.questions >= kMaxQuestions) {
        return fail("bridge message refused: more than {} questions about calls in {} seconds", kMaxQuestions,
                    kQuestionStretch.count());
    }
    return {};
}

Status admit_question(CallBook& book, std::chrono::steady_clock::time_point now) {
    if (stretch_over(book, now)) {
        // Reset before the check, so the first question after a stretch opens the next one and is
        // counted as its first.
        book.stretch_began = now;
        book.questions = 0;
    }
    TRY(question_admissible(book, now));
    ++book.questions;
    return {};
}

size_t book_reply(CallBook& book, uint64_t id, bool ok, std::string json_text) {
    const auto it = book.calls.find(id);
    // An unknown id, or a second reply to a replied call, changes nothing and gives up nothing, so
    // the first reply stays.
    if (it == book.calls.end() || it->second.replied) return 0;
    BookedCall& call = it->second;
    call.replied = true;
    call.ok = ok;
    call.json_text = std::move(json_text);
    call.on_way = true;
    call.place = book.next_place++;
    book.kept.emplace(call.place, id);
    book.kept_bytes += kept_reply_bytes(call);

    // The oldest replies make room; the newest stays.
    size_t given_up = 0;
    // The size > 1 test keeps the newest reply even when it alone exceeds the bound. Every id in
    // `kept` names a call in `calls`, since forget_kept removes both together.
    while (book.kept.size() > 1 && book.kept_bytes > kMaxKeptReplyBytes) {
        const auto oldest = book.calls.find(book.kept.begin()->second);
        if (oldest->second.on_way) {
            // Its fate waits for the page's word: book_settled gives it up only if the page did
            // not take it.
            book.dropped_on_way.insert(oldest->first);
        } else {
            ++given_up;
        }
        forget_kept(book, oldest);
    }
    return given_up;
}

size_t book_settled(CallBook& book, uint64_t id, bool taken) {
    // The id of a reply dropped on its way returns before `calls` is searched, because its call is
    // already erased there.
    if (book.dropped_on_way.erase(id) > 0) return taken ? 0 : 1;
    const auto it = book.calls.find(id);
    if (it == book.calls.end() || !it->second.replied) return 0;
    if (taken) {
        forget_kept(book, it);
    } else {
        // No longer on its way, so if it is dropped later, book_reply counts it as given up at
        // once.
        it->second.on_way = false;
    }
    return 0;
}

void book_taken(CallBook& book, const std::vector<uint64_t>& ids) {
    for (const uint64_t id : ids) {
        const auto it = book.calls.find(id);
        // Ids whose replies were dropped, or already taken, are skipped.
        if (it != book.calls.end() && it->second.replied) forget_kept(book, it);
    }
}

namespace {

std::string dropped_replies_text(size_t count) {
    // The shift turns bytes into MiB: 64 << 20 gives 64.
    const size_t mib = kMaxKeptReplyBytes >> 20;
    if (count == 1) {
        return fmt::format("a reply the page did not take was dropped: at most {} MiB of replies are kept for it", mib);
    }
    return fmt::format("{} replies the page did not take were dropped: at most {} MiB of replies are kept for it",
                       count, mib);
}

}  // namespace

std::optional<std::string> note_dropped_replies(RefusalLog& log, size_t count) {
    if (count == 0) return std::nullopt;
    // Counted under one kind whatever their number: the first line names
    // them all, and each later one is one more not shown.
    const std::string kind = dropped_replies_text(1);
    if (note_refusal(log, kind)) return dropped_replies_text(count);
    // The first was noted in the call above; for a count of 3, two more are noted here.
    for (size_t i = 1; i < count; ++i) (void)note_refusal(log, kind);
    return std::nullopt;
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
        // [4,4] is refused at the second 4.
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
            // The caller releases these with book_taken once the answer was taken.
            handed.push_back(id);
        }
        calls.push_back(std::move(entry));
    }
    return json_compact(Json{{"calls", std::move(calls)}});
}

}  // namespace ostraval
