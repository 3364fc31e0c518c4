/*
 * Tests build_hashes_global, which walks a run's "02_AUDIT_HASHES" folder, turns each ".hash"
 * SHA-256 text into a list row and can check it against a ".2ha" RIPEMD-160 twin. It writes a
 * sorted NDJSON list, a pretty JSON summary of counters and, on request, a mismatch report.
 * RunTree builds a temporary run root, and build() runs the builder with its console output
 * captured and thrown away. The tests mostly judge a run by the summary counters. Other cases
 * cover how a twin is found (same folder, then the innermost "hash_" bucket renamed to "2ha_") and
 * which error stops a run. They also check that a failed run leaves earlier outputs as they were
 * and that links at output names are replaced instead of followed.
 */
#include "korvel/evidence/hashes_global.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "korvel/utils/digest.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/walker.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::read_text;
using testing::Digests;
using testing::digests_of;
using testing::TempDir;

// The list is NDJSON, so every expected row carries its own trailing newline and rows can be
// concatenated to form a whole file.
std::string list_line(const Digests& d) { return testing::global_list_row(d) + "\n"; }

// A run root whose "02_AUDIT_HASHES" folder the test fills.
struct RunTree {
    // Declared first on purpose: members are initialised in declaration order, so root and hashes
    // below are computed from an already created temporary folder.
    TempDir dir;
    fs::path root = dir / "run";
    fs::path hashes = root / "02_AUDIT_HASHES";

    RunTree() { dir.mkdir("run/02_AUDIT_HASHES"); }
    // Paths are relative to the hash folder; the full path of the written file is returned.
    fs::path write(const std::string& rel, std::string_view content) const {
        return dir.write(fs::path("run/02_AUDIT_HASHES") / rel, content);
    }
    // Reads the summary written by the most recent build on this tree.
    Json summary() const { return *parse_json(read_text(hashes / "HASHES_GLOBAL.summary.json")); }
    std::string list() const { return read_text(hashes / "HASHES_GLOBAL.ndjson"); }
};

// The option braces are positional as {root, out, strict, validate_twoha, mismatch_report}, while
// this helper takes validate_twoha before strict. Keep the two orders apart when adding arguments.
Status build(const RunTree& run, bool validate_twoha, bool strict = false, bool mismatch_report = false) {
    ::testing::internal::CaptureStdout();
    auto status = build_hashes_global({run.root, std::nullopt, strict, validate_twoha, mismatch_report});
    ::testing::internal::GetCapturedStdout();
    return status;
}

// Three distinct evidence texts, so each constant gives a SHA-256 and RIPEMD-160 pair that differs
// from the others.
const Digests kA = digests_of("evidence A");
const Digests kB = digests_of("evidence B");
const Digests kC = digests_of("evidence C");

