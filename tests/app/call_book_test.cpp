#include "app/call_book.hpp"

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
