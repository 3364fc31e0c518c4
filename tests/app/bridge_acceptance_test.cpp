#include "app/bridge_acceptance.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ostraval
