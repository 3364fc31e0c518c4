/*
 * Checks the ESF packet export: finding manifest CSVs under a corpus root, turning each manifest's
 * rows into one fingerprint, and writing the NDJSON rows and the summary JSON. find_manifest_csvs
 * chooses and orders the files by cmp_path_components. esf_of_pairs sorts the joined
 * "sha256:ripemd160_sha256" texts and hashes them. cmp_esf_rows orders the finished rows. Each
 * export runs through testing::printed, so a test sees both the returned status and the console
 * text. The failure tests show that every manifest is read and checked before any output is made.
 */
#include "korvel/membership_hvt/esf_set.hpp"

#include <gtest/gtest.h>

#include "korvel/utils/digest.hpp"
#include "korvel/utils/json.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::read_text;
using testing::ndjson_values;
using testing::TempDir;

// The ESF expected for a manifest with no used rows; esf_of_pairs of an empty list must give it
// too.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Turns each found path into text relative to base and keeps the returned order, so expectations
// do not depend on where the temporary directory lives.
std::vector<std::string> rel_paths(const std::vector<fs::path>& paths, const fs::path& base) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.lexically_relative(base).string());
    return out;
}

using Export = testing::Printed;

// Returns the export's status together with everything it printed, read below as got.status and
// got.out.
Export run_export(const EsfPacketOptions& options) { return testing::printed([&] { return export_esf_packet(options); }); }

// Fields in aggregate order: corpus root, NDJSON path, summary path, whether to add per-file
// digests. Both outputs sit under out/, which the failure tests expect to be absent after a failed
// export.
EsfPacketOptions options_for(const TempDir& dir, bool include_hash = false) {
    return {dir / "corpus", dir / "out/ESF_SET_KORVEL.ndjson", dir / "out/ESF_SET_KORVEL.summary.json",
            include_hash};
}

// The expected list keeps only regular files named exactly manifest_*.csv in lower case.
// manifest_.csv counts, with an empty middle. manifest.csv, the .CSV suffix, the capital M, the x
// prefix and the .bak suffix are all dropped.
TEST(FindManifestCsvs, NamesLinksAndOrder) {
    TempDir dir;
    const fs::path root = dir.mkdir("root");
    for (const char* rel : {"manifest_.csv", "a b/manifest_1.csv", "a/manifest_1.csv", "B/manifest_z.csv",
                            "a/deep/er/manifest_x.csv", "manifest.csv", "manifest_x.CSV", "Manifest_a.csv",
                            "xmanifest_a.csv", "manifest_a.csv.bak", "target/manifest_in_link.csv"})
        dir.write(fs::path("root") / rel, "sha256,ripemd160_sha256\n");
    // A directory with a manifest name must not be reported.
    dir.mkdir("root/dir/manifest_x.csv");
    // A file symlink with a matching name is absent from the expected list, so links to files are
    // not reported.
    fs::create_symlink(root / "manifest_.csv", root / "manifest_link.csv");
    // The file behind this directory link is reported once, through target/, and never through
    // linked/.
    fs::create_directory_symlink(root / "target", root / "linked");

    // Order goes component by component. "B" (0x42) comes before "a" (0x61). "a/deep" leads
    // "a/manifest_1.csv" because "deep" < "manifest_1.csv". "a" leads "a b". Root-level files
    // follow, because "manifest_.csv" sorts after "a b".
    EXPECT_EQ(rel_paths(find_manifest_csvs(root), root),
              (std::vector<std::string>{"B/manifest_z.csv", "a/deep/er/manifest_x.csv", "a/manifest_1.csv",
                                        "a b/manifest_1.csv", "manifest_.csv", "target/manifest_in_link.csv"}));
    // A file argument with a manifest name is its own result; what cannot be
    // read is left out without a failure.
    EXPECT_EQ(find_manifest_csvs(root / "manifest_.csv"), std::vector<fs::path>{root / "manifest_.csv"});
    // A file argument without a manifest name gives an empty result rather than an error.
    EXPECT_TRUE(find_manifest_csvs(root / "manifest.csv").empty());
    // A root that does not exist also gives an empty list; the export reports that case itself.
    EXPECT_TRUE(find_manifest_csvs(dir / "missing").empty());
}

