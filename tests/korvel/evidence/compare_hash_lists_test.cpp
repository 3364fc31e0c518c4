/*
 * Tests the comparison of two runs' global hash lists as multisets of (sha256, ripemd160) pairs,
 * along with the list functions it is built on. Fixture places a HASHES_GLOBAL.ndjson under each
 * run root's 02_AUDIT_HASHES, calls compare_hash_lists with stdout captured, and reads back
 * COMPARE_SUMMARY.json. Most tests check the written files and figures against values worked out
 * by hand. Others recompute them with load_global_hash_list, multiset_surplus, diff_pair_multisets
 * and write_diff_rows, so that the streaming road and the whole-read road are held to one
 * reference. Error, link, pipe and allocation-failure cases check the message and that no output
 * folder, or no leftover temporary file, remains.
 */
#include "korvel/evidence/compare_hash_lists.hpp"

#include <algorithm>
#include <cctype>
#include <new>
#include <tuple>

#include <gtest/gtest.h>

#include "korvel/evidence/hashes_global.hpp"
#include "korvel/utils/digest.hpp"
#include "korvel/utils/path_text.hpp"
#include "support/failing_alloc.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::read_text;
using testing::Digests;
using testing::digests_of;
using testing::TempDir;

// A list row as the global list writes it.
std::string row(const Digests& d) { return testing::global_list_row(d); }

// Every row, the last one too, ends in "\n", and an empty vector gives an empty text, so
// line_count of the result equals the number of rows.
std::string lines(const std::vector<std::string>& rows) {
    std::string out;
    for (const auto& r : rows) out += r + "\n";
    return out;
}

// Three distinct digest pairs built once from fixed texts; the tests only need them to differ from
// one another.
const Digests kA = digests_of("evidence A");
const Digests kB = digests_of("evidence B");
const Digests kC = digests_of("evidence C");
// Valid JSON with a good ripemd160 but "zz" as sha256, so it passes parsing and becomes an invalid
// row with the error "invalid sha256 format: zz".
const std::string kBadRow = "{\"ripemd160\":\"" + kA.rmd + "\",\"sha256\":\"zz\"}";

// Two run roots with their lists, and a compare folder.
struct Fixture {
    // Members are initialised in declaration order, so dir has to stay first: source, windows and
    // out are all built from it.
    TempDir dir;
    fs::path source = dir / "SOURCE_RUN";
    fs::path windows = dir / "WINDOWS_RUN";
    // Two levels below dir, so the error tests can check that dir/"out" never appears when a
    // comparison fails.
    fs::path out = dir / "out/COMPARE";

    // Each run's list sits at this fixed place under its root; lists() writes both sides with the
    // given texts.
    fs::path list_of(const fs::path& root) const { return root / "02_AUDIT_HASHES/HASHES_GLOBAL.ndjson"; }
    void lists(std::string_view source_text, std::string_view windows_text) const {
        testing::write_text(list_of(source), source_text);
        testing::write_text(list_of(windows), windows_text);
    }
    // Captures stdout so the console report does not mix into the test log; passing console hands
    // that report back for the golden test. The option order is source, windows, out, strict,
    // fail_on_invalid.
    Status compare(bool strict = false, bool fail_on_invalid = false, std::string* console = nullptr) const {
        ::testing::internal::CaptureStdout();
        auto status = compare_hash_lists({source, windows, out, strict, fail_on_invalid});
        const std::string printed = ::testing::internal::GetCapturedStdout();
        if (console) *console = printed;
        return status;
    }
    // Dereferences the parse unchecked, so call it only after a compare that succeeded and wrote
    // the summary.
    Json summary() const { return *parse_json(read_text(out / "COMPARE_SUMMARY.json")); }
};

