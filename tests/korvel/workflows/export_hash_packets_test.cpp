// The hash-packet export end to end on small source trees, its refusals, and
// the removal of its temporary folder.

#include "korvel/workflows/export_hash_packets.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

#include <gtest/gtest.h>

#include "korvel/utils/pending_files.hpp"
#include "korvel/utils/presence.hpp"
#include "korvel/utils/remove_tree.hpp"
#include "support/failing_alloc.hpp"
#include "support/fixtures.hpp"

namespace ostraval {
namespace {

using testing::digests_of;
using testing::EvidenceItem;
using testing::files_starting;
using testing::read_text;
using testing::TempDir;
using testing::tree_of;
using testing::write_evidence_source;

const std::vector<EvidenceItem> kEvidence = {{"A", "x.bin", "x"}, {"A", "p.bin", "p"}, {"B", "y.bin", "y"}};

// 2025-01-02T03:04:05Z
const SystemTime kExportTime = std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} + std::chrono::hours(3) +
                               std::chrono::minutes(4) + std::chrono::seconds(5);
constexpr std::string_view kExportName = "KORVELv5_HASHES_20250102T030405Z";

ExportHashPacketsInput input_for(const fs::path& source, const fs::path& out) {
    ExportHashPacketsInput input;
    input.source_root = source.native();
    input.out_root = out.native();
    return input;
}

// The run with the lines it printed, wherever they went: the result's log
// lines, or standard output for a run that failed.
struct ExportRun {
    Result<RunResult> result;
    std::string out;
    std::vector<std::string> lines() const {
        if (result) return result->logLines;
        std::vector<std::string> split;
        for (size_t pos = 0; pos < out.size();) {
            const size_t end = std::min(out.find('\n', pos), out.size());
            split.push_back(out.substr(pos, end - pos));
            pos = end + 1;
        }
        return split;
    }
    bool printed(std::string_view line) const { return std::ranges::count(lines(), line) == 1; }
    bool mentions(std::string_view text) const {
        return std::ranges::any_of(lines(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
};

ExportRun run_export(const ExportHashPacketsInput& input, SystemTime at = kExportTime) {
    ::testing::internal::CaptureStdout();
    ExportRun run{run_export_hash_packets_task(input, [at] { return at; }), {}};
    run.out = ::testing::internal::GetCapturedStdout();
    return run;
}

std::vector<std::string> zip_names(const fs::path& archive) {
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    EXPECT_NE(zip, nullptr) << error;
    std::vector<std::string> names;
    if (!zip) return names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) names.emplace_back(zip_get_name(zip, static_cast<zip_uint64_t>(i), 0));
    zip_discard(zip);
    return names;
}

bool any_starts_with(const std::vector<std::string>& items, std::string_view prefix) {
    return std::ranges::any_of(items, [&](const std::string& s) { return s.starts_with(prefix); });
}

TEST(ExportHashPackets, ManifestsAndArchive) {
    TempDir dir;
    const fs::path source = write_evidence_source(dir, "src/REGULATORY-RUN-004", kEvidence, true);
    const fs::path out = dir / "out";
    ExportHashPacketsInput input = input_for(source, out);
    input.zip_output = true;
    input.strict = true;
    input.emit_csv = true;
    const ExportRun run = run_export(input);
    ASSERT_TRUE(run.result) << run.result.error().full();

    const fs::path export_dir = out / kExportName;
    const RunResult& result = *run.result;
    EXPECT_EQ(result.message, "Export hash-packets completed.");
    EXPECT_EQ(result.outputs.zc_dir, (export_dir / "ZC").native());
    EXPECT_EQ(result.outputs.zc_zip, (export_dir / "ZC.zip").native());
    for (const auto* unset : {&result.outputs.compare_dir, &result.outputs.duration_hhmmss,
                              &result.outputs.hv_start_envelope, &result.outputs.hv_working_copy,
                              &result.outputs.hv_final, &result.outputs.hv_metadata})
        EXPECT_FALSE(unset->has_value());

    // The source root's run number names the working packet.
    EXPECT_TRUE(run.mentions("EXPORT_RUN/PACKET_KORVELv5_WEX3_RUN004"));
    EXPECT_TRUE(run.printed("[INFO] Zipping ZC folder to " + (export_dir / "ZC.zip").string()));
    EXPECT_TRUE(run.printed("[OK] ZC archive written to " + (export_dir / "ZC.zip").string()));
    EXPECT_TRUE(run.printed("[INFO] Removing temporary EXPORT_RUN folder: " + (export_dir / "EXPORT_RUN").string()));

    // The export is built under another name and renamed when complete: the
    // output root holds the export alone, and every line that names a path in
    // it names the export's own folder.
    const auto top = list_dir_sorted(out);
    ASSERT_TRUE(top);
    ASSERT_EQ(top->size(), 1u);
    EXPECT_EQ((*top)[0].name, kExportName);
    for (const std::string& line : run.lines())
        for (size_t at = line.find(out.string() + "/"); at != std::string::npos;
             at = line.find(out.string() + "/", at + 1))
            EXPECT_TRUE(std::string_view(line).substr(at + out.string().size() + 1).starts_with(kExportName)) << line;

    const auto tree = tree_of(export_dir);
    EXPECT_EQ(std::ranges::count(tree, std::string("EXPORT_RUN/")), 0);
    // No file of the export names the folder it was made in.
    for (const std::string& entry : tree) {
        if (entry.ends_with("/") || entry.ends_with(".zip")) continue;
        EXPECT_EQ(read_text(export_dir / entry).find(out.string()), std::string::npos) << entry;
    }
    EXPECT_TRUE(any_starts_with(tree, "ZC/02_AUDIT_HASHES/hash_KORVELv5_0001/"));
    EXPECT_TRUE(any_starts_with(tree, "ZC/02_AUDIT_HASHES/2ha_KORVELv5_0001/"));
    EXPECT_TRUE(any_starts_with(tree, "ZC/ZC_MANIFESTS/csv/"));
    EXPECT_EQ(files_starting(export_dir / "ZC/ZC_MANIFESTS", "ZC_MANIFEST_INDEX___").size(), 1u);
    EXPECT_EQ(files_starting(export_dir / "Maps_Provenance/02_AUDIT_HASHES", "korvel_rename_map_v5___").size(), 1u);
    // Every step stamps its records with the export's clock.
    const std::string stamp = format_utc_compact(kExportTime);
    EXPECT_TRUE(fs::exists(export_dir / ("Maps_Provenance/02_AUDIT_HASHES/korvel_rename_map_v5___" + stamp + ".json")));
    EXPECT_TRUE(fs::exists(export_dir / ("ZC/ZC_MANIFESTS/ZC_MANIFEST_INDEX___" + stamp + ".ndjson")));
    // Digests only: no evidence name reaches the zero-custody tree.
    EXPECT_FALSE(std::ranges::any_of(tree, [](const std::string& e) {
        return e.starts_with("ZC/") && e.find("x.bin") != std::string::npos;
    }));

    // The archive holds "ZC" as it stands, from its own folder entry on; the
    // rename map stays out of it.
    const auto names = zip_names(export_dir / "ZC.zip");
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "ZC/");
    EXPECT_TRUE(std::ranges::all_of(names, [](const std::string& n) { return n.starts_with("ZC/"); }));
    EXPECT_TRUE(any_starts_with(names, "ZC/ZC_MANIFESTS/ZC_MANIFEST_INDEX___"));
}

TEST(ExportHashPackets, NoManifestsNoArchive) {
    TempDir dir;
    const fs::path source = write_evidence_source(dir, "src/evidence", kEvidence, false);
    const fs::path out = dir / "out";
    ExportHashPacketsInput input = input_for(source, out);
    input.harvest_anywhere = true;  // the packet step then reads the HARVEST_ALL folder
    const ExportRun run = run_export(input);
    ASSERT_TRUE(run.result) << run.result.error().full();
    EXPECT_EQ(run.result->message, "Export hash-packets completed.");
    EXPECT_EQ(run.result->outputs.zc_dir, (out / kExportName / "ZC").native());
    EXPECT_FALSE(run.result->outputs.zc_zip.has_value());

    EXPECT_TRUE(run.printed("[WARN] No manifest_*.csv found under source: " + source.string()));
    EXPECT_TRUE(run.printed("[WARN] Skipping ESF export."));
    EXPECT_FALSE(run.mentions("ZC archive"));
    EXPECT_FALSE(run.mentions("Zipping ZC folder"));
    EXPECT_TRUE(run.mentions("EXPORT_RUN/PACKET_KORVELv5_EXPORT"));
    const auto listed = list_dir_sorted(out / kExportName / "ZC");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "02_AUDIT_HASHES");
    EXPECT_FALSE(exists_no_follow(out / kExportName / "ZC.zip"));
    EXPECT_FALSE(exists_no_follow(out / kExportName / "EXPORT_RUN"));
}

TEST(ExportHashPackets, ExportsOfOneSecondAndRunFoldersAreRefusedBeforeWriting) {
    TempDir dir;
    const fs::path source = write_evidence_source(dir, "src/evidence", kEvidence, true);
    const fs::path out = dir / "out";
    ASSERT_TRUE(run_export(input_for(source, out)).result);
    const auto before = tree_of(out);

    const ExportRun again = run_export(input_for(source, out));
    EXPECT_EQ(again.result ? std::string("<success>") : again.result.error().message(),
              "export output already exists and will not be overwritten: " + (out / kExportName).string());
    EXPECT_EQ(tree_of(out), before);

    // A second later is a new export of its own.
    const ExportRun later = run_export(input_for(source, out), kExportTime + std::chrono::seconds(1));
    ASSERT_TRUE(later.result) << later.result.error().full();
    EXPECT_TRUE(exists_no_follow(out / "KORVELv5_HASHES_20250102T030406Z/ZC/02_AUDIT_HASHES"));

    // A source root above its run folders would fail late, in the packet
    // step: refused before the output root is even made.
    write_evidence_source(dir, "runs/REGULATORY-RUN-1", kEvidence, false);
    const fs::path fresh = dir / "fresh";
    const ExportRun runs = run_export(input_for(dir / "runs", fresh));
    ASSERT_FALSE(runs.result);
    EXPECT_TRUE(runs.result.error().message().starts_with("Source root holds run folders"))
        << runs.result.error().message();
    EXPECT_FALSE(exists_no_follow(fresh));
}

// An export that fails midway (after its packet is already anonymised) leaves
// nothing in the output root: no half-made folder under the export's name that
// the packet search or a rerun would take for a finished export, and nothing
// under its temporary name either. The rerun of the same second then makes
// the one export folder.
TEST(ExportHashPackets, AFailedExportLeavesNothingAndTheRerunMakesTheOneFolder) {
    TempDir dir;
    // An invalid digest in the manifest: the strict zero-custody manifests
    // refuse it after the packet is already under "ZC".
    const fs::path source = write_evidence_source(dir, "src/evidence", kEvidence, true);
    const fs::path manifest = source / "manifests/manifest_case.csv";
    const std::string good = read_text(manifest);
    testing::write_text(manifest, good + "zz,zz,A/bad.bin\n");
    const fs::path out = dir / "out";
    ExportHashPacketsInput input = input_for(source, out);
    input.strict = true;
    input.zip_output = true;
    const ExportRun run = run_export(input);
    ASSERT_FALSE(run.result);
    EXPECT_TRUE(run.result.error().message().starts_with("Invalid")) << run.result.error().message();
    EXPECT_EQ(tree_of(out), std::vector<std::string>{});

    testing::write_text(manifest, good);
    const ExportRun rerun = run_export(input);
    ASSERT_TRUE(rerun.result) << rerun.result.error().full();
    const auto listed = list_dir_sorted(out);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, kExportName);
}

