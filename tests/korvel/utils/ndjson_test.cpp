/*
 * Checks the NDJSON writers and readers. Writers create missing parent folders, write one compact
 * value per line ending in a line feed, and replace any earlier content wholly; NdjsonRow sorts
 * its top-level keys, while plain Json keeps build order. read_ndjson_objects loads a whole file
 * into objects tagged with their line numbers, and for_each_ndjson_line hands each non-blank line
 * to a callback returning a Status. The tests require both readers to agree on lines, numbers and
 * error messages, to end error chains with the file's path, and to refuse anything but a regular
 * file.
 */
#include "korvel/utils/ndjson.hpp"

#include <cmath>
#include <functional>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::read_text;
using testing::TempDir;

// NdjsonRow keys come out sorted byte by byte, so "Z" precedes "ripemd160". An empty row is
// written as "{}", and the missing "sub/deeper" folders are created.
TEST(Ndjson, SortedAndBuildOrderWriters) {
    TempDir dir;
    NdjsonRow row;
    row["sha256"] = "x";
    row["ripemd160"] = "y";
    row["Z"] = Json{{"b", 1}, {"a", 2}};  // nested keys keep build order
    ASSERT_TRUE(write_ndjson_rows(dir / "sub/deeper/rows.ndjson", {row, NdjsonRow{}}));
    EXPECT_EQ(read_text(dir / "sub/deeper/rows.ndjson"),
              "{\"Z\":{\"b\":1,\"a\":2},\"ripemd160\":\"y\",\"sha256\":\"x\"}\n{}\n");

    // write_ndjson_file reports how many rows it wrote.
    auto count = write_ndjson_file(dir / "copy.ndjson", {row, row});
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 2u);

    // Plain Json values keep insertion order, unlike rows.
    Json value = Json::object();
    value["sha256"] = "x";
    value["ripemd160"] = "y";
    ASSERT_TRUE(write_ndjson_values(dir / "values.ndjson", {value}));
    EXPECT_EQ(read_text(dir / "values.ndjson"), "{\"sha256\":\"x\",\"ripemd160\":\"y\"}\n");
}

TEST(Ndjson, CompactTextForms) {
    struct Case {
        Json value;
        std::string text;
    };
    const Case cases[] = {
        {"tab\there \"q\" caf\xC3\xA9", "\"tab\\there \\\"q\\\" caf\xC3\xA9\""},
        {"\b\f\n\r\x01\x1f/\x7f\\", "\"\\b\\f\\n\\r\\u0001\\u001f/\x7f\\\\\""},
        {-42, "-42"},
        {18446744073709551615ull, "18446744073709551615"},
        {0.1, "0.1"},
        {std::nan(""), "null"},
        {Json::array({true, false, nullptr}), "[true,false,null]"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_compact(c.value), c.text);
}

// The second, shorter write must leave none of the first write's 200-byte tail. An empty list
// leaves an empty file rather than no file.
TEST(Ndjson, EmptyListAndShorterRewrite) {
    TempDir dir;
    const auto p = dir / "rows.ndjson";
    ASSERT_TRUE(write_ndjson_rows(p, {NdjsonRow{{"a", std::string(200, 'x')}}}));
    ASSERT_TRUE(write_ndjson_rows(p, {NdjsonRow{{"a", 1}}}));
    EXPECT_EQ(read_text(p), "{\"a\":1}\n");
    ASSERT_TRUE(write_ndjson_rows(p, {}));
    EXPECT_EQ(read_text(p), "");
}

TEST(Ndjson, ReaderLineFormsAgree) {
    TempDir dir;
    const char* forms[] = {
        "{\"b\":1,\"a\":2}\n{\"c\":3}\n",
        "{\"b\":1,\"a\":2}\r\n\r\n  {\"c\":3}  \r\n",
        "{\"b\":1,\"a\":2}\n\n{\"c\":3}",
    };
    for (const char* text : forms) {
        auto rows = read_ndjson_objects(dir.write("f.ndjson", text));
        ASSERT_TRUE(rows) << rows.error().full();
        ASSERT_EQ(rows->size(), 2u);
        // "b" first shows that keys keep the file's order.
        EXPECT_EQ((*rows)[0].object.begin().key(), "b");  // file order kept
        EXPECT_EQ((*rows)[0].line_no, 1u);
        EXPECT_EQ((*rows)[1].object["c"], 3);
    }
    auto rows = read_ndjson_objects(dir.write("g.ndjson", "{}\n\n  \n{\"x\":1}\n"));
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)[1].line_no, 4u);
}