// Counts "\n" only, so a last line without a newline would count one short; the writers tested
// here end each line with one.
size_t line_count(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// Each case gives two lists and the figures expected from their multiset surplus. For example,
// "duplicate on source" is source {A,A,B} against windows {B,A}: one A is left over on source, so
// missing is 1 and extras is 0, the fingerprints differ, and the result is FAIL.
TEST(CompareHashLists, MultisetCases) {
    struct Case {
        const char* name;
        std::vector<std::string> source, windows;
        bool fail_on_invalid;
        int missing, extras, source_invalid, windows_invalid;
        bool match;
        bool pass;
    };
    // kA spelt in upper case, with a leading space and an escaped trailing newline inside the
    // sha256 string; the "letter case and white space" case expects it to match row(kA), so values
    // are trimmed and lower-cased before they are compared.
    const std::string a_loose = "{\"sha256\":\" " + testing::upper_ascii(kA.sha) + "\\n\",\"ripemd160\":\"" + testing::upper_ascii(kA.rmd) + "\"}";
    // "invalid windows row fails" shows the fail_on_invalid rule: the multisets match (match
    // true), yet the result is FAIL because windows had an invalid row. Without that flag, invalid
    // rows on either side leave a PASS standing.
    const Case cases[] = {
        {"equal, other order", {row(kA), row(kB), row(kC)}, {row(kC), row(kA), row(kB)}, false, 0, 0, 0, 0, true, true},
        {"letter case and white space", {row(kA)}, {a_loose}, false, 0, 0, 0, 0, true, true},
        {"duplicate on source", {row(kA), row(kA), row(kB)}, {row(kB), row(kA)}, false, 1, 0, 0, 0, false, false},
        {"duplicates on windows", {row(kA)}, {row(kA), row(kB), row(kB)}, false, 0, 2, 0, 0, false, false},
        {"duplicates on both sides", {row(kA), row(kA)}, {row(kA), row(kA)}, false, 0, 0, 0, 0, true, true},
        {"each side one its own", {row(kA), row(kB)}, {row(kB), row(kC)}, false, 1, 1, 0, 0, false, false},
        {"invalid source row tolerated", {row(kA), kBadRow}, {row(kA)}, false, 0, 0, 1, 0, true, true},
        {"invalid windows row fails", {row(kA)}, {kBadRow, row(kA)}, true, 0, 0, 0, 1, true, false},
        {"invalid rows on both sides", {kBadRow, row(kA)}, {row(kA), kBadRow, kBadRow}, false, 0, 0, 1, 2, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.lists(lines(c.source), lines(c.windows));
        // The call succeeds even for a FAIL verdict; the verdict is found only in the summary's
        // result.
        ASSERT_TRUE(f.compare(false, c.fail_on_invalid));
        const Json s = f.summary();
        const Json& counts = s["counts"];
        EXPECT_EQ(counts["missing_count"], c.missing);
        EXPECT_EQ(counts["extras_count"], c.extras);
        EXPECT_EQ(counts["source_invalid_rows"], c.source_invalid);
        EXPECT_EQ(counts["windows_invalid_rows"], c.windows_invalid);
        // lines() adds no blank lines, so rows read equals the case's row count, and valid rows
        // are that count minus the invalid ones.
        EXPECT_EQ(counts["source_total_rows_read"], c.source.size());
        EXPECT_EQ(counts["source_valid_rows"], c.source.size() - static_cast<size_t>(c.source_invalid));
        EXPECT_EQ(counts["windows_valid_rows"], c.windows.size() - static_cast<size_t>(c.windows_invalid));
        EXPECT_EQ(s["fingerprints"]["match"], c.match);
        EXPECT_EQ(s["result"], c.pass ? "HASH PARITY PASS" : "HASH PARITY FAIL");
        // Both difference files are written in every case, one line per surplus instance. An
        // invalid-row file appears only for a side that had an invalid row.
        EXPECT_EQ(line_count(read_text(f.out / "MISSING_GLOBAL.ndjson")), static_cast<size_t>(c.missing));
        EXPECT_EQ(line_count(read_text(f.out / "EXTRAS_GLOBAL.ndjson")), static_cast<size_t>(c.extras));
        EXPECT_EQ(fs::exists(f.out / "INVALID_SOURCE.ndjson"), c.source_invalid > 0);
        EXPECT_EQ(fs::exists(f.out / "INVALID_WINDOWS.ndjson"), c.windows_invalid > 0);
    }
}

TEST(CompareHashLists, RowErrors) {
    struct Case {
        const char* name;
        std::string line;
        std::string error, sha, rmd;
    };
    // The cases fix the order of the checks. A field that is absent, not a string or blank gives
    // "missing sha256 or ripemd160" before any format check, with a non-string echoed as "". When
    // both fields are present but bad, only sha256 is named. Echoed values are trimmed and
    // lower-cased, as "XYZ" becomes "xyz".
    const Case cases[] = {
        {"sha256 is a number", "{\"sha256\":5,\"ripemd160\":\"" + kA.rmd + "\"}", "missing sha256 or ripemd160", "",
         kA.rmd},
        {"ripemd160 absent", "{\"sha256\":\"" + kA.sha + "\"}", "missing sha256 or ripemd160", kA.sha, ""},
        {"bad sha256, blank ripemd160", "{\"sha256\":\"XYZ\",\"ripemd160\":\" \\t\"}", "missing sha256 or ripemd160",
         "xyz", ""},
        {"both bad: only sha256 named", "{\"sha256\":\"XYZ\",\"ripemd160\":\"q\"}", "invalid sha256 format: xyz", "xyz",
         "q"},
        {"bad ripemd160, padded", "{\"sha256\":\"" + kA.sha + "\",\"ripemd160\":\" QQ \"}",
         "invalid ripemd160 format: qq", kA.sha, "qq"},
        // The Kelvin sign lower-cases to an ASCII "k": still no hex digit.
        {"kelvin sign", "{\"sha256\":\"" + kA.sha.substr(0, 63) + "\xE2\x84\xAA\",\"ripemd160\":\"" + kA.rmd + "\"}",
         "invalid sha256 format: " + kA.sha.substr(0, 63) + "k", kA.sha.substr(0, 63) + "k", kA.rmd},
        {"escaped white space", "{\"sha256\":\"\\u00a0" + kA.sha + "x\",\"ripemd160\":\"" + kA.rmd + "\"}",
         "invalid sha256 format: " + kA.sha + "x", kA.sha + "x", kA.rmd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir.write("list.ndjson", row(kB) + "\n" + c.line + "\n");
        auto loaded = load_global_hash_list(path, "SOURCE", false);
        ASSERT_TRUE(loaded) << loaded.error().full();
        ASSERT_EQ(loaded->invalid_rows.size(), 1u);
        Json expected = Json::object();
        expected["lineno"] = 2;
        expected["error"] = c.error;
        expected["sha256"] = c.sha;
        expected["ripemd160"] = c.rmd;
        // The row under test carries none of the sample keys, so all three are null; the record
        // always has these seven keys in this order.
        expected["basename"] = nullptr;
        expected["run_id"] = nullptr;
        expected["bundle_id"] = nullptr;
        EXPECT_EQ(json_compact(loaded->invalid_rows[0]), json_compact(expected));
        EXPECT_EQ(loaded->invalid_count, 1u);

        // The same file with strict set gives an error at the first invalid row instead of
        // quarantining it.
        auto strict = load_global_hash_list(path, "SOURCE", true);
        ASSERT_FALSE(strict);
        EXPECT_EQ(strict.error().message(), "SOURCE invalid row at " + path_display(path) + ":2: " + c.error);
    }
}

// Lines the quick reader takes and lines only the JSON parser can read must
// mean the same pair.
TEST(CompareHashLists, EveryRowFormReadsTheSamePair) {
    // The first digit written as a JSON escape: "\u00XX".
    const std::string escaped_sha = fmt::format("\\u{:04x}", kA.sha[0]) + kA.sha.substr(1);
    const std::vector<std::string> rows = {
        row(kA),
        "{ \"sha256\" : \"" + kA.sha + "\" ,\t\"ripemd160\" : \"" + kA.rmd + "\" , \"note\" : \"x\" }",
        "{\"sha256\":\"" + escaped_sha + "\",\"ripemd160\":\"" + kA.rmd + "\"}",
        "{\"sha256\":\"" + kB.sha + "\",\"ripemd160\":\"" + kA.rmd + "\",\"sha256\":\"" + kA.sha + "\"}",
        "{\"sha256\":\"" + kA.sha + "\",\"ripemd160\":\"" + kA.rmd + "\",\"n\":1.5,\"o\":{\"sha256\":\"bad\"}}",
        "\t" + row(kA) + "  \r",
    };
    TempDir dir;
    auto loaded = load_global_hash_list(dir.write("list.ndjson", lines(rows)), "SOURCE", true);
    ASSERT_TRUE(loaded) << loaded.error().full();
    EXPECT_EQ(loaded->rows_read, rows.size());
    ASSERT_EQ(loaded->pair_counts.size(), 1u);
    EXPECT_EQ(loaded->pair_counts[0].key, *PairKey::from_hex(kA.sha, kA.rmd));
    EXPECT_EQ(loaded->pair_counts[0].count, rows.size());
}

// Rows in the global list's own layout take a shorter road; in either letter
// case they still mean their pair, and a bad digit in that layout is still an
// invalid row with the general reading's error.
TEST(CompareHashLists, RowsInTheListsOwnLayout) {
    // upper_row is B in the writer's own layout but in upper case; bad_digit makes A's last sha256
    // digit "g", which is not hex, while keeping that layout.
    const std::string upper_row = row(Digests{testing::upper_ascii(kB.sha), testing::upper_ascii(kB.rmd)});
    const std::string bad_digit = row(Digests{kA.sha.substr(0, 63) + "g", kA.rmd});
    TempDir dir;
    const fs::path path = dir.write("list.ndjson", lines({row(kB), upper_row, bad_digit, row(kA)}));
    auto loaded = load_global_hash_list(path, "SOURCE", false);
    ASSERT_TRUE(loaded) << loaded.error().full();
    EXPECT_EQ(loaded->rows_read, 4u);
    // pair_counts holds one entry per distinct pair in ascending key order: B counted twice (plain
    // and upper case), A once, and bad_digit left out.
    ASSERT_EQ(loaded->pair_counts.size(), 2u);  // ascending: whichever of A and B sorts first
    const PairKey a = *PairKey::from_hex(kA.sha, kA.rmd);
    const PairKey b = *PairKey::from_hex(kB.sha, kB.rmd);
    EXPECT_EQ(loaded->pair_counts[0].key, std::min(a, b));
    // B's index depends on the order: if a < b, A is at 0 and B at 1.
    EXPECT_EQ(loaded->pair_counts[a < b ? 1 : 0].count, 2u);  // both B rows
    ASSERT_EQ(loaded->invalid_rows.size(), 1u);
    EXPECT_EQ(loaded->invalid_rows[0]["error"], "invalid sha256 format: " + kA.sha.substr(0, 63) + "g");
    // Line numbers start at 1, so the third line of the file is 3.
    EXPECT_EQ(loaded->invalid_rows[0]["lineno"], 3);
}

// Each pair's sample comes from its first valid row. later.bin and second.bin come after A's and
// B's first rows, and invalid.bin is invalid, so none of them changes a sample. A non-string
// run_id or bundle_id, escaped quotes and UTF-8 are kept as written.
TEST(CompareHashLists, SamplesComeFromTheFirstValidRow) {
    Fixture f;
    f.lists(lines({
                row(kA),
                "{\"basename\":\"later.bin\",\"ripemd160\":\"" + kA.rmd + "\",\"sha256\":\"" + kA.sha + "\"}",
                "{\"basename\":\"invalid.bin\",\"sha256\":\"zz\",\"ripemd160\":\"" + kB.rmd + "\"}",
                "{\"bundle_id\":{\"k\":[1,2]},\"run_id\":7,\"basename\":\"b\\\"q\\\".bin\",\"sha256\":\"" + kB.sha +
                    "\",\"ripemd160\":\"" + kB.rmd + "\"}",
                "{\"basename\":\"caf\xC3\xA9\",\"sha256\":\"" + kC.sha + "\",\"ripemd160\":\"" + kC.rmd + "\"}",
                "{\"basename\":\"second.bin\",\"sha256\":\"" + kB.sha + "\",\"ripemd160\":\"" + kB.rmd + "\"}",
            }),
            lines({row(kC)}));
    ASSERT_TRUE(f.compare());

    const std::string missing = read_text(f.out / "MISSING_GLOBAL.ndjson");
    // The streamed lines are exactly what the sorted row writer makes of the rows.
    auto source = load_global_hash_list(f.list_of(f.source), "SOURCE", false);
    ASSERT_TRUE(source);
    // The expected lines come from the library's own functions. Surplus over an empty multiset is
    // the whole source, and C is filtered out because windows holds C exactly as often as source
    // does. That leaves two A and two B lines.
    const DiffRows diff = diff_pair_multisets(multiset_surplus(source->pair_counts, PairCounts{}), "SOURCE",
                                              source->samples);
    std::string expected_lines;
    for (const NdjsonRow& r : diff.rows()) {
        if (r.fields.at("sha256") != kC.sha) expected_lines += ndjson_line(r) + "\n";
    }
    EXPECT_EQ(missing, expected_lines);

    auto sample_of = [&](const Digests& d) {
        return json_compact(source->samples.object_of(*PairKey::from_hex(d.sha, d.rmd)));
    };
    // A row without sample keys gives nulls for them, and the sample's key order is fixed
    // (basename, run_id, bundle_id, sha256, ripemd160) whatever order the row used.
    EXPECT_EQ(sample_of(kA), "{\"basename\":null,\"run_id\":null,\"bundle_id\":null,\"sha256\":\"" + kA.sha +
                                 "\",\"ripemd160\":\"" + kA.rmd + "\"}");
    EXPECT_EQ(sample_of(kB), "{\"basename\":\"b\\\"q\\\".bin\",\"run_id\":7,\"bundle_id\":{\"k\":[1,2]},\"sha256\":\"" +
                                 kB.sha + "\",\"ripemd160\":\"" + kB.rmd + "\"}");
    EXPECT_EQ(sample_of(kC), "{\"basename\":\"caf\xC3\xA9\",\"run_id\":null,\"bundle_id\":null,\"sha256\":\"" + kC.sha +
                                 "\",\"ripemd160\":\"" + kC.rmd + "\"}");
    // Two A rows are missing: identical lines, side by side.
    const std::string a_line = "{\"origin\":\"SOURCE\",\"ripemd160\":\"" + kA.rmd + "\",\"sample\":" + sample_of(kA) +
                               ",\"sha256\":\"" + kA.sha + "\"}\n";
    EXPECT_NE(missing.find(a_line + a_line), std::string::npos);

    // The invalid row keeps its sample values.
    EXPECT_EQ(read_text(f.out / "INVALID_SOURCE.ndjson"),
              "{\"lineno\":3,\"error\":\"invalid sha256 format: zz\",\"sha256\":\"zz\",\"ripemd160\":\"" + kB.rmd +
                  "\",\"basename\":\"invalid.bin\",\"run_id\":null,\"bundle_id\":null}\n");
}

// Lists in pair order are compared as they are read, others are read whole
// and sorted: both roads must give the files and figures that the list
// functions give, also across many batches of pairs and for a list found out
// of order far down.
TEST(CompareHashLists, ComparedAsReadOrWholeTheSame) {
    // 9000 pairs sorted by their lower-case hex text, sha256 first; rows built from them in index
    // order make the lists that the test treats as being in pair order.
    std::vector<Digests> pairs;
    for (int i = 0; i < 9000; ++i) pairs.push_back(digests_of("evidence " + std::to_string(i)));
    std::sort(pairs.begin(), pairs.end(),
              [](const Digests& a, const Digests& b) { return std::tie(a.sha, a.rmd) < std::tie(b.sha, b.rmd); });
    // copies(i) says how many rows pair i gets, and zero leaves it out, so multiplicities change
    // while order is kept.
    auto rows_where = [&](auto copies) {
        std::vector<std::string> out;
        for (size_t i = 0; i < pairs.size(); ++i)
            for (auto n = copies(i); n > 0; --n) out.push_back(row(pairs[i]));
        return out;
    };
    const std::vector<std::string> all = rows_where([](size_t) { return 1; });
    // A basename, an upper-case sha256 and a key order other than row()'s, so the general parser
    // reads it and not the list's own layout.
    auto with_sample = [&](size_t i, const std::string& name) {
        return "{\"basename\":\"" + name + "\",\"ripemd160\":\"" + pairs[i].rmd + "\",\"sha256\":\"" +
               testing::upper_ascii(pairs[i].sha) + "\"}";
    };
    std::vector<std::string> mixed = all;
    // Pair 10 gets two sampled rows, and the first must supply its sample. The insertions at 11
    // and 20 push later rows down by two, which is why pair 4499 now sits at index 4501.
    mixed[10] = with_sample(10, "first.bin");
    mixed.insert(mixed.begin() + 11, with_sample(10, "second.bin"));
    mixed.insert(mixed.begin() + 20, kBadRow);
    mixed[4499 + 2] = "  " + with_sample(4499, "late.bin") + "\t";
    // Out of order only at row 8000, long after reading in order has started, so the switch to the
    // whole-read road happens after many batches.
    std::vector<std::string> late_swap = all;
    std::swap(late_swap[8000], late_swap[8001]);

    struct Case {
        const char* name;
        std::vector<std::string> source, windows;
    };
    // Multiplicities come from remainders. In "surplus on both sides, spread", source drops
    // multiples of 97 and triples the other multiples of 89, while windows drops multiples of 61
    // and doubles or quadruples others, so surplus is scattered on both sides. "disjoint" gives
    // odd indices to source and even ones to windows.
    const Case cases[] = {
        {"equal", all, all},
        {"surplus on both sides, spread", rows_where([](size_t i) { return i % 97 == 0 ? 0 : i % 89 == 0 ? 3 : 1; }),
         rows_where([](size_t i) { return i % 61 == 0 ? 0 : i % 89 == 0 ? 2 : i % 71 == 0 ? 2 : i % 83 == 0 ? 4 : 1; })},
        {"disjoint", rows_where([](size_t i) { return i % 2; }), rows_where([](size_t i) { return 1 - i % 2; })},
        {"source ends first", rows_where([](size_t i) { return i < 3000 ? 1 : 0; }), all},
        {"windows ends first", all, rows_where([](size_t i) { return i < 5000 ? 1 : 0; })},
        {"samples, invalid rows and other layouts", mixed, rows_where([](size_t i) { return i % 3 == 0 ? 1 : 0; })},
        {"windows out of order far down", all, late_swap},
        {"source out of order far down", late_swap, mixed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.lists(lines(c.source), lines(c.windows));
        ASSERT_TRUE(f.compare());

        // The reference is rebuilt from the loaded lists and written to a separate folder;
        // whichever road the comparison took, its files must match this reference byte for byte.
        auto source = load_global_hash_list(f.list_of(f.source), "SOURCE", false);
        auto windows = load_global_hash_list(f.list_of(f.windows), "WINDOWS", false);
        ASSERT_TRUE(source && windows);
        const PairCounts& s = source->pair_counts;
        const PairCounts& w = windows->pair_counts;
        const fs::path expected_missing = f.dir / "expected/missing.ndjson";
        const fs::path expected_extras = f.dir / "expected/extras.ndjson";
        const auto missing = write_diff_rows(expected_missing, diff_pair_multisets(multiset_surplus(s, w), "SOURCE", source->samples));
        const auto extras = write_diff_rows(expected_extras, diff_pair_multisets(multiset_surplus(w, s), "WINDOWS", windows->samples));
        ASSERT_TRUE(missing && extras);
        EXPECT_EQ(read_text(f.out / "MISSING_GLOBAL.ndjson"), read_text(expected_missing));
        EXPECT_EQ(read_text(f.out / "EXTRAS_GLOBAL.ndjson"), read_text(expected_extras));

        const Json summary = f.summary();
        // valid rows are the sum of the multiset counts, and missing and extras are the counts
        // returned by write_diff_rows.
        Json counts = Json::object();
        counts["source_total_rows_read"] = source->rows_read;
        counts["windows_total_rows_read"] = windows->rows_read;
        counts["source_valid_rows"] = sum_multiset_counts(s);
        counts["windows_valid_rows"] = sum_multiset_counts(w);
        counts["source_invalid_rows"] = source->invalid_count;
        counts["windows_invalid_rows"] = windows->invalid_count;
        counts["distinct_pairs_union"] = distinct_pairs_union(s, w);
        counts["missing_count"] = *missing;
        counts["extras_count"] = *extras;
        EXPECT_EQ(summary["counts"], counts);
        EXPECT_EQ(summary["fingerprints"]["source"], pair_multiset_fingerprint(s));
        EXPECT_EQ(summary["fingerprints"]["windows"], pair_multiset_fingerprint(w));
        EXPECT_EQ(summary["duplicates"]["source"], duplicates_summary(s));
        EXPECT_EQ(summary["duplicates"]["windows"], duplicates_summary(w));
    }
}

// Numbers in samples and quarantined records are echoed as the test expects: 0.002157977347603776
// comes back unchanged, and 1e-7 is written as 1e-07.
TEST(CompareHashLists, EchoedNumbersInTheShortestForm) {
    Fixture f;
    f.lists(lines({"{\"basename\":0.002157977347603776,\"sha256\":\"" + kA.sha + "\",\"ripemd160\":\"" + kA.rmd + "\"}",
                   "{\"run_id\":1e-7,\"sha256\":\"zz\",\"ripemd160\":\"" + kA.rmd + "\"}", row(kB)}),
            lines({row(kB)}));
    ASSERT_TRUE(f.compare());
    EXPECT_NE(read_text(f.out / "MISSING_GLOBAL.ndjson").find("{\"basename\":0.002157977347603776,"), std::string::npos);
    EXPECT_NE(read_text(f.out / "INVALID_SOURCE.ndjson").find(",\"run_id\":1e-07,"), std::string::npos);
}

TEST(CompareHashLists, InvalidRowCapAndEarlierFiles) {
    Fixture f;
    std::vector<std::string> source_rows;
    for (int i = 0; i < 60; ++i) {
        source_rows.push_back(row(kA));
        source_rows.push_back("{\"sha256\":\"bad" + std::to_string(i) + "\",\"ripemd160\":\"" + kA.rmd + "\"}");
    }
    f.lists(lines(source_rows), lines({row(kA)}));
    // A stale windows file from an earlier run is left alone when windows has no invalid rows, and
    // the summary then reports null for it.
    testing::write_text(f.out / "INVALID_WINDOWS.ndjson", "from an earlier run\n");
    ASSERT_TRUE(f.compare());

    const std::string invalid = read_text(f.out / "INVALID_SOURCE.ndjson");
    ASSERT_EQ(line_count(invalid), kMaxKeptInvalidRows);
    EXPECT_TRUE(invalid.starts_with("{\"lineno\":2,\"error\":\"invalid sha256 format: bad0\""));
    EXPECT_NE(invalid.find("{\"lineno\":100,\"error\":\"invalid sha256 format: bad49\""), std::string::npos);
    EXPECT_EQ(invalid.find("bad50"), std::string::npos);
    EXPECT_EQ(read_text(f.out / "INVALID_WINDOWS.ndjson"), "from an earlier run\n");

    Json s = f.summary();
    // The cap limits only what is written; the count still reaches all 60.
    EXPECT_EQ(s["counts"]["source_invalid_rows"], 60);
    EXPECT_EQ(s["counts"]["source_total_rows_read"], 120);
    // A appears 60 times: one key with duplicates and 59 instances beyond the first.
    EXPECT_EQ(s["duplicates"]["source"], Json({{"keys_with_duplicates", 1}, {"duplicate_instances", 59}}));
    EXPECT_EQ(s["artifacts"]["invalid_source"], path_display(f.out / "INVALID_SOURCE.ndjson"));
    EXPECT_TRUE(s["artifacts"]["invalid_windows"].is_null());

    // A later clean run leaves the earlier invalid-row file beside a summary
    // that no longer names it.
    f.lists(lines({row(kA)}), lines({row(kA)}));
    // Nothing removes the old INVALID_SOURCE file on this clean run, but the summary stops naming
    // it.
    ASSERT_TRUE(f.compare());
    EXPECT_EQ(line_count(read_text(f.out / "INVALID_SOURCE.ndjson")), kMaxKeptInvalidRows);
    EXPECT_TRUE(f.summary()["artifacts"]["invalid_source"].is_null());
}

// Each case must fail with its exact message and create no output folder, so both lists are fully
// read and judged before anything is written.
TEST(CompareHashLists, ErrorsLeaveOutDirUntouched) {
    struct Case {
        const char* name;
        std::string source, windows;  // list texts; "FILE" makes the run root a file, "NONE" leaves no list
        bool strict;
        std::string message;  // {S} / {W}: the list paths, {SR}: the source run root
    };
    const std::string valid = lines({row(kA)});
    // More than one read block of valid rows, so that a fault after them lies
    // well beyond a broken line near the top.
    std::string long_valid;
    while (long_valid.size() < (size_t{3} << 20) / 2) long_valid += valid;
    const Case cases[] = {
        {"blank lines only", "\n  \n\r\n", valid, false, "SOURCE global hash list is empty: {S}"},
        {"all rows invalid", valid, lines({kBadRow, kBadRow}), false,
         "WINDOWS contained no valid hash pairs after validation: {W}"},
        {"strict stops at the first invalid row", valid, lines({row(kA), kBadRow}), true,
         "WINDOWS invalid row at {W}:2: invalid sha256 format: zz"},
        {"not an object", valid + "\n[1]\n", valid, false, "NDJSON row is not an object at {S}:3"},
        {"not JSON", valid + "{\"sha256\":\n", valid, false, "Invalid NDJSON at {S}:2"},
        // A value nested this deep would exhaust the stack when its sample is
        // copied and written.
        {"a sample nested too deep",
         valid + "{\"basename\":" + std::string(50000, '[') + std::string(50000, ']') + ",\"sha256\":\"" + kB.sha +
             "\",\"ripemd160\":\"" + kB.rmd + "\"}\n",
         valid, false, "Invalid NDJSON at {S}:2"},
        {"a NUL byte after a row", valid, row(kA) + std::string(1, '\0') + "\n", false, "Invalid NDJSON at {W}:1"},
        // The whole list is read before its rows are judged.
        {"strict: a broken line after an invalid row", lines({kBadRow, row(kA)}) + "{\"sha256\":\n", valid, true,
         "Invalid NDJSON at {S}:3"},
        {"strict: not an object after an invalid row", lines({row(kA), kBadRow, "[1]"}), valid, true,
         "NDJSON row is not an object at {S}:3"},
        {"not UTF-8 far below a broken line", "{\n" + long_valid + "{\"x\":\"\xFF\"}\n", valid, false,
         "stream did not contain valid UTF-8"},
        {"run root is a file", "FILE", valid, false, "SOURCE RUN root is not a directory:\n    {SR}"},
        {"list missing", valid, "NONE", false, "WINDOWS global hash list missing:\n    {W}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // "FILE" puts a plain file where the source run root should be. "NONE" creates only the
        // windows hashes folder, so its list is absent.
        if (c.source == "FILE")
            testing::write_text(f.source, "a file");
        else
            testing::write_text(f.list_of(f.source), c.source);
        if (c.windows == "NONE")
            f.dir.mkdir("WINDOWS_RUN/02_AUDIT_HASHES");
        else
            testing::write_text(f.list_of(f.windows), c.windows);
        auto status = f.compare(c.strict);
        ASSERT_FALSE(status);
        std::string expected = c.message;
        // Each placeholder becomes the shown path with a canonical parent and the file name kept,
        // matching how the messages print paths.
        for (const auto& [mark, path] : {std::pair<std::string, fs::path>{"{SR}", f.source},
                                         {"{S}", f.list_of(f.source)}, {"{W}", f.list_of(f.windows)}}) {
            if (const size_t at = expected.find(mark); at != std::string::npos)
                expected.replace(at, mark.size(), path_display(*canonical_path(path.parent_path()) / path.filename()));
        }
        EXPECT_EQ(status.error().message(), expected);
        EXPECT_FALSE(fs::exists(f.dir / "out"));
    }

    // A source root that does not exist at all gives the short message "source-run-root", and
    // full() adds the path and the OS error text.
    Fixture f;
    f.lists(lines({row(kA)}), lines({row(kA)}));
    fs::remove_all(f.source);
    auto status = f.compare();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "source-run-root");
    // The log's line names the folder that is missing.
    EXPECT_EQ(status.error().full(),
              "source-run-root: " + f.source.string() + ": No such file or directory (os error 2)");
}

// A list is a file of its run's tree: it is read only as the regular file at
// its name. A link there (to another run's list outside every root) or a pipe
// is refused by the list's path, at once, and nothing is written.
TEST(CompareHashLists, AListThatIsNoRegularFileAtItsNameIsRefused) {
    using testing::SwapIn;
    // Each of link and pipe, on each side, must be refused with its own message naming the list's
    // shown path, with no output folder created.
    for (const SwapIn what : {SwapIn::Link, SwapIn::Pipe}) {
        for (const bool source_side : {true, false}) {
            SCOPED_TRACE(std::string(what == SwapIn::Link ? "link" : "pipe") + (source_side ? " source" : " windows"));
            Fixture f;
            f.lists(lines({row(kA)}), lines({row(kA)}));
            // The outside list holds B, so following the link would make the two sides differ.
            const fs::path outside = f.dir.write("private/HASHES_GLOBAL.ndjson", lines({row(kB)}));
            const fs::path list = f.list_of(source_side ? f.source : f.windows);
            testing::swap_in(list, what, outside);
            const std::string shown = path_display(*canonical_path(list.parent_path()) / list.filename());
            EXPECT_EQ(testing::outcome_in_child([&] { return compare_hash_lists({f.source, f.windows, f.out, false, false}); }),
                      (what == SwapIn::Link ? "Symlink detected (fail closed): " : "Not a regular file (fail closed): ") +
                          shown);
            EXPECT_FALSE(fs::exists(f.dir / "out"));
        }
    }
}

// A source list out of pair order sends the comparison to the road that
// reads both lists whole, the windows list on a thread of its own: there too
// it is read beneath its run's folder, so a link at its name, to a list
// outside both runs, is refused and nothing of that list reaches an output.
TEST(CompareHashLists, AListReadBesideTheOtherIsReadBeneathItsRun) {
    // Source is sorted descending, so it is out of order at its second row and sends the
    // comparison down the whole-read road. There the windows list is replaced by a link to an
    // outside list of C, and it must still be refused.
    Fixture f;
    std::vector<Digests> source_pairs = {kA, kB};
    std::sort(source_pairs.begin(), source_pairs.end(),
              [](const Digests& a, const Digests& b) { return std::tie(a.sha, a.rmd) > std::tie(b.sha, b.rmd); });
    f.lists(lines({row(source_pairs[0]), row(source_pairs[1])}), lines({row(kA)}));
    const fs::path outside = f.dir.write("private/HASHES_GLOBAL.ndjson", lines({row(kC)}));
    const fs::path list = f.list_of(f.windows);
    testing::swap_in(list, testing::SwapIn::Link, outside);
    const Status status = f.compare();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(),
              "Symlink detected (fail closed): " + path_display(*canonical_path(list.parent_path()) / list.filename()));
    EXPECT_FALSE(fs::exists(f.dir / "out"));
}

// A failed allocation while the lists are compared as they are read, on the
// windows list's reader or on the comparing thread while the reader runs,
// fails that comparison only: the fault goes on to the caller's barrier once
// the reader is joined, no temporary file stays behind, and the next
// comparison gives what an undisturbed one gives.
TEST(CompareHashLists, AFailedAllocationWhileStreamingFailsOnlyThatComparison) {
    // 3000 sorted pairs. Source drops multiples of 7 and windows drops multiples of 5, so both
    // in-order lists are streamed and both sides have surplus.
    std::vector<Digests> pairs;
    for (int i = 0; i < 3000; ++i) pairs.push_back(digests_of("evidence " + std::to_string(i)));
    std::sort(pairs.begin(), pairs.end(),
              [](const Digests& a, const Digests& b) { return std::tie(a.sha, a.rmd) < std::tie(b.sha, b.rmd); });
    std::vector<std::string> source_rows;
    std::vector<std::string> windows_rows;
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i % 7 != 0) source_rows.push_back(row(pairs[i]));
        if (i % 5 != 0) windows_rows.push_back(row(pairs[i]));
    }
    Fixture f;
    f.lists(lines(source_rows), lines(windows_rows));

    struct Outcome {
        bool ok = false;
        bool threw = false;
        bool failed = false;
        long counted = 0;
    };
    // Runs one comparison under FailingAllocation with fail_at and the chosen threads. It records
    // success, a bad_alloc that escaped, whether the injected failure fired, and how many
    // allocations were counted.
    const auto compare = [&](long fail_at, testing::Counted whose) {
        Outcome o;
        ::testing::internal::CaptureStdout();
        {
            testing::FailingAllocation failing(fail_at, whose);
            try {
                o.ok = compare_hash_lists({f.source, f.windows, f.out, false, false}).has_value();
            } catch (const std::bad_alloc&) {
                o.threw = true;
            }
            o.failed = failing.failed();
            o.counted = failing.counted();
        }
        ::testing::internal::GetCapturedStdout();
        return o;
    };
    const auto outputs = [&] {
        return read_text(f.out / "MISSING_GLOBAL.ndjson") + read_text(f.out / "EXTRAS_GLOBAL.ndjson");
    };
    // An undisturbed run gives the reference outputs.
    ASSERT_TRUE(compare(testing::kNeverFail, testing::Counted::OtherThreads).ok);
    const std::string undisturbed = outputs();

    for (const auto whose : {testing::Counted::OtherThreads, testing::Counted::ThisThread}) {
        // A counting run sets the scale; the loop then fails at 0, 1/5, 2/5, 3/5 and 4/5 of it.
        // For 1000 counted, that is 0, 200, 400, 600 and 800.
        const long count = compare(testing::kNeverFail, whose).counted;
        ASSERT_GT(count, 0);
        int failures = 0;
        for (long k = 0; k < 5; ++k) {
            const long n = count * k / 5;
            SCOPED_TRACE(fmt::format("{} of {}", n, count));
            const Outcome o = compare(n, whose);
            // If the injected failure did not fire in this run, the comparison has to succeed as
            // usual.
            if (!o.failed) {
                EXPECT_TRUE(o.ok);
                continue;
            }
            ++failures;
            EXPECT_TRUE(o.threw);
            // The output folder may not exist yet when the failure comes early; if it does, no
            // hidden temporary name may remain.
            if (fs::exists(f.out)) {
                EXPECT_EQ(testing::hidden_names(f.out), std::vector<std::string>{});
            }
        }
        EXPECT_GT(failures, 0);
        // After the failures, a clean run must give exactly the undisturbed outputs.
        ASSERT_TRUE(compare(testing::kNeverFail, whose).ok);
        EXPECT_EQ(outputs(), undisturbed);
    }
}

// The expected fingerprint is the sha256 of one "sha|rmd|count\n" line per key in ascending order,
// and its ripemd160 is derived from that hex. A once and B three times give one key with
// duplicates, 2 extra instances (3−1) and a total of 4.
TEST(CompareHashLists, FingerprintAndDuplicates) {
    PairCounts counts = {{*PairKey::from_hex(kA.sha, kA.rmd), 1}, {*PairKey::from_hex(kB.sha, kB.rmd), 3}};
    std::sort(counts.begin(), counts.end(), [](const PairCount& a, const PairCount& b) { return a.key < b.key; });
    std::string text;
    for (const PairCount& c : counts)
        text += c.key.sha256_hex() + "|" + c.key.ripemd160_hex() + "|" + std::to_string(c.count) + "\n";
    const std::string fingerprint = sha256_hex(text);
    EXPECT_EQ(json_compact(pair_multiset_fingerprint(counts)),
              "{\"sha256_fingerprint\":\"" + fingerprint + "\",\"ripemd160_fingerprint\":\"" +
                  *ripemd160_of_sha256_hex(fingerprint) + "\"}");
    EXPECT_EQ(json_compact(duplicates_summary(counts)), "{\"keys_with_duplicates\":1,\"duplicate_instances\":2}");
    EXPECT_EQ(sum_multiset_counts(counts), 4u);
    EXPECT_EQ(pair_multiset_fingerprint({})["sha256_fingerprint"], sha256_hex(""));
}

// Replaces the temporary folder and the time stamp so that a run's outputs
// can be compared with fixed texts.
std::string normalised(std::string text, const fs::path& root, const std::string& ts) {
    // The canonical root is replaced first, then the root as given, then the timestamp, each with
    // its own placeholder.
    for (const std::string& from : {path_display(*canonical_path(root)), path_display(root), ts}) {
        const std::string to = from == ts ? "<TS>" : "<ROOT>";
        // Searching resumes after the inserted text, so a placeholder is never matched again.
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    }
    return text;
}

// Source has A, B, an invalid row and A; windows has C and B. The surplus is A twice on source and
// C once on windows, the union is 3 pairs, and source has one key with one duplicate.
TEST(CompareHashLists, GoldenSummaryAndReport) {
    Fixture f;
    f.lists(lines({row(kA), row(kB), kBadRow, row(kA)}), lines({row(kC), row(kB)}));
    std::string console;
    ASSERT_TRUE(f.compare(false, false, &console));
    // The timestamp is read from the summary so that the summary and the console text can both
    // have it replaced.
    const std::string ts = f.summary()["ts_utc"];
    const std::string summary = normalised(read_text(f.out / "COMPARE_SUMMARY.json"), f.dir.path(), ts);

    EXPECT_EQ(summary, R"({
  "ts_utc": "<TS>",
  "inputs": {
    "source_run_root": "<ROOT>/SOURCE_RUN",
    "windows_run_root": "<ROOT>/WINDOWS_RUN",
    "source_global_path": "<ROOT>/SOURCE_RUN/02_AUDIT_HASHES/HASHES_GLOBAL.ndjson",
    "windows_global_path": "<ROOT>/WINDOWS_RUN/02_AUDIT_HASHES/HASHES_GLOBAL.ndjson"
  },
  "counts": {
    "source_total_rows_read": 4,
    "windows_total_rows_read": 2,
    "source_valid_rows": 3,
    "windows_valid_rows": 2,
    "source_invalid_rows": 1,
    "windows_invalid_rows": 0,
    "distinct_pairs_union": 3,
    "missing_count": 2,
    "extras_count": 1
  },
  "fingerprints": {
    "source": {
      "sha256_fingerprint": "eb3a5059c49f6e9171915129dcd84e0b189316fb9adbbcc0c21010a96952c7db",
      "ripemd160_fingerprint": "5d5a047aa356585cae716a0fec13c0d03c8bacd8"
    },
    "windows": {
      "sha256_fingerprint": "510fabdb18f5b27b259360ed65babf8291cdfdfe2cfac86dcaa3bd85d9c04955",
      "ripemd160_fingerprint": "51be87b784a47bf7daaee779b590a5961968c152"
    },
    "match": false
  },
  "duplicates": {
    "source": {
      "keys_with_duplicates": 1,
      "duplicate_instances": 1
    },
    "windows": {
      "keys_with_duplicates": 0,
      "duplicate_instances": 0
    }
  },
  "policy": {
    "comparison_key": "(sha256,ripemd160) multiset",
    "paths_ignored": true,
    "names_ignored": true,
    "strict": false,
    "fail_on_invalid": false,
    "invalid_rows_quarantined": true,
    "diff_output_sorted": true,
    "diff_rows_include_samples": true
  },
  "result": "HASH PARITY FAIL",
  "artifacts": {
    "summary": "<ROOT>/out/COMPARE/COMPARE_SUMMARY.json",
    "missing": "<ROOT>/out/COMPARE/MISSING_GLOBAL.ndjson",
    "extras": "<ROOT>/out/COMPARE/EXTRAS_GLOBAL.ndjson",
    "invalid_source": "<ROOT>/out/COMPARE/INVALID_SOURCE.ndjson",
    "invalid_windows": null
  }
})");

    // The console lists INVALID_SOURCE among the artifacts because source had an invalid row;
    // windows had none and is not listed.
    EXPECT_EQ(normalised(console, f.dir.path(), ts),
              "=== KORVEL v5 - Compare Hash Lists (HASH-ONLY) ===\n"
              "\tSOURCE : <ROOT>/SOURCE_RUN/02_AUDIT_HASHES/HASHES_GLOBAL.ndjson\n"
              "\tWINDOWS: <ROOT>/WINDOWS_RUN/02_AUDIT_HASHES/HASHES_GLOBAL.ndjson\n"
              "\n"
              "SOURCE rows read   : 4\n"
              "WINDOWS rows read  : 2\n"
              "SOURCE valid rows  : 3\n"
              "WINDOWS valid rows : 2\n"
              "SOURCE invalid rows: 1\n"
              "WINDOWS invalid rows:0\n"
              "\n"
              "MISSING     : 2\n"
              "EXTRAS      : 1\n"
              "\n"
              "FINGERPRINTS (multiset canonical):\n"
              "  SOURCE  sha256: \"eb3a5059c49f6e9171915129dcd84e0b189316fb9adbbcc0c21010a96952c7db\"\n"
              "  WINDOWS sha256: \"510fabdb18f5b27b259360ed65babf8291cdfdfe2cfac86dcaa3bd85d9c04955\"\n"
              "  MATCH         : false\n"
              "\n"
              "RESULT      : \"HASH PARITY FAIL\"\n"
              "\n"
              "Artifacts:\n"
              "  <ROOT>/out/COMPARE/COMPARE_SUMMARY.json\n"
              "  <ROOT>/out/COMPARE/MISSING_GLOBAL.ndjson\n"
              "  <ROOT>/out/COMPARE/EXTRAS_GLOBAL.ndjson\n"
              "  <ROOT>/out/COMPARE/INVALID_SOURCE.ndjson\n"
              "ts_utc: \"<TS>\"\n");

    // Two runs over the same lists write the same difference files.
    const std::string missing = read_text(f.out / "MISSING_GLOBAL.ndjson");
    // A second comparison over the same lists must write byte-identical difference files.
    const std::string extras = read_text(f.out / "EXTRAS_GLOBAL.ndjson");
    ASSERT_TRUE(f.compare());
    EXPECT_EQ(read_text(f.out / "MISSING_GLOBAL.ndjson"), missing);
    EXPECT_EQ(read_text(f.out / "EXTRAS_GLOBAL.ndjson"), extras);
    // The summary is compared after normalising with its own new timestamp, so only the time may
    // differ.
    EXPECT_EQ(normalised(read_text(f.out / "COMPARE_SUMMARY.json"), f.dir.path(), f.summary()["ts_utc"]), summary);
}

