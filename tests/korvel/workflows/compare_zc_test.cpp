#include "korvel/workflows/compare_zc.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/archive/zc_archive.hpp"
#include "korvel/archive/zip_fixtures.hpp"
#include "korvel/run/run_capture.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/presence.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::Digests;
using testing::digests_of;
using testing::files_starting;
using testing::read_json;
using testing::read_text;
using testing::TempDir;
using testing::tree_of;

const std::string kCompare = "ZC/COMPARE_BASELINE_vs_AUDIT";

// A "ZC" tree below `root` as a prepare run leaves it: each side's anonymised
// packet (one bucket pair) and, when asked, its ESF set.
void write_zc_tree(const fs::path& root, bool baseline_esf = true, bool audit_esf = true) {
    auto side = [&](const std::string& name, std::vector<std::string> evidence, bool esf) {
        const fs::path hashes = root / "ZC" / name / "02_AUDIT_HASHES";
        for (size_t i = 0; i < evidence.size(); ++i) {
            const Digests d = digests_of(evidence[i]);
            const std::string file = fmt::format("KORVELv5_0001__FILE_{:06}", i + 1);
            testing::write_text(hashes / "hash_KORVELv5_0001" / (file + ".hash"), d.sha);
            testing::write_text(hashes / "2ha_KORVELv5_0001" / (file + ".2ha"), d.rmd);
        }
        if (esf)
            testing::write_text(root / "ZC" / name / "ESF_SET_KORVEL.ndjson",
                                "{\"esf_sha256\":\"" + digests_of("manifest " + name).sha + "\",\"row_pairs\":2}\n");
    };
    side("BASELINE", {"evidence A", "evidence B"}, baseline_esf);
    side("AUDIT", {"evidence A", "evidence C"}, audit_esf);
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

bool has_line(const RunResult& r, const std::string& line) {
    return std::find(r.logLines.begin(), r.logLines.end(), line) != r.logLines.end();
}

CompareZcInput input_for(const fs::path& path, bool clear = false) {
    CompareZcInput input;
    input.path = path.string();
    input.validate_twoha = true;
    input.clear_existing_zc = clear;
    return input;
}

std::string error_of(const Result<RunResult>& r) { return r ? "<success>" : r.error().message(); }

TEST(CompareZc, ArchiveAndFolderGiveTheSameComparison) {
    TempDir dir;
    const fs::path folder = fs::canonical(dir.mkdir("folder"));
    write_zc_tree(folder);
    const auto by_folder = cmd_compare_zc_task(input_for(folder));
    ASSERT_TRUE(by_folder) << by_folder.error().full();
    EXPECT_EQ(by_folder->message, "Compare ZC completed.");
    EXPECT_EQ(by_folder->outputs.compare_dir, (folder / kCompare).string());
    EXPECT_FALSE(has_line(*by_folder, "[INFO] Extracted zip to " + folder.string()));
    const Json a = read_json(folder / kCompare / "COMPARE_SUMMARY.json");
    EXPECT_EQ(a.at("result"), "HASH PARITY FAIL");
    EXPECT_EQ(a.at("warnings"), Json::array({"Swap detection not run in Zero-Custody-Only mode."}));

    // The tree as received: archived by Info-ZIP, and by our own writer
    // before the comparison wrote anything into it.
    const fs::path info = fs::canonical(dir.mkdir("info"));
    const fs::path ours = fs::canonical(dir.mkdir("ours"));
    {
        TempDir pristine;
        write_zc_tree(pristine.path());
        testing::info_zip(pristine.path(), "", info / "ZC.zip", "ZC");
        ASSERT_TRUE(zip_folder(pristine / "ZC", ours / "ZC.zip"));
    }
    for (const fs::path& received : {info, ours}) {
        const auto by_archive = cmd_compare_zc_task(input_for(received / "ZC.zip"));
        ASSERT_TRUE(by_archive) << by_archive.error().full();
        EXPECT_EQ(by_archive->message, "Compare ZC completed.");
        EXPECT_EQ(by_archive->outputs.compare_dir, (received / kCompare).string());
        EXPECT_FALSE(by_archive->outputs.duration_hhmmss);
        EXPECT_FALSE(by_archive->outputs.zc_zip);
        EXPECT_TRUE(has_line(*by_archive, "[INFO] Detected zip input: " + (received / "ZC.zip").string()));
        EXPECT_TRUE(has_line(*by_archive, "[INFO] Extracted zip to " + received.string()));

        // The same verdict, differences and warning as the folder road.
        const Json b = read_json(received / kCompare / "COMPARE_SUMMARY.json");
        for (const char* key : {"result", "counts", "fingerprints", "duplicates", "policy", "warnings"})
            EXPECT_EQ(a.at(key), b.at(key)) << key;
        for (const char* file : {"MISSING_GLOBAL.ndjson", "EXTRAS_GLOBAL.ndjson", "ESF_SET_DIFF_KORVEL.ndjson"})
            EXPECT_EQ(read_text(folder / kCompare / file), read_text(received / kCompare / file)) << file;
        EXPECT_EQ(files_starting(received / kCompare, "HVT_A_REPORT_KORVELv5___").size(), 1u);
        EXPECT_EQ(files_starting(received / kCompare, "HVT_A_PACKET_SUMMARY_KORVELv5___").size(), 1u);
        EXPECT_TRUE(fs::is_regular_file(received / "ZC.zip"));
    }
    EXPECT_EQ(files_starting(folder / kCompare, "HVT_A_REPORT_KORVELv5___").size(), 1u);

    // The folder road is repeatable without gaining a second warning.
    ASSERT_TRUE(cmd_compare_zc_task(input_for(folder)));
    EXPECT_EQ(read_json(folder / kCompare / "COMPARE_SUMMARY.json").at("warnings").size(), 1u);
}

TEST(CompareZc, WhichInputsAreArchives) {
    struct Case {
        std::string name;
        bool archive;
    };
    const Case cases[] = {{"ZC.ZIP", true}, {"zc.Zip", true}, {"export_2024.zip", true}, {"ZC.zip.bak", false},
                          {".zip", false},  {"zip", false}};
    TempDir dir;
    for (const auto& c : cases) {
        const fs::path file = dir / c.name;
        if (!fs::exists(file)) testing::write_text(file, "x");
        EXPECT_EQ(is_zip_input(file), c.archive) << c.name;
    }
    // A folder named like an archive takes the folder road.
    dir.mkdir("folder.zip");
    EXPECT_FALSE(is_zip_input(dir / "folder.zip"));
}

TEST(CompareZc, ArchiveNamesAndLinksDecideWhereTheWorkHappens) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    write_zc_tree(root / "tree");
    testing::info_zip(root / "tree", "", root / "a" / "zc.Zip", "ZC");
    fs::create_directories(root / "b");
    fs::create_symlink(root / "a" / "zc.Zip", root / "b" / "link.zip");

    // Upper and mixed case extensions are archives.
    auto upper = cmd_compare_zc_task(input_for(root / "a" / "zc.Zip"));
    ASSERT_TRUE(upper) << upper.error().full();
    EXPECT_EQ(upper->outputs.compare_dir, (root / "a" / kCompare).string());

    // Through a link, the work happens beside the target while the result
    // names the link's folder.
    auto linked = cmd_compare_zc_task(input_for(root / "b" / "link.zip", true));
    ASSERT_TRUE(linked) << linked.error().full();
    EXPECT_EQ(linked->outputs.compare_dir, (root / "b" / kCompare).string());
    EXPECT_TRUE(has_line(*linked, "[WARN] Removing existing ZC folder: " + (root / "a" / "ZC").string()));
    EXPECT_FALSE(fs::exists(root / "b" / "ZC"));

    // A folder named "ZC.zip" is the base folder itself.
    fs::rename(root / "tree", root / "ZC.zip");
    auto folder = cmd_compare_zc_task(input_for(root / "ZC.zip"));
    ASSERT_TRUE(folder) << folder.error().full();
    EXPECT_EQ(folder->outputs.compare_dir, (root / "ZC.zip" / kCompare).string());
    EXPECT_TRUE(fs::is_regular_file(root / "ZC.zip" / kCompare / "COMPARE_SUMMARY.json"));
}

