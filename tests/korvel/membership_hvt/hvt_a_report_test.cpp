/*
 * Exercises hvt_a_finalize, which reads a compare folder's summary JSON, its missing and extra
 * hash-pair NDJSON, the ESF equivalence JSON, the ESF diff NDJSON and an optional swap-candidates
 * NDJSON. From these it writes a Markdown report and a JSON packet summary, both named with the
 * clock's stamp. CompareFolder builds those inputs in the forms their tools write. The tests
 * compare the outputs with golden text, probe odd values, and check that every failure writes
 * neither output. Further tests cover read_hash_pair, finding the newest packet summary by
 * modification time, formatting durations, and stamping a duration into an existing summary while
 * keeping its key order.
 */
#include "korvel/membership_hvt/hvt_a_report.hpp"

#include <gtest/gtest.h>

#include "korvel/membership_hvt/hv_fixtures.hpp"
#include "korvel/utils/json.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::fixed_clock;
using testing::read_text;
using testing::set_mtime;
using testing::TempDir;
using testing::utc;

// Fill helpers: 64 characters is the length of SHA-256 in hex, and 40 is the length of RIPEMD-160
// in hex.
std::string d64(char c) { return std::string(64, c); }
std::string d40(char c) { return std::string(40, c); }

// One missing or extra row as the hash-list comparison writes it.
std::string diff_row(const std::string& origin, const std::string& sha, const std::string& r160) {
    // The top-level digests and the sample's digests repeat the same values, and the sample's name
    // fields are null.
    return fmt::format(
        R"({{"origin":"{0}","ripemd160":"{2}","sample":{{"basename":null,"run_id":null,"bundle_id":null,"sha256":"{1}","ripemd160":"{2}"}},"sha256":"{1}"}})",
        origin, sha, r160) +
           "\n";
}

// Argument indexes: 0 and 1 are the two containers, 2-3 and 4-5 the two files' digest pairs, and 6
// a fixed swap id; each file's dir is written as one container pointing to the other.
std::string swap_row(char a, char b, char f1, char f2) {
    return fmt::format(
        R"({{"container_a":"{0}","container_b":"{1}","evidence":"RECIPROCAL_MOVES_CONTAINER_GUID_SPACE","file_1":{{"sha256":"{2}","ripemd160":"{3}","dir":"{0}->{1}"}},"file_2":{{"sha256":"{4}","ripemd160":"{5}","dir":"{1}->{0}"}},"swap_id":"{6}"}})",
        d64(a), d64(b), d64(f1), d40(f1), d64(f2), d40(f2), d64('9')) +
           "\n";
}

// A compare folder holding the comparison, ESF and (optionally) swap outputs
// in the forms their tools write.
struct CompareFolder {
    TempDir dir;
    // Canonical path of the compare folder; the options and every expected path are built from it.
    fs::path compare;

    CompareFolder() {
        compare = fs::canonical(dir.mkdir("ZC/COMPARE_BASELINE_vs_AUDIT"));
        // The warnings mix strings with a number: the report's section 1 shows all of them, while
        // the packet summary keeps only the strings.
        write("COMPARE_SUMMARY.json",
              R"({"ts_utc":"2026-12-13T18:00:00Z","result":"HASH PARITY FAIL","counts":{"missing_count":3,"extras_count":2},"warnings":["Swap detection not run (missing manifests).",7,"second"]})");
        // Upper case and blanks in the digests: the report shows them normalised.
        write("MISSING_GLOBAL.ndjson", diff_row("SOURCE", " " + std::string(64, 'A') + "\\t", d40('B')) +
                                           diff_row("SOURCE", d64('1'), d40('2')) + "\n" +
                                           diff_row("SOURCE", d64('3'), std::string(40, 'C')));
        // Two extra rows, already lower case, which the report shows as they are.
        write("EXTRAS_GLOBAL.ndjson", diff_row("WINDOWS", d64('4'), d40('5')) + diff_row("WINDOWS", d64('6'), d40('7')));
        write("ESF_SET_EQUIVALENCE_KORVEL.json",
              R"({"ts_utc":"2026-12-13T18:00:01Z","result":"ESF SET NOT EQUIVALENT","baseline_only_count":1,"audit_only_count":1,"policy":{"korvel_safe":true}})");
        // Two ESF rows, one for each side, with row_pairs of 3 and 5.
        write("ESF_SET_DIFF_KORVEL.ndjson",
              fmt::format("{{\"esf_sha256\":\"{}\",\"row_pairs\":3,\"side\":\"BASELINE_ONLY\"}}\n"
                          "{{\"esf_sha256\":\"{}\",\"row_pairs\":5,\"side\":\"AUDIT_ONLY\"}}\n",
                          d64('e'), d64('f')));
    }

