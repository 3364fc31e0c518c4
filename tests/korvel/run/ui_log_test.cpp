/*
 * Tests collect_log_lines and the process-wide live log. ui_log_reset starts a new generation,
 * ui_log_append takes lines only for the current generation, and each cmd_get_ui_log call returns
 * as JSON the lines added since the previous call, keeping at most the newest 4000.
 */
#include "korvel/run/ui_log.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/utils/json.hpp"

namespace ostraval {
namespace {

using Lines = std::vector<std::string>;

// Inclusive at both ends: numbered(1, 3) is {"1", "2", "3"}.
Lines numbered(int from, int to) {
    Lines out;
    for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
    return out;
}

// Every line, the last one included, ends with "\n".
std::string joined(const Lines& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// Reading the log also drains it, so each call sees only newer lines.
Lines ui_log_lines() { return parse_json(cmd_get_ui_log())->at("logLines").get<Lines>(); }

// Text splits at "\n" with at most one "\r" before it removed; a last line without a feed is kept,
// the feed after the last line adds no empty line, and only the newest 2000 lines are kept, so
// 2001 lines give 2..2001.
TEST(CollectLogLines, SplitsLikeTheLogIsRead) {
    struct Case {
        std::string text;
        Lines expected;
    };
    const Case cases[] = {
        {"", {}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\n", {"a"}},
        {"a\nb\r", {"a", "b\r"}},       // a "\r" at the very end stays
        {"a\r\r\nb", {"a\r", "b"}},     // only one "\r" goes with the "\n"
        {"\n", {""}},
        {joined(numbered(1, 2000)), numbered(1, 2000)},
        {joined(numbered(1, 2001)), numbered(2, 2001)},
    };
    for (const auto& c : cases) EXPECT_EQ(collect_log_lines(c.text), c.expected) << c.text.substr(0, 20);
}

// Appending 4000 lines, then one more without a read, drops the oldest: the read gives 2..4001.
TEST(UiLog, KeepsTheNewest4000LinesOfTheCurrentGeneration) {
    const auto generation = ui_log_reset();
    ui_log_append(generation, numbered(1, 4000));
    ui_log_append(generation, {"4001"});
    EXPECT_EQ(ui_log_lines(), numbered(2, 4001));

    // The previous read drained the log, so of these 5000 only the newest 4000, 1001..5000,
    // remain.
    ui_log_append(generation, numbered(1, 5000));
    EXPECT_EQ(ui_log_lines(), numbered(1001, 5000));

    // A second call replies only what came in between.
    EXPECT_EQ(cmd_get_ui_log(), R"({"logLines":[]})");
    ui_log_append(generation, {"x \"q\""});
    EXPECT_EQ(cmd_get_ui_log(), R"({"logLines":["x \"q\""]})");

    // A reset clears, and turns away the lines of older generations.
    ui_log_append(generation, {"left"});
    // The reset discards the unread "left" and returns the old generation plus one; appends still
    // tagged with the old generation are then ignored.
    const auto next = ui_log_reset();
    EXPECT_EQ(next, generation + 1);
    ui_log_append(generation, {"stale"});
    ui_log_append(next, {"fresh"});
    EXPECT_EQ(ui_log_lines(), Lines{"fresh"});
}

}  // namespace
}  // namespace ostraval
