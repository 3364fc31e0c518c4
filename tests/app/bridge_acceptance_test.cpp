#include "app/bridge_acceptance.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/call_book.hpp"
#include "korvel/utils/json.hpp"

namespace ostraval {
namespace {

const std::string kKey(64, 'a');
const std::string kOrigin = "ostraval://localhost";

std::string call_text(std::optional<std::string> key) {
    Json fields{{"id", 3}, {"cmd", "cmd_dir_exists"}, {"args", {{"path", "/tmp"}}}};
    if (key) fields["key"] = *key;
    return json_compact(fields);
}

// Which frame a message comes from has no row here: the handler exists only
// in the bridge's world of the main frame, so a subframe's script never
// reaches it (the real window shows that a subframe cannot). What the window
// can still meet is a main frame showing another document, or no document.
TEST(BridgeAcceptance, TakesOnlyAKeyedTextWhileTheViewShowsTheApplicationsPage) {
    const std::string keyed = call_text(kKey);
    const std::string wrong_key = call_text(std::string(64, 'b'));
    const std::string no_key = call_text(std::nullopt);
    struct Case {
        const char* name;
        bool view_alive;
        std::optional<std::string_view> text;
        std::optional<std::string_view> page_uri;
        std::string_view app_origin;
        const char* refusal;  // nullptr: taken
    };
    const Case cases[] = {
        {"the application's own page", true, keyed, "ostraval://localhost/index.html", kOrigin, nullptr},
        {"the application's origin, any case and path", true, keyed, "OSTRAVAL://LocalHost/a/b?c#d", kOrigin,
         nullptr},
        {"the development server's page in a development build", true, keyed, "http://localhost:1420/",
         "http://localhost:1420", nullptr},
        {"the development server's host on another port", true, keyed, "http://localhost:1421/",
         "http://localhost:1420", "the page is not the application's"},
        {"the development server's origin in a release build", true, keyed, "http://localhost:1420/", kOrigin,
         "the page is not the application's"},
        {"another scheme", true, keyed, "https://localhost/", kOrigin, "the page is not the application's"},
        {"a page without an origin", true, keyed, "about:blank", kOrigin, "the page is not the application's"},
        {"no document yet", true, keyed, std::nullopt, kOrigin, "the page is not the application's"},
        {"a value that is not a text", true, std::nullopt, "ostraval://localhost/", kOrigin, "not a text"},
        {"a view already gone", false, keyed, std::nullopt, kOrigin, "not a text"},
        {"a wrong key", true, wrong_key, "ostraval://localhost/", kOrigin, "wrong key"},
        {"no key", true, no_key, "ostraval://localhost/", kOrigin, "no key"},
        {"an empty text", true, "", "ostraval://localhost/", kOrigin, "not a JSON object"},
    };
    for (const auto& c : cases) {
        const PostedMessage message{.view_alive = c.view_alive, .text = c.text, .page_uri = c.page_uri};
        auto call = accept_bridge_message(message, c.app_origin, kKey);
        if (c.refusal == nullptr) {
            ASSERT_TRUE(call) << c.name << ": " << call.error().message();
            EXPECT_EQ(call->id, 3u) << c.name;
            EXPECT_EQ(call->command, "cmd_dir_exists") << c.name;
        } else {
            ASSERT_FALSE(call) << c.name;
            EXPECT_EQ(call.error().message(), std::string("bridge message refused: ") + c.refusal) << c.name;
            EXPECT_EQ(call.error().full().find(kKey), std::string::npos) << c.name;
        }
    }
}

// A flood of questions from another script of the page: once the bound
// answers no more in the stretch, a keyed question is refused from its first
// bytes. A question cut off after them shows that the rest is never read:
// read whole, it is no JSON object. The origin and the key are still checked
// first, a question under a booked id is refused as such, and a call of the
// page, or a text the bridge's world does not write, is read as before.
TEST(BridgeAcceptance, AQuestionBeyondTheBoundIsRefusedUnread) {
    using namespace std::chrono_literals;
    const std::string too_many = "more than 10 questions about calls in 3 seconds";
    const std::chrono::steady_clock::time_point start{1h};
    CallBook full;
    ASSERT_TRUE(book_call(full, 42, "cmd_compare"));
    for (size_t i = 0; i < kMaxQuestions; ++i) ASSERT_TRUE(admit_question(full, start));
    CallBook open;
    ASSERT_TRUE(admit_question(open, start));

    const auto question = [](std::string_view key, std::string_view id) {
        return fmt::format(R"({{"key":"{}","id":{},"cmd":"bridge:calls","args":{{"ids":[)", key, id);
    };
    const std::string cut = question(kKey, "7");
    struct Case {
        const char* name;
        std::string text;
        const CallBook& book;
        std::chrono::steady_clock::duration at;
        std::string_view page_uri;
        const char* refusal;  // nullptr: taken
    };
    const Case cases[] = {
        {"a question beyond the bound", cut, full, 2999ms, "ostraval://localhost/", too_many.c_str()},
        {"the largest id", question(kKey, "18446744073709551615"), full, 0ms, "ostraval://localhost/",
         too_many.c_str()},
        {"a question under a booked id", question(kKey, "42"), full, 0ms, "ostraval://localhost/",
         "the call id is in use"},
        {"a question within the bound", cut, open, 0ms, "ostraval://localhost/", "not a JSON object"},
        {"a question once the stretch is over", cut, full, 3s, "ostraval://localhost/", "not a JSON object"},
        {"a question under another key", question(std::string(64, 'b'), "7"), full, 0ms, "ostraval://localhost/",
         "not a JSON object"},
        {"a question from another page", cut, full, 0ms, "https://localhost/", "the page is not the application's"},
        {"an id beyond 64 bits", question(kKey, "18446744073709551616"), full, 0ms, "ostraval://localhost/",
         "not a JSON object"},
        {"an id with a leading zero", question(kKey, "07"), full, 0ms, "ostraval://localhost/",
         "not a JSON object"},
        {"a keyed question read whole", cut + "1]}}", full, 0ms, "ostraval://localhost/", too_many.c_str()},
        {"an id that is no integer", fmt::format(R"({{"key":"{}","id":"7","cmd":"bridge:calls"}})", kKey), full, 0ms,
         "ostraval://localhost/", "no call id"},
        {"a call of the page", call_text(kKey), full, 0ms, "ostraval://localhost/", nullptr},
        {"a call that speaks of a question",
         fmt::format(R"({{"key":"{}","id":3,"cmd":"cmd_dir_exists","args":{{"path":"/tmp","cmd":"bridge:calls"}}}})",
                     kKey),
         full, 0ms, "ostraval://localhost/", nullptr},
    };
    for (const auto& c : cases) {
        const PostedMessage message{.view_alive = true, .text = c.text, .page_uri = c.page_uri};
        auto call = accept_bridge_message(message, kOrigin, kKey, c.book, start + c.at);
        if (c.refusal == nullptr) {
            ASSERT_TRUE(call) << c.name << ": " << call.error().message();
            EXPECT_EQ(call->command, "cmd_dir_exists") << c.name;
        } else {
            ASSERT_FALSE(call) << c.name;
            EXPECT_EQ(call.error().message(), std::string("bridge message refused: ") + c.refusal) << c.name;
        }
    }
}

}  // namespace
}  // namespace ostraval