    // Writes the file into the compare folder and returns its path, so a test can also pass that
    // path as an option.
    fs::path write(const std::string& name, const std::string& content) const {
        testing::write_text(compare / name, content);
        return compare / name;
    }

    // Leaves the outputs at their default names in the compare folder; part_b adds the Workflow 2
    // Part B text at the end of the report.
    HvtAFinalizeOptions options(bool part_b = false) const {
        HvtAFinalizeOptions o;
        o.compare_dir = compare;
        o.esf_equivalence_json = compare / "ESF_SET_EQUIVALENCE_KORVEL.json";
        o.esf_diff_ndjson = compare / "ESF_SET_DIFF_KORVEL.ndjson";
        o.include_part_b = part_b;
        o.clock = fixed_clock(utc(2026, 12, 13, 18, 33, 6));
        return o;
    }

    // Default output names: a fixed prefix with KORVELv5, a triple underscore, then the clock's
    // stamp.
    fs::path report() const { return compare / "HVT_A_REPORT_KORVELv5___20261213T183306Z.md"; }
    fs::path summary() const { return compare / "HVT_A_PACKET_SUMMARY_KORVELv5___20261213T183306Z.json"; }
    Json summary_json() const { return *parse_json(read_text(summary())); }

    // Captures and drops the DONE lines printed to stdout, so tests that do not check them keep
    // the output quiet.
    Status finalize(const HvtAFinalizeOptions& o) const {
        ::testing::internal::CaptureStdout();
        auto st = hvt_a_finalize(o);
        ::testing::internal::GetCapturedStdout();
        return st;
    }
};

// Expected report up to the end of section 3. Placeholders 1-10 are the normalised hash pairs and
// 11-12 the ESF digests; double braces are literal braces in fmt. The two trailing spaces on the
// header lines are Markdown line breaks.
std::string report_head(const fs::path& compare) {
    return fmt::format(R"(# HVT-A Report - KORVEL v5 (Zero-Custody, Hash-Only)

**Compare dir:** `{0}`  
**Generated (UTC):** `2026-12-13T18:33:06Z`  

## 1) Machine compare summary

```json
{{
  "ts_utc": "2026-12-13T18:00:00Z",
  "result": "HASH PARITY FAIL",
  "counts": {{
    "missing_count": 3,
    "extras_count": 2
  }},
  "warnings": [
    "Swap detection not run (missing manifests).",
    7,
    "second"
  ]
}}
```

## 2) Evidence hash-set diff (canonical)

- Missing hash pairs: **3**
- Extra hash pairs: **2**

| # | diff_type | sha256 | ripemd160 |
|---|----------|--------|----------|
| 1 | missing | `{1}` | `{2}` |
| 2 | missing | `{3}` | `{4}` |
| 3 | missing | `{5}` | `{6}` |
| 1 | extra | `{7}` | `{8}` |
| 2 | extra | `{9}` | `{10}` |

## 3) Manifest container divergence (ESF set)

```json
{{
  "ts_utc": "2026-12-13T18:00:01Z",
  "result": "ESF SET NOT EQUIVALENT",
  "baseline_only_count": 1,
  "audit_only_count": 1,
  "policy": {{
    "korvel_safe": true
  }}
}}
```

| # | side | esf_sha256 | row_pairs |
|---|------|-----------|----------|
| 1 | BASELINE_ONLY | `{11}` | 3 |
| 2 | AUDIT_ONLY | `{12}` | 5 |

)",
                       compare.string(), d64('a'), d40('b'), d64('1'), d40('2'), d64('3'), d40('c'), d64('4'),
                       d40('5'), d64('6'), d40('7'), d64('e'), d64('f'));
}