// A step that fails inside the folder the export is built in names it by the
// export's own name: the temporary one is gone by the time anyone reads it.
TEST(ExportHashPackets, AFailedStepNamesTheExportsOwnFolder) {
    TempDir dir;
    // A stray ".2ha" in a hash folder reaches the strict anonymised copy.
    const fs::path source = write_evidence_source(dir, "src/evidence", kEvidence, false);
    testing::write_text(source / "hash_A/stray.2ha", digests_of("x").rmd + "\n");
    const fs::path out = dir / "out";
    ExportHashPacketsInput input = input_for(source, out);
    input.strict = true;
    const ExportRun run = run_export(input);
    ASSERT_FALSE(run.result);
    const std::string building = "." + std::string(kExportName) + ".building-";
    EXPECT_NE(run.result.error().message().find((out / kExportName / "EXPORT_RUN").string()), std::string::npos)
        << run.result.error().message();
    for (const std::string& message : run.result.error().chain())
        EXPECT_EQ(message.find(building), std::string::npos) << message;
    EXPECT_FALSE(run.mentions(building));
    EXPECT_EQ(tree_of(out), std::vector<std::string>{});
}

// The names in `dir` that begin with `prefix`.
std::vector<std::string> names_starting(const fs::path& dir, std::string_view prefix) {
    std::vector<std::string> names;
    if (const auto listed = list_dir_sorted(dir))
        for (const auto& entry : *listed)
            if (entry.name.starts_with(prefix)) names.push_back(entry.name);
    return names;
}

