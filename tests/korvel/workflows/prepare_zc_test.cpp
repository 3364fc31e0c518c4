// The prepare-ZC lane and cmd_prepare_zc end to end on two small sources.

#include <sys/wait.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "korvel/evidence/rename_v5.hpp"
#include "korvel/membership_hvt/zc_manifests.hpp"
#include "korvel/utils/run_roots.hpp"
#include "korvel/workflows/prepare_zc.hpp"
#include "support/fixtures.hpp"

namespace ostraval {
namespace {

using testing::input_for;

using testing::digests_of;
using testing::printed;
using testing::read_text;
using testing::TempDir;
using testing::tree_of;

// A run folder as the outside hashing step leaves it: one "hash_" bucket and
// its "2ha_" twin, and, when asked, a manifest of the same evidence.
fs::path write_source(const TempDir& dir, const std::string& root, const std::vector<std::string>& evidence,
                      bool manifest) {
    // For each evidence index i, this writes f{i}.bin.hash and f{i}.bin.2ha and a manifest row
    // holding both digests and the path case/f{i}.bin.
    std::string csv = "sha256,ripemd160_sha256,rel_path\n";
    for (size_t i = 0; i < evidence.size(); ++i) {
        const auto d = digests_of(evidence[i]);
        dir.write(fmt::format("{}/case/hash_a/f{}.bin.hash", root, i), d.sha + "\n");
        dir.write(fmt::format("{}/case/2ha_a/f{}.bin.2ha", root, i), d.rmd + "\n");
        csv += fmt::format("{},{},case/f{}.bin\n", d.sha, d.rmd, i);
    }
    // Without a manifest the source holds only the buckets, which is what makes the lane print its
    // missing-manifest warnings.
    if (manifest) dir.write(root + "/manifests/manifest_case.csv", csv);
    return dir / root;
}

// Splits on newlines and keeps lines with the prefix; a last line without a newline is still kept,
// because find returns npos and substr then runs to the end.
std::vector<std::string> lines_starting(const std::string& text, std::string_view prefix) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        const std::string line = text.substr(pos, end - pos);
        if (line.starts_with(prefix)) out.push_back(line);
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

std::string unzip_names(const fs::path& archive) {
    // Lists the archive entry names one per line, using the unzip tool, in stored order; the path
    // is single-quoted for the shell, so it must contain no quote.
    std::FILE* pipe = ::popen(("unzip -Z1 '" + archive.string() + "'").c_str(), "r");
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // A non-zero exit status, for example when unzip is missing or cannot read the archive, fails
    // the test.
    EXPECT_EQ(::pclose(pipe), 0);
    return out;
}

TEST(PrepareZc, WithManifestsWritesTheTreesTheEsfSetsAndTheArchive) {
    TempDir dir;
    // The baseline holds three items and the audit two, so the two sides differ in content.
    const fs::path baseline = write_source(dir, "src/REGULATORY-RUN-001", {"a", "b", "c"}, true);
    const fs::path audit = write_source(dir, "src/REGULATORY-RUN-002", {"a", "b"}, true);
    const fs::path out = dir / "out";
    // A file already at ZC.zip, which the run must replace with the real archive.
    dir.write("out/ZC.zip", "an earlier archive");

    auto result = cmd_prepare_zc_task(input_for(baseline, audit, out));
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(result->message, "Prepare ZC completed.");
    // The output root as given (not "ZC" inside it); nothing else is set.
    EXPECT_EQ(result->outputs.zc_dir, out.native());
    for (const auto* other : {&result->outputs.compare_dir, &result->outputs.duration_hhmmss,
                              &result->outputs.zc_zip, &result->outputs.hv_start_envelope,
                              &result->outputs.hv_working_copy, &result->outputs.hv_final,
                              &result->outputs.hv_metadata})
        EXPECT_FALSE(other->has_value());

    // The working folders are gone; "ZC", the maps beside it and the archive stay.
    std::vector<std::string> top;
    const auto listed = list_dir_sorted(out);
    ASSERT_TRUE(listed);
    for (const auto& e : *listed) top.push_back(e.name);
    EXPECT_EQ(top, (std::vector<std::string>{"Maps_Provenance", "ZC", "ZC.zip"}));
    for (const std::string side : {"BASELINE", "AUDIT"}) {
        SCOPED_TRACE(side);
        const fs::path zc_side = out / "ZC" / side;
        EXPECT_TRUE(fs::is_regular_file(zc_side / "ESF_SET_KORVEL.ndjson"));
        EXPECT_TRUE(fs::is_regular_file(zc_side / "ESF_SET_KORVEL.summary.json"));
        // One index file per side, whatever stamp its name carries.
        EXPECT_EQ(testing::files_starting(zc_side / "ZC_MANIFESTS", "ZC_MANIFEST_INDEX___").size(), 1u);
        EXPECT_TRUE(fs::is_directory(zc_side / "02_AUDIT_HASHES/hash_KORVELv5_0001"));
        EXPECT_EQ(testing::files_starting(out / "Maps_Provenance" / side, "korvel_rename_map_v5___").size(), 1u);
    }
    // The audit source had two evidence items, so its renamed 2ha bucket holds two entries.
    EXPECT_EQ(tree_of(out / "ZC/AUDIT/02_AUDIT_HASHES/2ha_KORVELv5_0001").size(), 2u);

    // The archive replaced the earlier file and holds "ZC" exactly, in walk order.
    std::string want_names = "ZC/\n";
    // tree_of lists ZC relative to itself in walk order; prefixing each entry with "ZC/" after the
    // folder entry itself gives the expected archive listing line for line.
    for (const auto& rel : tree_of(out / "ZC")) want_names += "ZC/" + rel + "\n";
    EXPECT_EQ(unzip_names(out / "ZC.zip"), want_names);
}

TEST(PrepareZc, LaneLinesWithAndWithoutManifests) {
    struct Case {
        std::string what;
        bool baseline_manifest, audit_manifest, no_zc_zip;
        std::vector<std::string> lines;  // the lane's own lines, "{b}", "{a}", "{zip}" filled in
        bool archive;
    };
    // ESF sets need a manifest on both sides; each missing side gets its own warning before the
    // one skip line, and no_zc_zip suppresses the archive.
    const std::vector<Case> cases = {
        {"no manifests", false, false, false,
         {"[WARN] No manifest_*.csv found under baseline source: {b}",
          "[WARN] No manifest_*.csv found under audit source: {a}", "[WARN] Skipping ESF export."},
         false},
        {"audit lacks manifests", true, false, false,
         {"[WARN] No manifest_*.csv found under audit source: {a}", "[WARN] Skipping ESF export."}, false},
        {"no_zc_zip", true, true, true,
         {"[WARN] Swap detection not run in prepare-zc; use compare or the swap lane when needed."}, false},
        {"archive", true, true, false,
         {"[WARN] Swap detection not run in prepare-zc; use compare or the swap lane when needed.",
          "[INFO] ZC.zip path: {zip}", "[INFO] Zipping ZC folder to {zip}", "[OK] ZC archive written to {zip}"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // The source roots b/evidence and a/RUN7 are used as given, and the lane's warnings must
        // name these exact paths.
        const fs::path baseline = write_source(dir, "b/evidence", {"x", "y"}, c.baseline_manifest);
        const fs::path audit = write_source(dir, "a/RUN7", {"x"}, c.audit_manifest);
        const fs::path out = dir / "out";
        RunRequest request = input_for(baseline, audit, out);
        request.no_zc_zip = c.no_zc_zip;
        const RunLayout layout = resolve_run_layout(request);
        // p.out holds the text the lane printed and p.status its result, as the checks below use
        // them.
        const auto p = printed([&] { return prepare_zc_lane(request, layout, true); });
        ASSERT_TRUE(p.status) << p.status.error().full();

        std::vector<std::string> want;
        for (std::string line : c.lines) {
            // Fills in each placeholder once with its source or archive path; a line may hold
            // several different placeholders, but not the same one twice.
            for (const auto& [key, value] : {std::pair<std::string, fs::path>{"{b}", baseline}, {"{a}", audit},
                                             {"{zip}", out / "ZC.zip"}})
                if (const auto at = line.find(key); at != std::string::npos) line.replace(at, key.size(), value);
            want.push_back(line);
        }
        // The lane's own lines among the tools' lines.
        std::vector<std::string> got;
        // Tools called by the lane print bracketed lines of their own; only lines with the lane's
        // own prefixes are kept, in printed order.
        for (const auto& line : lines_starting(p.out, "[")) {
            for (const std::string_view own : {"[WARN] No manifest_*.csv found under baseline", "[WARN] No manifest_*.csv found under audit",
                                               "[WARN] Skipping", "[WARN] Swap", "[INFO] ZC.zip", "[INFO] Zipping ZC",
                                               "[OK] ZC archive"})
                if (line.starts_with(own)) got.push_back(line);
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(fs::exists(out / "ZC.zip"), c.archive);
        // The ESF set exists only when both sides had a manifest.
        EXPECT_EQ(fs::exists(out / "ZC/BASELINE/ESF_SET_KORVEL.ndjson"), c.baseline_manifest && c.audit_manifest);
        // The default packet names: the baseline label holds no run number.
        EXPECT_FALSE(fs::exists(out / "BASELINE"));
        // The audit side is renamed into ZC in every case, with or without manifests or an
        // archive.
        EXPECT_TRUE(fs::is_directory(out / "ZC/AUDIT/02_AUDIT_HASHES/hash_KORVELv5_0001"));
    }
}

TEST(PrepareZc, RefusedRequestsWriteNothing) {
    TempDir dir;
    const fs::path single = write_source(dir, "src/evidence", {"x"}, false);
    // multi holds a folder with a run name, which makes it a root of run folders that the baseline
    // check refuses.
    write_source(dir, "multi/REGULATORY-RUN-1", {"x"}, false);
    const fs::path out = dir / "out";
    struct Case {
        std::string what;
        RunRequest input;
        std::string message_start;
    };
    // Both sides share one valid source, so only the bad packet name can cause the refusal.
    RunRequest escape = input_for(single, single, out);
    escape.baseline_packet_name = "../../elsewhere";
    RunRequest empty = input_for(single, single, out);
    empty.audit_packet_name = "";
    const std::vector<Case> cases = {
        {"packet name outside the side folder", escape, "Invalid baseline packet name: \"../../elsewhere\""},
        {"empty packet name", empty, "Invalid audit packet name: \"\""},
        {"run folders in the baseline root", input_for(dir / "multi", single, out),
         "Baseline source root holds run folders; choose one of them as the source root:\n    " +
             (dir / "multi").string() + "\n    run folders found: REGULATORY-RUN-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = cmd_prepare_zc_task(c.input);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message().starts_with(c.message_start)) << result.error().message();
        // Each refusal happens before the output root is created.
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST(PrepareZc, SecondRunIsRefusedBeforeItWrites) {
    TempDir dir;
    const fs::path baseline = write_source(dir, "src/REGULATORY-RUN-1", {"x"}, false);
    const fs::path audit = write_source(dir, "src/REGULATORY-RUN-2", {"x"}, false);
    const fs::path out = dir / "out";
    // The first run creates out; the second finds it already there and must refuse.
    ASSERT_TRUE(cmd_prepare_zc_task(input_for(baseline, audit, out)));
    const auto second = cmd_prepare_zc_task(input_for(baseline, audit, out));
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().message().starts_with("out-root already exists (must not exist): "))
        << second.error().message();
    // Refused before the harvest: no side folder is made again.
    EXPECT_FALSE(fs::exists(out / "BASELINE"));
    EXPECT_FALSE(fs::exists(out / "AUDIT"));
}

// A folder of the output tree exchanged, while the run holds its output
// folder, for a link to the folder moved elsewhere (or for a file) just before
// a lane step that must not take a name already taken: the step names what it
// met on the way, never calls the record's name taken, and writes nothing.
TEST(PrepareZc, AFolderExchangedBeforeAStepThatKeepsTakenNamesIsNamed) {
    struct Case {
        std::string step;
        std::string exchanged;  // below the output folder
        bool link;              // else a file
    };
    const Case cases[] = {
        {"zc manifests", "ZC", true},
        {"zc manifests", "ZC/AUDIT", true},
        {"zc manifests", "ZC/AUDIT/ZC_MANIFESTS", true},
        {"zc manifests", "ZC", false},
        {"anonymised copy", "ZC", true},
        {"anonymised copy", "ZC/AUDIT", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step + ", " + c.exchanged + (c.link ? " a link" : " a file"));
        TempDir dir;
        const fs::path source = write_source(dir, "src/REGULATORY-RUN-002", {"a"}, true);
        // Made beforehand, because hold_root is given this existing folder to hold for writing.
        const fs::path out = dir.mkdir("out");
        dir.mkdir("out/AUDIT/packet");
        // Gives the folders to be exchanged some content, so the move carries earlier.txt along,
        // and any write would show in the before-and-after tree comparison.
        dir.write("out/ZC/AUDIT/ZC_MANIFESTS/earlier.txt", "kept");
        const auto held = hold_root(out, Reach::Write);
        ASSERT_TRUE(held) << held.error().full();

        const fs::path at = out / c.exchanged;
        // The real folder moves to dir/elsewhere, and then a link or a file takes its name, so
        // paths below the output folder pass through it.
        fs::rename(at, dir / "elsewhere");
        if (c.link)
            fs::create_directory_symlink(dir / "elsewhere", at);
        else
            testing::write_text(at, "a file");
        // The whole temporary tree is recorded, elsewhere included, so a write made through the
        // link would show.
        const auto before = tree_of(dir.path());

        const auto got = printed([&]() -> Status {
            if (c.step == "zc manifests") {
                ZcManifestOptions options;
                // The manifests export writes to ZC/AUDIT/ZC_MANIFESTS, a path that runs through
                // each exchanged entry in its cases.
                options.out_root = out / "ZC/AUDIT/ZC_MANIFESTS";
                options.dir = source;
                return export_zc_manifests(options);
            }
            RenameV5Options options;
            // The rename step reads the packet made above and writes to ZC/AUDIT/02_AUDIT_HASHES,
            // whose path passes through ZC and ZC/AUDIT.
            options.packet_root = out / "AUDIT/packet";
            options.out_root = out / "ZC/AUDIT/02_AUDIT_HASHES";
            const auto renamed = rename_v5(options);
            if (!renamed) return std::unexpected(renamed.error());
            return {};
        });
        ASSERT_FALSE(got.status);
        if (c.link) {
            // The error names the exchanged path itself, not the step's final output folder.
            EXPECT_EQ(got.status.error().message(), "Output folder is a link (fail closed): " + at.string());
        } else {
            // A file in the path fails with the OS's ENOTDIR text, number 20, naming the exchanged
            // path.
            EXPECT_EQ(got.status.error().full(), "Not a directory (os error 20): " + at.string());
        }
        // Nothing was written anywhere in the temporary folder, including through the link into
        // elsewhere.
        EXPECT_EQ(tree_of(dir.path()), before);
    }
}

}  // namespace
}  // namespace ostraval