TEST(CompareZc, AnExistingZcBesideTheArchive) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    write_zc_tree(root / "tree");
    testing::info_zip(root / "tree", "", root / "in" / "ZC.zip", "ZC");
    const fs::path zc = root / "in" / "ZC";

    ASSERT_TRUE(cmd_compare_zc_task(input_for(root / "in" / "ZC.zip")));
    EXPECT_EQ(error_of(cmd_compare_zc_task(input_for(root / "in" / "ZC.zip"))),
              "ZC folder already exists next to zip: " + zc.string());
    testing::write_text(zc / "stale.txt", "from before");
    auto cleared = cmd_compare_zc_task(input_for(root / "in" / "ZC.zip", true));
    ASSERT_TRUE(cleared) << cleared.error().full();
    EXPECT_TRUE(has_line(*cleared, "[WARN] Removing existing ZC folder: " + zc.string()));
    EXPECT_FALSE(fs::exists(zc / "stale.txt"));

    // A link standing as "ZC" counts as one, even dangling, and is removed as
    // a link: what it points at stays whole.
    testing::write_text(root / "elsewhere" / "keep.txt", "keep");
    fs::remove_all(zc);
    fs::create_symlink(root / "elsewhere", zc);
    EXPECT_EQ(error_of(cmd_compare_zc_task(input_for(root / "in" / "ZC.zip"))),
              "ZC folder already exists next to zip: " + zc.string());
    ASSERT_TRUE(cmd_compare_zc_task(input_for(root / "in" / "ZC.zip", true)));
    EXPECT_EQ(tree_of(root / "elsewhere"), std::vector<std::string>{"keep.txt"});
    EXPECT_FALSE(fs::is_symlink(zc));
    fs::remove_all(zc);
    fs::create_symlink(root / "nowhere", zc);
    EXPECT_EQ(error_of(cmd_compare_zc_task(input_for(root / "in" / "ZC.zip"))),
              "ZC folder already exists next to zip: " + zc.string());
}