// An export whose work throws (a failed allocation, wherever it comes) leaves
// no folder under its temporary name and no name registered: the next quit
// would find nothing of it, and the names it had do not fill the table.
TEST(ExportHashPackets, AnExportThatThrowsLeavesNothingAndReleasesItsName) {
    TempDir dir;
    const fs::path source = write_evidence_source(dir, "src/evidence", kEvidence, true);
    // The export's own allocations, on its thread, counted to the end.
    const auto export_failing_at = [&](long fail_at, const fs::path& out) {
        ExportHashPacketsInput input = input_for(source, out);
        input.zip_output = true;
        ::testing::internal::CaptureStdout();
        bool threw = false;
        long counted = 0;
        {
            testing::FailingAllocation failing(fail_at, testing::Counted::ThisThread);
            try {
                [[maybe_unused]] auto result = run_export_hash_packets_task(input, [] { return kExportTime; });
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            counted = failing.counted();
        }
        ::testing::internal::GetCapturedStdout();
        return std::pair{threw, counted};
    };
    const auto [whole_threw, count] = export_failing_at(testing::kNeverFail, dir / "counting");
    ASSERT_FALSE(whole_threw);
    ASSERT_GT(count, 0);
    int thrown = 0;
    constexpr long kPoints = 22;
    for (long k = 0; k < kPoints; ++k) {
        const long fail_at = count * k / kPoints;
        SCOPED_TRACE(fmt::format("allocation {} of {}", fail_at, count));
        const fs::path out = dir / fmt::format("out{}", k);
        thrown += export_failing_at(fail_at, out).first ? 1 : 0;
        EXPECT_EQ(names_starting(out, "."), std::vector<std::string>{});
        EXPECT_EQ(pending_files(), std::vector<std::string>{});
    }
    EXPECT_GT(thrown, kPoints / 2);
}

// Called as each name is registered: once the export's folder is made and a
// first name in it is registered, the folder is moved away and another made
// under its name, holding a file of someone else's.
fs::path g_meddle_in;
std::string g_building;

// False while the export's folder is not yet made and a name in it not yet
// registered; notes the folder's name as it is registered.
bool building_folder_in_use(const char* name) {
    if (!g_building.empty()) return true;
    if (std::string_view(name).find(".building-") != std::string_view::npos) g_building = fs::path(name).filename();
    return false;
}

// The folder `g_building` is moved away and another made under its name,
// holding a file of someone else's.
void replace_the_building_folder() {
    fs::rename(g_meddle_in / g_building, g_meddle_in / "moved");
    testing::write_text(g_meddle_in / g_building / "precious.txt", "precious");
}

void move_the_building_folder_away(const char* name) {
    if (!building_folder_in_use(name)) return;
    set_pending_file_hooks({});
    replace_the_building_folder();
}

// Names registered in the export's folder since it was made.
int g_registered_inside = 0;

// A few files into the export, its folder is traded for a link to an empty
// folder outside the output folder, in one atomic exchange.
void trade_the_building_folder_for_a_link(const char* name) {
    if (!building_folder_in_use(name) || ++g_registered_inside < 3) return;
    set_pending_file_hooks({});
    const fs::path link = g_meddle_in / ".traded";
    fs::create_directory_symlink(g_meddle_in.parent_path() / "elsewhere", link);
    ASSERT_EQ(::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, (g_meddle_in / g_building).c_str(), RENAME_EXCHANGE), 0);
}