// Appended after the completion statement only when include_part_b is set; it begins with a blank
// line.
const std::string kPartB = R"(
### Workflow 2 Part B - Offsite Zero-Custody HVT-A Verification

This workflow performs hash-only (zero-custody) verification.

HVT-A Limitation (Stage IV Finding): During Stage IV audit, a formal HVT-A limit was identified. Although swap detection is deterministic at the membership layer, enumeration of byte-identical artefacts that are rearranged, but not altered (byte-identical), is not decidable from hash-only membership signals alone.

If Proof-of-Unchanged is not confirmed and ESF divergences cannot be fully enumerated via Missing and Extra signals, invoke HVT-B strictly for swap enumeration.

HVT-A remains the canonical zero-custody verification layer. HVT-B is not required for Proof-of-Unchanged.
)";

// Without a swap file, section 4 is the completion statement, and stdout names both outputs.
TEST(HvtAReport, GoldenWithoutSwapsOrPartB) {
    CompareFolder f;
    ::testing::internal::CaptureStdout();
    auto got = hvt_a_finalize(f.options());
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(read_text(f.report()), report_head(f.compare) +
                                         "## 4) HVT-A completion statement\n"
                                         "\n"
                                         "Completion of this report (hash-set diff + ESF divergence\n"
                                         ") constitutes **HVT-A complete**.\n"
                                         "No filenames, paths, or raw evidence are required for HVT-A.\n");
    EXPECT_EQ(out, fmt::format("[DONE] HVT-A finalize complete\n  {}\n  {}\n", f.report().string(),
                               f.summary().string()));
    const Json s = f.summary_json();
    // An absent swap file leaves no input entry, a zero count and the included flag set to false.
    EXPECT_FALSE(s["inputs"].contains("SWAP_CANDIDATES.ndjson"));
    EXPECT_EQ(s["counts"]["swap_candidates_rows"], 0);
    EXPECT_EQ(s["policy"]["swap_candidates_included"], false);
}