TEST(FindManifestCsvs, ComponentOrderDiffersFromWholeText) {
    const fs::path a = "x/a/manifest_2.csv";
    const fs::path ab = "x/a b/manifest_1.csv";
    EXPECT_TRUE(cmp_path_components(a, ab));   // component "a" leads "a b"
    EXPECT_LT(ab.native(), a.native());        // ' ' sorts before '/' as text
    // Components compare as bytes, so an upper-case "B" leads a lower-case "a".
    EXPECT_TRUE(cmp_path_components("x/B", "x/a"));
    // A path that is a leading part of a longer path sorts first.
    EXPECT_TRUE(cmp_path_components("x", "x/a"));
    // The comparison is strict: equal paths are not less than each other, as sort comparators
    // require.
    EXPECT_FALSE(cmp_path_components("x/a", "x/a"));
}

// esf_of_pairs joins each pair with ':', sorts the joined texts, concatenates them with no
// separator and hashes the result. row_pairs counts every pair, duplicates included.
TEST(EsfOfPairs, SortsWholeTextsAndKeepsDuplicates) {
    // No pairs: the fixed empty ESF and a count of zero.
    EXPECT_EQ(esf_of_pairs({}).esf_sha256, kEmptySha);
    EXPECT_EQ(esf_of_pairs({}).row_pairs, 0u);
    // "a::b" sorts before "a:z" as text although ("a", "z") leads ("a:", "b")
    // pair by pair.
    const ManifestEsf colon = esf_of_pairs({{"a", "z"}, {"a:", "b"}});
    // The sorted texts "a::b" and "a:z" are concatenated into "a::ba:z". At index 2, ':' (0x3A)
    // sorts before 'z'.
    EXPECT_EQ(colon.esf_sha256, sha256_hex("a::ba:z"));
    const ManifestEsf dup = esf_of_pairs({{"cc", "dd"}, {"aa", "bb"}, {"cc", "dd"}});
    // The duplicate "cc:dd" stays in the text twice, after "aa:bb", and is counted as 3 pairs.
    EXPECT_EQ(dup.esf_sha256, sha256_hex("aa:bbcc:ddcc:dd"));
    EXPECT_EQ(dup.row_pairs, 3u);
}

