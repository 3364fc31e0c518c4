/*
 * Tests esf_set_equivalence, which reads a baseline and an audit NDJSON packet, keys each object
 * by (esf_sha256, row_pairs) and compares the two as multisets. run captures the returned status
 * with the printed output, and options_for places both inputs and both outputs in one TempDir. The
 * tests check the diff file, the verdict JSON's key order and counts, and that a failure leaves no
 * output. Separate tests cover load_esf_set's reading rules and multiset_minus.
 */
#include "korvel/membership_hvt/esf_equivalence.hpp"

#include <gtest/gtest.h>

#include "korvel/utils/json.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::read_text;
using testing::TempDir;

using Outcome = testing::Printed;

Outcome run(const EsfEquivalenceOptions& options) { return testing::printed([&] { return esf_set_equivalence(options); }); }

EsfEquivalenceOptions options_for(const TempDir& dir) {
    // Order: baseline packet, audit packet, verdict JSON, diff NDJSON.
    return {dir / "b/ESF_SET_KORVEL.ndjson", dir / "a/ESF_SET_KORVEL.ndjson",
            dir / "cmp/ESF_SET_EQUIVALENCE_KORVEL.json", dir / "cmp/ESF_SET_DIFF_KORVEL.ndjson"};
}

std::string row(std::string_view esf, int64_t rows) {
    return fmt::format("{{\"esf_sha256\":\"{}\",\"row_pairs\":{}}}\n", esf, rows);
}

TEST(EsfEquivalence, WorkedExampleOfSurplusRows) {
    TempDir dir;
    const std::string x(64, 'a'), y(64, 'b'), z(64, 'c');
    // Baseline has x three times and y once, audit has z once and x once; the surplus is x twice
    // plus y on the baseline side (3) and z on the audit side (1).
    dir.write("b/ESF_SET_KORVEL.ndjson", row(y, 1) + row(x, 2) + row(x, 2) + row(x, 2));
    dir.write("a/ESF_SET_KORVEL.ndjson", row(z, 7) + row(x, 2));
    const Outcome got = run(options_for(dir));
    ASSERT_TRUE(got.status) << got.status.error().full();

    const std::string x_line = "{\"esf_sha256\":\"" + x + "\",\"row_pairs\":2,\"side\":\"BASELINE_ONLY\"}\n";
    // Baseline surplus comes before audit surplus, keys ascend within a side, and each key repeats
    // by its surplus count.
    EXPECT_EQ(read_text(dir / "cmp/ESF_SET_DIFF_KORVEL.ndjson"),
              x_line + x_line + "{\"esf_sha256\":\"" + y + "\",\"row_pairs\":1,\"side\":\"BASELINE_ONLY\"}\n" +
                  "{\"esf_sha256\":\"" + z + "\",\"row_pairs\":7,\"side\":\"AUDIT_ONLY\"}\n");

    const std::string text = read_text(dir / "cmp/ESF_SET_EQUIVALENCE_KORVEL.json");
    Json verdict = Json::parse(text);
    // The file has no trailing newline; the printed copy below adds one.
    EXPECT_FALSE(text.ends_with("\n"));
    std::vector<std::string> keys;
    for (const auto& [k, v] : verdict.items()) keys.push_back(k);
    // Keys keep insertion order, not alphabetical order.
    EXPECT_EQ(keys, (std::vector<std::string>{"ts_utc", "result", "baseline_esf_rows", "audit_esf_rows",
                                              "baseline_distinct_esf", "audit_distinct_esf", "baseline_only_count",
                                              "audit_only_count", "baseline_esf_packet", "audit_esf_packet",
                                              "out_diff_ndjson", "policy"}));
    EXPECT_EQ(verdict["result"], "ESF SET NOT EQUIVALENT");
    EXPECT_EQ(verdict["baseline_esf_rows"], 4);
    EXPECT_EQ(verdict["audit_esf_rows"], 2);
    EXPECT_EQ(verdict["baseline_distinct_esf"], 2);
    EXPECT_EQ(verdict["audit_distinct_esf"], 2);
    EXPECT_EQ(verdict["baseline_only_count"], 3);
    EXPECT_EQ(verdict["audit_only_count"], 1);
    // Packet paths are reported in canonical form.
    EXPECT_EQ(verdict["baseline_esf_packet"], fs::canonical(dir / "b/ESF_SET_KORVEL.ndjson").string());
    EXPECT_EQ(verdict["out_diff_ndjson"], (dir / "cmp/ESF_SET_DIFF_KORVEL.ndjson").string());
    EXPECT_EQ(verdict["policy"].dump(),
              "{\"korvel_safe\":true,\"container_identity\":\"(esf_sha256,row_pairs) multiset\","
              "\"paths_ignored\":true,\"names_ignored\":true}");
    EXPECT_EQ(got.out, "[DONE] ESF set equivalence written\n" + text + "\n");
}

