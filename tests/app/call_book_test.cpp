#include "app/call_book.hpp"

#include <deque>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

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
        EXPECT_TRUE(book_reply(book, id, ok, text).empty());
    }
    // On their way, and handed over again to a page that asks already.
    EXPECT_EQ(states(book, {2}, handed),
              R"([{"id":2,"state":"answered","ok":true,"reply":"{\"message\":\"Compare completed.\"}"}])");
    handed.clear();

    book_taken(book, {1});  // 2 and 3 were not taken
    EXPECT_EQ(states(book, {1, 2, 3}, handed),
              R"([{"id":1,"state":"unknown"},)"
              R"({"id":2,"state":"answered","ok":true,"reply":"{\"message\":\"Compare completed.\"}"},)"
              R"({"id":3,"state":"answered","ok":false,"reply":"\"path not found\""}])");
    EXPECT_EQ(handed, (std::vector<uint64_t>{2, 3}));

    book_taken(book, handed);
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
    EXPECT_TRUE(book_reply(book, 7, true, R"({"message":"Prepare ZC completed."})").empty());
    EXPECT_TRUE(book_reply(book, 7, true, "true").empty());
    EXPECT_FALSE(book_call(book, 7, "cmd_dir_exists"));
    EXPECT_EQ(states(book, {7}, handed),
              R"([{"id":7,"state":"answered","ok":true,"reply":"{\"message\":\"Prepare ZC completed.\"}"}])");
    EXPECT_EQ(book.kept_bytes, std::string(R"({"message":"Prepare ZC completed."})").size());

    book_taken(book, {7});
    EXPECT_TRUE(book_call(book, 7, "cmd_dir_exists"));
}

// Replies the page never takes (calls another script sent and never waits
// for) are kept no further than the bounds: the oldest untaken ones go first,
// by count and by bytes, and the newest stays whatever its size.
TEST(CallBook, KeepsTheUntakenRepliesWithinItsBounds) {
    CallBook book;
    const uint64_t calls = kMaxKeptReplies + 40;
    std::vector<uint64_t> dropped;
    for (uint64_t id = 1; id <= calls; ++id) {
        ASSERT_TRUE(book_call(book, id, "cmd_dir_exists"));
        for (const uint64_t gone : book_reply(book, id, true, "true")) dropped.push_back(gone);
    }
    std::vector<uint64_t> oldest(40);
    for (uint64_t i = 0; i < 40; ++i) oldest[i] = i + 1;
    EXPECT_EQ(dropped, oldest);
    EXPECT_EQ(book.kept.size(), kMaxKeptReplies);
    EXPECT_EQ(book.calls.size(), kMaxKeptReplies);
    EXPECT_EQ(book.kept_bytes, kMaxKeptReplies * 4);
    std::vector<uint64_t> handed;
    EXPECT_EQ(states(book, {1, calls}, handed),
              R"([{"id":1,"state":"unknown"},{"id":)" + std::to_string(calls) +
                  R"(,"state":"answered","ok":true,"reply":"true"}])");

    // A running call is no kept reply: it is never dropped.
    ASSERT_TRUE(book_call(book, 1000, "cmd_compare"));
    // Bytes: a reply of a quarter of the bound pushes out whatever older
    // replies the bound no longer holds; one larger than the bound pushes out
    // every older one and stays.
    const std::string quarter(kMaxKeptReplyBytes / 4, 'x');
    for (uint64_t id = 2000; id < 2004; ++id) {
        ASSERT_TRUE(book_call(book, id, "cmd_read_text_file"));
        (void)book_reply(book, id, true, quarter);
    }
    EXPECT_LE(book.kept_bytes, kMaxKeptReplyBytes);
    EXPECT_EQ(book.kept.front(), 2000u);
    EXPECT_EQ(book.kept.size(), 4u);
    ASSERT_TRUE(book_call(book, 3000, "cmd_read_text_file"));
    EXPECT_EQ(book_reply(book, 3000, true, std::string(kMaxKeptReplyBytes + 1, 'y')),
              (std::vector<uint64_t>{2000, 2001, 2002, 2003}));
    EXPECT_EQ(book.kept, (std::deque<uint64_t>{3000}));
    EXPECT_EQ(book.kept_bytes, kMaxKeptReplyBytes + 1);
    EXPECT_EQ(states(book, {1000}, handed), R"([{"id":1000,"state":"running"}])");

    book_taken(book, {3000});
    EXPECT_TRUE(book.kept.empty());
    EXPECT_EQ(book.kept_bytes, 0u);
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
