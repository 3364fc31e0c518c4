// The compare workflow end to end on small source pairs, one per verdict.

#include "korvel/workflows/compare.hpp"

#include <atomic>
#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <set>
#include "korvel/run/run_capture.hpp"
#include "support/fixtures.hpp"
#include "support/permission_bits.hpp"

namespace ostraval {
namespace {

using testing::input_for;

using testing::digests_of;
using testing::files_starting;
using testing::read_json;
using testing::read_text;
using testing::TempDir;

struct Item {
    std::string folder;  // the evidence file's folder: its bucket and its manifest container
    std::string name;
    std::string content;
};

// A run folder as the outside hashing step leaves it: each evidence file's
// ".hash" in the "hash_" bucket of its folder and the ".2ha" in the "2ha_"
// twin, and, when asked, one manifest listing every file as folder/name plus
// any extra rows given.
fs::path write_source(const TempDir& dir, const std::string& root, const std::vector<Item>& items, bool manifest,
                      const std::string& extra_rows = "") {
    std::string csv = "sha256,ripemd160_sha256,rel_path\n";
    for (const auto& item : items) {
        const auto d = digests_of(item.content);
        dir.write(fmt::format("{}/hash_{}/{}.hash", root, item.folder, item.name), d.sha + "\n");
        dir.write(fmt::format("{}/2ha_{}/{}.2ha", root, item.folder, item.name), d.rmd + "\n");
        csv += fmt::format("{},{},{}/{}\n", d.sha, d.rmd, item.folder, item.name);
    }
    if (manifest) dir.write(root + "/manifests/manifest_case.csv", csv + extra_rows);
    return dir / root;
}

// A run with the lines it printed, wherever the console capture put them:
// into the result's log lines, or (without a capture) onto standard output.
struct CompareRun {
    Result<RunResult> result;
    std::vector<std::string> lines;
};

CompareRun run_compare(const RunRequest& input) {
    ::testing::internal::CaptureStdout();
    CompareRun run{cmd_compare_task(input), {}};
    const std::string out = ::testing::internal::GetCapturedStdout();
    for (size_t pos = 0; pos < out.size();) {
        const size_t end = out.find('\n', pos);
        run.lines.push_back(out.substr(pos, end - pos));
        pos = end == std::string::npos ? out.size() : end + 1;
    }
    if (run.result) run.lines.insert(run.lines.end(), run.result->logLines.begin(), run.result->logLines.end());
    return run;
}

std::vector<std::string> lines_starting(const std::vector<std::string>& lines,
                                        std::initializer_list<std::string_view> prefixes) {
    std::vector<std::string> out;
    for (const auto& line : lines)
        for (const auto prefix : prefixes)
            if (line.starts_with(prefix)) out.push_back(line);
    return out;
}

// Only compare_dir and duration_hhmmss are set; the duration has its form.
void expect_compare_outputs(const RunResult& result, const fs::path& out) {
    EXPECT_EQ(result.message, "Compare completed.");
    EXPECT_EQ(result.outputs.compare_dir, (out / "ZC/COMPARE_BASELINE_vs_AUDIT").native());
    ASSERT_TRUE(result.outputs.duration_hhmmss);
    EXPECT_TRUE(std::regex_match(*result.outputs.duration_hhmmss, std::regex("[0-9]{2,}:[0-5][0-9]:[0-5][0-9]")));
    for (const auto* other : {&result.outputs.zc_zip, &result.outputs.zc_dir, &result.outputs.hv_start_envelope,
                              &result.outputs.hv_working_copy, &result.outputs.hv_final, &result.outputs.hv_metadata})
        EXPECT_FALSE(other->has_value());
}

constexpr std::string_view kOldSummaryName = "HVT_A_PACKET_SUMMARY_KORVELv5___20200101T000000Z.json";
constexpr std::string_view kOldSummaryText = R"({"ts_utc":"2020-01-01T00:00:00Z","from":"an earlier run"})";

// An earlier run's packet summary in the compare folder, newer by its time
// than anything this run writes.
fs::path plant_old_summary(const TempDir& dir, const fs::path& out) {
    const fs::path old = dir.write(out / "ZC/COMPARE_BASELINE_vs_AUDIT" / kOldSummaryName, kOldSummaryText);
    const auto future = std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(future.time_since_epoch()).count();
    const struct timespec times[2] = {{ns / 1000000000, 0}, {ns / 1000000000, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
    return old;
}

TEST(Compare, EqualSidesPassWithReportAndStampedSummary) {
    const std::vector<Item> evidence = {{"A", "x.bin", "x"}, {"A", "p.bin", "p"}, {"B", "y.bin", "y"}};
    TempDir dir;
    const fs::path baseline = write_source(dir, "src/REGULATORY-RUN-1", evidence, true);
    const fs::path audit = write_source(dir, "src/REGULATORY-RUN-6", evidence, true);
    const fs::path out = dir / "out";
    const fs::path old = plant_old_summary(dir, out);
    RunRequest input = input_for(baseline, audit, out);
    // The compare's own ESF export never records the manifest files' digests.
    input.include_manifest_file_hash = true;

    const CompareRun run = run_compare(input);
    ASSERT_TRUE(run.result) << run.result.error().full();
    expect_compare_outputs(*run.result, out);

    const fs::path compare = out / "ZC/COMPARE_BASELINE_vs_AUDIT";
    const Json summary = read_json(compare / "COMPARE_SUMMARY.json");
    EXPECT_EQ(summary["result"], "HASH PARITY PASS");
    EXPECT_FALSE(summary.contains("warnings"));  // the container lane found nothing to warn about
    EXPECT_EQ(read_json(compare / "ESF_SET_EQUIVALENCE_KORVEL.json")["result"], "ESF SET EQUIVALENT");
    EXPECT_EQ(files_starting(compare, "HVT_A_REPORT_KORVELv5___").size(), 1u);

    // This run's packet summary carries the duration; the earlier one, though
    // newer by its time, is untouched.
    const auto summaries = files_starting(compare, "HVT_A_PACKET_SUMMARY_KORVELv5___");
    ASSERT_EQ(summaries.size(), 2u);
    const fs::path ours = summaries[0] == old ? summaries[1] : summaries[0];
    const Json packet = read_json(ours);
    EXPECT_EQ(packet["duration_hhmmss"], *run.result->outputs.duration_hhmmss);
    EXPECT_TRUE(packet["duration_seconds"].is_number_unsigned());
    EXPECT_EQ(read_text(old), kOldSummaryText);

    for (const std::string side : {"BASELINE", "AUDIT"}) {
        SCOPED_TRACE(side);
        const fs::path zc_side = out / "ZC" / side;
        EXPECT_EQ(read_json(zc_side / "ESF_SET_KORVEL.summary.json")["policy"]["include_manifest_file_hash"], false);
        EXPECT_EQ(read_text(zc_side / "ESF_SET_KORVEL.ndjson").find("manifest_file_sha256"), std::string::npos);
        // The lane's zero-custody manifests stand; the compare adds no index.
        EXPECT_EQ(files_starting(zc_side / "ZC_MANIFESTS", "ZC_MANIFEST_INDEX___").size(), 1u);
    }
    EXPECT_EQ(lines_starting(run.lines, {"[INFO] ZC manifest index"}),
              (std::vector<std::string>{"[INFO] ZC manifest index already exists (baseline). Skipping export.",
                                        "[INFO] ZC manifest index already exists (audit). Skipping export."}));
    EXPECT_FALSE(fs::exists(out / "BASELINE"));
    EXPECT_FALSE(fs::exists(out / "ZC.zip"));
}

// The run's clock stamps every output and times the run: read first when the
// run starts, then an hour, a minute and a second later at every read after.
TEST(Compare, EveryStampAndTheDurationReadTheGivenClock) {
    const std::vector<Item> evidence = {{"A", "x.bin", "x"}, {"B", "y.bin", "y"}};
    TempDir dir;
    const fs::path baseline = write_source(dir, "src/REGULATORY-RUN-1", evidence, true);
    const fs::path audit = write_source(dir, "src/REGULATORY-RUN-6", evidence, true);
    const fs::path out = dir / "out";
    std::atomic<int> reads{0};
    const WallClock clock = [&reads] {
        return reads++ == 0 ? testing::kStampTime : testing::kStampTime + std::chrono::seconds{3661};
    };
    ::testing::internal::CaptureStdout();
    const auto result = run_compare_task(input_for(baseline, audit, out), clock);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(result->outputs.duration_hhmmss, "01:01:01");

    const std::string later = "2025-01-02T04:05:06Z";
    const fs::path compare = out / "ZC/COMPARE_BASELINE_vs_AUDIT";
    EXPECT_EQ(read_json(compare / "COMPARE_SUMMARY.json")["ts_utc"], later);
    EXPECT_EQ(read_json(compare / "ESF_SET_EQUIVALENCE_KORVEL.json")["ts_utc"], later);
    EXPECT_EQ(read_json(compare / "SUMMARY.json")["ts_utc"], later);
    EXPECT_TRUE(fs::exists(compare / "HVT_A_REPORT_KORVELv5___20250102T040506Z.md"));
    const Json packet = read_json(compare / "HVT_A_PACKET_SUMMARY_KORVELv5___20250102T040506Z.json");
    EXPECT_EQ(packet["ts_utc"], later);
    EXPECT_EQ(packet["duration_seconds"], 3661);
    for (const std::string side : {"BASELINE", "AUDIT"}) {
        SCOPED_TRACE(side);
        EXPECT_EQ(read_json(out / "ZC" / side / "02_AUDIT_HASHES/HASHES_GLOBAL.summary.json")["ts_utc"], later);
        EXPECT_EQ(read_json(out / "ZC" / side / "ESF_SET_KORVEL.summary.json")["ts_utc"], later);
        EXPECT_EQ(files_starting(out / "ZC" / side / "ZC_MANIFESTS", "ZC_MANIFEST_INDEX___20250102T040506Z").size(), 1u);
        EXPECT_EQ(files_starting(out / "Maps_Provenance" / side, "korvel_rename_map_v5___20250102T040506Z").size(), 1u);
    }
}

// A link planted at a folder of the run's layout would carry the harvest, the
// anonymised tree or the comparison into its target, and the clean-up after
// the anonymised copy would remove the target itself. Every such folder is
// refused before anything is written, and the target is left as it was.
TEST(Compare, LinksAtTheLayoutsFoldersAreRefusedAndTheirTargetsLeftAlone) {
    const std::vector<Item> evidence = {{"A", "x.bin", "x"}, {"B", "y.bin", "y"}};
    const std::vector<std::string> linked = {
        "BASELINE", "AUDIT", "BASELINE/PACKET_KORVELv5_WEX3_RUN1", "ZC", "ZC/BASELINE", "ZC/AUDIT",
        "ZC/BASELINE/ZC_MANIFESTS", "ZC/COMPARE_BASELINE_vs_AUDIT"};
    for (const std::string& rel : linked) {
        SCOPED_TRACE(rel);
        TempDir dir;
        const fs::path baseline = write_source(dir, "src/REGULATORY-RUN-1", evidence, true);
        const fs::path audit = write_source(dir, "src/REGULATORY-RUN-6", evidence, true);
        const fs::path out = dir / "out";
        // An empty target: the clean-up would remove it, the steps fill it.
        const fs::path target = dir.mkdir("elsewhere");
        fs::create_directories((out / rel).parent_path());
        fs::create_directory_symlink(target, out / rel);

        const CompareRun run = run_compare(input_for(baseline, audit, out));
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().message(), "Output folder is a link (fail closed): " + (out / rel).string());
        ASSERT_TRUE(fs::is_directory(target));
        EXPECT_TRUE(fs::is_empty(target));
        EXPECT_TRUE(fs::is_symlink(out / rel));
        EXPECT_FALSE(fs::exists(out / "BASELINE/02_AUDIT_HASHES"));
    }
}

TEST(Compare, MissingExtraAndSwapFail) {
    // x and y change folders between the sides; m is only in the baseline,
    // e only in the audit.
    const std::vector<Item> base_items = {
        {"A", "x.bin", "x"}, {"A", "p.bin", "p"}, {"A", "m.bin", "m"}, {"B", "y.bin", "y"}, {"B", "q.bin", "q"}};
    const std::vector<Item> audit_items = {
        {"A", "y.bin", "y"}, {"A", "p.bin", "p"}, {"B", "x.bin", "x"}, {"B", "q.bin", "q"}, {"B", "e.bin", "e"}};
    TempDir dir;
    // A manifest row without a folder: the container lane warns about it.
    const auto loose = digests_of("loose");
    const fs::path baseline = write_source(dir, "src/REGULATORY-RUN-1", base_items, true,
                                           fmt::format("{},{},loose.bin\n", loose.sha, loose.rmd));
    const fs::path audit = write_source(dir, "src/REGULATORY-RUN-6", audit_items, true);
    const fs::path out = dir / "out";

    const CompareRun run = run_compare(input_for(baseline, audit, out));
    ASSERT_TRUE(run.result) << run.result.error().full();
    expect_compare_outputs(*run.result, out);

    const fs::path compare = out / "ZC/COMPARE_BASELINE_vs_AUDIT";
    const Json summary = read_json(compare / "COMPARE_SUMMARY.json");
    EXPECT_EQ(summary["result"], "HASH PARITY FAIL");
    auto sha_of_rows = [](const fs::path& file) {
        std::vector<std::string> shas;
        for (const auto& row : testing::ndjson_values(file)) shas.push_back(row["sha256"]);
        return shas;
    };
    EXPECT_EQ(sha_of_rows(compare / "MISSING_GLOBAL.ndjson"), std::vector<std::string>{digests_of("m").sha});
    EXPECT_EQ(sha_of_rows(compare / "EXTRAS_GLOBAL.ndjson"), std::vector<std::string>{digests_of("e").sha});

    const auto swaps = testing::ndjson_values(compare / "SWAP_CANDIDATES.ndjson");
    ASSERT_EQ(swaps.size(), 1u);
    std::set<std::string> swapped = {swaps[0]["file_1"]["sha256"], swaps[0]["file_2"]["sha256"]};
    EXPECT_EQ(swapped, (std::set<std::string>{digests_of("x").sha, digests_of("y").sha}));

    // The container lane's warning joined the comparison summary, and from
    // there the packet summary.
    ASSERT_TRUE(summary.contains("warnings"));
    ASSERT_EQ(summary["warnings"].size(), 1u);
    EXPECT_TRUE(summary["warnings"][0].get<std::string>().starts_with("BASELINE manifest rows missing rel_path directory"))
        << summary["warnings"];
    EXPECT_EQ(read_json(compare / "SUMMARY.json")["warnings"], summary["warnings"]);
    const auto packets = files_starting(compare, "HVT_A_PACKET_SUMMARY_KORVELv5___");
    ASSERT_EQ(packets.size(), 1u);
    const Json packet = read_json(packets[0]);
    EXPECT_EQ(packet["warnings"], summary["warnings"]);
    EXPECT_EQ(packet["counts"]["swap_candidates_rows"], 1);
    EXPECT_EQ(packet["duration_hhmmss"], *run.result->outputs.duration_hhmmss);
    EXPECT_EQ(files_starting(compare, "HVT_A_REPORT_KORVELv5___").size(), 1u);
}

TEST(Compare, SideWithoutManifestsWarnsAndStampsNothing) {
    const std::vector<Item> evidence = {{"A", "x.bin", "x"}, {"B", "y.bin", "y"}};
    TempDir dir;
    const fs::path baseline = write_source(dir, "src/REGULATORY-RUN-1", evidence, true);
    const fs::path audit = write_source(dir, "src/REGULATORY-RUN-6", evidence, false);
    const fs::path out = dir / "out";
    const fs::path old = plant_old_summary(dir, out);

    const CompareRun run = run_compare(input_for(baseline, audit, out));
    ASSERT_TRUE(run.result) << run.result.error().full();
    expect_compare_outputs(*run.result, out);

    const fs::path compare = out / "ZC/COMPARE_BASELINE_vs_AUDIT";
    const Json summary = read_json(compare / "COMPARE_SUMMARY.json");
    EXPECT_EQ(summary["result"], "HASH PARITY PASS");
    EXPECT_EQ(summary["warnings"], Json::array({"Swap detection not run (missing manifests)."}));
    // No membership stage: no report, no sets, and the earlier run's summary
    // does not receive this run's duration.
    EXPECT_TRUE(files_starting(compare, "HVT_A_REPORT_KORVELv5___").empty());
    EXPECT_EQ(files_starting(compare, "HVT_A_PACKET_SUMMARY_KORVELv5___"), std::vector<fs::path>{old});
    EXPECT_EQ(read_text(old), kOldSummaryText);
    EXPECT_FALSE(fs::exists(compare / "SUMMARY.json"));
    EXPECT_FALSE(fs::exists(compare / "ESF_SET_EQUIVALENCE_KORVEL.json"));
    EXPECT_FALSE(fs::exists(out / "ZC/BASELINE/ESF_SET_KORVEL.ndjson"));

    const std::string audit_warning = "[WARN] No manifest_*.csv found under audit source: " + audit.native();
    EXPECT_EQ(lines_starting(run.lines, {"[WARN] No manifest", "[WARN] Skipping"}),
              (std::vector<std::string>{audit_warning, "[WARN] Skipping ESF export.", audit_warning,
                                        "[WARN] Skipping ESF, ZC manifests, swaps, and HVT-A finalize."}));

    // A second compare into the same output root stops in the lane, with the
    // failing step's own message as the reply.
    const CompareRun second = run_compare(input_for(baseline, audit, out));
    ASSERT_FALSE(second.result);
    EXPECT_TRUE(second.result.error().message().starts_with("out-root already exists (must not exist): "))
        << second.result.error().message();
}

// A source file that cannot be read stops the run with the system's own
// message as its reply, and the log's last line names the file.
TEST(Compare, AnUnreadableSourceFileIsNamedInTheLog) {
    struct Case {
        std::string what;
        std::string rel;  // below the baseline's source root
    };
    const Case cases[] = {
        {"a manifest", "manifests/manifest_case.csv"},
        {"a .hash file", "hash_A/x.bin.hash"},
        {"a .2ha file", "2ha_B/y.bin.2ha"},
    };
    const std::vector<Item> evidence = {{"A", "x.bin", "x"}, {"B", "y.bin", "y"}};
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path baseline = write_source(dir, "src/REGULATORY-RUN-1", evidence, true);
        const fs::path audit = write_source(dir, "src/REGULATORY-RUN-6", evidence, true);
        const fs::path unreadable = fs::canonical(baseline / c.rel);
        ::chmod(unreadable.c_str(), 0);
        const testing::PermissionBitsBind bind;
        (void)take_run_log();
        const CompareRun run = run_compare(input_for(baseline, audit, dir / "out"));
        ASSERT_FALSE(run.result) << c.what;
        EXPECT_EQ(run.result.error().message(), "Permission denied (os error 13)") << c.what;
        const auto log = take_run_log();
        ASSERT_TRUE(log && !log->lines.empty()) << c.what;
        EXPECT_EQ(log->lines.back(), "[ERROR] Permission denied (os error 13): " + unreadable.string()) << c.what;
    }
}

}  // namespace
}  // namespace ostraval