// The export works beneath the output folder it holds: once its building
// folder has become a link, the next file it writes there meets the link and
// ends the export with an error naming it; nothing is written outside.
TEST(ExportHashPackets, ABuildingFolderTradedForALinkEndsTheExport) {
    TempDir dir;
    const fs::path source = write_evidence_source(dir, "src/evidence", kEvidence, true);
    const fs::path out = dir / "out";
    fs::create_directories(out);
    fs::create_directories(dir / "elsewhere");
    g_meddle_in = out;
    g_building.clear();
    g_registered_inside = 0;
    set_pending_file_hooks({.registered = trade_the_building_folder_for_a_link});
    const ExportRun run = run_export(input_for(source, out));
    set_pending_file_hooks({});
    ASSERT_FALSE(g_building.empty());
    ASSERT_FALSE(run.result);
    // Named as the lines name the building folder: by the export's own name.
    const std::string link = (out / g_building.substr(1, g_building.find(".building-") - 1)).string();
    const std::string chain = run.result.error().full();
    EXPECT_TRUE(chain.find("Output folder is a link (fail closed): " + link) != std::string::npos ||
                chain.find("Symlink detected (fail closed): " + link) != std::string::npos)
        << chain;
    EXPECT_EQ(tree_of(dir / "elsewhere"), std::vector<std::string>{});
    EXPECT_EQ(pending_files(), std::vector<std::string>{});
}

