#include "app/call_book.hpp"

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge.hpp"
#include "korvel/utils/json.hpp"

namespace ostraval {
namespace {

std::string states(const CallBook& book, const std::vector<uint64_t>& ids, std::vector<uint64_t>& handed) {
    return json_compact(parse_json(call_states_reply(book, ids, handed)).value()["calls"]);
}

// A call is running until its reply comes; the reply is kept until the page
// took it, and handed over whenever the page asks, also after its script
// failed or settled nothing.
TEST(CallBook, FollowsEachCallUntilThePageTookItsReply) {
    CallBook book;
    ASSERT_TRUE(book_call(book, 1, "cmd_get_ui_log"));
    ASSERT_TRUE(book_call(book, 2, "cmd_compare"));
    ASSERT_TRUE(book_call(book, 3, "cmd_dir_exists"));
    std::vector<uint64_t> handed;
    EXPECT_EQ(states(book, {1, 2, 3, 9}, handed),
              R"([{"id":1,"state":"running"},{"id":2,"state":"running"},{"id":3,"state":"running"},)"
              R"({"id":9,"state":"unknown"}])");

    for (const auto& [id, ok, text] : std::vector<std::tuple<uint64_t, bool, std::string>>{
             {1, true, R"({"logLines":[]})"}, {2, true, R"({"message":"Compare completed."})"},
             {3, false, R"("path not found")"}}) {
        EXPECT_EQ(book_reply(book, id, ok, text), 0u);
    }
    // On their way, and handed over again to a page that asks already.
    EXPECT_EQ(states(book, {2}, handed),
              R"([{"id":2,"state":"answered","ok":true,"reply":"{\"message\":\"Compare completed.\"}"}])");
    handed.clear();

    // The page took 1; its script for 2 settled nothing; 3's is on its way.
    EXPECT_EQ(book_settled(book, 1, true), 0u);
    EXPECT_EQ(book_settled(book, 2, false), 0u);
    EXPECT_EQ(states(book, {1, 2, 3}, handed),
              R"([{"id":1,"state":"unknown"},)"
              R"({"id":2,"state":"answered","ok":true,"reply":"{\"message\":\"Compare completed.\"}"},)"
              R"({"id":3,"state":"answered","ok":false,"reply":"\"path not found\""}])");
    EXPECT_EQ(handed, (std::vector<uint64_t>{2, 3}));

    book_taken(book, handed);  // the answer that handed them over was taken
    EXPECT_TRUE(book.calls.empty());
    EXPECT_TRUE(book.kept.empty());
    EXPECT_EQ(book.kept_bytes, 0u);
}

// Another script of the page sends calls under the ids of the page's own:
// while a call of that id is booked, the newcomer is refused and the booked
// call goes on as it was, its own reply the one kept. A question under a
// booked id is refused alike. Once the page took the reply, the id is free.
TEST(CallBook, RefusesACallUnderTheIdOfABookedOne) {
    const std::string in_use = "bridge message refused: the call id is in use";
    CallBook book;
    ASSERT_TRUE(book_call(book, 7, "cmd_prepare_zc"));
    for (const char* command : {"cmd_dir_exists", "cmd_prepare_zc"}) {
        const Status again = book_call(book, 7, command);
        ASSERT_FALSE(again) << command;
        EXPECT_EQ(again.error().message(), in_use);
    }
    ASSERT_FALSE(check_call_id_free(book, 7));
    EXPECT_EQ(check_call_id_free(book, 7).error().message(), in_use);
    EXPECT_TRUE(check_call_id_free(book, 8));
    std::vector<uint64_t> handed;
    EXPECT_EQ(states(book, {7}, handed), R"([{"id":7,"state":"running"}])");
    EXPECT_EQ(book.calls.at(7).command, "cmd_prepare_zc");

    // Answered and not yet taken: still in use; the first reply is the one kept.
    EXPECT_EQ(book_reply(book, 7, true, R"({"message":"Prepare ZC completed."})"), 0u);
    EXPECT_EQ(book_reply(book, 7, true, "true"), 0u);
    EXPECT_FALSE(book_call(book, 7, "cmd_dir_exists"));
    EXPECT_EQ(states(book, {7}, handed),
              R"([{"id":7,"state":"answered","ok":true,"reply":"{\"message\":\"Prepare ZC completed.\"}"}])");
    EXPECT_EQ(book.kept_bytes, std::string(R"({"message":"Prepare ZC completed."})").size() +
                                   std::string("cmd_prepare_zc").size() + kKeptReplyCost);

    EXPECT_EQ(book_settled(book, 7, true), 0u);
    EXPECT_TRUE(book_call(book, 7, "cmd_dir_exists"));
}