TEST(EsfEquivalence, EquivalentDespiteOrderFileDigestsAndCase) {
    TempDir dir;
    const std::string x(64, 'a'), y(64, 'b');
    dir.write("b/ESF_SET_KORVEL.ndjson",
              row(x, 3) + "\n" + "{\"esf_sha256\":\"" + y + "\",\"manifest_file_sha256\":\"11\",\"row_pairs\":0}\n");
    dir.write("a/ESF_SET_KORVEL.ndjson",
              "{\"esf_sha256\":\" " + std::string(64, 'B') + "\",\"manifest_file_sha256\":\"22\"}\n" + row(x, 3));
    dir.write("cmp/ESF_SET_DIFF_KORVEL.ndjson", "stale\n");
    const Outcome got = run(options_for(dir));
    ASSERT_TRUE(got.status) << got.status.error().full();
    // A stale diff file is replaced by an empty one when the sets match.
    EXPECT_EQ(read_text(dir / "cmp/ESF_SET_DIFF_KORVEL.ndjson"), "");
    const Json verdict = Json::parse(read_text(dir / "cmp/ESF_SET_EQUIVALENCE_KORVEL.json"));
    EXPECT_EQ(verdict["result"], "ESF SET EQUIVALENT");
    EXPECT_EQ(verdict["baseline_only_count"], 0);
}

TEST(EsfEquivalence, RowCountIsPartOfTheKey) {
    TempDir dir;
    dir.write("b/ESF_SET_KORVEL.ndjson", row("e1", 2));
    dir.write("a/ESF_SET_KORVEL.ndjson", row("e1", 3));
    // The same digest with a different row count is a different key, so the two rows do not
    // cancel.
    ASSERT_TRUE(run(options_for(dir)).status);
    EXPECT_EQ(read_text(dir / "cmp/ESF_SET_DIFF_KORVEL.ndjson"),
              "{\"esf_sha256\":\"e1\",\"row_pairs\":2,\"side\":\"BASELINE_ONLY\"}\n"
              "{\"esf_sha256\":\"e1\",\"row_pairs\":3,\"side\":\"AUDIT_ONLY\"}\n");
}