// Six manifests give six rows. m1 and m2 hold the same two pairs and must give the same ESF. m3
// repeats a pair, so its ESF and count differ. m4 and m5 use no rows. m6 shows that values are
// lower-cased but not checked as hex.
TEST(ExportEsfPacket, FingerprintIgnoresOrderPathsCaseAndBlanksButNotMultiplicity) {
    TempDir dir;
    // The lengths are those of hex SHA-256 (64) and hex RIPEMD-160 (40) digests.
    const std::string s1(64, 'a'), r1(40, 'b'), s2(64, 'c'), r2(40, 'd');
    // The same pairs, reordered, with other paths and columns, upper case and
    // blanks (an ideographic space is Unicode white space too).
    dir.write("corpus/m1/manifest_a.csv", "rel_path,sha256,ripemd160_sha256\np/1," + s1 + "," + r1 + "\np/2," +
                                              s2 + "," + r2 + "\n");
    // m2 swaps and adds columns and uses CRLF line ends. Its values are quoted with leading
    // blanks, and s1 is written in upper case as 64 'A's. After trimming and lower-casing, both
    // rows match m1's pairs.
    dir.write("corpus/m2/manifest_b.csv", "ripemd160_sha256,extra,sha256,rel_path\r\n\"  " + r2 +
                                              "\",x,\"\xE3\x80\x80" + s2 + "\",q/9\r\n" + r1 + ",y,  " + std::string(64, 'A') +
                                              ",q/8\r\n");
    // A pair listed twice is another manifest.
    dir.write("corpus/m3/manifest_c.csv", "sha256,ripemd160_sha256\n" + s1 + "," + r1 + "\n" + s2 + "," + r2 +
                                              "\n" + s2 + "," + r2 + "\n");
    // No used rows: a missing digest, and a header row alone.
    dir.write("corpus/m4/manifest_d.csv", "sha256,ripemd160_sha256\n" + s1 + ",\n , " + r1 + "\n");
    // The file begins with a UTF-8 byte order mark, which the header check still accepts; a header
    // alone gives zero pairs.
    dir.write("corpus/m5/manifest_e.csv", "\xEF\xBB\xBFsha256,ripemd160_sha256\n");
    // Text that is no hex digest is used as it is.
    dir.write("corpus/m6/manifest_f.csv", "sha256,ripemd160_sha256\nNot Hex,zz\n");

    // include_hash is false here, so rows carry only esf_sha256 and row_pairs.
    const Export got = run_export(options_for(dir));
    ASSERT_TRUE(got.status) << got.status.error().full();
    const std::string pair_esf = sha256_hex(s1 + ":" + r1 + s2 + ":" + r2);
    const std::string dup_esf = sha256_hex(s1 + ":" + r1 + s2 + ":" + r2 + s2 + ":" + r2);
    // "Not Hex" arrives lower-cased as "not hex" in the hashed text.
    const std::string text_esf = sha256_hex("not hex:zz");
    std::vector<Json> expected = {
        {{"esf_sha256", pair_esf}, {"row_pairs", 2}}, {{"esf_sha256", pair_esf}, {"row_pairs", 2}},
        {{"esf_sha256", dup_esf}, {"row_pairs", 3}},  {{"esf_sha256", kEmptySha}, {"row_pairs", 0}},
        {{"esf_sha256", kEmptySha}, {"row_pairs", 0}}, {{"esf_sha256", text_esf}, {"row_pairs", 1}},
    };
    // The same order as the export uses: ESF text first, then row_pairs. stable_sort keeps m1
    // before m2 for their equal rows, matching their path order.
    std::stable_sort(expected.begin(), expected.end(), [](const Json& a, const Json& b) {
        return std::pair(a["esf_sha256"].get<std::string>(), a["row_pairs"].get<int>()) <
               std::pair(b["esf_sha256"].get<std::string>(), b["row_pairs"].get<int>());
    });
    EXPECT_EQ(ndjson_values(dir / "out/ESF_SET_KORVEL.ndjson"), expected);
    EXPECT_NE(pair_esf, dup_esf);
    // The first key starting right after '{' (at index 1) shows that each row is written with
    // sorted keys and no leading space.
    EXPECT_EQ(read_text(dir / "out/ESF_SET_KORVEL.ndjson").find("\"esf_sha256\""), 1u);  // sorted keys
}

// The summary keeps a fixed key order rather than sorted keys and has no trailing newline. The
// console prints a DONE line and then the same text followed by a newline.
TEST(ExportEsfPacket, SummaryFileAndConsole) {
    TempDir dir;
    dir.write("corpus/manifest_a.csv", "sha256,ripemd160_sha256\nab,cd\n");
    const Export got = run_export(options_for(dir));
    ASSERT_TRUE(got.status) << got.status.error().full();

    const std::string text = read_text(dir / "out/ESF_SET_KORVEL.summary.json");
    ASSERT_FALSE(text.ends_with("\n"));
    const Json summary = Json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : summary.items()) keys.push_back(k);
    // Insertion order is kept: "ts_utc" comes first although it would sort last.
    EXPECT_EQ(keys, (std::vector<std::string>{"ts_utc", "corpus_root", "manifests_found", "esf_rows_written",
                                              "out_ndjson", "policy"}));
    // corpus_root is reported in canonical form, while out_ndjson at the next check is the path as
    // given.
    EXPECT_EQ(summary["corpus_root"], fs::canonical(dir / "corpus").string());
    EXPECT_EQ(summary["manifests_found"], 1);
    EXPECT_EQ(summary["esf_rows_written"], 1);
    EXPECT_EQ(summary["out_ndjson"], (dir / "out/ESF_SET_KORVEL.ndjson").string());
    // The policy dump is compact JSON, and its last flag mirrors the include_hash option, false
    // here.
    EXPECT_EQ(summary["policy"].dump(),
              R"j({"korvel_safe":true,"no_paths_exported":true,"no_manifest_row_content_exported":true,)j"
              R"j("esf_definition":"SHA256(concat(sorted(sha256:ripemd160_sha256)))",)j"
              R"j("include_manifest_file_hash":false})j");
    EXPECT_EQ(got.out, "[DONE] ESF packet written\n" + text + "\n");
}