TEST(HvtAReport, GoldenWithSwapsAndPartB) {
    CompareFolder f;
    // Blank lines (with a CR) between the rows count in the numbering only.
    f.write("SWAP_CANDIDATES.ndjson", swap_row('1', '2', 'a', 'b') + "  \r\n\n" + swap_row('3', '4', 'c', 'd'));
    ASSERT_TRUE(f.finalize(f.options(true)));
    // With swaps present, the swap table becomes section 4 and the completion statement moves to
    // section 5, gaining a line about swap candidates.
    const std::string swap_block = fmt::format(
        "## 4) Swap candidates (Container GUID lane)\n"
        "\n"
        "- `SWAP_CANDIDATES.ndjson` present and non-empty: **2** rows\n"
        "\n"
        "| # | container_a | container_b | sha256_1 | r160_1 | sha256_2 | r160_2 |\n"
        "|---|------------|------------|---------|-------|---------|-------|\n"
        "| 1 | `{}` | `{}` | `{}` | `{}` | `{}` | `{}` |\n"
        "| 2 | `{}` | `{}` | `{}` | `{}` | `{}` | `{}` |\n"
        "\n"
        "> Note: Swap candidates are deterministic only when produced under the Container GUID lane.\n"
        "\n",
        d64('1'), d64('2'), d64('a'), d40('a'), d64('b'), d40('b'), d64('3'), d64('4'), d64('c'), d40('c'), d64('d'),
        d40('d'));
    EXPECT_EQ(read_text(f.report()), report_head(f.compare) + swap_block +
                                         "## 5) HVT-A completion statement\n"
                                         "\n"
                                         "Completion of this report (hash-set diff + ESF divergence\n"
                                         "+ swap candidates when present\n"
                                         ") constitutes **HVT-A complete**.\n"
                                         "No filenames, paths, or raw evidence are required for HVT-A.\n" +
                                         kPartB);

    const std::string c = f.compare.string();
    // The summary layout is fixed: two-space indent, keys in written order, input paths under the
    // compare folder, and warnings holding only the string entries of the source list.
    EXPECT_EQ(read_text(f.summary()), fmt::format(R"({{
  "ts_utc": "2026-12-13T18:33:06Z",
  "compare_dir": "{0}",
  "inputs": {{
    "COMPARE_SUMMARY.json": "{0}/COMPARE_SUMMARY.json",
    "MISSING_GLOBAL.ndjson": "{0}/MISSING_GLOBAL.ndjson",
    "EXTRAS_GLOBAL.ndjson": "{0}/EXTRAS_GLOBAL.ndjson",
    "ESF_SET_EQUIVALENCE_KORVEL.json": "{0}/ESF_SET_EQUIVALENCE_KORVEL.json",
    "ESF_SET_DIFF_KORVEL.ndjson": "{0}/ESF_SET_DIFF_KORVEL.ndjson",
    "SWAP_CANDIDATES.ndjson": "{0}/SWAP_CANDIDATES.ndjson"
  }},
  "counts": {{
    "missing_hash_pairs": 3,
    "extra_hash_pairs": 2,
    "esf_diff_rows": 2,
    "swap_candidates_rows": 2
  }},
  "outputs": {{
    "HVT_A_REPORT_MD": "{1}",
    "HVT_A_PACKET_SUMMARY_JSON": "{2}"
  }},
  "policy": {{
    "korvel_safe": true,
    "hvt_a_complete": true,
    "contains_paths_or_names": false,
    "swap_candidates_included": true
  }},
  "warnings": [
    "Swap detection not run (missing manifests).",
    "second"
  ]
}})",
                                                  c, f.report().string(), f.summary().string()));
}

