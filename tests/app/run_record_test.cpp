#include "app/run_record.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "korvel/run/run_capture.hpp"
#include "korvel/utils/console.hpp"
#include "korvel/utils/json.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::milliseconds;

const Clock::time_point kStart = Clock::time_point(milliseconds(1'700'000'000'000));

// The record keeps each command's last run, in the order the runs started: a
// rerun takes the place of the ended run before it, never of one still going
// on; a late reply of a run it replaced, or a second reply, changes nothing.
TEST(RunRecord, KeepsTheLastRunOfEachCommandAndEveryRunGoingOn) {
    RunRecord record;
    const uint64_t first = record_run_start(record, "cmd_compare", Json{{"input", {{"out_root", "/a"}}}}, kStart);
    ASSERT_NE(record_run_end(record, first, true, "{}", kStart + milliseconds(1), {}), nullptr);
    const uint64_t finalize = record_run_start(record, "cmd_hv_finalize", Json::object(), kStart + milliseconds(5));
    const uint64_t second = record_run_start(record, "cmd_compare", Json{{"input", {{"out_root", "/b"}}}},
                                             kStart + milliseconds(9));
    ASSERT_EQ(record.runs.size(), 2u);
    EXPECT_EQ(record.runs[0].serial, finalize);
    EXPECT_EQ(record.runs[1].serial, second);
    EXPECT_EQ(json_compact(record.runs[1].args), R"({"input":{"out_root":"/b"}})");
    EXPECT_EQ(record_run_end(record, first, true, "{}", kStart, RunLog{"/logs/1.log", {}}), nullptr);

    // A run that begins while the last one of its command still goes on
    // (the two folder commands run side by side) leaves that one recorded,
    // and its end is recorded as any run's.
    const uint64_t third = record_run_start(record, "cmd_compare", Json::object(), kStart + milliseconds(12));
    ASSERT_EQ(record.runs.size(), 3u);
    const SessionRun* ended = record_run_end(record, second, false, R"("it failed")", kStart + milliseconds(20), {});
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended->serial, second);
    EXPECT_TRUE(ended->ended);
    record_run_end(record, second, true, "{}", kStart + milliseconds(30), RunLog{"/logs/2.log", {}});
    EXPECT_FALSE(record.runs[1].ok);
    EXPECT_EQ(record.runs[1].reply, R"("it failed")");
    EXPECT_EQ(record.runs[1].ended_at, kStart + milliseconds(20));
    EXPECT_FALSE(record.runs[0].ended);
    // Once the newer run has ended too, the older ended one goes.
    ASSERT_NE(record_run_end(record, third, true, "{}", kStart + milliseconds(40), {}), nullptr);
    ASSERT_EQ(record.runs.size(), 2u);
    EXPECT_EQ(record.runs[1].serial, third);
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

// The record a window keeps of its calls, as its reply sink fills it: a run
// joins it once the back end tells that it began, and its reply ends it.
struct Session {
    std::mutex mutex;
    RunRecord record;
};

class RecordingSink final : public ReplySink {
public:
    RecordingSink(Session& session, std::string command, Json args)
        : session_(session), command_(std::move(command)), args_(std::move(args)) {}
    void run_began() override {
        {
            std::lock_guard lock(session_.mutex);
            serial_ = record_run_start(session_.record, command_, args_, Clock::now());
        }
        began_.set_value();
    }
    void run_log(RunLog log) override { log_ = std::move(log); }
    void resolve(std::string json_text) override { answer(true, std::move(json_text)); }
    void reject(std::string json_text) override { answer(false, std::move(json_text)); }

    std::future<void> began() { return began_.get_future(); }
    // The answer: whether it resolved, and its text.
    std::future<std::pair<bool, std::string>> answered() { return answered_.get_future(); }
    uint64_t serial() const { return serial_; }

private:
    void answer(bool ok, std::string json_text) {
        {
            std::lock_guard lock(session_.mutex);
            if (serial_ != 0) record_run_end(session_.record, serial_, ok, json_text, Clock::now(), std::move(log_));
        }
        answered_.set_value({ok, std::move(json_text)});
    }
    Session& session_;
    std::string command_;
    Json args_;
    uint64_t serial_ = 0;
    RunLog log_;
    std::promise<void> began_;
    std::promise<std::pair<bool, std::string>> answered_;
};

