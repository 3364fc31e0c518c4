// The page and the back end share one set of golden calls
// (tests/contract/calls.json), one or more per command, each holding the
// arguments as the page sends them. The page's tests check every call the page
// makes against them; here every golden call goes through the dispatcher and
// must decode, the workflow records field by field, in the records' order.
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "korvel/utils/json.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::TempDir;

// Reads the file named by OSTRAVAL_CONTRACT_CALLS on each call; the tests treat it as an object
// from command name to an array of argument objects. Parsing throws if the file is missing or
// malformed.
Json golden_calls() {
    std::ifstream in(OSTRAVAL_CONTRACT_CALLS);
    return Json::parse(in);
}

// An absent optional becomes JSON null, so a record compares equal to a golden call that sent
// null.
Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The decoded records written back with their fields in declaration order.
Json record_json(const RunRequest& r) {
    // The roots are paths, written back through native(). The contract test compares dumped text,
    // so this key order must match the golden call's key order exactly.
    return Json{{"baseline_source_root", r.baseline_source_root.native()},
                {"audit_source_root", r.audit_source_root.native()},
                {"out_root", r.out_root.native()},
                {"baseline_packet_name", text_or_null(r.baseline_packet_name)},
                {"audit_packet_name", text_or_null(r.audit_packet_name)},
                {"harvest_anywhere", r.harvest_anywhere},
                {"strict", r.strict},
                {"validate_twoha", r.validate_twoha},
                {"mismatch_report", r.mismatch_report},
                {"fail_on_invalid", r.fail_on_invalid},
                {"include_manifest_file_hash", r.include_manifest_file_hash},
                {"emit_csv", r.emit_csv},
                {"no_zc_zip", r.no_zc_zip}};
}

// Same rule as above: listed in the order the golden calls send the keys.
Json record_json(const ExportHashPacketsInput& r) {
    return Json{{"source_root", r.source_root},
                {"out_root", r.out_root},
                {"zip_output", r.zip_output},
                {"harvest_anywhere", r.harvest_anywhere},
                {"strict", r.strict},
                {"include_manifest_file_hash", r.include_manifest_file_hash},
                {"emit_csv", r.emit_csv}};
}

Json record_json(const CompareZcInput& r) {
    return Json{{"path", r.path},
                {"strict", r.strict},
                {"validate_twoha", r.validate_twoha},
                {"mismatch_report", r.mismatch_report},
                {"fail_on_invalid", r.fail_on_invalid},
                {"clear_existing_zc", r.clear_existing_zc}};
}

// validator_initials is optional, so a preview call may send null.
Json record_json(const HvStartPreviewInput& r) {
    return Json{{"report", r.report},
                {"validator_name", r.validator_name},
                {"validator_initials", text_or_null(r.validator_initials)}};
}

Json record_json(const HvInput& r) {
    return Json{{"report", r.report},
                {"validator_name", r.validator_name},
                {"validator_initials", text_or_null(r.validator_initials)},
                {"confirmed_initials", r.confirmed_initials},
                {"hv_final", text_or_null(r.hv_final)},
                {"hv_start_artifact", text_or_null(r.hv_start_artifact)},
                {"hv_start_utc", text_or_null(r.hv_start_utc)},
                {"derived_pdf", text_or_null(r.derived_pdf)},
                {"compare_dir", text_or_null(r.compare_dir)}};
}

// confirmed_initials comes first here, unlike in HvInput, matching the order this record's fields
// are sent in.
Json record_json(const HvFinalizeInput& r) {
    return Json{{"confirmed_initials", r.confirmed_initials},
                {"validator_name", r.validator_name},
                {"hv_start_artifact", text_or_null(r.hv_start_artifact)},
                {"hv_working_copy", text_or_null(r.hv_working_copy)},
                {"hv_final", text_or_null(r.hv_final)},
                {"hv_start_utc", text_or_null(r.hv_start_utc)},
                {"derived_pdf", text_or_null(r.derived_pdf)},
                {"compare_dir", text_or_null(r.compare_dir)}};
}

