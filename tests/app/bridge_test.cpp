/*
 * Checks the bridge between page and back end from both sides. Keys are drawn fresh and match only
 * whole. An incoming message becomes a call only when it carries the key, an id and a command.
 * Outgoing replies are scripts that hold every value in an escaped string literal. Refusals must
 * give their reason without the key in them, and the refusal log says each kind once and counts
 * the repeats for a summary.
 */
#include "app/bridge.hpp"

#include <gtest/gtest.h>

#include "korvel/utils/json.hpp"

namespace ostraval {
namespace {

// The same length as a drawn key, so the messages below fail only where a case changes the key
// field itself.
const std::string kKey(64, 'a');

std::string message(Json fields) { return json_compact(fields); }

Json valid_fields() {
    // The message every refusal case starts from, with one field changed or removed; "extra" shows
    // that unknown fields inside args are carried along.
    return Json{{"key", kKey}, {"id", 7}, {"cmd", "cmd_dir_exists"}, {"args", {{"path", "/tmp"}, {"extra", 1}}}};
}

TEST(Bridge, KeysAreFreshAndComparedWhole) {
    const std::string a = draw_bridge_key().value();
    const std::string b = draw_bridge_key().value();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(bridge_key_matches(a, a));
    EXPECT_FALSE(bridge_key_matches(a, b));
    // A prefix, a longer text and an empty text all fail, so a match needs the whole key at equal
    // length; two empty strings fail too, so an empty key never matches.
    EXPECT_FALSE(bridge_key_matches(a, a.substr(0, 63)));
    EXPECT_FALSE(bridge_key_matches(a, a + "0"));
    EXPECT_FALSE(bridge_key_matches(a, ""));
    EXPECT_FALSE(bridge_key_matches("", ""));
}

TEST(Bridge, ReadsAKeyedCall) {
    auto call = read_bridge_message(message(valid_fields()), kKey);
    ASSERT_TRUE(call) << call.error().message();
    EXPECT_EQ(call->id, 7u);
    EXPECT_EQ(call->command, "cmd_dir_exists");
    const Json& args = std::get<Json>(call->args);
    // The args keep the order the message gave, so "path" stays before "extra" rather than being
    // sorted.
    EXPECT_EQ(json_compact(args), R"({"path":"/tmp","extra":1})");  // the page's key order

    Json without_args = valid_fields();
    without_args.erase("args");
    // A message without "args" is still a call, with an empty object as its args.
    EXPECT_EQ(json_compact(std::get<Json>(read_bridge_message(message(without_args), kKey)->args)), "{}");

    Json raw = valid_fields();
    raw.erase("args");
    // With "raw" in place of "args", the call's args hold a RawPayload of the decoded bytes
    // instead of JSON.
    raw["raw"] = "AAEC/w==";
    EXPECT_EQ(std::get<RawPayload>(read_bridge_message(message(raw), kKey)->args).bytes,
              std::string("\x00\x01\x02\xff", 4));
}

TEST(Bridge, RefusesWhatIsNotAKeyedCall) {
    struct Case {
        std::string name;
        std::string text;
        std::string reason;
    };
    auto with = [](const char* key, Json value) {
        Json fields = valid_fields();
        fields[key] = std::move(value);
        return message(fields);
    };
    auto without = [](const char* key) {
        Json fields = valid_fields();
        fields.erase(key);
        return message(fields);
    };
    const Case cases[] = {
        {"not JSON", "{", "not a JSON object"},
        {"an array", "[1]", "not a JSON object"},
        {"no key", without("key"), "no key"},
        {"key not text", with("key", 5), "no key"},
        {"wrong key", with("key", std::string(64, 'b')), "wrong key"},
        {"short key", with("key", "aaaa"), "wrong key"},
        {"no id", without("id"), "no call id"},
        {"negative id", with("id", -1), "no call id"},
        {"no command", without("cmd"), "no command name"},
        {"bad raw", with("raw", "***"), "a raw payload that is not base64 text"},
    };
    for (const auto& c : cases) {
        auto call = read_bridge_message(c.text, kKey);
        ASSERT_FALSE(call) << c.name;
        EXPECT_EQ(call.error().message(), "bridge message refused: " + c.reason) << c.name;
        // Whatever the reason, the full error text never contains the expected key.
        EXPECT_EQ(call.error().full().find(kKey), std::string::npos) << c.name;
    }
}

TEST(Bridge, RepliesAreStringLiteralsThatCannotBreakOut) {
    EXPECT_EQ(js_string_literal("plain"), "\"plain\"");
    EXPECT_EQ(js_string_literal("a\"b\\c\n\x01"), R"("a\"b\\c\u000a\u0001")");
    // The line and paragraph separators, which JavaScript source treats as line ends, are escaped
    // as well.
    EXPECT_EQ(js_string_literal("line\xE2\x80\xA8sep\xE2\x80\xA9"), R"("line\u2028sep\u2029")");
    // Other multi-byte UTF-8 text passes through as it is.
    EXPECT_EQ(js_string_literal("caf\xC3\xA9"), "\"caf\xC3\xA9\"");

    const std::string reply = bridge_reply_script(kKey, 12, false, R"("x\"); alert(1); (\"")");
    // The reply text, quotes and all, ends up whole inside one string literal, so the script only
    // calls __ostravalSettle with key, id, flag and that string.
    EXPECT_EQ(reply, "window.__ostravalSettle(\"" + kKey + R"(", 12, false, "\"x\\\"); alert(1); (\\\"\"");)");
    const std::string restore = bridge_restore_script(kKey, R"({"result":"\"); alert(1); (\""})");
    EXPECT_EQ(restore, "window.__ostravalRestore(\"" + kKey + R"(", "{\"result\":\"\\\"); alert(1); (\\\"\"}");)");
}