const Json kCompareArgs = Json::parse(
    R"({"input":{"baseline_source_root":"/b","audit_source_root":"/a","out_root":"/o","baseline_packet_name":null,)"
    R"("audit_packet_name":null,"harvest_anywhere":false,"strict":false,"validate_twoha":false,)"
    R"("mismatch_report":false,"fail_on_invalid":false,"include_manifest_file_hash":false,"emit_csv":false,)"
    R"("no_zc_zip":true}})");

std::shared_ptr<RecordingSink> dispatch(Session& session, const std::string& command, const Json& args,
                                        const WorkflowBodies& bodies) {
    auto sink = std::make_shared<RecordingSink>(session, command, args);
    EXPECT_TRUE(dispatch_command(Invocation{command, CommandArgs(args), sink}, bodies));
    return sink;
}

// A second call of a command whose run goes on, which the back end refuses
// (the run holds the console, or its arguments are bad), never began: the run
// going on stays recorded, and its end is recorded and shown, its log's lines
// kept once beside its reply and shown as they stand in it.
TEST(RunRecord, ACallRefusedWhileARunGoesOnLeavesThatRunRecorded) {
    Session session;
    std::latch release(1);
    WorkflowBodies bodies;
    bodies.compare = [&](RunRequest) -> Result<RunResult> {
        return run_captured([&]() -> Result<RunSuccess> {
            out_line("[INFO] compare runs");
            release.wait();
            return RunSuccess{"Compare completed.", {}};
        });
    };
    auto first = dispatch(session, "cmd_compare", kCompareArgs, bodies);
    auto first_answer = first->answered();
    first->began().wait();

    const std::pair<Json, std::string> refusals[] = {
        {kCompareArgs, "Redirect already exists."},
        {Json{{"inputs", Json::object()}}, "missing required key input"},
    };
    for (const auto& [args, why] : refusals) {
        auto refused = dispatch(session, "cmd_compare", args, bodies);
        const auto [ok, text] = refused->answered().get();
        EXPECT_FALSE(ok) << text;
        EXPECT_NE(text.find(why), std::string::npos) << text;
        EXPECT_EQ(refused->serial(), 0u) << text;
    }
    {
        std::lock_guard lock(session.mutex);
        ASSERT_EQ(session.record.runs.size(), 1u);
        EXPECT_EQ(session.record.runs[0].serial, first->serial());
        EXPECT_FALSE(session.record.runs[0].ended);
    }

    release.count_down();
    const auto [ok, text] = first_answer.get();
    ASSERT_TRUE(ok) << text;
    std::lock_guard lock(session.mutex);
    ASSERT_EQ(session.record.runs.size(), 1u);
    const SessionRun& run = session.record.runs[0];
    EXPECT_TRUE(run.ended);
    EXPECT_FALSE(run.log.path.empty());
    EXPECT_TRUE(run.log.lines.empty());  // they stand in the reply
    const Json word = session_run_word(run);
    EXPECT_EQ(word["value"]["message"], "Compare completed.");
    EXPECT_EQ(word["value"]["logLines"], Json::array({"[INFO] compare runs"}));
    EXPECT_EQ(word["logLines"], Json::array({"[INFO] compare runs"}));
}

