/*
 * Tests the log tail: tail_feed turning raw reads into whole lines, tail_finish flushing what is
 * left, and tail_log_file following a growing file on its own thread and publishing lines to the
 * UI log, read back through cmd_get_ui_log. Reads may split lines, CRLF pairs and UTF-8 characters
 * anywhere, and the fed lines must equal what collect_log_lines gives for the whole text after
 * utf8_lossy. The thread tests check that a stop request ends the wait between reads and that one
 * last read still publishes text appended without a line feed.
 */
#include "korvel/run/log_tail.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "korvel/run/ui_log.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/unicode.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::TempDir;
using Lines = std::vector<std::string>;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Each call returns only the lines published since the previous one, which is why the thread tests
// accumulate them.
Lines ui_log_lines() { return parse_json(cmd_get_ui_log())->at("logLines").get<Lines>(); }

// The live log is fed by reads that cut the text anywhere.
TEST(TailFeed, LinesCutAcrossReadsArriveWhole) {
    struct Case {
        const char* name;
        Lines reads;
        Lines pushed;  // in order, the finishing line last
    };
    // A CR is dropped only when an LF follows, even in the next read; a bad byte, or a character
    // left unfinished at the end, becomes a single replacement character.
    const Case cases[] = {
        {"line in two pieces", {"hel", "lo\nwor", "ld\n"}, {"hello", "world"}},
        {"CRLF cut between reads", {"one\r", "\ntwo\r\n"}, {"one", "two"}},
        {"character cut in two", {"caf\xC3", "\xA9\n"}, {"caf\xC3\xA9"}},
        {"invalid byte", {"a\xFF" "b\n"}, {"a" + R + "b"}},
        {"last line without line feed", {"a\nb", "c"}, {"a", "bc"}},
        {"cut character never completed", {"x\xE2\x82"}, {"x" + R}},
        {"final carriage return stays", {"a\r"}, {"a\r"}},
        {"empty lines", {"\n\n", "\n"}, {"", "", ""}},
    };
    for (const auto& c : cases) {
        LogTail tail;
        Lines pushed;
        for (const auto& bytes : c.reads)
            for (auto& line : tail_feed(tail, bytes)) pushed.push_back(std::move(line));
        // tail_finish hands back the last unterminated line, if any.
        if (auto last = tail_finish(tail)) pushed.push_back(*last);
        EXPECT_EQ(pushed, c.pushed) << c.name;
        // The live lines agree with the result's lines taken from the whole log.
        std::string whole;
        for (const auto& bytes : c.reads) whole += bytes;
        EXPECT_EQ(pushed, collect_log_lines(utf8_lossy(whole))) << c.name;
    }
}

TEST(TailLogFile, FollowsTheFileUntilStoppedAndDrained) {
    TempDir tmp;
    const auto log = tmp.write("run.log", "first\nsec");
    const auto generation = ui_log_reset();
    // The jthread gives tail_log_file a stop token; the 5 ms interval paces its reads of the file.
    std::jthread tail(tail_log_file, log.string(), generation, std::chrono::milliseconds(5));

    Lines seen;
    // Polls up to 2000 times at 5 ms, about ten seconds, until count lines have arrived.
    const auto wait_for = [&](size_t count) {
        for (int i = 0; i < 2000 && seen.size() < count; ++i) {
            for (auto& l : ui_log_lines()) seen.push_back(std::move(l));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    // Only first is complete; sec has no line feed yet and must wait.
    wait_for(1);
    {
        std::FILE* f = std::fopen(log.c_str(), "ab");
        std::fputs("ond\nthird", f);
        std::fclose(f);
    }
    // The append completes second; third still lacks a line feed.
    wait_for(2);
    tail.request_stop();
    tail.join();
    // third arrives only after the stop, from the tail's final drain.
    for (auto& l : ui_log_lines()) seen.push_back(std::move(l));
    EXPECT_EQ(seen, (Lines{"first", "second", "third"}));
}

// A run's end waits for its tail: a stop ends the wait between two reads at
// once (here the wait would last an hour), after one last read.
TEST(TailLogFile, AStopCutsTheWaitShort) {
    TempDir tmp;
    const auto log = tmp.write("run.log", "first\n");
    const auto generation = ui_log_reset();
    // An hour between reads: the test ends in time only if the stop wakes the wait.
    std::jthread tail(tail_log_file, log.string(), generation, std::chrono::hours(1));
    Lines seen;
    for (int i = 0; i < 2000 && seen.empty(); ++i) {
        seen = ui_log_lines();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The first read happens at once, not after the interval.
    ASSERT_EQ(seen, Lines{"first"});
    {
        std::FILE* f = std::fopen(log.c_str(), "ab");
        std::fputs("last", f);
        std::fclose(f);
    }
    tail.request_stop();
    tail.join();
    // Only last, since first was already taken; it comes from the read made after the stop.
    EXPECT_EQ(ui_log_lines(), Lines{"last"});
}

}  // namespace
}  // namespace ostraval