// Each script is its strict function expression called with its one value;
// the page's world never holds the key: only the bridge's own world does.
TEST(Bridge, OnlyTheBridgeWorldsScriptCarriesTheKey) {
    const std::string page = bridge_script("5.0.0");
    EXPECT_NE(page.find("function (VERSION) {\n  'use strict';\n"), std::string::npos);
    EXPECT_TRUE(page.ends_with("})\n(\"5.0.0\");\n")) << page.substr(page.size() - 40);
    EXPECT_NE(page.find("__OSTRAVAL__"), std::string::npos);
    EXPECT_EQ(page.find("KEY"), std::string::npos);
    const std::string world = bridge_world_script(kKey);
    EXPECT_NE(world.find("function (KEY) {\n  'use strict';\n"), std::string::npos);
    EXPECT_TRUE(world.ends_with("})\n(\"" + kKey + "\");\n")) << world.substr(world.size() - 100);
    // The ends_with check above proves the key is there; equal first and last positions mean it
    // appears once, in the closing call.
    EXPECT_EQ(world.find(kKey), world.rfind(kKey));  // only in the call
    EXPECT_EQ(world.find("__OSTRAVAL__"), std::string::npos);
    EXPECT_EQ(command_not_found_reply("cmd_nope"), R"("command `cmd_nope` not found")");
}

TEST(Bridge, RefusalsAreSaidOncePerKindAndCounted) {
    RefusalLog log;
    const char* posted[] = {"bridge message refused: wrong key", "bridge message refused: no key",
                            "bridge message refused: wrong key", "bridge message refused: wrong key",
                            "bridge message refused: not a text"};
    std::vector<std::string> said;
    for (const char* text : posted) {
        // note_refusal returns true only for the first message of each text.
        if (note_refusal(log, text)) said.push_back(text);
    }
    EXPECT_EQ(said, (std::vector<std::string>{"bridge message refused: wrong key", "bridge message refused: no key",
                                              "bridge message refused: not a text"}));
    // Only "wrong key" was repeated: its two repeats are counted in the summary, and kinds seen
    // once get no summary line.
    EXPECT_EQ(refusal_summary(log), std::vector<std::string>{"bridge message refused: wrong key (2 more not shown)"});
    EXPECT_TRUE(refusal_summary(RefusalLog{}).empty());
}

}  // namespace
}  // namespace ostraval
