#pragma once
// The page's calls the window has not yet seen through, apart from any
// toolkit: each from its message until the page has its reply.
//
// A reply handed to the page can still fail to reach it: its script may not
// run, or run and settle nothing. The script says whether the page took the
// reply; until it did, the reply is kept. The page asks after any call that
// waits for a few seconds ("bridge:calls"), and the window answers from this
// book: still being worked on, answered (the reply, handed over once more),
// or unknown: the window holds no such call, and no reply can come.
//
// Replies come in bursts (a share that held hundreds of looks answers them
// all at once), each sent before the page's word on the first comes back: the
// book keeps every one of them until the page took it, bounded by the memory
// they are counted for (kMaxKeptReplyBytes), with no bound of its own on
// their number.
//
// Any script of the page can send calls under ids of its choosing, so the
// book holds its own against them: a call under the id of one it holds is
// refused and never replaces it, the replies it keeps are bounded by the
// memory they are counted for (the oldest dropped first), one question's list
// of ids by its number (kMaxAskedCallIds), and the questions answered by
// their number in a stretch of time (kMaxQuestions). Calls still being worked
// on, and the ids of replies dropped while their scripts were on their way,
// are not bounded here. The bounds lie far beyond a real page, which takes
// each reply as it comes and asks at most two questions every three seconds
// (one after its calls, and one after its runs once its web process was
// restarted).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge.hpp"
#include "commands/invocation.hpp"
#include "korvel/utils/error.hpp"
#include "korvel/utils/json.hpp"