TEST(CompareZc, ArchiveFailures) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());

    // No "ZC" in the archive: it is extracted in full, then refused.
    testing::make_zip(root / "other.zip", {{"OTHER/a.txt", "a"}});
    EXPECT_EQ(error_of(cmd_compare_zc_task(input_for(root / "other.zip"))),
              "ZC folder not found in zip after extraction: " + (root / "other.zip").string());
    EXPECT_EQ(read_text(root / "OTHER/a.txt"), "a");

    // An unsafe name stops the run before anything lands outside.
    fs::create_directories(root / "unsafe");
    testing::make_zip(root / "unsafe" / "ZC.zip", {{"ZC/a.hash", "a"}, {"ZC/../../escaped.txt", "x"}});
    EXPECT_EQ(error_of(cmd_compare_zc_task(input_for(root / "unsafe" / "ZC.zip"))),
              "Invalid zip entry path (unsafe components): ZC/../../escaped.txt");
    EXPECT_FALSE(fs::exists(root / "escaped.txt"));

    // An archive with the baseline only: the reply names the step, the log's
    // line also the folder that is missing.
    fs::create_directories(root / "one_side");
    const Digests a = digests_of("evidence A");
    testing::make_zip(root / "one_side" / "ZC.zip",
                      {{"ZC/BASELINE/02_AUDIT_HASHES/hash_KORVELv5_0001/KORVELv5_0001__FILE_000001.hash", a.sha},
                       {"ZC/BASELINE/02_AUDIT_HASHES/2ha_KORVELv5_0001/KORVELv5_0001__FILE_000001.2ha", a.rmd}});
    const auto one_side = cmd_compare_zc_task(input_for(root / "one_side" / "ZC.zip"));
    EXPECT_EQ(error_of(one_side), "korvel-run-root");
    ASSERT_FALSE(one_side);
    EXPECT_EQ(failure_log_line(one_side.error()), "[ERROR] korvel-run-root: " + (root / "one_side/ZC/AUDIT").string() +
                                                      ": No such file or directory (os error 2)");
}