// An export that fails removes its folder only while it is the folder it
// made: one made under the same name by someone else stays as it is.
TEST(ExportHashPackets, AFailedExportLeavesAFolderItDidNotMake) {
    TempDir dir;
    const fs::path source = write_evidence_source(dir, "src/evidence", kEvidence, true);
    const fs::path out = dir / "out";
    fs::create_directories(out);
    g_meddle_in = out;
    g_building.clear();
    set_pending_file_hooks({.registered = move_the_building_folder_away});
    const ExportRun run = run_export(input_for(source, out));
    set_pending_file_hooks({});
    ASSERT_FALSE(run.result);
    ASSERT_FALSE(g_building.empty());
    EXPECT_EQ(read_text(out / g_building / "precious.txt"), "precious");
    EXPECT_TRUE(fs::is_directory(out / "moved"));
    EXPECT_EQ(pending_files(), std::vector<std::string>{});
}

// `levels` folders, one in the other.
fs::path deep_path(int levels) {
    fs::path deep;
    for (int level = 0; level < levels; ++level) deep /= "d";
    return deep;
}

// Once the export's folder is made and a first name in it is registered, a
// folder nested 300 deep is made in it.
void nest_deep_in_the_building_folder(const char* name) {
    if (!building_folder_in_use(name)) return;
    set_pending_file_hooks({});
    testing::write_text(g_meddle_in / g_building / deep_path(300) / "deepest.txt", "x");
}

// A failed export removes its folder however deep it goes.
TEST(ExportHashPackets, AFailedExportRemovesItsFolderHoweverDeep) {
    TempDir dir;
    const fs::path source = write_evidence_source(dir, "src/evidence", kEvidence, true);
    const fs::path manifest = source / "manifests/manifest_case.csv";
    testing::write_text(manifest, read_text(manifest) + "zz,zz,A/bad.bin\n");
    const fs::path out = dir / "out";
    fs::create_directories(out);
    g_meddle_in = out;
    g_building.clear();
    ExportHashPacketsInput input = input_for(source, out);
    input.strict = true;
    set_pending_file_hooks({.registered = nest_deep_in_the_building_folder});
    const ExportRun run = run_export(input);
    set_pending_file_hooks({});
    ASSERT_FALSE(run.result);
    ASSERT_FALSE(g_building.empty());
    EXPECT_EQ(tree_of(out), std::vector<std::string>{});
    EXPECT_EQ(pending_files(), std::vector<std::string>{});
}

// As the removal of an abandoned folder, locked, is about to open it: it is
// moved away and another made under its name.
void replace_the_abandoned_folder(const char*) {
    set_remove_tree_hook(nullptr);
    replace_the_building_folder();
}

// The next export removes exactly the abandoned folder it locked: another one
// put under its name meanwhile is left as it is.
TEST(ExportHashPackets, TheNextExportRemovesOnlyTheFolderItLocked) {
    TempDir dir;
    const fs::path source = write_evidence_source(dir, "src/evidence", kEvidence, false);
    const fs::path out = dir / "out";
    g_meddle_in = out;
    g_building = ".KORVELv5_HASHES_20240101T000000Z.building-0123456789abcdef";
    dir.write(out / g_building / "ZC/a.hash", "x");
    set_remove_tree_hook(replace_the_abandoned_folder);
    const ExportRun run = run_export(input_for(source, out));
    set_remove_tree_hook(nullptr);
    ASSERT_TRUE(run.result) << run.result.error().full();
    EXPECT_EQ(read_text(out / g_building / "precious.txt"), "precious");
    EXPECT_EQ(tree_of(out / "moved"), (std::vector<std::string>{"ZC/", "ZC/a.hash"}));
}