// Each case writes one ".hash" and, optionally, its bucket twin. Strict mode is off, so bad
// digests only raise counters instead of failing the run.
TEST(HashesGlobal, DigestForms) {
    struct Case {
        const char* name;
        std::string hash;
        std::optional<std::string> twoha;  // in the "2ha_" twin bucket
        // Expected summary counters for the case, in the order the summary names them.
        int invalid_sha, invalid_twoha, missing, mismatched;
    };
    const Case cases[] = {
        {"bare", kA.sha, kA.rmd, 0, 0, 0, 0},
        {"upper and padded", "  \n" + testing::upper_ascii(kA.sha) + "\r\n\t", " " + testing::upper_ascii(kA.rmd) + "\n", 0, 0, 0, 0},
        {"nbsp padding", "\xC2\xA0" + kA.sha + "\xE2\x80\x83", kA.rmd, 0, 0, 0, 0},
        {"63 digits", kA.sha.substr(0, 63), kA.rmd, 1, 0, 0, 0},
        {"65 digits", kA.sha + "0", kA.rmd, 1, 0, 0, 0},
        {"non-hex", "g" + kA.sha.substr(1), kA.rmd, 1, 0, 0, 0},
        {"bom", "\xEF\xBB\xBF" + kA.sha, kA.rmd, 1, 0, 0, 0},
        {"json ripemd160", kA.sha, "{\"ripemd160\": \"" + kA.rmd + "\"}", 0, 0, 0, 0},
        {"json ripemd_160", kA.sha, "{\"ripemd_160\":\"" + kA.rmd + "\"}", 0, 0, 0, 0},
        {"json RIPEMD160 padded upper", kA.sha, " {\"RIPEMD160\":\"  " + testing::upper_ascii(kA.rmd) + " \"} ", 0, 0, 0, 0},
        {"json rmd160 not accepted", kA.sha, "{\"rmd160\":\"" + kA.rmd + "\"}", 0, 1, 0, 0},
        {"first present key decides", kA.sha, "{\"ripemd160\":5,\"ripemd_160\":\"" + kA.rmd + "\"}", 0, 1, 0, 0},
        {"empty object", kA.sha, "{}", 0, 1, 0, 0},
        {"braces inside plain text", kA.sha, "x{" + kA.rmd + "}", 0, 1, 0, 0},
        {"39 digits", kA.sha, kA.rmd.substr(1), 0, 1, 0, 0},
        {"other digest", kA.sha, kB.rmd, 0, 0, 0, 1},
        {"no twin", kA.sha, std::nullopt, 0, 0, 1, 0},
        {"bad hash and no twin", "zz", std::nullopt, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunTree run;
        run.write("hash_KORVELv5_0001/f.hash", c.hash);
        if (c.twoha) run.write("2ha_KORVELv5_0001/f.2ha", *c.twoha);
        // validate_twoha is on, so the missing and mismatched counters are live for every case.
        ASSERT_TRUE(build(run, /*validate_twoha=*/true));
        const Json s = run.summary();
        EXPECT_EQ(s["sha_hash_files"], 1);
        EXPECT_EQ(s["twoha_files"], c.twoha ? 1 : 0);
        EXPECT_EQ(s["invalid_sha_count"], c.invalid_sha);
        EXPECT_EQ(s["invalid_twoha_count"], c.invalid_twoha);
        EXPECT_EQ(s["missing_2ha_count"], c.missing);
        EXPECT_EQ(s["mismatched_2ha_count"], c.mismatched);
        // An invalid ".hash" yields no row. For "63 digits", invalid_sha is 1 and rows_written is
        // 0. "bad hash and no twin" shows that such a file is not also counted as missing its
        // twin.
        EXPECT_EQ(s["rows_written"], 1 - c.invalid_sha);
        // The row's ripemd160 is always computed, never copied from the twin.
        EXPECT_EQ(run.list(), c.invalid_sha ? "" : list_line(kA));
    }
}

// With twin checks off, a twin holding another digest raises neither counter.
TEST(HashesGlobal, TwinLookupOnlyWhenAsked) {
    RunTree run;
    run.write("hash_X/f.hash", kA.sha);
    run.write("2ha_X/f.2ha", kB.rmd);
    ASSERT_TRUE(build(run, /*validate_twoha=*/false));
    EXPECT_EQ(run.summary()["missing_2ha_count"], 0);
    EXPECT_EQ(run.summary()["mismatched_2ha_count"], 0);
}

// Each case lists files relative to the hash folder and the expected missing and mismatched
// counts.
TEST(HashesGlobal, TwinPairing) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        int missing, mismatched;
    };
    // "same folder wins": hash_K/f.2ha agrees while 2ha_K/f.2ha holds kB, yet nothing mismatches.
    // "twins read between look-ups": a has no twin and f's twin holds kB, giving 1 and 1. "root
    // folder": g's twin sits in sub/ and does not count.
    const Case cases[] = {
        {"twin bucket", {{"hash_K_0001/f.hash", kA.sha}, {"2ha_K_0001/f.2ha", kA.rmd}}, 0, 0},
        {"twin bucket, nested", {{"RUN1/hash_K/sub/f.hash", kA.sha}, {"RUN1/2ha_K/sub/f.2ha", kA.rmd}}, 0, 0},
        {"same folder", {{"loose/f.hash", kA.sha}, {"loose/f.2ha", kA.rmd}}, 0, 0},
        {"same folder wins", {{"hash_K/f.hash", kA.sha}, {"hash_K/f.2ha", kA.rmd}, {"2ha_K/f.2ha", kB.rmd}}, 0, 0},
        {"bucket of another name", {{"hash_K_0001/f.hash", kA.sha}, {"2ha_K_0002/f.2ha", kA.rmd}}, 1, 0},
        {"other file name", {{"hash_K/f.hash", kA.sha}, {"2ha_K/g.2ha", kA.rmd}}, 1, 0},
        {"other subfolder", {{"hash_K/a/f.hash", kA.sha}, {"2ha_K/b/f.2ha", kA.rmd}}, 1, 0},
        {"letter case counts", {{"hash_K/f.hash", kA.sha}, {"2ha_K/F.2ha", kA.rmd}}, 1, 0},
        {"twin disagrees", {{"hash_K/f.hash", kA.sha}, {"2ha_K/f.2ha", kB.rmd}}, 0, 1},
        // Twins met out of the order in which they were read.
        {"twin bucket holds more names",
         {{"hash_K/b.hash", kA.sha}, {"hash_K/c.hash", kA.sha}, {"2ha_K/a.2ha", kA.rmd}, {"2ha_K/b.2ha", kA.rmd},
          {"2ha_K/c.2ha", kB.rmd}},
         0, 1},
        {"twins read between look-ups",
         {{"m/a.hash", kA.sha}, {"m/b.2ha", kA.rmd}, {"m/c.2ha", kA.rmd}, {"m/c.hash", kA.sha}, {"m/d.2ha", kA.rmd},
          {"m/d.hash", kA.sha}, {"m/e.2ha", kA.rmd}, {"m/f.2ha", kB.rmd}, {"m/f.hash", kA.sha}},
         1, 1},
        {"root folder", {{"f.hash", kA.sha}, {"f.2ha", kA.rmd}, {"g.hash", kA.sha}, {"sub/g.2ha", kA.rmd}}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunTree run;
        for (const auto& [rel, content] : c.files) run.write(rel, content);
        ASSERT_TRUE(build(run, /*validate_twoha=*/true));
        EXPECT_EQ(run.summary()["missing_2ha_count"], c.missing);
        EXPECT_EQ(run.summary()["mismatched_2ha_count"], c.mismatched);
    }
}