// "ZC" exchanged, once extracted, for a link to the tree moved elsewhere:
// the run names the link rather than call the archive one without "ZC", and
// writes nothing behind it. A file there is a "ZC" folder the archive did not
// hold, as before.
TEST(CompareZc, AnExtractedZcExchangedIsNamed) {
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "a link" : "a file");
        TempDir dir;
        const fs::path root = fs::canonical(dir.path());
        write_zc_tree(root / "tree");
        testing::info_zip(root / "tree", "", root / "in" / "ZC.zip", "ZC");
        const fs::path zc = root / "in" / "ZC";
        CompareZcOptions options = compare_zc_options(input_for(root / "in" / "ZC.zip"));
        std::vector<std::string> moved;
        options.after_step = [&](std::string_view step) {
            if (step != "extraction") return;
            fs::rename(zc, root / "elsewhere");
            moved = tree_of(root / "elsewhere");
            if (link)
                fs::create_directory_symlink(root / "elsewhere", zc);
            else
                testing::write_text(zc, "a file");
        };
        ::testing::internal::CaptureStdout();
        const auto got = compare_zc(options);
        ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(got);
        if (link)
            EXPECT_EQ(got.error().message(), "Symlink detected (fail closed): " + zc.string());
        else
            EXPECT_EQ(got.error().full(), "ZC folder not found in zip after extraction: " +
                                              (root / "in" / "ZC.zip").string());
        EXPECT_EQ(tree_of(root / "elsewhere"), moved);
    }
}

TEST(CompareZc, EsfStepsRunOnlyOnWhatExists) {
    struct Case {
        const char* what;
        bool baseline_esf, audit_esf, earlier_comparison;
        std::vector<std::string> warnings;  // the "[WARN] " lines, folder paths left out
        bool report;
    };
    const Case cases[] = {
        {"both sets", true, true, false, {}, true},
        {"neither",
         false,
         false,
         false,
         {"Baseline ESF set missing: ZC/BASELINE/ESF_SET_KORVEL.ndjson",
          "Audit ESF set missing: ZC/AUDIT/ESF_SET_KORVEL.ndjson", "Skipping manifest-esf-set-equivalence.",
          "ESF equivalence JSON missing: " + kCompare + "/ESF_SET_EQUIVALENCE_KORVEL.json",
          "ESF diff NDJSON missing: " + kCompare + "/ESF_SET_DIFF_KORVEL.ndjson", "Skipping hvt-a-finalize."},
         false},
        {"audit missing",
         true,
         false,
         false,
         {"Audit ESF set missing: ZC/AUDIT/ESF_SET_KORVEL.ndjson", "Skipping manifest-esf-set-equivalence.",
          "ESF equivalence JSON missing: " + kCompare + "/ESF_SET_EQUIVALENCE_KORVEL.json",
          "ESF diff NDJSON missing: " + kCompare + "/ESF_SET_DIFF_KORVEL.ndjson", "Skipping hvt-a-finalize."},
         false},
        {"earlier comparison files",
         false,
         false,
         true,
         {"Baseline ESF set missing: ZC/BASELINE/ESF_SET_KORVEL.ndjson",
          "Audit ESF set missing: ZC/AUDIT/ESF_SET_KORVEL.ndjson", "Skipping manifest-esf-set-equivalence."},
         true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path root = fs::canonical(dir.path());
        write_zc_tree(root, c.baseline_esf, c.audit_esf);
        if (c.earlier_comparison) {
            testing::write_text(root / kCompare / "ESF_SET_EQUIVALENCE_KORVEL.json",
                                "{\"result\":\"ESF SET EQUIVALENT\"}");
            testing::write_text(root / kCompare / "ESF_SET_DIFF_KORVEL.ndjson", "");
        }
        auto got = cmd_compare_zc_task(input_for(root));
        ASSERT_TRUE(got) << c.what << ": " << got.error().full();
        std::vector<std::string> warnings;
        const std::string prefix = "[WARN] ";
        for (std::string line : got->logLines) {
            if (!line.starts_with(prefix)) continue;
            line = line.substr(prefix.size());
            const std::string shown = root.string() + "/";
            if (const size_t at = line.find(shown); at != std::string::npos) line.erase(at, shown.size());
            warnings.push_back(line);
        }
        EXPECT_EQ(joined(warnings), joined(c.warnings)) << c.what;
        EXPECT_EQ(files_starting(root / kCompare, "HVT_A_REPORT_KORVELv5___").size(), c.report ? 1u : 0u) << c.what;
    }
}

// A "ZC" tree from elsewhere may hold links where the comparison writes (the
// hash lists into the side folders, the comparison into its folder): refused
// before anything is written, and what the link leads to stays as it was.
TEST(CompareZc, LinksWhereTheRunWritesAreRefused) {
    const std::vector<std::string> linked = {"ZC", "ZC/BASELINE", "ZC/AUDIT", kCompare};
    for (const std::string& rel : linked) {
        SCOPED_TRACE(rel);
        TempDir dir;
        const fs::path root = fs::canonical(dir.path()) / "given";
        write_zc_tree(root);
        const fs::path target = dir / "elsewhere";
        fs::create_directories(root / rel);
        fs::rename(root / rel, target);
        fs::create_directory_symlink(target, root / rel);
        const auto before = tree_of(target);

        auto got = cmd_compare_zc_task(input_for(root));
        EXPECT_EQ(error_of(got), "Output folder is a link (fail closed): " + (root / rel).string());
        EXPECT_EQ(tree_of(target), before);
        EXPECT_TRUE(fs::is_symlink(root / rel));
    }
}

// Named as an archive but no regular file once a link is followed: a pipe is
// refused up front, never read as an archive nor taken for a base folder.
// And the folder a run reports is the one its road used: an archive that
// stops being a regular file during the run does not turn the reply into a
// folder below it that does not exist.
TEST(CompareZc, AnArchiveThatIsNoRegularFileIsRefused) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const fs::path pipe = root / "ZC.zip";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_symlink(pipe, root / "link.zip");
    for (const char* name : {"ZC.zip", "link.zip"}) {
        EXPECT_EQ(testing::outcome_in_child([&]() -> Status {
                      TRY(cmd_compare_zc_task(input_for(root / name)));
                      return {};
                  }),
                  "Not a regular file (fail closed): " + pipe.string())
            << name;
    }
    EXPECT_FALSE(exists_no_follow(root / "ZC"));

    const fs::path in = root / "in";
    write_zc_tree(root / "tree");
    testing::info_zip(root / "tree", "", in / "ZC.zip", "ZC");
    CompareZcOptions options = compare_zc_options(input_for(in / "ZC.zip"));
    options.after_road_taken = [&] {
        fs::remove(in / "ZC.zip");
        ASSERT_EQ(::mkfifo((in / "ZC.zip").c_str(), 0600), 0);
    };
    const auto compare_dir = compare_zc(options);
    ASSERT_TRUE(compare_dir) << compare_dir.error().full();
    EXPECT_EQ(*compare_dir, in / kCompare);
    EXPECT_TRUE(fs::is_regular_file(*compare_dir / "COMPARE_SUMMARY.json"));
}