namespace ostraval {

struct BookedCall {
    std::string command;
    bool replied = false;  // the reply is here, kept until the page took it
    bool ok = false;
    std::string json_text;
    bool on_way = false;   // its script is on its way: the page has not yet said whether it took it
    uint64_t place = 0;    // its place among the kept replies, in the order they came
};

// The replies kept for the page until it took them are counted for at most
// this much memory, the newest one aside: it is kept whatever its size, and
// alone when it is larger (it is on its way to the page). Their number has
// no bound of its own: a burst of small replies must never push out replies
// the page is about to take. Each is counted for the size of its text and of
// its command's name and kKeptReplyCost, a measure of the book's own keeping
// of it (its nodes among the calls and among the kept replies, some 200
// bytes, and the allocator's share), so that the memory bound bounds their
// number too: at most 64 MiB / 256 B, 262,144 replies, far beyond any burst
// of a real page.
inline constexpr size_t kMaxKeptReplyBytes = size_t(64) << 20;  // 64 MiB
inline constexpr size_t kKeptReplyCost = 256;
// The ids one "bridge:calls" question may ask after.
inline constexpr size_t kMaxAskedCallIds = 1000;

// The questions ("bridge:calls" and "bridge:runs" alike) answered in one
// stretch of time. A stretch begins with the first question answered once
// the previous stretch is over, and lasts kQuestionStretch: at most
// kMaxQuestions are answered in it, so at most twice as many in any three
// seconds that span the end of one and the start of the next. The page asks
// after its calls at most once every three seconds, and after its runs at
// most once every three seconds, so a flood of questions from another script
// of the page is refused beyond these, costing the window no more than a
// look at the first bytes of each message (bridge_acceptance.hpp). The
// page's calls still get through; its own questions are refused with the
// flood's until the stretch is over, and asked again in its next round.
inline constexpr size_t kMaxQuestions = 10;
inline constexpr std::chrono::seconds kQuestionStretch{3};

struct CallBook {
    std::map<uint64_t, BookedCall> calls;
    std::map<uint64_t, uint64_t> kept;  // the calls whose replies are kept, by their place: oldest reply first
    uint64_t next_place = 0;
    size_t kept_bytes = 0;  // the memory those replies are counted for (kept_reply_bytes)
    // The calls whose kept replies were dropped while their scripts were on
    // their way: given up only if the page then says it did not take them.
    // Each stands for a script the page has still to answer, and is counted
    // in no bound.
    std::set<uint64_t> dropped_on_way;
    // The questions answered since the stretch began.
    std::chrono::steady_clock::time_point stretch_began;
    size_t questions = 0;
};

// The memory a kept reply is counted for: the sizes of its text and of its
// command's name, and kKeptReplyCost.
size_t kept_reply_bytes(const BookedCall& call);

// A call arrived from the page. Refused ("bridge message refused: the call
// id is in use"), the booked call left as it is, while a call of that id is
// booked: the page's own ids are never in use twice, so the call is another
// script's, posing as one of the page's.
Status book_call(CallBook& book, uint64_t id, std::string command);

// Refused as book_call refuses, for the window layer's own questions, which
// are not booked: an answer under a booked id would reach that call's promise.
Status check_call_id_free(const CallBook& book, uint64_t id);

// A question of the window layer's ("bridge:...") arrived at `now`. Refused
// ("bridge message refused: more than 10 questions about calls in 3 seconds")
// when kMaxQuestions were answered already in the stretch that is not over
// at `now`; a refused question is not counted, and begins no stretch.
Status admit_question(CallBook& book, std::chrono::steady_clock::time_point now);

// The refusal admit_question would give a question arriving at `now`,
// counting nothing: a question it would refuse may be refused unread.
Status question_admissible(const CallBook& book, std::chrono::steady_clock::time_point now);

// The call's reply came and its script goes to the page; the reply is kept
// until the page took it. The first reply of a call is the one kept. When the
// kept replies are counted for more than kMaxKeptReplyBytes, the oldest are
// dropped until they fit or this one alone is left: a page that asks after
// one learns that its reply was lost.
// Returns how many replies were given up by it: those the page had already
// said it did not take. One dropped while its script is still on its way is
// given up only if the page says so later (book_settled).
size_t book_reply(CallBook& book, uint64_t id, bool ok, std::string json_text);

// The page said whether it took the reply its script carried, the reply of
// call `id` (its script ran, or could not be handed over: not taken). Taken,
// the reply is no longer kept; not taken, it is kept for the page to ask
// after. Returns how many replies were given up by it: one when the reply was
// dropped while on its way and the page did not take it, else none.
size_t book_settled(CallBook& book, uint64_t id, bool taken);

// The page took the replies of these calls (a question's answer that handed
// them over was taken).
void book_taken(CallBook& book, const std::vector<uint64_t>& ids);

// Replies given up, `count` of them, are counted in `log` and said once (a
// script of the page that sends thousands of calls must not fill the log, nor
// a run's log while it is captured). Returns the warning to write when they
// are the first of their kind, naming how many: "a reply the page did not
// take was dropped: at most 64 MiB of replies are kept for it", or "N replies
// the page did not take were dropped: ..."; nothing for none, or when they
// are counted only (each later one adds one to the log's "N more not shown").
std::optional<std::string> note_dropped_replies(RefusalLog& log, size_t count);

// The numbers under `key` of a question of the page's: {"KEY":[N,...]}, at
// most `most` of them, none twice; `noun` names one in the refusals ("`ids`
// must be an array of call ids").
Result<std::vector<uint64_t>> read_id_list(const CommandArgs& args, std::string_view key, std::string_view noun,
                                           size_t most);

// The ids of a "bridge:calls" question: {"ids":[N,...]}, at most
// kMaxAskedCallIds of them, none twice (each answered reply is handed over
// once).
Result<std::vector<uint64_t>> read_call_ids(const CommandArgs& args);

// The answer to "bridge:calls": {"calls":[{"id":N,"state":"running"},
// {"id":N,"state":"answered","ok":B,"reply":"JSON text"},
// {"id":N,"state":"unknown"}]}, one entry per id asked, in their order. A
// reply whose script is still on its way is handed over too: the page runs
// the scripts in the order they were sent, so the first one settles the call
// and the answer finds it settled (the page takes a reply once), and a
// script that never runs, or whose end is never told, leaves no call waiting.
// `handed` receives the ids whose replies the answer holds.
std::string call_states_reply(const CallBook& book, const std::vector<uint64_t>& ids,
                              std::vector<uint64_t>& handed);

}  // namespace ostraval