// Builds 600 triples plus m/zz.hash, which has no twin. That gives 601 ".hash" files, 1200 ".2ha"
// files and one missing twin.
TEST(HashesGlobal, ManyTwinsAmongOtherFiles) {
    // Every ".hash" stands between its own ".2ha" and one without a ".hash",
    // so that most look-ups miss the entry after the last one found.
    RunTree run;
    int disagreeing = 0;
    for (int i = 0; i < 600; ++i) {
        // Three zero-padded digits keep names in step. For i = 7 the names sort as f007.2ha,
        // f007.hash, f007x.2ha, because '.' sorts before 'x'.
        const std::string name = fmt::format("m/f{:03}", i);
        // Disagreeing twins fall at i = 7, 107, ... 507, six in all.
        const bool disagrees = i % 100 == 7;
        disagreeing += disagrees;
        run.write(name + ".hash", kA.sha);
        run.write(name + ".2ha", disagrees ? kB.rmd : kA.rmd);
        run.write(name + "x.2ha", kC.rmd);
    }
    run.write("m/zz.hash", kA.sha);
    ASSERT_TRUE(build(run, /*validate_twoha=*/true, /*strict=*/false, /*mismatch_report=*/true));
    EXPECT_EQ(run.summary()["sha_hash_files"], 601);
    EXPECT_EQ(run.summary()["twoha_files"], 1200);
    EXPECT_EQ(run.summary()["missing_2ha_count"], 1);
    EXPECT_EQ(run.summary()["mismatched_2ha_count"], disagreeing);
    // The mismatch report holds one NDJSON line per disagreeing twin.
    EXPECT_EQ(std::ranges::count(read_text(run.hashes / "HASHES_GLOBAL.mismatches.ndjson"), '\n'), disagreeing);
}

// bucket_twin_key swaps the lowercase "hash_" prefix of the innermost matching folder component
// for "2ha_". A bare "hash_" folder still counts. A last component is a file name, so "hash_f"
// gives no twin.
TEST(HashesGlobal, BucketTwinKey) {
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"hash_A/f", "2ha_A/f"},
        {"RUN/hash_KORVELv5_0001/sub/f", "RUN/2ha_KORVELv5_0001/sub/f"},
        {"hash_A/hash_B/f", "hash_A/2ha_B/f"},  // the innermost bucket
        {"x/hash_/f", "x/2ha_/f"},
        {"hash_f", std::nullopt},  // a file's own name is no bucket
        {"HASH_A/f", std::nullopt},
        {"a/b/f", std::nullopt},
    };
    for (const auto& [key, twin] : cases) EXPECT_EQ(bucket_twin_key(key), twin) << key;
}