// Each run's global list is built by build_hashes_global from per-file digest files. File 1 is A
// on both runs; file 2 is written only as a sha256, B on BASE and C on AUDIT.
TEST(CompareHashLists, OnGlobalListsOfTwoRuns) {
    TempDir dir;
    for (const char* side : {"BASE", "AUDIT"}) {
        const fs::path hashes = dir / side / "02_AUDIT_HASHES";
        dir.write(fs::path(side) / "02_AUDIT_HASHES/hash_KORVELv5_0001/KORVELv5_0001__FILE_000001.hash", kA.sha);
        dir.write(fs::path(side) / "02_AUDIT_HASHES/2ha_KORVELv5_0001/KORVELv5_0001__FILE_000001.2ha", kA.rmd);
        dir.write(fs::path(side) / "02_AUDIT_HASHES/hash_KORVELv5_0001/KORVELv5_0001__FILE_000002.hash",
                  std::string(side) == "BASE" ? kB.sha : kC.sha);
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(build_hashes_global({dir / side, std::nullopt, false, true, true}));
        ::testing::internal::GetCapturedStdout();
    }
    ::testing::internal::CaptureStdout();
    // fail_on_invalid is set here, and the call still succeeds while the summary reports FAIL.
    ASSERT_TRUE(compare_hash_lists({dir / "BASE", dir / "AUDIT", dir / "CMP", false, true}));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_text(dir / "CMP/MISSING_GLOBAL.ndjson"),
              "{\"origin\":\"SOURCE\",\"ripemd160\":\"" + kB.rmd +
                  "\",\"sample\":{\"basename\":null,\"run_id\":null,\"bundle_id\":null,\"sha256\":\"" + kB.sha +
                  "\",\"ripemd160\":\"" + kB.rmd + "\"},\"sha256\":\"" + kB.sha + "\"}\n");
    // The extras file has one line, for the AUDIT side's second file.
    EXPECT_EQ(line_count(read_text(dir / "CMP/EXTRAS_GLOBAL.ndjson")), 1u);
    EXPECT_EQ(parse_json(read_text(dir / "CMP/COMPARE_SUMMARY.json"))->at("result"), "HASH PARITY FAIL");
}

}  // namespace
}  // namespace ostraval