// Swap fields that are missing or not strings show as empty cells, and a line that is not an
// object, such as 42, still gets a numbered row of empty cells.
TEST(HvtAReport, SwapValuesShownAsTheirFilesHoldThem) {
    CompareFolder f;
    f.write("SWAP_CANDIDATES.ndjson",
            // Fallback to the logical names only when the key is absent.
            R"({"logical_container_a":"LA","logical_container_b":"LB","file_1":"not an object","file_2":{"sha256":"S2","ripemd160":5}})"
            "\n"
            R"({"container_a":7,"logical_container_a":"unused","container_b":"B","file_1":{"sha256":"S|`x"}})"
            "\n"
            "42\n");
    // Swap values are placed in backticks as they stand, with no lowercasing and no escaping, even
    // a pipe or a backtick.
    ASSERT_TRUE(f.finalize(f.options()));
    const std::string report = read_text(f.report());
    // Row 1: the containers come from the logical names, file_1 is not an object and so is empty,
    // and file_2's numeric ripemd160 is empty.
    EXPECT_NE(report.find("\n| 1 | `LA` | `LB` | `` | `` | `S2` | `` |\n"), std::string::npos) << report;
    // container_a is present but numeric, so its cell is empty and the logical fallback is not
    // used.
    EXPECT_NE(report.find("\n| 2 | `` | `B` | `S|`x` | `` | `` | `` |\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\n| 3 | `` | `` | `` | `` | `` | `` |\n"), std::string::npos) << report;
    // All three lines count as rows.
    EXPECT_NE(report.find("**3** rows"), std::string::npos);
}

// Empty or blank-only files give zero rows, and each table keeps its header with no body.
TEST(HvtAReport, EmptyInputsAndBlankSwapFile) {
    CompareFolder f;
    f.write("COMPARE_SUMMARY.json", R"({"warnings": []})");
    f.write("MISSING_GLOBAL.ndjson", "");
    f.write("EXTRAS_GLOBAL.ndjson", "\n\n");
    f.write("ESF_SET_DIFF_KORVEL.ndjson", "");
    // A swap file holding only blank lines counts as absent: no swap section and no input entry.
    f.write("SWAP_CANDIDATES.ndjson", "\n  \n\r\n");
    ASSERT_TRUE(f.finalize(f.options()));
    const std::string report = read_text(f.report());
    EXPECT_NE(report.find("- Missing hash pairs: **0**\n- Extra hash pairs: **0**\n\n"
                          "| # | diff_type | sha256 | ripemd160 |\n|---|----------|--------|----------|\n\n## 3)"),
              std::string::npos);
    EXPECT_NE(report.find("| # | side | esf_sha256 | row_pairs |\n|---|------|-----------|----------|\n\n"
                          "## 4) HVT-A completion statement\n"),
              std::string::npos);
    EXPECT_EQ(report.find("Swap candidates"), std::string::npos);
    const Json s = f.summary_json();
    EXPECT_EQ(json_compact(s["counts"]),
              R"({"missing_hash_pairs":0,"extra_hash_pairs":0,"esf_diff_rows":0,"swap_candidates_rows":0})");
    // An empty warnings list leaves the key out of the summary entirely.
    EXPECT_FALSE(s.contains("warnings"));
    EXPECT_FALSE(s["inputs"].contains("SWAP_CANDIDATES.ndjson"));
}

// row_pairs shows only values that fit a signed 64-bit integer: the int64 maximum and negatives
// appear as they are, while one past the maximum, a float such as 2.0 or a string become 0. A side
// that is not a string is blank, and a missing esf_sha256 is an empty code span.
TEST(HvtAReport, EsfRowValues) {
    CompareFolder f;
    f.write("ESF_SET_DIFF_KORVEL.ndjson",
            "{\"row_pairs\":9223372036854775807,\"side\":\"X\",\"esf_sha256\":\"E\"}\n"
            "{\"row_pairs\":9223372036854775808}\n"
            "{\"row_pairs\":-4,\"side\":1}\n"
            "{\"row_pairs\":2.0}\n"
            "{\"row_pairs\":\"3\"}\n");
    ASSERT_TRUE(f.finalize(f.options()));
    const std::string report = read_text(f.report());
    EXPECT_NE(report.find("|---|------|-----------|----------|\n"
                          "| 1 | X | `E` | 9223372036854775807 |\n"
                          "| 2 |  | `` | 0 |\n"
                          "| 3 |  | `` | -4 |\n"
                          "| 4 |  | `` | 0 |\n"
                          "| 5 |  | `` | 0 |\n\n"),
              std::string::npos)
        << report;
}

// The ESF equivalence and diff its caller names may be links: each is
// followed to the file it names, and the summary's inputs show that file.
TEST(HvtAReport, GivenEsfInputsThatAreLinksAreFollowed) {
    CompareFolder f;
    const fs::path named = f.dir.mkdir("named");
    HvtAFinalizeOptions o = f.options();
    // The links point at the real input files inside the compare folder.
    fs::create_symlink(o.esf_equivalence_json, named / "equivalence.json");
    fs::create_symlink(o.esf_diff_ndjson, named / "diff.ndjson");
    const fs::path equivalence = o.esf_equivalence_json;
    const fs::path diff = o.esf_diff_ndjson;
    o.esf_equivalence_json = named / "equivalence.json";
    o.esf_diff_ndjson = named / "diff.ndjson";
    ::testing::internal::CaptureStdout();
    auto got = hvt_a_finalize(o);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(got) << got.error().full();
    const Json s = f.summary_json();
    // The summary records the resolved target of each link, not the link path that was given.
    EXPECT_EQ(s["inputs"]["ESF_SET_EQUIVALENCE_KORVEL.json"], equivalence.string());
    EXPECT_EQ(s["inputs"]["ESF_SET_DIFF_KORVEL.ndjson"], diff.string());
}

// out_report and out_summary replace the defaults and are written exactly there; nothing appears
// at the default names.
TEST(HvtAReport, GivenOutputPathsAreUsedAsTheyAre) {
    CompareFolder f;
    const fs::path out = f.dir.mkdir("out");
    auto o = f.options();
    o.out_report = out / "r.md";
    o.out_summary = out / "s.json";
    ASSERT_TRUE(f.finalize(o));
    EXPECT_TRUE(fs::exists(out / "r.md"));
    const Json s = *parse_json(read_text(out / "s.json"));
    EXPECT_EQ(s["outputs"]["HVT_A_REPORT_MD"], (out / "r.md").string());
    EXPECT_FALSE(fs::exists(f.report()));

    // A parent folder that does not exist makes finalize fail.
    o.out_report = out / "no/such/dir/r.md";
    EXPECT_FALSE(f.finalize(o));
}

// Each setup breaks one input; every run must fail with the given message and leave both default
// outputs absent.
TEST(HvtAReport, FailuresWriteNothing) {
    struct Case {
        const char* what;
        std::function<void(CompareFolder&, HvtAFinalizeOptions&)> setup;
        std::function<std::string(const CompareFolder&)> message;
    };
    const Case cases[] = {
        {"compare folder absent", [](CompareFolder& f, HvtAFinalizeOptions& o) { o.compare_dir = f.dir / "absent"; },
         [](const CompareFolder&) { return std::string("compare-dir"); }},
        {"compare folder is a file",
         [](CompareFolder& f, HvtAFinalizeOptions& o) { o.compare_dir = f.write("file", "x"); },
         [](const CompareFolder& f) { return "compare-dir not found: " + (f.compare / "file").string(); }},
        {"extras missing", [](CompareFolder& f, HvtAFinalizeOptions&) { fs::remove(f.compare / "EXTRAS_GLOBAL.ndjson"); },
         [](const CompareFolder& f) {
             // A missing comparison artifact is named with its full path, while a missing ESF
             // input is reported by its option name alone.
             return "required compare artifact missing: " + (f.compare / "EXTRAS_GLOBAL.ndjson").string();
         }},
        {"ESF verdict missing",
         [](CompareFolder& f, HvtAFinalizeOptions&) { fs::remove(f.compare / "ESF_SET_EQUIVALENCE_KORVEL.json"); },
         [](const CompareFolder&) { return std::string("esf-equivalence-json"); }},
        {"ESF diff missing",
         [](CompareFolder& f, HvtAFinalizeOptions&) { fs::remove(f.compare / "ESF_SET_DIFF_KORVEL.ndjson"); },
         [](const CompareFolder&) { return std::string("esf-diff-ndjson"); }},
        {"missing rows not JSON",
         [](CompareFolder& f, HvtAFinalizeOptions&) { f.write("MISSING_GLOBAL.ndjson", "{}\n{oops\n"); },
         [](const CompareFolder& f) { return "Invalid NDJSON at " + (f.compare / "MISSING_GLOBAL.ndjson").string() + ":2"; }},
        {"swap line not JSON",
         [](CompareFolder& f, HvtAFinalizeOptions&) { f.write("SWAP_CANDIDATES.ndjson", "\n{\"a\":\n"); },
         [](const CompareFolder& f) { return "Invalid NDJSON at " + (f.compare / "SWAP_CANDIDATES.ndjson").string() + ":2"; }},
        // Nesting this deep would exhaust the stack when the value is written
        // into the report again.
        {"summary nested too deep",
         [](CompareFolder& f, HvtAFinalizeOptions&) {
             // The object is level 1, and the text {"warnings": takes 12 columns, so the 512th
             // bracket, at column 12+512 = 524, would be level 513.
             f.write("COMPARE_SUMMARY.json", "{\"warnings\":" + std::string(50000, '[') + std::string(50000, ']') + "}");
         },
         [](const CompareFolder&) { return std::string("nesting deeper than 512 levels at line 1 column 524"); }},
        {"summary not UTF-8",
         [](CompareFolder& f, HvtAFinalizeOptions&) { f.write("COMPARE_SUMMARY.json", "{\"a\":\"\xff\"}"); },
         [](const CompareFolder&) { return std::string("stream did not contain valid UTF-8"); }},
    };
    for (const auto& c : cases) {
        CompareFolder f;
        auto o = f.options();
        c.setup(f, o);
        auto got = f.finalize(o);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error().message(), c.message(f)) << c.what;
        EXPECT_FALSE(fs::exists(f.report())) << c.what;
        EXPECT_FALSE(fs::exists(f.summary())) << c.what;
    }
}