// With include_hash set, each row also carries the manifest file's own SHA-256 and the RIPEMD-160
// of that digest. Rows with equal ESF and count keep the path order of their files, while the
// count breaks ties in ESF.
TEST(ExportEsfPacket, ManifestFileDigestsAndOrderOfEqualRows) {
    TempDir dir;
    const std::string one = "sha256,ripemd160_sha256\nab,cd\n";
    // z is written first, but a sorts ahead of it by path.
    const fs::path z = dir.write("corpus/z/manifest_1.csv", one);
    // The trailing blank line changes the file digest but not the parsed pairs, so both rows share
    // one ESF.
    const fs::path a = dir.write("corpus/a/manifest_1.csv", one + "\n");  // same rows, other bytes
    // Unchecked values can carry a colon: two rows and one row with the same
    // concatenated text share an ESF but not their row count.
    dir.write("corpus/b/manifest_1.csv", "sha256,ripemd160_sha256\na,b\nc,d\n");
    // One pair whose second value holds a colon gives the same "a:bc:d", so the ESF is the same
    // and only the count differs.
    dir.write("corpus/c/manifest_1.csv", "sha256,ripemd160_sha256\na,bc:d\n");
    ASSERT_TRUE(run_export(options_for(dir, true)).status);

    std::vector<Json> same_pairs, same_text;
    for (const Json& row : ndjson_values(dir / "out/ESF_SET_KORVEL.ndjson")) {
        if (row["esf_sha256"] == sha256_hex("ab:cd")) same_pairs.push_back(row);
        if (row["esf_sha256"] == sha256_hex("a:bc:d")) same_text.push_back(row);
    }
    // Equal rows keep the path order of their files.
    ASSERT_EQ(same_pairs.size(), 2u);
    EXPECT_EQ(same_pairs[0]["manifest_file_sha256"], sha256_hex(read_text(a)));
    // ripemd160_of_sha256_hex returns a value that must be dereferenced; here it is taken over the
    // hex SHA-256 of manifest a.
    EXPECT_EQ(same_pairs[0]["manifest_file_ripemd160"], *ripemd160_of_sha256_hex(sha256_hex(read_text(a))));
    EXPECT_EQ(same_pairs[1]["manifest_file_sha256"], sha256_hex(read_text(z)));
    // One ESF: the smaller row count first, against the path order.
    ASSERT_EQ(same_text.size(), 2u);
    // c's single row sorts before b's two rows, although b comes first by path.
    EXPECT_EQ(same_text[0]["row_pairs"], 1);
    EXPECT_EQ(same_text[1]["row_pairs"], 2);
}

