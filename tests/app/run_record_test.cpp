#include "app/run_record.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "korvel/run/run_capture.hpp"
#include "korvel/utils/json.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::milliseconds;

const Clock::time_point kStart = Clock::time_point(milliseconds(1'700'000'000'000));

// The record keeps each command's last run, in the order the runs started: a
// rerun takes the place of the run before it, and a late reply of the run it
// replaced, or a second reply, changes nothing.
TEST(RunRecord, KeepsTheLastRunOfEachCommand) {
    RunRecord record;
    const uint64_t first = record_run_start(record, "cmd_compare", Json{{"input", {{"out_root", "/a"}}}}, kStart);
    const uint64_t finalize = record_run_start(record, "cmd_hv_finalize", Json::object(), kStart + milliseconds(5));
    const uint64_t second = record_run_start(record, "cmd_compare", Json{{"input", {{"out_root", "/b"}}}},
                                             kStart + milliseconds(9));
    ASSERT_EQ(record.runs.size(), 2u);
    EXPECT_EQ(record.runs[0].serial, finalize);
    EXPECT_EQ(record.runs[1].serial, second);
    EXPECT_EQ(json_compact(record.runs[1].args), R"({"input":{"out_root":"/b"}})");

    EXPECT_EQ(record_run_end(record, first, true, "{}", kStart, RunLog{"/logs/1.log", {}}), nullptr);
    const SessionRun* ended = record_run_end(record, second, false, R"("it failed")", kStart + milliseconds(20), {});
    ASSERT_NE(ended, nullptr);
    EXPECT_TRUE(ended->ended);
    record_run_end(record, second, true, "{}", kStart + milliseconds(30), RunLog{"/logs/2.log", {}});
    EXPECT_FALSE(record.runs[1].ok);
    EXPECT_EQ(record.runs[1].reply, R"("it failed")");
    EXPECT_EQ(record.runs[1].ended_at, kStart + milliseconds(20));
    EXPECT_FALSE(record.runs[0].ended);
}

// What a page is shown of a run: a running one without its end; an ended one
// with its reply and its log as the file holds it, each line once and at
// most the last 2000, whatever the reply itself carried.
TEST(RunRecord, ShowsARunWithTheLogItsFileHolds) {
    testing::TempDir dir;
    std::string log;
    for (int i = 1; i <= 2003; ++i) log += "line " + std::to_string(i) + (i % 2 == 0 ? "\r\n" : "\n");
    const auto log_path = dir.write("ostraval-1.log", log);

    RunRecord record;
    const uint64_t compare = record_run_start(record, "cmd_compare", Json{{"input", {{"out_root", "/a"}}}}, kStart);
    const uint64_t clear = record_run_start(record, "cmd_clear_dir", Json{{"path", "/x"}}, kStart + milliseconds(1));
    const uint64_t zc = record_run_start(record, "cmd_compare_zc", Json(), kStart + milliseconds(2));
    record_run_end(record, compare, true, R"({"message":"Compare completed.","logLines":["line 2003"]})",
                   kStart + milliseconds(4000), RunLog{log_path.string(), read_run_log(log_path.string())});
    record_run_end(record, clear, false, "not JSON", kStart + milliseconds(5000), {});
    (void)zc;

    const Json runs = session_runs_word(record);
    ASSERT_EQ(runs.size(), 3u);
    const Json& shown = runs[0];
    EXPECT_EQ(shown["command"], "cmd_compare");
    EXPECT_EQ(shown["label"], "Compare");
    EXPECT_EQ(json_compact(shown["args"]), R"({"input":{"out_root":"/a"}})");
    EXPECT_EQ(shown["startedAt"], 1'700'000'000'000);
    EXPECT_EQ(shown["endedAt"], 1'700'000'004'000);
    EXPECT_EQ(shown["ok"], true);
    EXPECT_EQ(shown["value"]["message"], "Compare completed.");
    ASSERT_EQ(shown["logLines"].size(), 2000u);
    EXPECT_EQ(shown["logLines"].front(), "line 4");
    EXPECT_EQ(shown["logLines"][1], "line 5");
    EXPECT_EQ(shown["logLines"].back(), "line 2003");

    EXPECT_EQ(json_compact(runs[1]),
              R"({"serial":2,"command":"cmd_clear_dir","label":"Clear folder","args":{"path":"/x"},)"
              R"("startedAt":1700000000001,"endedAt":1700000005000,"ok":false,"value":"not JSON"})");
    EXPECT_EQ(json_compact(runs[2]),
              R"({"serial":3,"command":"cmd_compare_zc","label":"Compare ZC","args":null,"startedAt":1700000000002})");
}

}  // namespace
}  // namespace ostraval