// A private file outside every root, of which each reader of the tree would
// take a row: an ESF set row, a difference row, a hash pair and a verdict.
// Its digest marks it wherever it would land.
struct OutsideFile {
    fs::path path;
    std::string marker;
};

OutsideFile write_outside_file(const TempDir& dir) {
    const Digests d = digests_of("someone else's private file");
    const fs::path path = dir / "private" / "outside.ndjson";
    testing::write_text(path, "{\"esf_sha256\":\"" + d.sha + "\",\"row_pairs\":7,\"side\":\"BASELINE_ONLY\",\"sha256\":\"" +
                                  d.sha + "\",\"ripemd160\":\"" + d.rmd + "\",\"result\":\"" + d.sha + "\"}\n");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return {path, d.sha};
}

// The files below root that hold the outside file's marker.
std::vector<std::string> holding(const fs::path& root, const std::string& marker) {
    std::vector<std::string> found;
    for (const std::string& rel : tree_of(root))
        if (!rel.ends_with("/") && !fs::is_symlink(root / rel) && fs::is_regular_file(root / rel) &&
            read_text(root / rel).find(marker) != std::string::npos)
            found.push_back(rel);
    return found;
}

// Every entry below root in the walker's order, each file with its bytes:
// the whole tree as it stands.
std::vector<std::pair<std::string, std::string>> tree_and_bytes(const fs::path& root) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const std::string& rel : tree_of(root))
        entries.emplace_back(rel, rel.ends_with("/") ? std::string() : read_text(root / rel));
    return entries;
}

