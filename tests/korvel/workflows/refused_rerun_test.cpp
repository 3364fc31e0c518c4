// A run repeated into an output that a finished run left: each workflow
// refuses it with its usual reply, and the finished output is left exactly as
// it was, entry for entry and byte for byte.

#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "korvel/workflows/compare.hpp"
#include "korvel/workflows/compare_packets.hpp"
#include "korvel/workflows/compare_zc.hpp"
#include "korvel/workflows/export_hash_packets.hpp"
#include "korvel/workflows/prepare_zc.hpp"
#include "support/fixtures.hpp"

namespace ostraval {
namespace {

using testing::EvidenceItem;
using testing::TempDir;
using testing::write_evidence_source;

// Drives each workflow twice into the same output root. The first run must succeed, and the second
// must be refused with the exact reply its case lists. A snapshot of every entry below the root,
// taken before and after the refused run, must then match. snapshot walks the tree into a map from
// relative path to kind and contents, quietly drops what a run prints, and export_of makes the two
// hash-packet exports that the packet comparison reads. Each case builds its inputs in a fresh
// TempDir, so no case sees another's output.
const std::vector<EvidenceItem> kEvidence = {{"A", "x.bin", "x"}, {"A", "p.bin", "p"}, {"B", "y.bin", "y"}};

// Every entry below root: its kind and its bytes (a link: its target).
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    // The walk's own root (depth 0) is skipped, so the map holds only entries below it, keyed by
    // their path relative to root. A changed file shows up as a different value, and a new or
    // removed entry as an extra or missing key.
    auto walked = walk_tree(root, [&](const WalkEntry& e) {
        if (e.depth == 0) return WalkStep::Continue;
        const fs::path path = root / e.rel.native();
        switch (e.kind) {
            case EntryKind::Directory:
                out[e.rel.native()] = "dir";
                break;
            case EntryKind::Symlink:
                out[e.rel.native()] = "link " + fs::read_symlink(path).native();
                break;
            case EntryKind::File:
                out[e.rel.native()] = "file " + testing::read_text(path);
                break;
            case EntryKind::Other:
                out[e.rel.native()] = "other";
                break;
        }
        return WalkStep::Continue;
    });
    // A failed walk fails the test but the map gathered so far is still returned, so the
    // comparison below runs on what was seen instead of aborting the case.
    EXPECT_TRUE(walked) << walked.error().full();
    return out;
}

// Turns a run into one comparable string: a fixed marker on success, otherwise the error's
// message. A success where a refusal was expected therefore shows up as a plain mismatch in
// EXPECT_EQ.
std::string reply_of(const Result<RunResult>& run) { return run ? "<success>" : run.error().message(); }

// Runs quietly: what a run without a capture prints is of no interest here.
Result<RunResult> quietly(const std::function<Result<RunResult>()>& run) {
    ::testing::internal::CaptureStdout();
    // GetCapturedStdout below both ends the capture and returns the text, which is dropped; the
    // run's own result is passed through untouched.
    auto result = run();
    ::testing::internal::GetCapturedStdout();
    return result;
}

// Fixed clock for exports: the export folder's name follows from this time, so pinning it makes
// the name expected by export_of and by the export case's reply predictable.
const SystemTime kExportTime = std::chrono::sys_days{std::chrono::year{2025} / 1 / 2};

fs::path export_of(const fs::path& source, const fs::path& exports, int second) {
    ExportHashPacketsInput input;
    input.source_root = source.native();
    input.out_root = exports.native();
    // Each call offsets the clock by `second`, so two exports of one source land in sibling
    // folders. For example, second 1 gives a name ending 01Z and second 2 one ending 02Z.
    const SystemTime at = kExportTime + std::chrono::seconds(second);
    EXPECT_TRUE(quietly([&] { return run_export_hash_packets_task(input, [at] { return at; }); }));
    // Rebuilds the folder name the export writes, with the second zero-padded to two digits; the
    // path is not checked to exist here.
    return exports / (std::string("KORVELv5_HASHES_20250102T0000") + fmt::format("{:02}Z", second));
}

TEST(RefusedRerun, AFinishedOutputIsLeftExactlyAsItWas) {
    struct Case {
        const char* workflow;
        // Builds the inputs below the folder, returns the run and the root of
        // what it writes.
        std::function<std::pair<std::function<Result<RunResult>()>, fs::path>(const TempDir&)> setup;
        std::string reply;  // of the refused run, with "{out}" for the output root
    };
    // Three of the five workflows refuse on the same nested path inside out. Compare ZC refuses
    // because the ZC folder beside the copied archive already exists, and export because its
    // time-named folder does.
    const std::vector<Case> cases = {
        {"compare",
         [](const TempDir& dir) {
             const fs::path baseline = write_evidence_source(dir, "src/REGULATORY-RUN-1", kEvidence, true);
             const fs::path audit = write_evidence_source(dir, "src/REGULATORY-RUN-2", kEvidence, true);
             const RunRequest input = testing::input_for(baseline, audit, dir / "out");
             return std::pair{std::function([input] { return cmd_compare_task(input); }), dir / "out"};
         },
         "out-root already exists (must not exist): {out}/ZC/BASELINE/02_AUDIT_HASHES"},
        {"prepare ZC",
         [](const TempDir& dir) {
             const fs::path baseline = write_evidence_source(dir, "src/REGULATORY-RUN-1", kEvidence, true);
             const fs::path audit = write_evidence_source(dir, "src/REGULATORY-RUN-2", kEvidence, true);
             const RunRequest input = testing::input_for(baseline, audit, dir / "out");
             return std::pair{std::function([input] { return cmd_prepare_zc_task(input); }), dir / "out"};
         },
         "out-root already exists (must not exist): {out}/ZC/BASELINE/02_AUDIT_HASHES"},
        {"compare ZC from its archive",
         [](const TempDir& dir) {
             const fs::path baseline = write_evidence_source(dir, "src/REGULATORY-RUN-1", kEvidence, true);
             const fs::path audit = write_evidence_source(dir, "src/REGULATORY-RUN-2", kEvidence, true);
             // The archive is prepared under prep and only its zip is copied into out. The first
             // compare run therefore produces out/ZC, and the second finds that folder already
             // there.
             EXPECT_TRUE(quietly([&] { return cmd_prepare_zc_task(testing::input_for(baseline, audit, dir / "prep")); }));
             fs::create_directory(dir / "out");
             fs::copy_file(dir / "prep/ZC.zip", dir / "out/ZC.zip");
             CompareZcInput input;
             input.path = (dir / "out/ZC.zip").native();
             return std::pair{std::function([input] { return cmd_compare_zc_task(input); }), dir / "out"};
         },
         "ZC folder already exists next to zip: {out}/ZC"},
        {"compare packets",
         [](const TempDir& dir) {
             const fs::path source = write_evidence_source(dir, "src/evidence", kEvidence, true);
             // Two exports of one source at different seconds give the packet comparison a
             // baseline and an audit in distinct folders.
             const fs::path a = export_of(source, dir / "exports", 1);
             const fs::path b = export_of(source, dir / "exports", 2);
             const RunRequest input = testing::input_for(a, b, dir / "out");
             return std::pair{std::function([input] { return cmd_compare_packets_task(input); }), dir / "out"};
         },
         "out-root already exists (must not exist): {out}/ZC/BASELINE/02_AUDIT_HASHES"},
        {"export",
         [](const TempDir& dir) {
             const fs::path source = write_evidence_source(dir, "src/evidence", kEvidence, true);
             ExportHashPacketsInput input;
             input.source_root = source.native();
             input.out_root = (dir / "out").native();
             input.zip_output = true;
             return std::pair{std::function([input] {
                                  // The clock stays at kExportTime on both runs, so the second run
                                  // aims at exactly the folder the first one wrote.
                                  return run_export_hash_packets_task(input, [] { return kExportTime; });
                              }),
                              dir / "out"};
         },
         "export output already exists and will not be overwritten: {out}/KORVELv5_HASHES_20250102T000000Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.workflow);
        TempDir dir;
        // Setup runs once per case, and the same run closure is then called twice, so both runs
        // get identical input.
        const auto [run, out] = c.setup(dir);
        const auto first = quietly(run);
        // ASSERT returns from the whole test, so a failed first run also skips every later case.
        // The snapshot is taken only after a successful run.
        ASSERT_TRUE(first) << first.error().full();
        const auto before = snapshot(out);

        const auto again = quietly(run);
        std::string reply = c.reply;
        // Replaces the first {out} with the real output root, so {out}/ZC becomes <dir>/out/ZC.
        // The 5 is the placeholder's length.
        if (const size_t at = reply.find("{out}"); at != std::string::npos) reply.replace(at, 5, out.native());
        EXPECT_EQ(reply_of(again), reply);
        const auto after = snapshot(out);
        // Checking in both directions separates three outcomes: keys only in after were written by
        // the refused run, keys only in before were removed, and shared keys with a different kind
        // or different bytes were changed.
        for (const auto& [name, what] : after)
            if (!before.contains(name)) ADD_FAILURE() << "written: " << name;
        for (const auto& [name, what] : before) {
            const auto it = after.find(name);
            if (it == after.end())
                ADD_FAILURE() << "removed: " << name;
            else if (it->second != what)
                ADD_FAILURE() << "changed: " << name;
        }
    }
}

}  // namespace
}  // namespace ostraval