// Digests are trimmed and lowercased, and a value that is missing or not a string becomes an empty
// string.
TEST(HvtAReport, ReadHashPair) {
    const Json row = Json::parse(R"({"sha256":"  ABCdef\n","ripemd160":7})");
    EXPECT_EQ(read_hash_pair(row), (DigestPair{"abcdef", ""}));
    EXPECT_EQ(read_hash_pair(Json::object()), (DigestPair{"", ""}));
}

// An absent path, a plain file, or a folder with no summary gives an empty optional rather than an
// error.
TEST(HvtAPacketSummary, FindLatest) {
    TempDir dir;
    auto none = find_latest_hvt_packet_summary(dir / "absent");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    const auto file = dir.write("plain.txt", "x");
    EXPECT_FALSE(*find_latest_hvt_packet_summary(file));
    EXPECT_FALSE(*find_latest_hvt_packet_summary(dir.path()));

    // Names match regardless of case, a directory with a matching name is skipped, and a report is
    // not a summary; among the files, the newest modification time wins, not the stamp in the
    // name.
    const auto upper = dir.write("HVT_A_PACKET_SUMMARY_KORVELv5___20260101T000000Z.json", "{}");
    const auto lower = dir.write("hvt_a_packet_summary_korvelv5___20250101T000000Z.JSON", "{}");
    const auto folder = dir.mkdir("HVT_A_PACKET_SUMMARY_KORVELv5___20990101T000000Z.json");
    const auto report = dir.write("HVT_A_REPORT_KORVELv5___20990101T000000Z.md", "x");
    set_mtime(upper, utc(2026, 1, 1, 0, 0, 0));
    set_mtime(lower, utc(2026, 1, 2, 0, 0, 0));
    set_mtime(folder, utc(2030, 1, 1, 0, 0, 0));
    set_mtime(report, utc(2030, 1, 1, 0, 0, 0));
    EXPECT_EQ(*find_latest_hvt_packet_summary(dir.path()), lower);
    // Making upper the newer file moves the choice over to it.
    set_mtime(upper, utc(2026, 1, 3, 0, 0, 0));
    EXPECT_EQ(*find_latest_hvt_packet_summary(dir.path()), upper);
}