// A share that held thousands of looks comes back and they all answer at
// once: every reply is sent before the page's word on the first comes back.
// Each is kept until the page took it, and a page that asks after them (its
// scripts did not reach it) is handed every one; nothing is given up.
TEST(CallBook, KeepsEveryReplyOfABurstUntilThePageTookIt) {
    CallBook book;
    RefusalLog log;
    const uint64_t looks = 20'000;
    size_t given_up = 0;
    for (uint64_t id = 1; id <= looks; ++id) ASSERT_TRUE(book_call(book, id, "cmd_dir_exists"));
    for (uint64_t id = 1; id <= looks; ++id) given_up += book_reply(book, id, true, id % 2 == 0 ? "true" : "false");
    EXPECT_EQ(given_up, 0u);
    EXPECT_EQ(book.kept.size(), looks);

    for (uint64_t first = 1; first <= looks; first += kMaxAskedCallIds) {
        std::vector<uint64_t> ids;
        for (uint64_t id = first; id < first + kMaxAskedCallIds && id <= looks; ++id) ids.push_back(id);
        std::vector<uint64_t> handed;
        const Json calls = parse_json(call_states_reply(book, ids, handed)).value()["calls"];
        ASSERT_EQ(handed, ids);
        for (const Json& call : calls) {
            ASSERT_EQ(call["state"], "answered") << call;
            ASSERT_EQ(call["reply"], call["id"].get<uint64_t>() % 2 == 0 ? "true" : "false") << call;
        }
    }

    // The page's word on each comes back: taken.
    for (uint64_t id = 1; id <= looks; ++id) given_up += book_settled(book, id, true);
    EXPECT_EQ(given_up, 0u);
    EXPECT_FALSE(note_dropped_replies(log, given_up));
    EXPECT_TRUE(log.kinds.empty());
    EXPECT_TRUE(book.calls.empty());
    EXPECT_TRUE(book.kept.empty());
    EXPECT_EQ(book.kept_bytes, 0u);
}

// Replies the page never takes (calls another script sent and never waits
// for) are kept until their memory passes the bound: then the oldest make
// room, and one is given up, and said, only once the page said it did not
// take it: a reply dropped while its script is on its way and then taken was
// never lost. The first warning names how many went with it; later ones are
// counted. The newest reply stays whatever its size.
TEST(CallBook, GivesUpRepliesOnlyWhenTheirMemoryPassesTheBound) {
    const std::string read = "cmd_read_text_file";
    const std::string one = "a reply the page did not take was dropped: at most 64 MiB of replies are kept for it";
    CallBook book;
    RefusalLog log;
    size_t given_up = 0;
    const auto reply = [&](uint64_t id, const std::string& command, std::string text) {
        EXPECT_TRUE(book_call(book, id, command));
        given_up = book_reply(book, id, true, std::move(text));
    };

    // Four replies of a quarter of the bound each, their books' keeping
    // counted: the bound is reached, not passed, and nothing goes.
    const std::string quarter(kMaxKeptReplyBytes / 4 - kKeptReplyCost - read.size(), 'x');
    for (uint64_t id = 1; id <= 4; ++id) {
        reply(id, read, quarter);
        EXPECT_EQ(given_up, 0u) << id;
    }
    EXPECT_EQ(book.kept_bytes, kMaxKeptReplyBytes);
    ASSERT_TRUE(book_call(book, 100, "cmd_compare"));  // a running call is no kept reply: never dropped

    // The page did not take 1 and 2; 3 and 4 are still on their way.
    EXPECT_EQ(book_settled(book, 1, false), 0u);
    EXPECT_EQ(book_settled(book, 2, false), 0u);

    // One small reply more passes the bound: the oldest, which the page did
    // not take, is given up.
    reply(5, "cmd_dir_exists", "true");
    EXPECT_EQ(given_up, 1u);
    EXPECT_EQ(note_dropped_replies(log, given_up), one);
    std::vector<uint64_t> handed;
    EXPECT_EQ(states(book, {1, 100, 5}, handed),
              R"([{"id":1,"state":"unknown"},{"id":100,"state":"running"},)"
              R"({"id":5,"state":"answered","ok":true,"reply":"true"}])");
    EXPECT_EQ(book.kept.size(), 4u);  // 2, 3, 4 and 5
    handed.clear();

    // A reply larger than the bound pushes out every older one and stays.
    // Of those, 2 is given up now; 3, 4 and 5 were on their way and wait for
    // the page's word. Said once already: counted, not said again.
    reply(6, read, std::string(kMaxKeptReplyBytes + 1, 'y'));
    EXPECT_EQ(given_up, 1u);
    EXPECT_FALSE(note_dropped_replies(log, given_up));
    EXPECT_EQ(book.kept, (std::map<uint64_t, uint64_t>{{book.calls.at(6).place, 6}}));
    EXPECT_EQ(book.kept_bytes, kMaxKeptReplyBytes + 1 + read.size() + kKeptReplyCost);
    EXPECT_EQ(states(book, {3, 4, 5, 100}, handed),
              R"([{"id":3,"state":"unknown"},{"id":4,"state":"unknown"},{"id":5,"state":"unknown"},)"
              R"({"id":100,"state":"running"}])");
    EXPECT_TRUE(handed.empty());
    // The page took 3; 4 and 5 it did not: given up now.
    EXPECT_EQ(book_settled(book, 3, true), 0u);
    EXPECT_EQ(book_settled(book, 4, false), 1u);
    EXPECT_EQ(book_settled(book, 5, false), 1u);
    EXPECT_TRUE(book.dropped_on_way.empty());
    (void)note_dropped_replies(log, 1);
    (void)note_dropped_replies(log, 1);
    EXPECT_EQ(refusal_summary(log), (std::vector<std::string>{one + " (3 more not shown)"}));

    EXPECT_EQ(book_settled(book, 6, true), 0u);
    EXPECT_TRUE(book.kept.empty());
    EXPECT_EQ(book.kept_bytes, 0u);

    // Several given up by one reply are named in the first warning; the
    // summary counts only those said in no line.
    CallBook again;
    RefusalLog fresh;
    for (uint64_t id = 1; id <= 3; ++id) {
        ASSERT_TRUE(book_call(again, id, read));
        ASSERT_EQ(book_reply(again, id, true, quarter), 0u);
        ASSERT_EQ(book_settled(again, id, false), 0u);
    }
    ASSERT_TRUE(book_call(again, 4, read));
    const size_t three = book_reply(again, 4, true, std::string(kMaxKeptReplyBytes, 'z'));
    EXPECT_EQ(three, 3u);
    EXPECT_EQ(note_dropped_replies(fresh, three),
              "3 replies the page did not take were dropped: at most 64 MiB of replies are kept for it");
    EXPECT_TRUE(refusal_summary(fresh).empty());
    EXPECT_FALSE(note_dropped_replies(fresh, 2));
    EXPECT_EQ(refusal_summary(fresh), (std::vector<std::string>{one + " (2 more not shown)"}));
}