// An export killed outright leaves its unfinished folder under its temporary
// name. The next export into the same folder removes such folders, and
// nothing else: not one that a running export holds, not a link of that
// name, not a name of another form.
TEST(ExportHashPackets, TheNextExportRemovesFoldersThatKilledExportsLeft) {
    TempDir dir;
    const fs::path source = write_evidence_source(dir, "src/evidence", kEvidence, false);
    const fs::path out = dir / "out";
    const std::string abandoned = ".KORVELv5_HASHES_20240101T000000Z.building-0123456789abcdef";
    const std::string held = ".KORVELv5_HASHES_20240101T000001Z.building-00000000ffffffff";
    const std::string linked = ".KORVELv5_HASHES_20240101T000002Z.building-0123456789abcdef";
    const std::vector<std::string> other_forms = {
        ".KORVELv5_HASHES_20240101T000000Z.building-0123",               // too short
        ".KORVELv5_HASHES_20240101T000000Z.building-0123456789ABCDEF",   // not as written
        "KORVELv5_HASHES_20240101T000000Z.building-0123456789abcdef",    // no dot
        ".KORVELv5_HASHES_2024010xT000000Z.building-0123456789abcdef",   // not a time
        ".KORVELv5_HASHES_20240101T000000Z.building-0123456789abcdef0",  // longer
        // Digits, but no time the export could have been started at.
        ".KORVELv5_HASHES_20241301T000000Z.building-0123456789abcdef",  // month 13
        ".KORVELv5_HASHES_20240100T000000Z.building-0123456789abcdef",  // day 0
        ".KORVELv5_HASHES_20230229T000000Z.building-0123456789abcdef",  // no 29 February that year
        ".KORVELv5_HASHES_20240101T240000Z.building-0123456789abcdef",  // hour 24
        ".KORVELv5_HASHES_20240101T006000Z.building-0123456789abcdef",  // minute 60
        ".KORVELv5_HASHES_20240101T000060Z.building-0123456789abcdef",  // second 60
    };
    dir.write(out / abandoned / "ZC/02_AUDIT_HASHES/hash_KORVELv5_0001/a.hash", "x");
    // Nested deeper than a signal's sweep would go.
    dir.write(out / abandoned / deep_path(300) / "deepest.txt", "x");
    dir.write(out / held / "EXPORT_RUN/x", "x");
    for (const auto& name : other_forms) dir.write(out / name / "kept", "kept");
    const fs::path target = dir.write("elsewhere/keep.txt", "kept").parent_path();
    ASSERT_EQ(::symlink(target.c_str(), (out / linked).c_str()), 0);
    // An export still running holds its folder locked.
    const int lock = ::open((out / held).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    const ExportRun run = run_export(input_for(source, out));
    ::close(lock);
    ASSERT_TRUE(run.result) << run.result.error().full();
    EXPECT_TRUE(run.printed("[INFO] Removing the unfinished folder of an export that was stopped: " +
                            (out / abandoned).string()));
    std::vector<std::string> expected = other_forms;
    expected.push_back(held);
    expected.push_back(linked);
    expected.push_back(std::string(kExportName));
    std::ranges::sort(expected);
    const auto listed = list_dir_sorted(out);
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const auto& entry : *listed) names.push_back(entry.name);
    EXPECT_EQ(names, expected);
    EXPECT_EQ(read_text(target / "keep.txt"), "kept");
    EXPECT_EQ(read_text(out / held / "EXPORT_RUN/x"), "x");
}

TEST(RemoveExportRunDir, LinksGoAsLinksAndAbsenceIsSilent) {
    TempDir dir;
    const fs::path outside = dir.write("outside/keep.txt", "kept");
    const fs::path run_dir = dir / "EXPORT_RUN";
    dir.write("EXPORT_RUN/02_AUDIT_HASHES/a/b.hash", "x");
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (run_dir / "02_AUDIT_HASHES/linked").c_str()), 0);

    const auto removed = testing::printed([&]() -> Status {
        remove_export_run_dir(run_dir);
        return {};
    });
    EXPECT_EQ(removed.out, "[INFO] Removing temporary EXPORT_RUN folder: " + run_dir.string() + "\n");
    EXPECT_FALSE(exists_no_follow(run_dir));
    EXPECT_EQ(read_text(outside), "kept");

    const auto absent = testing::printed([&]() -> Status {
        remove_export_run_dir(run_dir);
        return {};
    });
    EXPECT_EQ(absent.out, "");
}

}  // namespace
}  // namespace ostraval
