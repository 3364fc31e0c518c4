#include "app/call_book.hpp"

#include <chrono>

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
    book_call(book, 1, "cmd_get_ui_log");
    book_call(book, 2, "cmd_compare");
    book_call(book, 3, "cmd_dir_exists");
    std::vector<uint64_t> handed;
    EXPECT_EQ(states(book, {1, 2, 3, 9}, handed),
              R"([{"id":1,"state":"running"},{"id":2,"state":"running"},{"id":3,"state":"running"},)"
              R"({"id":9,"state":"unknown"}])");

    book_reply(book, 1, true, R"({"logLines":[]})");
    book_reply(book, 2, true, R"({"message":"Compare completed."})");
    book_reply(book, 3, false, R"("path not found")");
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
}

// The task replies the page never took leave the book with their calls and
// the time they came, once; a reply the page took, a reply that is no
// task's and a call still running stay behind.
TEST(CallBook, GivesUpTheTaskRepliesThePageNeverTook) {
    using Clock = std::chrono::system_clock;
    const Clock::time_point started = Clock::now();
    const Clock::time_point ended = started + std::chrono::seconds(7);
    CallBook book;
    book_call(book, 1, "cmd_compare");
    book_call(book, 2, "cmd_hv_finalize");
    book_call(book, 3, "cmd_dir_exists");
    book_call(book, 4, "cmd_compare_zc");
    book_call(book, 5, "cmd_hv_start_preview");
    book_reply(book, 1, true, R"({"message":"Compare completed."})");
    book_task_reply(book, 1, TaskCall{Json{{"input", {{"baseline", "b"}}}}, started}, ended);
    book_reply(book, 2, false, R"("the FINAL envelope exists")");
    book_task_reply(book, 2, TaskCall{Json::object(), started}, ended);
    book_reply(book, 3, true, "true");
    book_task_reply(book, 4, TaskCall{Json::object(), started}, ended);  // no reply yet: nothing to keep
    book_reply(book, 5, true, "{}");
    book_task_reply(book, 5, TaskCall{Json::object(), started}, ended);
    book_taken(book, {5});

    const auto untaken = take_untaken_task_replies(book);
    ASSERT_EQ(untaken.size(), 2u);
    EXPECT_EQ(untaken[0].command, "cmd_compare");
    EXPECT_TRUE(untaken[0].ok);
    EXPECT_EQ(untaken[0].json_text, R"({"message":"Compare completed."})");
    ASSERT_TRUE(untaken[0].task);
    EXPECT_EQ(json_compact(untaken[0].task->args), R"({"input":{"baseline":"b"}})");
    EXPECT_EQ(untaken[0].task->started, started);
    EXPECT_EQ(untaken[0].ended, ended);
    EXPECT_EQ(untaken[1].command, "cmd_hv_finalize");
    EXPECT_FALSE(untaken[1].ok);

    EXPECT_TRUE(take_untaken_task_replies(book).empty());
    std::vector<uint64_t> handed;
    EXPECT_EQ(states(book, {1, 2, 3, 4, 5}, handed),
              R"([{"id":1,"state":"unknown"},{"id":2,"state":"unknown"},)"
              R"({"id":3,"state":"answered","ok":true,"reply":"true"},)"
              R"({"id":4,"state":"running"},{"id":5,"state":"unknown"}])");
}

TEST(CallBook, ReadsTheIdsItIsAskedAbout) {
    const auto args = [](const char* text) { return CommandArgs{parse_json(text).value()}; };
    EXPECT_EQ(read_call_ids(args(R"({"ids":[4,7]})")).value(), (std::vector<uint64_t>{4, 7}));
    for (const char* bad : {R"({"ids":4})", R"({"ids":[-1]})", R"({"ids":["4"]})", R"({"ids":[1.5]})", "{}", "[]"}) {
        EXPECT_FALSE(read_call_ids(args(bad))) << bad;
    }
    EXPECT_FALSE(read_call_ids(CommandArgs{RawPayload{"ids"}}));
}

}  // namespace
}  // namespace ostraval