// One answer, success or failure, with its JSON text.
class Answer : public ReplySink {
public:
    // A promise takes one value only; a second resolve or reject would throw std::future_error, so
    // each Answer stands for exactly one reply.
    void resolve(std::string json_text) override { done_.set_value({true, std::move(json_text)}); }
    void reject(std::string json_text) override { done_.set_value({false, std::move(json_text)}); }
    // get_future may be taken once, so wait is called at most once per Answer; it blocks until the
    // dispatcher replies.
    std::pair<bool, std::string> wait() { return done_.get_future().get(); }

private:
    std::promise<std::pair<bool, std::string>> done_;
};

// Bodies that only keep the record they were handed.
struct Recorder {
    // Empty until a body runs; the contract test asserts it was filled.
    std::optional<Json> record;
    template <class Input>
    std::function<Result<RunResult>(Input)> keep() {
        // Captures this, so the Recorder must outlive every body it hands out.
        return [this](Input input) -> Result<RunResult> {
            record = record_json(input);
            return RunResult{};
        };
    }
    WorkflowBodies bodies() {
        // Positional aggregate initialisation, so the eight bodies must follow WorkflowBodies'
        // member order. Three take a RunRequest, then export, compare ZC, preview, hv and
        // finalize.
        return WorkflowBodies{keep<RunRequest>(),      keep<RunRequest>(),
                              keep<RunRequest>(),      keep<ExportHashPacketsInput>(),
                              keep<CompareZcInput>(),         keep<HvStartPreviewInput>(),
                              keep<HvInput>(),                keep<HvFinalizeInput>()};
    }
};

// dispatch_command returns whether the name was known. The shared Answer outlives the call, so a
// reply from a task still has a sink.
std::pair<bool, std::string> dispatch(const std::string& command, const Json& args, const WorkflowBodies& bodies) {
    auto answer = std::make_shared<Answer>();
    EXPECT_TRUE(dispatch_command(Invocation{command, CommandArgs(args), answer}, bodies)) << command;
    return answer->wait();
}

// Each command has at least one golden call, and the names equal exactly these 18. A command
// missing here, or an unknown one in the file, fails the test.
TEST(Contract, EveryCommandHasGoldenCalls) {
    const Json golden = golden_calls();
    std::set<std::string> names;
    for (const auto& [command, calls] : golden.items()) {
        EXPECT_FALSE(calls.empty()) << command;
        names.insert(command);
    }
    EXPECT_EQ(names, (std::set<std::string>{
                         "cmd_clear_dir", "cmd_compare", "cmd_compare_packets", "cmd_compare_zc",
                         "cmd_dir_exists", "cmd_dir_is_empty", "cmd_evidence_signs", "cmd_export_hash_packets", "cmd_find_hvt_packet_summary",
                         "cmd_find_hvt_report", "cmd_get_ui_log", "cmd_hv", "cmd_hv_finalize", "cmd_hv_start_preview",
                         "cmd_open_path", "cmd_read_text_file", "cmd_remove_dir", "cmd_prepare_zc"}));
}

TEST(Contract, EveryWorkflowCallDecodesIntoItsRecordFieldByField) {
    const Json golden = golden_calls();
    for (const auto& [command, calls] : golden.items()) {
        for (const Json& args : calls) {
            // Only workflow calls carry "input"; the small file commands are checked in the next
            // test.
            if (!args.contains("input")) continue;
            Recorder recorder;
            const auto [ok, text] = dispatch(command, args, recorder.bodies());
            EXPECT_TRUE(ok) << command << ": " << text;
            ASSERT_TRUE(recorder.record.has_value()) << command;
            // The same keys in the same order, every value as sent.
            EXPECT_EQ(recorder.record->dump(), args["input"].dump()) << command;
        }
    }
}

TEST(Contract, EverySmallCallIsTakenWithItsArguments) {
    // Paths inside a fresh folder where nothing exists: the commands run, and
    // touch nothing outside it.
    TempDir tmp;
    const Json golden = golden_calls();
    for (const auto& [command, calls] : golden.items()) {
        for (Json args : calls) {
            if (args.contains("input")) continue;
            for (auto& [key, value] : args.items())
                if (value.is_string()) value = tmp.path().string() + value.get<std::string>();
            const auto [ok, text] = dispatch(command, args, default_workflow_bodies());
            if (!ok) {
                // A command may fail, for example because nothing exists at the path, but it must
                // never refuse its arguments.
                EXPECT_EQ(text.find("invalid args"), std::string::npos) << command << ": " << text;
            }
        }
    }
    // The folder is still empty: no small command created anything while running on these paths.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace ostraval