// Hours are neither wrapped nor limited to two digits: 3725 s is 1 h 2 min 5 s, giving 01:02:05,
// and 360000 s is exactly 100 hours; even UINT64_MAX splits without overflow.
TEST(HvtAPacketSummary, DurationTexts) {
    struct Case {
        uint64_t seconds;
        const char* text;
    };
    const Case cases[] = {
        {0, "00:00:00"},          {59, "00:00:59"},         {3661, "01:01:01"},
        {3725, "01:02:05"},       {359999, "99:59:59"},     {360000, "100:00:00"},
        {360059, "100:00:59"},    {UINT64_MAX, "5124095576030431:00:15"},
    };
    for (const auto& c : cases) EXPECT_EQ(duration_hhmmss(c.seconds), c.text) << c.seconds;
}

// An existing key keeps its place and only its value changes; a new key is appended at the end,
// and the file is rewritten with two-space indent.
TEST(HvtAPacketSummary, StampKeepsKeysAndOrder) {
    TempDir dir;
    const auto path = dir.write("HVT_A_PACKET_SUMMARY_KORVELv5___20260101T000000Z.json",
                                R"({"ts_utc":"t","duration_hhmmss":"old","counts":{"a":1}})");
    // Given a folder, the function finds the summary there itself.
    ASSERT_TRUE(stamp_summary_duration(dir.path(), 3725));
    EXPECT_EQ(read_text(path), R"({
  "ts_utc": "t",
  "duration_hhmmss": "01:02:05",
  "counts": {
    "a": 1
  },
  "duration_seconds": 3725
})");
    // A second stamp overwrites both values and adds no key.
    ASSERT_TRUE(stamp_summary_duration(dir.path(), 360000));
    EXPECT_EQ(json_compact(*parse_json(read_text(path))),
              R"({"ts_utc":"t","duration_hhmmss":"100:00:00","counts":{"a":1},"duration_seconds":360000})");
}