// Another script of the page floods the window with questions: beyond the
// bound they are refused before anything is read of them, and the page's own
// question, which comes every few seconds, is answered once the stretch the
// flood fell in is over, however long the flood went on within it.
TEST(CallBook, AnswersABoundedNumberOfQuestionsInAStretchOfTime) {
    using namespace std::chrono_literals;
    const std::string too_many = "bridge message refused: more than 10 questions about calls in 3 seconds";
    CallBook book;
    ASSERT_TRUE(book_call(book, 42, "cmd_compare"));
    const std::chrono::steady_clock::time_point start{1h};

    size_t admitted = 0;
    for (int i = 0; i < 2000; ++i) {
        const Status question = admit_question(book, start + i * 1ms);  // the last at 1.999 s
        if (question) {
            ++admitted;
            continue;
        }
        ASSERT_EQ(question.error().message(), too_many) << i;
    }
    EXPECT_EQ(admitted, kMaxQuestions);
    EXPECT_FALSE(admit_question(book, start + kQuestionStretch - 1ms));

    // The page's own question, in the next stretch, and its answer.
    ASSERT_TRUE(admit_question(book, start + kQuestionStretch));
    std::vector<uint64_t> handed;
    EXPECT_EQ(states(book, {42}, handed), R"([{"id":42,"state":"running"}])");

    // A page asking at its own pace, or a few times faster, is never refused.
    CallBook paced;
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(admit_question(paced, start + i * 500ms)) << i;
}

TEST(CallBook, ReadsTheIdsItIsAskedAbout) {
    const auto args = [](const char* text) { return CommandArgs{parse_json(text).value()}; };
    EXPECT_EQ(read_call_ids(args(R"({"ids":[4,7]})")).value(), (std::vector<uint64_t>{4, 7}));
    for (const char* bad : {R"({"ids":4})", R"({"ids":[-1]})", R"({"ids":["4"]})", R"({"ids":[1.5]})", "{}", "[]"}) {
        EXPECT_FALSE(read_call_ids(args(bad))) << bad;
    }
    EXPECT_FALSE(read_call_ids(CommandArgs{RawPayload{"ids"}}));

    // The ids of one question are capped and distinct: each answered reply is
    // handed over once, and a question never costs more than the cap.
    const auto many = [](size_t count, bool repeat) {
        Json ids = Json::array();
        for (size_t i = 0; i < count; ++i) ids.push_back(repeat ? size_t{1} : i + 1);
        return CommandArgs{Json{{"ids", std::move(ids)}}};
    };
    EXPECT_EQ(read_call_ids(many(kMaxAskedCallIds, false)).value().size(), kMaxAskedCallIds);
    const auto too_many = read_call_ids(many(kMaxAskedCallIds + 1, false));
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().message(), "`ids` may hold at most 1000 call ids");
    EXPECT_FALSE(read_call_ids(many(1'000'000, false)));
    const auto repeated = read_call_ids(args(R"({"ids":[3,4,3]})"));
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().message(), "`ids` must not repeat a call id");
    EXPECT_FALSE(read_call_ids(many(2, true)));
}

}  // namespace
}  // namespace ostraval
