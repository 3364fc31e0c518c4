#include "korvel/run/summary_warnings.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::TempDir;
using testing::read_text;
using testing::write_text;

TEST(SummaryWarnings, ReadTakesOnlyStringItemsOfTheWarningsArray) {
    struct Case {
        const char* content;  // nullptr: no file
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {nullptr, {}},
        {"not json", {}},
        {R"({"a":1})", {}},
        {R"({"warnings":"x"})", {}},
        {R"({"warnings":[1,2]})", {}},
        {R"([{"warnings":["x"]}])", {}},
        {R"({"warnings":["b",5,"a","b"]})", {"b", "a", "b"}},
        {"{\"warnings\":[\"\xff\"]}", {}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.content) write_text(dir / "SUMMARY.json", c.content);
        EXPECT_EQ(read_summary_warnings(dir.path()), c.expected) << (c.content ? c.content : "(none)");
    }
    TempDir dir;
    dir.mkdir("SUMMARY.json");
    EXPECT_TRUE(read_summary_warnings(dir.path()).empty());
}

TEST(SummaryWarnings, AppendMergesInPlaceWithoutRepeats) {
    struct Case {
        const char* before;
        std::vector<std::string> given;
        const char* after;
    };
    const Case cases[] = {
        // As the comparison writes it: the key is added last.
        {R"({"result":"HASH PARITY PASS","counts":{"a":1}})", {"w1", "w2", "w1"},
         "{\n  \"result\": \"HASH PARITY PASS\",\n  \"counts\": {\n    \"a\": 1\n  },\n  \"warnings\": [\n"
         "    \"w1\",\n    \"w2\"\n  ]\n}"},
        // An existing duplicate stays, a number is dropped, nothing given is added twice.
        {R"({"warnings":["A",5,"A"],"z":0})", {"A", "B", "B"},
         "{\n  \"warnings\": [\n    \"A\",\n    \"A\",\n    \"B\"\n  ],\n  \"z\": 0\n}"},
        // A warnings value of another kind is replaced in its place.
        {R"({"x":1,"warnings":{"k":"v"},"y":2})", {"B"},
         "{\n  \"x\": 1,\n  \"warnings\": [\n    \"B\"\n  ],\n  \"y\": 2\n}"},
        // Not an object: rewritten pretty, warnings not stored.
        {R"([1,2])", {"B"}, "[\n  1,\n  2\n]"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_text(dir / "COMPARE_SUMMARY.json", c.before);
        ASSERT_TRUE(append_compare_summary_warnings(dir.path(), c.given)) << c.before;
        EXPECT_EQ(read_text(dir / "COMPARE_SUMMARY.json"), c.after) << c.before;
        // A second identical call changes nothing.
        ASSERT_TRUE(append_compare_summary_warnings(dir.path(), c.given));
        EXPECT_EQ(read_text(dir / "COMPARE_SUMMARY.json"), c.after) << c.before;
    }
}

TEST(SummaryWarnings, AppendTouchesNothingWhenThereIsNothingToDo) {
    TempDir dir;
    // No warnings: even a broken file is neither read nor rewritten.
    write_text(dir / "COMPARE_SUMMARY.json", "{broken");
    EXPECT_TRUE(append_compare_summary_warnings(dir.path(), {}));
    EXPECT_EQ(read_text(dir / "COMPARE_SUMMARY.json"), "{broken");

    // No file: none is created.
    TempDir empty;
    EXPECT_TRUE(append_compare_summary_warnings(empty.path(), {"w"}));
    EXPECT_FALSE(std::filesystem::exists(empty / "COMPARE_SUMMARY.json"));
}

TEST(SummaryWarnings, AppendFailsOnABrokenSummaryAndLeavesIt) {
    TempDir dir;
    write_text(dir / "COMPARE_SUMMARY.json", "{broken");
    const auto result = append_compare_summary_warnings(dir.path(), {"w"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain().size(), 1u);  // the parser's message, no context
    EXPECT_EQ(read_text(dir / "COMPARE_SUMMARY.json"), "{broken");
}

}  // namespace
}  // namespace ostraval