// No summary, an absent folder, or a summary that is not an object are all left alone and reported
// as success.
TEST(HvtAPacketSummary, StampEdges) {
    TempDir empty;
    EXPECT_TRUE(stamp_summary_duration(empty.path(), 5));
    EXPECT_TRUE(stamp_summary_duration(empty / "absent", 5));

    TempDir array;
    const auto a = array.write("HVT_A_PACKET_SUMMARY_KORVELv5___x.json", "[1]");
    EXPECT_TRUE(stamp_summary_duration(array.path(), 5));
    EXPECT_EQ(read_text(a), "[1]");

    TempDir broken;
    const auto b = broken.write("HVT_A_PACKET_SUMMARY_KORVELv5___x.json", "{\"a\":");
    // A summary that does not parse fails with the parser's message as the only link in the error
    // chain, and the file is left untouched.
    auto got = stamp_summary_duration(broken.path(), 5);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"
              " at line 1 column 6");
    EXPECT_EQ(got.error().chain().size(), 1u);
    EXPECT_EQ(read_text(b), "{\"a\":");
}

// stamp_packet_summary_duration writes only the file it is given, appending duration_seconds
// before duration_hhmmss; an absent file is an error.
TEST(HvtAPacketSummary, StampOfOneGivenSummary) {
    TempDir dir;
    // hvt_a_packet_summary_name formats the time as the compact stamp used in the default summary
    // name.
    const auto ours = dir.write(hvt_a_packet_summary_name(utc(2026, 1, 2, 3, 4, 5)), R"({"a":1})");
    EXPECT_EQ(ours.filename(), "HVT_A_PACKET_SUMMARY_KORVELv5___20260102T030405Z.json");
    // Newer by its time, but not the one given: untouched.
    const auto other = dir.write("HVT_A_PACKET_SUMMARY_KORVELv5___20990101T000000Z.json", R"({"b":2})");
    set_mtime(other, utc(2099, 1, 1, 0, 0, 0));
    ASSERT_TRUE(stamp_packet_summary_duration(ours, 61));
    EXPECT_EQ(json_compact(*parse_json(read_text(ours))), R"({"a":1,"duration_seconds":61,"duration_hhmmss":"00:01:01"})");
    EXPECT_EQ(read_text(other), R"({"b":2})");
    EXPECT_FALSE(stamp_packet_summary_duration(dir / "absent.json", 5));
}

TEST(HvtAPacketSummary, FinalizeThenStamp) {
    CompareFolder f;
    ASSERT_TRUE(f.finalize(f.options()));
    // The stamp goes into the summary that finalize has just written in the compare folder.
    ASSERT_TRUE(stamp_summary_duration(f.compare, 61));
    const Json s = f.summary_json();
    EXPECT_EQ(s["duration_seconds"], 61);
    EXPECT_EQ(s["duration_hhmmss"], "00:01:01");
    EXPECT_EQ(s.size(), 9u);  // seven of its own (warnings included), then the stamp
}

}  // namespace
}  // namespace ostraval