// The error a reader of the tree gives for what was put at `path`.
std::string refusal(testing::SwapIn what, const fs::path& path) {
    return (what == testing::SwapIn::Link ? "Symlink detected (fail closed): " : "Not a regular file (fail closed): ") +
           path.string();
}

// On the folder road every file the run reads in the tree is read as the
// regular file at its name, as on the archive road: a link to a file outside
// every root, or a pipe, at any of those names (planted before the run, or
// put there between two steps) ends the run with an error naming it, never
// waits, and nothing of the outside file lands in any output.
TEST(CompareZc, ALinkOrPipeInTheTreeIsRefusedByName) {
    using testing::SwapIn;
    const std::string esf = "ESF_SET_KORVEL.ndjson";
    struct Case {
        std::string rel;    // what is swapped, below the folder given
        const char* when;   // "planted", or the step after which it is swapped in
        bool esf_sets;      // both sides hold their ESF sets
        bool earlier;       // an earlier run's ESF comparison stands in the compare folder
    };
    const Case cases[] = {
        {"ZC/BASELINE/" + esf, "planted", true, false},
        {"ZC/AUDIT/" + esf, "planted", true, false},
        {kCompare + "/ESF_SET_DIFF_KORVEL.ndjson", "planted", false, true},
        {kCompare + "/ESF_SET_EQUIVALENCE_KORVEL.json", "planted", false, true},
        {kCompare + "/SWAP_CANDIDATES.ndjson", "planted", true, false},
        {"ZC/BASELINE/" + esf, "road taken", true, false},
        {kCompare + "/COMPARE_SUMMARY.json", "hash lists", true, false},
        {kCompare + "/MISSING_GLOBAL.ndjson", "hash lists", true, false},
        {kCompare + "/EXTRAS_GLOBAL.ndjson", "hash lists", true, false},
        {kCompare + "/ESF_SET_DIFF_KORVEL.ndjson", "esf equivalence", true, false},
        {kCompare + "/ESF_SET_EQUIVALENCE_KORVEL.json", "esf equivalence", true, false},
    };
    for (const Case& c : cases) {
        for (const SwapIn what : {SwapIn::Link, SwapIn::Pipe}) {
            SCOPED_TRACE(c.rel + " " + c.when + (what == SwapIn::Link ? " link" : " pipe"));
            TempDir dir;
            const OutsideFile outside = write_outside_file(dir);
            const fs::path root = fs::canonical(dir.path()) / "given";
            write_zc_tree(root, c.esf_sets, c.esf_sets);
            if (c.earlier) {
                testing::write_text(root / kCompare / "ESF_SET_EQUIVALENCE_KORVEL.json",
                                    "{\"result\":\"ESF SET EQUIVALENT\"}");
                testing::write_text(root / kCompare / "ESF_SET_DIFF_KORVEL.ndjson", "");
            }
            const fs::path at = root / c.rel;
            fs::create_directories(at.parent_path());
            const std::string when = c.when;
            if (when == "planted") testing::swap_in(at, what, outside.path);
            CompareZcOptions options = compare_zc_options(input_for(root));
            if (when == "road taken") options.after_road_taken = [&] { testing::swap_in(at, what, outside.path); };
            options.after_step = [&](std::string_view step) {
                if (step == when) testing::swap_in(at, what, outside.path);
            };
            EXPECT_EQ(testing::outcome_in_child([&]() -> Status {
                          TRY(compare_zc(options));
                          return {};
                      }),
                      refusal(what, at));
            EXPECT_EQ(holding(root, outside.marker), std::vector<std::string>{});
        }
    }
}