// A run that ends by an error, its own or a fault its work threw, keeps its
// log in the record, the error's line last.
TEST(RunRecord, ARunEndedByAnErrorKeepsItsLog) {
    struct Case {
        std::string name;
        std::function<Result<RunSuccess>()> work;
        std::string reply;
        std::string last_line;
    };
    const Case cases[] = {
        {"an error", [] { return Result<RunSuccess>(fail("the report is missing")); }, "the report is missing",
         "[ERROR] the report is missing"},
        {"a fault", []() -> Result<RunSuccess> { throw std::runtime_error("the disk went away"); },
         "command `cmd_hv_start_preview` failed unexpectedly: the disk went away",
         "[ERROR] run failed unexpectedly: the disk went away"},
    };
    for (const auto& c : cases) {
        Session session;
        WorkflowBodies bodies;
        bodies.hv_start_preview = [&](HvStartPreviewInput) -> Result<RunResult> {
            return run_captured([&]() -> Result<RunSuccess> {
                out_line("[INFO] preview starts");
                return c.work();
            });
        };
        auto sink = dispatch(session, "cmd_hv_start_preview", Json::parse(R"({"input":{"report":"r","validator_name":"n"}})"),
                             bodies);
        const auto [ok, text] = sink->answered().get();
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(Json::parse(text), c.reply) << c.name;
        std::lock_guard lock(session.mutex);
        ASSERT_EQ(session.record.runs.size(), 1u) << c.name;
        const Json word = session_run_word(session.record.runs[0]);
        EXPECT_EQ(word["ok"], false) << c.name;
        EXPECT_EQ(word["logLines"], Json::array({"[INFO] preview starts", c.last_line})) << c.name;
    }
}

// A page that follows a run asks after it ("bridge:runs"), since the window's
// word of its end may never have reached it: the answer holds each run the
// record holds, ended or still going on, and names those it does not.
TEST(RunRecord, AnswersAPageThatAsksAfterTheRunsItFollows) {
    RunRecord record;
    const uint64_t compare = record_run_start(record, "cmd_compare", Json{{"input", {{"out_root", "/a"}}}}, kStart);
    const uint64_t clear = record_run_start(record, "cmd_clear_dir", Json{{"path", "/x"}}, kStart + milliseconds(1));

    const auto serials = read_run_serials(CommandArgs(Json::parse(fmt::format(R"({{"serials":[{},99,{}]}})", compare, clear))));
    ASSERT_TRUE(serials) << serials.error().message();
    EXPECT_EQ(json_compact(run_states_word(record, *serials)),
              R"({"runs":[{"serial":1,"command":"cmd_compare","label":"Compare","args":{"input":{"out_root":"/a"}},)"
              R"("startedAt":1700000000000},{"serial":2,"command":"cmd_clear_dir","label":"Clear folder",)"
              R"("args":{"path":"/x"},"startedAt":1700000000001}],"unknown":[99]})");

    // The end the window's word did not bring.
    record_run_end(record, compare, false, R"("HASH PARITY inputs missing")", kStart + milliseconds(4000),
                   RunLog{"/logs/1.log", {"[ERROR] HASH PARITY inputs missing"}});
    const Json answer = run_states_word(record, {compare});
    ASSERT_EQ(answer["runs"].size(), 1u);
    EXPECT_EQ(answer["runs"][0]["endedAt"], 1'700'000'004'000);
    EXPECT_EQ(answer["runs"][0]["ok"], false);
    EXPECT_EQ(answer["runs"][0]["value"], "HASH PARITY inputs missing");
    EXPECT_EQ(answer["runs"][0]["logLines"], Json::array({"[ERROR] HASH PARITY inputs missing"}));
    EXPECT_EQ(answer["unknown"], Json::array());

    // Questions that are not one.
    Json many = Json::array();
    for (uint64_t i = 1; i <= kMaxAskedRuns + 1; ++i) many.push_back(i);
    const std::pair<CommandArgs, std::string> refused[] = {
        {CommandArgs(RawPayload{"x"}), "the arguments must be an object"},
        {CommandArgs(Json::parse(R"({"ids":[1]})")), "`serials` must be an array of run serials"},
        {CommandArgs(Json::parse(R"({"serials":[1,-2]})")), "`serials` must be an array of run serials"},
        {CommandArgs(Json::parse(R"({"serials":[3,3]})")), "`serials` must not repeat a run serial"},
        {CommandArgs(Json{{"serials", many}}), "`serials` may hold at most 100 run serials"},
    };
    for (const auto& [args, text] : refused) {
        const auto read = read_run_serials(args);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error().message(), text);
    }
}

}  // namespace
}  // namespace ostraval