// Strict mode turns invalid digests, missing twins and disagreeing twins into errors, even with
// validate_twoha off as passed here. Bad JSON, an out-of-range number or unreadable bytes fail in
// either mode.
TEST(HashesGlobal, ErrorsLeaveOutputsUntouched) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        bool strict;
        std::string message;  // "{}" stands for the hash folder
    };
    const Case cases[] = {
        {"invalid sha256", {{"hash_K/f.hash", "abc"}}, true, "Invalid sha256 in {}/hash_K/f.hash"},
        {"invalid ripemd160", {{"2ha_K/f.2ha", "abc"}}, true, "Invalid ripemd160 in {}/2ha_K/f.2ha"},
        {"missing twin", {{"hash_K/f.hash", kA.sha}}, true, "Missing .2ha for key: hash_K/f"},
        {"mismatch", {{"hash_K/f.hash", kA.sha}, {"2ha_K/f.2ha", kB.rmd}}, true, ".2ha mismatch for key: hash_K/f"},
        {"bad json, strict off", {{"2ha_K/f.2ha", "{\"ripemd160\": }"}}, false, "Invalid JSON in {}/2ha_K/f.2ha"},
        {"number out of range", {{"2ha_K/f.2ha", "{\"ripemd160\": 1e400}"}}, false, "Invalid JSON in {}/2ha_K/f.2ha"},
        {"not utf-8", {{"hash_K/f.hash", "\xff"}}, false, "read {}/hash_K/f.hash"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunTree run;
        for (const auto& [rel, content] : c.files) run.write(rel, content);
        // A stale list proves that a failed run leaves the earlier output in place.
        run.write("HASHES_GLOBAL.ndjson", "earlier");
        auto status = build(run, /*validate_twoha=*/false, c.strict, /*mismatch_report=*/true);
        ASSERT_FALSE(status);
        std::string expected = c.message;
        // Error messages name files under the canonical hash folder, so the placeholder is filled
        // from canonical_path.
        if (const size_t at = expected.find("{}"); at != std::string::npos)
            expected.replace(at, 2, path_display(*canonical_path(run.hashes)));
        EXPECT_EQ(status.error().message(), expected);
        EXPECT_EQ(run.list(), "earlier");
        EXPECT_FALSE(fs::exists(run.hashes / "HASHES_GLOBAL.summary.json"));
        EXPECT_FALSE(fs::exists(run.hashes / "HASHES_GLOBAL.mismatches.ndjson"));
    }

    // The root exists but lacks the hash folder: the message shows the path as given, not
    // canonicalised.
    TempDir dir;
    dir.mkdir("empty_run");
    auto missing = build_hashes_global({dir / "empty_run"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Missing 02_AUDIT_HASHES: " + path_display(dir / "empty_run/02_AUDIT_HASHES"));
    // An unresolvable root gives only a short message. The operating system detail appears in
    // full().
    auto unresolved = build_hashes_global({dir / "nowhere"});
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().message(), "korvel-run-root");
    EXPECT_EQ(unresolved.error().full(),
              "korvel-run-root: " + (dir / "nowhere").string() + ": No such file or directory (os error 2)");
}

// A failing ".2ha" is reported before a failing ".hash", wherever the two
// stand in the tree; a ".hash" is still matched with a twin met before it.
TEST(HashesGlobal, TwinFailuresComeFirst) {
    // Strict mode fails on digest text "abc". Otherwise the run is stopped by a read failure or
    // broken JSON, which fail in both modes.
    for (const bool strict : {true, false}) {
        SCOPED_TRACE(strict ? "strict" : "not strict");
        RunTree run;
        run.write("a/hash_K/f.hash", strict ? "abc" : "\xff");  // first in the walk
        run.write("b/2ha_K/g.2ha", strict ? "abc" : "{\"ripemd160\": }");
        auto status = build(run, /*validate_twoha=*/true, strict);
        ASSERT_FALSE(status);
        const std::string twin = path_display(*canonical_path(run.hashes)) + "/b/2ha_K/g.2ha";
        EXPECT_EQ(status.error().message(), (strict ? "Invalid ripemd160 in " : "Invalid JSON in ") + twin);
    }

    // One ".hash" pairs through its bucket and one in its own folder, so strict mode passes with
    // two rows.
    RunTree run;
    run.write("x/hash_K/f.hash", kA.sha);
    run.write("x/2ha_K/f.2ha", kA.rmd);
    run.write("y/g.hash", kB.sha);
    run.write("y/g.2ha", kB.rmd);
    ASSERT_TRUE(build(run, /*validate_twoha=*/true, /*strict=*/true));
    EXPECT_EQ(run.summary()["rows_written"], 2);
}

// Upper-case digests are normalised, and ".ots" and ".HASH" files are skipped. y's JSON twin
// disagrees, z lacks a twin, bad.hash is invalid and q pairs in place. The two links are not
// walked.
TEST(HashesGlobal, FullRunListSummaryAndConsole) {
    RunTree run;
    const std::string bad_twin = digests_of("other").rmd;
    run.write("hash_B/x.hash", testing::upper_ascii(kB.sha));
    run.write("hash_B/x.hash.ots", "ots proof");
    run.write("2ha_B/x.2ha", kB.rmd);
    run.write("hash_A/sub/y.hash", kA.sha);
    run.write("2ha_A/sub/y.2ha", "{\"ripemd160\":\"" + bad_twin + "\"}");
    run.write("hash_A/z.hash", kA.sha);  // same evidence twice, twin missing
    run.write("hash_A/w.HASH", kC.sha);  // suffixes are case-sensitive
    run.write("hash_A/bad.hash", "not a digest");
    run.write("loose/q.hash", kC.sha);
    run.write("loose/q.2ha", kC.rmd);
    fs::create_symlink(run.hashes / "hash_A/z.hash", run.hashes / "hash_A/link.hash");
    fs::create_symlink(run.hashes / "loose", run.hashes / "hash_L");

    ::testing::internal::CaptureStdout();
    // Spelled out: default out path, strict off, twin checks on, mismatch report on.
    ASSERT_TRUE(build_hashes_global({run.root, std::nullopt, false, true, true}));
    const std::string console = ::testing::internal::GetCapturedStdout();

    // Rows follow the order of their text from "sha256" onward, and repeated evidence gives
    // repeated rows (kA twice).
    std::vector<std::string> lines = {list_line(kA), list_line(kA), list_line(kB), list_line(kC)};
    std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        return a.substr(a.find("sha256")) < b.substr(b.find("sha256"));
    });
    EXPECT_EQ(run.list(), lines[0] + lines[1] + lines[2] + lines[3]);
    // "expected" is the RIPEMD-160 computed from the evidence and "observed" is the twin's value,
    // with keys in alphabetical order.
    EXPECT_EQ(read_text(run.hashes / "HASHES_GLOBAL.mismatches.ndjson"),
              "{\"ripemd160_expected\":\"" + kA.rmd + "\",\"ripemd160_observed\":\"" + bad_twin +
                  "\",\"sha256\":\"" + kA.sha + "\"}\n");

    const std::string summary_text = read_text(run.hashes / "HASHES_GLOBAL.summary.json");
    Json summary = *parse_json(summary_text);
    const std::string root = path_display(*canonical_path(run.root));
    Json expected = Json::object();
    // The timestamp changes per run, so it is copied in and only its length is checked.
    expected["ts_utc"] = summary["ts_utc"];
    expected["script_name"] = "korvel_build_hashes_global_v5.1.py";
    expected["script_version"] = "5.1.0";
    expected["korvel_run_root"] = root;
    expected["hash_root"] = root + "/02_AUDIT_HASHES";
    expected["rows_written"] = 4;
    // The five are x, y, z, bad and q. w.HASH, link.hash and q seen through hash_L are not
    // counted.
    expected["sha_hash_files"] = 5;
    expected["twoha_files"] = 3;
    expected["invalid_sha_count"] = 1;
    expected["invalid_twoha_count"] = 0;
    expected["missing_2ha_count"] = 1;
    expected["mismatched_2ha_count"] = 1;
    expected["validate_twoha"] = true;
    expected["strict"] = false;
    expected["out"] = root + "/02_AUDIT_HASHES/HASHES_GLOBAL.ndjson";
    expected["mismatch_report_written"] = true;
    EXPECT_EQ(summary_text, json_pretty(expected));
    EXPECT_EQ(summary["ts_utc"].get<std::string>().size(), 20u);
    // The file has no final newline; the console prints the banner, then the summary text, then a
    // newline.
    EXPECT_FALSE(summary_text.ends_with("\n"));
    EXPECT_EQ(console, "[DONE] Built HASHES_GLOBAL.ndjson (v5.1 pairing-safe)\n" + summary_text + "\n");

    // A second run without the report: the list is byte-identical, the
    // earlier mismatch file stays although this summary does not name it.
    const std::string first_list = run.list();
    ASSERT_TRUE(build(run, /*validate_twoha=*/true));
    EXPECT_EQ(run.list(), first_list);
    EXPECT_TRUE(fs::exists(run.hashes / "HASHES_GLOBAL.mismatches.ndjson"));
    EXPECT_EQ(run.summary()["mismatch_report_written"], false);
}