// A folder of the tree traded for a link in one atomic exchange while the run
// goes on, the link leading to a copy of the folder outside the tree whose
// ESF set holds a private row: the run reaches every file beneath the folder
// it holds, so it meets the link, ends with an error naming it, reads nothing
// of the copy and writes nothing into it.
TEST(CompareZc, AFolderOfTheTreeTradedForALinkDuringTheRunIsRefused) {
    struct Case {
        std::string rel;
        std::string when;  // the step after which the folders are exchanged
    };
    const Case cases[] = {
        {"ZC/BASELINE", "hash lists"},
        {"ZC/AUDIT", "hash lists"},
        {kCompare, "hash lists"},
        {kCompare, "esf equivalence"},
        {"ZC", "esf equivalence"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel + " after " + c.when);
        TempDir dir;
        const OutsideFile outside = write_outside_file(dir);
        const fs::path root = fs::canonical(dir.path()) / "given";
        write_zc_tree(root);
        const fs::path copy = fs::canonical(dir.path()) / "elsewhere";
        std::vector<std::pair<std::string, std::string>> copy_given;  // the copy as it was made
        CompareZcOptions options = compare_zc_options(input_for(root));
        options.after_step = [&](std::string_view step) {
            if (step != c.when) return;
            const fs::path at = root / c.rel;
            fs::copy(at, copy, fs::copy_options::recursive);
            for (const std::string& rel : tree_of(copy))
                if (rel.ends_with("ESF_SET_KORVEL.ndjson") || rel.ends_with("ESF_SET_DIFF_KORVEL.ndjson"))
                    fs::copy_file(outside.path, copy / rel, fs::copy_options::overwrite_existing);
            copy_given = tree_and_bytes(copy);
            const fs::path link = at.parent_path() / ".traded";
            fs::create_directory_symlink(copy, link);
            ASSERT_EQ(::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, at.c_str(), RENAME_EXCHANGE), 0);
        };
        ::testing::internal::CaptureStdout();
        const auto got = compare_zc(options);
        ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(got);
        // The reply's message, or the chain the run's log ends with, names it.
        const std::string link = (root / c.rel).string();
        const std::string chain = got.error().full();
        EXPECT_TRUE(chain.find("Symlink detected (fail closed): " + link) != std::string::npos ||
                    chain.find("Output folder is a link (fail closed): " + link) != std::string::npos)
            << chain;
        EXPECT_EQ(holding(root, outside.marker), std::vector<std::string>{});
        // Nothing was written into the copy: it holds what it was given, the
        // same names with the same bytes.
        ASSERT_FALSE(copy_given.empty());
        EXPECT_EQ(tree_and_bytes(copy), copy_given);
    }
}

// A hash folder in the tree that is a link is refused as a link where the run
// writes: the hash files behind it are never read, nor the lists written there.
TEST(CompareZc, AHashFolderThatIsALinkIsRefused) {
    for (const std::string side : {"BASELINE", "AUDIT"}) {
        SCOPED_TRACE(side);
        TempDir dir;
        const fs::path root = fs::canonical(dir.path()) / "given";
        write_zc_tree(root);
        const fs::path hashes = root / "ZC" / side / "02_AUDIT_HASHES";
        const fs::path target = fs::canonical(dir.path()) / "elsewhere";
        fs::rename(hashes, target);
        fs::create_directory_symlink(target, hashes);
        const auto before = tree_of(target);
        EXPECT_EQ(error_of(cmd_compare_zc_task(input_for(root))),
                  "Output folder is a link (fail closed): " + hashes.string());
        EXPECT_EQ(tree_of(target), before);
        EXPECT_FALSE(fs::exists(root / kCompare / "COMPARE_SUMMARY.json"));
    }
}

// The folder the user names may itself be a link: the tree behind it is
// compared as it would be by its own path.
TEST(CompareZc, TheFolderGivenMayBeALink) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    write_zc_tree(root / "real");
    fs::create_directory_symlink(root / "real", root / "named");
    const auto got = cmd_compare_zc_task(input_for(root / "named"));
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(got->message, "Compare ZC completed.");
    EXPECT_EQ(files_starting(root / "real" / kCompare, "HVT_A_REPORT_KORVELv5___").size(), 1u);
}

TEST(CompareZc, FolderRoadFailuresComeFromTheSteps) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    write_zc_tree(root);
    dir.write(".zip", "not an archive: no extension");
    // Nothing there, the "ZC" folder itself, a file called ".zip": all take the
    // folder road and fail where the baseline list is built.
    for (const fs::path& path : {root / "absent", root / "ZC", root / ".zip"}) {
        auto got = cmd_compare_zc_task(input_for(path, true));
        EXPECT_EQ(error_of(got), "korvel-run-root") << path;
    }
    EXPECT_TRUE(fs::is_directory(root / "ZC"));
}

}  // namespace
}  // namespace ostraval