// A row that parses but is not an object fails with no cause. A parse failure wraps the parser's
// error as its cause under "Invalid NDJSON at path:line". Invalid UTF-8 surfaces as the decoder's
// own message.
TEST(Ndjson, ReaderErrors) {
    TempDir dir;
    struct Case {
        std::string text, outer;
        bool has_cause;
    };
    const Case cases[] = {
        {"{}\n\n[1,2]\n", "NDJSON row is not an object at {}:3", false},
        {"{}\n{}\n{\"a\":\n", "Invalid NDJSON at {}:3", true},
        {"\xEF\xBB\xBF{}\n", "Invalid NDJSON at {}:1", true},
        {"{} {}\n", "Invalid NDJSON at {}:1", true},
        {"{}\n{\"a\":1e400}\n", "Invalid NDJSON at {}:2", true},
        // The decoder's message, the file named innermost.
        {"{\"a\":\"\xFF\"}\n", "stream did not contain valid UTF-8", true},
    };
    for (const auto& c : cases) {
        const auto p = dir.write("bad.ndjson", c.text);
        auto got = read_ndjson_objects(p);
        ASSERT_FALSE(got) << c.text;
        std::string expected = c.outer;
        // The placeholder is replaced by the temporary file's path, which is known only at run
        // time.
        if (auto pos = expected.find("{}"); pos != std::string::npos) expected.replace(pos, 2, p.string());
        EXPECT_EQ(got.error().message(), expected);
        EXPECT_EQ(got.error().chain().size(), c.has_cause ? 2u : 1u);
    }
}

// A file that cannot be opened, read or decoded fails with the system's or
// the decoder's own message and no context message; the whole chain ends
// with the file's path, for the log.
TEST(Ndjson, ReaderFailuresNameTheFileInnermost) {
    TempDir dir;
    // Both the whole reader and the per-line reader run every case, so they must fail alike.
    const std::function<Status(const fs::path&)> readers[] = {
        [](const fs::path& p) -> Status {
            TRY(read_ndjson_objects(p));
            return {};
        },
        [](const fs::path& p) -> Status {
            return for_each_ndjson_line(p, [](size_t, std::string_view) -> Status { return {}; });
        },
    };
    // latin1_last puts the bad byte on a last line that has no line feed.
    const std::pair<fs::path, std::string> cases[] = {
        {dir.path() / "none.ndjson", "No such file or directory (os error 2)"},
        {dir.mkdir("folder.ndjson"), "Is a directory (os error 21)"},
        {dir.write("latin1.ndjson", "{\"a\":\"caf\xE9\"}\n"), "stream did not contain valid UTF-8"},
        {dir.write("latin1_last.ndjson", "{}\n{\"a\":\"caf\xE9\"}"), "stream did not contain valid UTF-8"},
    };
    for (size_t reader = 0; reader < std::size(readers); ++reader) {
        for (const auto& [path, message] : cases) {
            SCOPED_TRACE(path.filename().string() + (reader == 0 ? ", whole" : ", streamed"));
            const Status got = readers[reader](path);
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), message);
            // message() is the outermost entry, and full() joins the chain with ": ", ending with
            // the path.
            EXPECT_EQ(got.error().full(), message + ": " + path.string());
        }
    }
}

TEST(Ndjson, StreamingLinesMatchWholeRead) {
    TempDir dir;
    std::string text;
    for (int i = 0; i < 100000; ++i) text += i % 7 == 0 ? "\r\n" : "{\"i\":" + std::to_string(i) + "}\r\n";
    text += "{\"last\":true}";
    const auto p = dir.write("big.ndjson", text);
    auto whole = read_ndjson_objects(p);
    ASSERT_TRUE(whole);
    size_t index = 0;
    ASSERT_TRUE(for_each_ndjson_line(p, [&](size_t line_no, std::string_view line) -> Status {
        EXPECT_EQ(line_no, (*whole)[index].line_no);
        // The callback's line has its CR and line feed removed; since each row is already compact,
        // it equals the object rewritten compactly.
        EXPECT_EQ(line, json_compact((*whole)[index].object));
        ++index;
        return {};
    }));
    EXPECT_EQ(index, whole->size());
}