// The hash folder itself may be a link and is followed. A given out path gets its missing parent
// folders. The summary still lands in the hash folder and records out as given.
TEST(HashesGlobal, OutPathAndLinkedHashFolder) {
    TempDir dir;
    dir.write("elsewhere/hash_K/f.hash", kA.sha);
    dir.mkdir("run");
    fs::create_symlink(dir / "elsewhere", dir / "run/02_AUDIT_HASHES");
    const fs::path out = dir / "out/deeper/list.ndjson";

    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(build_hashes_global({dir / "run", out}));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_text(out), list_line(kA));
    EXPECT_FALSE(fs::exists(dir / "elsewhere/HASHES_GLOBAL.ndjson"));
    const Json summary = *parse_json(read_text(dir / "elsewhere/HASHES_GLOBAL.summary.json"));
    EXPECT_EQ(summary["out"], path_display(out));
    EXPECT_EQ(summary["rows_written"], 1);
}

// Each of the 100 rows takes 133 bytes. Under a 4096-byte limit, 30 rows fit (3990 bytes) and the
// 31st pushes past it (4123 bytes).
TEST(HashesGlobal, OutputsAreWholeAndNeverWrittenThroughLinks) {
    RunTree run;
    for (int i = 0; i < 100; ++i) run.write("hash_x/f" + std::to_string(i) + ".hash", digests_of(std::to_string(i)).sha);
    const fs::path list = run.hashes / "HASHES_GLOBAL.ndjson";
    const fs::path summary = run.hashes / "HASHES_GLOBAL.summary.json";
    run.write("HASHES_GLOBAL.ndjson", list_line(kA));
    run.write("HASHES_GLOBAL.summary.json", "{}");

    // The disk fills up while the list is written (100 rows take 13,300
    // bytes): the earlier list and summary stay whole, nothing is left behind.
    {
        // The limit lasts only for this block, so the later build can write freely.
        testing::FileSizeLimit full(4096);
        auto status = build(run, false);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message(), "File too large (os error 27)");
    }
    EXPECT_EQ(run.list(), list_line(kA));
    EXPECT_EQ(read_text(summary), "{}");
    // No hidden temporary file is left behind after the failed write.
    EXPECT_TRUE(testing::hidden_names(run.hashes).empty());

    // Links planted at the output names are replaced, never written through.
    const fs::path victim_list = run.dir.write("victim_list", "not ours");
    const fs::path victim_summary = run.dir.write("victim_summary", "not ours");
    fs::remove(list);
    fs::remove(summary);
    fs::create_symlink(victim_list, list);
    fs::create_symlink(victim_summary, summary);
    ASSERT_TRUE(build(run, false));
    EXPECT_EQ(read_text(victim_list), "not ours");
    EXPECT_EQ(read_text(victim_summary), "not ours");
    // A regular file now stands where each link stood.
    EXPECT_EQ(*entry_kind(list), EntryKind::File);
    EXPECT_EQ(*entry_kind(summary), EntryKind::File);
    const std::string rows = run.list();
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 100);
    EXPECT_EQ(run.summary()["rows_written"], 100);
}

// A file without the ".hash" suffix is no evidence. The list is still written, empty, and strict
// mode does not object.
TEST(HashesGlobal, EmptyFolderGivesEmptyList) {
    RunTree run;
    run.write("hash_K/readme.txt", "no evidence here");
    ASSERT_TRUE(build(run, /*validate_twoha=*/true, /*strict=*/true));
    EXPECT_EQ(run.list(), "");
    EXPECT_EQ(run.summary()["rows_written"], 0);
}

}  // namespace
}  // namespace ostraval