// Each case pairs a good manifest_0 with a bad manifest_1. The export must fail with an exact
// message and leave out/ absent, so no output is begun before every file has passed.
TEST(ExportEsfPacket, FailuresWriteNothing) {
    struct Case {
        std::string name, manifest, error;
    };
    // Header names must match exactly, with no case folding or trimming, unlike values. In the
    // field-count case, byte 30 is the 24-byte header plus the 6-byte "ab,cd\n". In the UTF-8
    // case, byte 33 is the length of its three-column header line.
    const Case cases[] = {
        {"capital header", "SHA256,ripemd160_sha256\n", "Manifest schema mismatch: {} fields=[\"SHA256\", \"ripemd160_sha256\"]"},
        {"blank before name", " sha256,ripemd160_sha256\n", "Manifest schema mismatch: {} fields=[\" sha256\", \"ripemd160_sha256\"]"},
        {"empty file", "", "Manifest schema mismatch: {} fields=[]"},
        {"field count", "sha256,ripemd160_sha256\nab,cd\nab,cd,ef\n",
         "CSV error: record 2 (line: 3, byte: 30): found record with 3 fields, but the previous record has 2 fields"},
        {"invalid UTF-8", "sha256,ripemd160_sha256,rel_path\nab,cd,\xC0\n",
         "CSV parse error: record 1 (line 2, field: 2, byte: 33): invalid utf-8: invalid UTF-8 in field 2 near "
         "byte index 0"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        dir.write("corpus/manifest_0.csv", "sha256,ripemd160_sha256\nab,cd\n");
        const fs::path bad = dir.write("corpus/manifest_1.csv", c.manifest);
        const Export got = run_export(options_for(dir));
        ASSERT_FALSE(got.status) << c.name;
        std::string expected = c.error;
        // "{}" marks where the canonical path of the bad manifest appears in the message.
        if (const size_t at = expected.find("{}"); at != std::string::npos)
            expected.replace(at, 2, fs::canonical(bad).string());
        EXPECT_EQ(got.status.error().message(), expected) << c.name;
        // A failed export must not even create the output directory.
        EXPECT_FALSE(fs::exists(dir / "out")) << c.name;
    }
}

// A corpus with no manifests is a success that only warns: the old NDJSON stays and no summary
// appears. A missing corpus root is an error.
TEST(ExportEsfPacket, NoManifestsWarnsAndKeepsEarlierOutputs) {
    TempDir dir;
    dir.mkdir("corpus/sub");
    dir.write("out/ESF_SET_KORVEL.ndjson", "old\n");
    const Export got = run_export(options_for(dir));
    ASSERT_TRUE(got.status);
    EXPECT_EQ(got.out, "[WARN] No manifest_*.csv found under: " + fs::canonical(dir / "corpus").string() +
                           ". Unable to export ESF packet. Do not run the hv command.\n");
    // The earlier output is left exactly as it was, not truncated.
    EXPECT_EQ(read_text(dir / "out/ESF_SET_KORVEL.ndjson"), "old\n");
    EXPECT_FALSE(fs::exists(dir / "out/ESF_SET_KORVEL.summary.json"));

    // The options aggregate is filled directly, with include_hash false.
    const Export missing = run_export({dir / "nowhere", dir / "o.ndjson", dir / "o.json", false});
    ASSERT_FALSE(missing.status);
    EXPECT_EQ(missing.status.error().message(), "corpus-root");
    // message() gives only the option name; full() adds the path and the operating-system error
    // text.
    EXPECT_EQ(missing.status.error().full(),
              "corpus-root: " + (dir / "nowhere").string() + ": No such file or directory (os error 2)");
}

// cmp_esf_rows compares the esf_sha256 text first and row_pairs second. A missing key counts as
// the empty text. A count that is not a non-negative integer fitting int64, or is a negative
// value, is handled as shown below.
TEST(CmpEsfRows, KeyThenCount) {
    const NdjsonRow a1{{"esf_sha256", "a"}, {"row_pairs", 1}};
    const NdjsonRow a2{{"esf_sha256", "a"}, {"row_pairs", 2}};
    const NdjsonRow ab0{{"esf_sha256", "ab"}, {"row_pairs", 0}};
    const NdjsonRow b0{{"esf_sha256", "b"}};
    const NdjsonRow none{{"row_pairs", 5}};
    const NdjsonRow neg{{"esf_sha256", "a"}, {"row_pairs", -3}};
    // 2^63 does not fit in int64, and the loop below shows it is treated as zero.
    const NdjsonRow huge{{"esf_sha256", "a"}, {"row_pairs", uint64_t{1} << 63}};
    const NdjsonRow fraction{{"esf_sha256", "a"}, {"row_pairs", 1.5}};
    const NdjsonRow text{{"esf_sha256", "a"}, {"row_pairs", "9"}};
    EXPECT_TRUE(cmp_esf_rows(a1, a2));
    EXPECT_FALSE(cmp_esf_rows(a2, a1));
    // "a" is a leading part of "ab", so the key decides before the counts 2 and 0 are looked at.
    EXPECT_TRUE(cmp_esf_rows(a2, ab0));  // a leading part sorts first
    EXPECT_TRUE(cmp_esf_rows(ab0, b0));
    // The row with no key compares as the empty text and leads every key.
    EXPECT_TRUE(cmp_esf_rows(none, a1));  // no text: the empty text
    EXPECT_TRUE(cmp_esf_rows(neg, huge));
    // A count of 2^63, 1.5 or the text "9" compares as zero: such a row leads a1 (count 1) and
    // never follows it.
    for (const NdjsonRow* zero : {&huge, &fraction, &text}) {
        EXPECT_TRUE(cmp_esf_rows(*zero, a1));
        EXPECT_FALSE(cmp_esf_rows(a1, *zero));
    }
    // Equal rows are not less than each other, so the comparator is strict.
    EXPECT_FALSE(cmp_esf_rows(a1, a1));
}

}  // namespace
}  // namespace ostraval