TEST(Ndjson, StreamingLinesAcrossReadBlocks) {
    // Lines longer than a read block, and line feeds on either side of a
    // block's edge.
    TempDir dir;
    // Each row adds 8 bytes around its x's, so the first line is block-1 bytes plus its line feed,
    // ending exactly at the block's edge, and the second puts its line feed just past it.
    const size_t block = size_t{1} << 20;
    std::string text;
    // A row of 3*block+5 bytes spans more than three blocks, and the 2*block last line has no line
    // feed.
    for (const size_t length : {block - 9, block - 8, size_t{1}, 3 * block + 5, size_t{7}}) {
        const std::string row = "{\"v\":\"" + std::string(length, 'x') + "\"}";
        text += row + "\n";
    }
    text += "{\"last\":\"" + std::string(2 * block, 'y') + "\"}";
    const auto p = dir.write("long.ndjson", text);
    auto whole = read_ndjson_objects(p);
    ASSERT_TRUE(whole);
    size_t index = 0;
    ASSERT_TRUE(for_each_ndjson_line(p, [&](size_t line_no, std::string_view line) -> Status {
        // No line is blank here, so line numbers run 1 to 6.
        EXPECT_EQ(line_no, index + 1);
        EXPECT_EQ(line, json_compact((*whole)[index].object));
        ++index;
        return {};
    }));
    EXPECT_EQ(index, 6u);
}

// Both readers take the lists that a tool or the user named: a link is
// followed as before, but a pipe, even behind a link, is refused at once
// instead of waited on for ever.
TEST(Ndjson, ReadersReadOnlyARegularFileAndNeverWait) {
    TempDir dir;
    // odd_files gives a link to the regular file, a pipe, and a link to that pipe.
    const auto [link, pipe, link_to_pipe] =
        testing::odd_files(dir.path(), dir.write("rows.ndjson", "{\"a\":1}\n"), ".ndjson");
    const std::function<Status(const fs::path&)> readers[] = {
        [](const fs::path& p) -> Status {
            const auto objects = TRY(read_ndjson_objects(p));
            // A reader that succeeds with the wrong row count still fails, so "<success>" means
            // the link was followed to its one row.
            if (objects.size() != 1) return fail("{} rows", objects.size());
            return {};
        },
        [](const fs::path& p) -> Status {
            size_t lines = 0;
            TRY(for_each_ndjson_line(p, [&](size_t, std::string_view) -> Status {
                ++lines;
                return {};
            }));
            if (lines != 1) return fail("{} lines", lines);
            return {};
        },
    };
    const std::pair<fs::path, std::string> cases[] = {
        {link, "<success>"},
        {pipe, "Not a regular file (fail closed): " + pipe.string()},
        {link_to_pipe, "Not a regular file (fail closed): " + link_to_pipe.string()},
    };
    for (size_t reader = 0; reader < std::size(readers); ++reader) {
        for (const auto& [path, outcome] : cases) {
            SCOPED_TRACE(path.filename().string() + (reader == 0 ? ", whole" : ", streamed"));
            // Each reader runs in a child process, and its outcome comes back as text: "<success>"
            // or the error.
            EXPECT_EQ(testing::outcome_in_child([&] { return readers[reader](path); }), outcome);
        }
    }
}

TEST(Ndjson, TestHelperRefusesALastLineWithoutLineFeed) {
    TempDir dir;
    const auto p = dir.write("rows.ndjson", "{\"a\":1}\n{\"b\":2}");
    std::vector<Json> got;
    // The helper reports a non-fatal failure for a last line without a line feed, yet still
    // returns the rows before it.
    EXPECT_NONFATAL_FAILURE(got = testing::ndjson_values(p), "the last line has no line feed");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Json({{"a", 1}}));
}

TEST(Ndjson, PrettyForm) {
    Json v = Json::object();
    v["b"] = Json::array();
    v["a"] = Json{{"x", 1}};
    v["e"] = Json::object();
    // Two-space indent, empty containers on one line as [] and {}, insertion order, and no final
    // line feed.
    EXPECT_EQ(json_pretty(v), "{\n  \"b\": [],\n  \"a\": {\n    \"x\": 1\n  },\n  \"e\": {}\n}");
}

}  // namespace
}  // namespace ostraval