TEST(LoadEsfSet, KeysAndIgnoredObjects) {
    TempDir dir;
    const fs::path p = dir.write("s.ndjson",
                                 "{\"esf_sha256\":\"E1\"}\n"                             // no row_pairs: 0
                                 "{\"esf_sha256\":\"e1\",\"row_pairs\":1.5}\n"           // fraction: 0
                                 "{\"esf_sha256\":\"e1\",\"row_pairs\":\"4\"}\n"         // text: 0
                                 "{\"esf_sha256\":\"e1\",\"row_pairs\":9223372036854775808}\n"  // too large: 0
                                 "{\"esf_sha256\":\"e1\",\"row_pairs\":9223372036854775807}\n"
                                 "{\"esf_sha256\":\"e1\",\"row_pairs\":-1}\n"            // ignored
                                 "{\"esf_sha256\":\"  \",\"row_pairs\":1}\n"             // ignored
                                 "{\"esf_sha256\":5,\"row_pairs\":1}\n"                  // ignored
                                 "{\"row_pairs\":1}\n");                                 // ignored
    const auto set = load_esf_set(p);
    ASSERT_TRUE(set) << set.error().full();
    // "E1" is lower-cased, and the four rows whose row_pairs is missing, fractional, text or too
    // large all become (e1, 0).
    const EsfMultiset expected = {{EsfKey{"e1", 0}, 4}, {EsfKey{"e1", INT64_MAX}, 1}};
    EXPECT_EQ(*set, expected);
    // Sums the counts, 4 + 1.
    EXPECT_EQ(esf_multiset_rows(*set), 5u);

    // A packet with no usable object, including an empty file or blank lines, is an error naming
    // the path.
    for (const char* text : {"", "\n\n", "{\"esf_sha256\":\"\"}\n{\"esf_sha256\":\"x\",\"row_pairs\":-2}\n"}) {
        const fs::path empty = dir.write("empty.ndjson", text);
        const auto got = load_esf_set(empty);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "Empty/invalid ESF packet: " + empty.string());
    }
}

TEST(MultisetMinus, KeepsOnlySurplus) {
    const EsfMultiset a = {{EsfKey{"x", 1}, 3}, {EsfKey{"y", 1}, 1}, {EsfKey{"z", 1}, 2}};
    const EsfMultiset b = {{EsfKey{"x", 1}, 1}, {EsfKey{"z", 1}, 2}, {EsfKey{"w", 1}, 5}};
    const EsfMultiset expected = {{EsfKey{"x", 1}, 2}, {EsfKey{"y", 1}, 1}};
    // Counts subtract per key, keys at zero vanish and keys only in the second set are ignored: x
    // 3-1=2, y stays, z 2-2 goes, w is dropped.
    EXPECT_EQ(multiset_minus(a, b), expected);
    EXPECT_TRUE(multiset_minus(b, b).empty());
}

TEST(EsfEquivalence, FailuresWriteNoOutput) {
    TempDir dir;
    // A missing baseline is named even when the audit is missing too.
    Outcome got = run(options_for(dir));
    ASSERT_FALSE(got.status);
    EXPECT_EQ(got.status.error().full(),
              "baseline-esf: " + (dir / "b/ESF_SET_KORVEL.ndjson").string() + ": No such file or directory (os error 2)");

    dir.write("b/ESF_SET_KORVEL.ndjson", row("e1", 1));
    got = run(options_for(dir));
    ASSERT_FALSE(got.status);
    // The message is only the "audit-esf" context; the cause sits further down the chain.
    EXPECT_EQ(got.status.error().message(), "audit-esf");

    const fs::path audit = dir.write("a/ESF_SET_KORVEL.ndjson", row("e1", 1) + "{not json\n");
    got = run(options_for(dir));
    ASSERT_FALSE(got.status);
    // Line numbers start at 1 and the path is canonical; the failed run creates no output folder.
    EXPECT_EQ(got.status.error().message(), "Invalid NDJSON at " + fs::canonical(audit).string() + ":2");
    EXPECT_FALSE(fs::exists(dir / "cmp"));

    // A row nested far too deep is refused by the reading, not by the stack.
    dir.write("a/ESF_SET_KORVEL.ndjson", row("e1", 1) + "{\"x\":" + std::string(50000, '[') + std::string(50000, ']') + "}\n");
    got = run(options_for(dir));
    ASSERT_FALSE(got.status);
    EXPECT_EQ(got.status.error().message(), "Invalid NDJSON at " + fs::canonical(audit).string() + ":2");
    // The nesting limit stops the parse early, and the last chain entry gives the position within
    // that row.
    EXPECT_EQ(got.status.error().chain().back(), "nesting deeper than 512 levels at line 1 column 517");
}

}  // namespace
}  // namespace ostraval
