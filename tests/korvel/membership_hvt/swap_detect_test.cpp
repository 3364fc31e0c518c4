/*
 * Tests detect_swaps_by_container_guid, which reads baseline and audit CSV manifests, turns each
 * row's rel_path folder into a keyed container GUID, and compares per-GUID copy counts of each
 * (sha256, ripemd160) pair. The run writes NDJSON container indexes, move and swap candidate
 * files, an optional local GUID map, and SUMMARY.json. Helpers build manifests by placing pair
 * copies into the folders behind four known GUIDs. The fixture clears the key environment variable
 * so those GUIDs hold, and it restores the variable afterwards. Unit tests of move decomposition
 * and row ordering come first, then end-to-end runs checked against golden outputs.
 */
#include "korvel/membership_hvt/swap_detect.hpp"

#include <cstdlib>
#include <regex>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "korvel/utils/walker.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::TempDir;
using testing::read_text;
using Unordered = nlohmann::json;  // compares objects whatever their key order

// Container GUIDs of four folders under the default key (HMAC-SHA256
// computed independently), named by their byte order: G1 < G2 < G3 < G4.
const std::string G1 = "0748c5527d93281071e5146432d8ffe14dd4ef04393882c958a122be886027d7";  // c/three
const std::string G2 = "78befd5a6046e8b2b0730daec5c8c7965c03bd1054fa09ec3eaed815b716575d";  // c/four
const std::string G3 = "7dc27f3b240b748073b69d12bb2fadfdc1c93912a3979b30d0630fb84cbf0f93";  // c/two
const std::string G4 = "c917be30ba910ee80bb29ca92e388d4ebb9e77fa33563c1c00850a0c852e512a";  // c/one
// Maps each GUID back to its folder, so tests can place rows by GUID and read results by GUID.
const std::map<std::string, std::string> kFolder = {{G1, "c/three"}, {G2, "c/four"}, {G3, "c/two"}, {G4, "c/one"}};

// Each pair's sha256 is 64 copies of one character and its ripemd160 is 40 copies of another, so
// the sha256 character alone orders pairs: X < P < Q < Z < W < U < V.
DigestPair pair_of(char s, char r) { return {std::string(64, s), std::string(40, r)}; }
const DigestPair X = pair_of('1', 'a'), P = pair_of('2', 'b'), Q = pair_of('3', 'c'), Z = pair_of('4', 'd'),
                 W = pair_of('5', 'e'), U = pair_of('6', 'f'), V = pair_of('7', '0');

struct Placed {
    DigestPair pair;
    std::string guid;  // the container, by its GUID name above
    // The number of manifest rows written for this pair in this container.
    int copies;
};

// A manifest that puts each pair's copies into the folder behind the GUID.
std::string manifest(const std::vector<Placed>& rows, std::string_view extra = "") {
    // Column order is sha256, ripemd160_sha256, rel_path.
    std::string text = "sha256,ripemd160_sha256,rel_path\n";
    // The counter runs across all rows, so every row gets its own file name f1, f2, and so on, and
    // no two rows share a rel_path.
    int file = 0;
    for (const auto& r : rows)
        for (int i = 0; i < r.copies; ++i)
            text += fmt::format("{},{},{}/f{}.bin\n", r.pair.sha256, r.pair.ripemd160, kFolder.at(r.guid), ++file);
    // extra is appended verbatim after the generated rows, for rows the helper cannot express.
    return text + std::string(extra);
}

std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> out;
    std::istringstream in(read_text(path));
    // getline drops each line feed and yields no entry after a final one; an empty file gives an
    // empty vector.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Keeps the test environment's own key setting out of the GUIDs.
class SwapDetect : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is saved before unsetting, so TearDown can put it back.
        if (const char* v = std::getenv("OSTRAVAL_CONTAINER_GUID_KEY")) saved_ = v;
        ::unsetenv("OSTRAVAL_CONTAINER_GUID_KEY");
    }
    void TearDown() override {
        // If the variable was unset before the test, it stays unset.
        if (saved_) ::setenv("OSTRAVAL_CONTAINER_GUID_KEY", saved_->c_str(), 1);
    }

    SwapDetectOptions options() const {
        // All three folders sit under the canonical temp root, with manifest_*.csv as the file
        // pattern and meta_id as the label field.
        return SwapDetectOptions{root_ / "baseline", root_ / "audit", root_ / "out",
                                 "manifest_*.csv",   "meta_id",       false, false};
    }

    TempDir dir_;
    // Declared after dir_, so dir_ exists when this initialiser runs. It is canonical so that
    // paths printed by the run match root_.string() when the summary is masked.
    fs::path root_ = fs::canonical(dir_.path());

private:
    // Holds the key variable's value when it was set at SetUp.
    std::optional<std::string> saved_;
};

TEST(SwapDetectParts, DecomposeMoves) {
    struct Case {
        std::string name;
        GuidCounts deltas;
        std::vector<MoveRecord> moves;
    };
    // deltas are audit minus baseline counts per GUID. Sources (negative) and destinations
    // (positive) are matched in key order. In the worked example, G1 (-2) first fills G3 (+1) with
    // 1, then gives 1 to G4. G2 (-2) gives its 2 to G4, whose remaining need was 2. Zero entries
    // yield no move.
    const Case cases[] = {
        {"worked example", {{"G1", -2}, {"G2", -2}, {"G3", 1}, {"G4", 3}},
         {{"G1", "G3", 1}, {"G1", "G4", 1}, {"G2", "G4", 2}}},
        {"one to one", {{"G1", -1}, {"G2", 1}}, {{"G1", "G2", 1}}},
        {"unchanged container kept at zero", {{"G1", 0}, {"G2", -1}, {"G3", 1}}, {{"G2", "G3", 1}}},
        {"one source, two destinations", {{"G1", 3}, {"G2", -4}, {"G3", 1}}, {{"G2", "G1", 3}, {"G2", "G3", 1}}},
        {"two sources, one destination", {{"G1", -1}, {"G2", -2}, {"G3", 3}}, {{"G1", "G3", 1}, {"G2", "G3", 2}}},
        {"nothing moved", {{"G1", 0}}, {}},
    };
    for (const auto& c : cases) {
        auto moves = decompose_moves(c.deltas);
        ASSERT_TRUE(moves) << c.name;
        EXPECT_EQ(*moves, c.moves) << c.name;
    }
    // These deltas sum to -1, so no set of moves can balance them.
    auto unbalanced = decompose_moves({{"G1", -2}, {"G2", 1}});
    ASSERT_FALSE(unbalanced);
    EXPECT_EQ(unbalanced.error().message(), "Unbalanced deltas; cannot decompose moves");

    // Moves keep their order, and each object lists from, to and n in that order.
    EXPECT_EQ(json_compact(moves_to_json({{"a", "b", 2}, {"a", "c", 1}})),
              R"([{"from":"a","to":"b","n":2},{"from":"a","to":"c","n":1}])");
    // Each pair is repeated by its count and the result sorted, so P (sha256 '2') comes before Q
    // ('3').
    EXPECT_EQ(expand_pairs_sorted({{Q, 1}, {P, 2}}), (std::vector<DigestPair>{P, P, Q}));
}

TEST(SwapDetectParts, RowOrders) {
    // Missing keys and non-text values read as the empty text; a prefix sorts first.
    const NdjsonRow empty{}, number{{"container_a", 5}}, a{{"container_a", "a"}}, ab{{"container_a", "ab"}},
        a_b{{"container_a", "a"}, {"container_b", "b"}}, a_b_1{{"container_a", "a"}, {"container_b", "b"}, {"swap_id", "1"}};
    EXPECT_TRUE(cmp_swap_rows(empty, a));
    EXPECT_FALSE(cmp_swap_rows(number, empty));
    EXPECT_FALSE(cmp_swap_rows(empty, number));
    EXPECT_TRUE(cmp_swap_rows(a, ab));
    EXPECT_TRUE(cmp_swap_rows(a, a_b));
    EXPECT_TRUE(cmp_swap_rows(a_b, a_b_1));
    EXPECT_TRUE(cmp_swap_rows(a_b_1, ab));

    // cmp_guid_map_rows orders by side, then container_guid, then label_value_sha256, all as text.
    // "AUDIT" sorts before "BASELINE" and "10" before "9". A row never sorts before itself.
    const NdjsonRow audit{{"side", "AUDIT"}, {"container_guid", "z"}},
        base_a{{"side", "BASELINE"}, {"container_guid", "a"}, {"label_value_sha256", "9"}},
        base_a2{{"side", "BASELINE"}, {"container_guid", "a"}, {"label_value_sha256", "10"}};
    EXPECT_TRUE(cmp_guid_map_rows(audit, base_a));
    EXPECT_TRUE(cmp_guid_map_rows(base_a2, base_a));
    EXPECT_FALSE(cmp_guid_map_rows(base_a, base_a));
}

TEST_F(SwapDetect, WorkedExampleEndToEnd) {
    // Baseline: X twice each in G1 and G2; P in G1; Q in G2; W twice in G4; U in G1; V once each
    // in G1 and G2. The appended loose.bin row has no folder and is skipped with a warning.
    dir_.write("baseline/manifest_b.csv",
               manifest({{X, G1, 2}, {X, G2, 2}, {P, G1, 1}, {Q, G2, 1}, {W, G4, 2}, {U, G1, 1}, {V, G1, 1}, {V, G2, 1}},
                        std::string(64, '9') + "," + std::string(40, '9') + ",loose.bin\n"));
    // The audit manifest sits one folder down, so the pattern is matched in subfolders too. X's
    // four copies go to G3 and G4, P and Q trade places, Z is new, W grows from two to three, U
    // stays, and V's G2 copy goes to G3.
    dir_.write("audit/sub/manifest_a.csv",
               manifest({{X, G3, 1}, {X, G4, 3}, {P, G2, 1}, {Q, G1, 1}, {Z, G4, 1}, {W, G4, 3}, {U, G1, 1}, {V, G1, 1},
                         {V, G3, 1}}));
    // This file matches the pattern but lacks rel_path: it counts as found (2 audit files), is
    // skipped with a warning, and does not stop the run. notes.csv does not match the pattern and
    // is not counted.
    dir_.write("audit/manifest_norel.csv", "sha256,ripemd160_sha256\n");
    dir_.write("audit/notes.csv", "not,a,manifest\n");

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto done = detect_swaps_by_container_guid(options());
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done) << done.error().full();
    const fs::path out_dir = root_ / "out";

    // Rows are sorted by GUID. Baseline G1 has X×2, P, U and V: 5 rows and 4 distinct pairs. G2
    // has X×2, Q and V: 4 rows and 3 pairs. G4 has W×2. G3 is absent, and the loose row counts
    // nowhere.
    EXPECT_EQ(lines_of(out_dir / "CONTAINER_INDEX_BASELINE.ndjson"),
              (std::vector<std::string>{
                  R"({"container_esf_sha256":"430777462c3ee233a5683581dd3199443aeed396f863fa65ad499251ea80dff2","container_guid":")" + G1 + R"(","distinct_pairs":4,"rows_total":5,"side":"BASELINE"})",
                  R"({"container_esf_sha256":"7092cb2084dcc26c5ac74b918b23adaf3e01051e4a485bf13486fe8d71f4e80f","container_guid":")" + G2 + R"(","distinct_pairs":3,"rows_total":4,"side":"BASELINE"})",
                  R"({"container_esf_sha256":"65932b78fd3592fe03af85d261c1c7fc7040b71aa0c3e9736b0561b549a07ded","container_guid":")" + G4 + R"(","distinct_pairs":1,"rows_total":2,"side":"BASELINE"})",
              }));
    // Audit G4 holds X×3, Z and W×3: 7 rows and 3 distinct pairs. G1 holds Q, U and V, G2 holds P,
    // and G3 holds X and V.
    EXPECT_EQ(lines_of(out_dir / "CONTAINER_INDEX_AUDIT.ndjson"),
              (std::vector<std::string>{
                  R"({"container_esf_sha256":"2271264acc11ada54a1caac43092f17f1c9a36b63f261eadc49507a18827273c","container_guid":")" + G1 + R"(","distinct_pairs":3,"rows_total":3,"side":"AUDIT"})",
                  R"({"container_esf_sha256":"3211f2e305c3e5389362f078ae1b6b5a6ff613845a471c99f715c2ee6e411ed0","container_guid":")" + G2 + R"(","distinct_pairs":1,"rows_total":1,"side":"AUDIT"})",
                  R"({"container_esf_sha256":"87562c4e245a9245c5264dc8b0f05fe975a270eb283fdfceac5d6d47c405fb44","container_guid":")" + G3 + R"(","distinct_pairs":2,"rows_total":2,"side":"AUDIT"})",
                  R"({"container_esf_sha256":"e7dcc76eab09dcb2ec4b290a043b364107bbe541c2e9de0405953619d65015aa","container_guid":")" + G4 + R"(","distinct_pairs":3,"rows_total":7,"side":"AUDIT"})",
              }));

    // Only X, P, Q and V kept their number of copies and changed containers.
    auto move_row = [](const DigestPair& pair, Unordered base, Unordered audit, Unordered deltas, Unordered moves) {
        // Unordered compares objects without regard to key order, so only the keys and values of
        // each row matter.
        return Unordered{{"audit_counts", audit},   {"baseline_counts", base},
                         {"class", "MOVED"},        {"deltas", deltas},
                         {"evidence", "COUNT_AWARE_DISTRIBUTION_CHANGE_ACROSS_CONTAINER_GUIDS"},
                         {"moves", moves},          {"ripemd160", pair.ripemd160},
                         {"sha256", pair.sha256}};
    };
    auto mv = [](const std::string& from, const std::string& to, int n) {
        return Unordered{{"from", from}, {"to", to}, {"n", n}};
    };
    // Rows are expected in sha256 order (X, P, Q, V). W changed its total count and U kept its
    // layout, so neither appears. Deltas list every container the pair occupies on either side,
    // including V's G1 at 0.
    const std::vector<Unordered> expected_moves = {
        move_row(X, {{G1, 2}, {G2, 2}}, {{G3, 1}, {G4, 3}}, {{G1, -2}, {G2, -2}, {G3, 1}, {G4, 3}},
                 {mv(G1, G3, 1), mv(G1, G4, 1), mv(G2, G4, 2)}),
        move_row(P, {{G1, 1}}, {{G2, 1}}, {{G1, -1}, {G2, 1}}, {mv(G1, G2, 1)}),
        move_row(Q, {{G2, 1}}, {{G1, 1}}, {{G1, 1}, {G2, -1}}, {mv(G2, G1, 1)}),
        move_row(V, {{G1, 1}, {G2, 1}}, {{G1, 1}, {G3, 1}}, {{G1, 0}, {G2, -1}, {G3, 1}}, {mv(G2, G3, 1)}),
    };
    std::vector<Unordered> moves;
    // Lines are parsed so that key order is ignored, while row order is still checked.
    for (const auto& line : lines_of(out_dir / "MOVE_CANDIDATES.ndjson")) moves.push_back(Unordered::parse(line));
    EXPECT_EQ(moves, expected_moves);

    // P moved G1→G2 and Q moved G2→G1, making the only reciprocal pair. container_a is the GUID
    // that sorts first, file_1 is the move from a to b, and dir shows that direction. None of X's
    // or V's moves has a reverse.
    EXPECT_EQ(lines_of(out_dir / "SWAP_CANDIDATES.ndjson"),
              (std::vector<std::string>{
                  R"({"container_a":")" + G1 + R"(","container_b":")" + G2 +
                  R"(","evidence":"RECIPROCAL_MOVES_CONTAINER_GUID_SPACE","file_1":{"sha256":")" + P.sha256 +
                  R"(","ripemd160":")" + P.ripemd160 + R"(","dir":")" + G1 + "->" + G2 + R"("},"file_2":{"sha256":")" +
                  Q.sha256 + R"(","ripemd160":")" + Q.ripemd160 + R"(","dir":")" + G2 + "->" + G1 +
                  R"("},"swap_id":"bb216f1fef5d3e74e24e1ef676823d6dc078c7716ff5f900cb7054ada78be635"})"}));
    // Without the option, no local map is written.
    EXPECT_FALSE(fs::exists(out_dir / "CONTAINER_GUID_MAP.local.ndjson"));

    // The summary, golden, with the run's folder and time masked.
    std::string summary = read_text(out_dir / "SUMMARY.json");
    // An unmasked copy is kept because stdout prints the summary exactly as written to the file.
    const std::string file_text = summary;
    summary = std::regex_replace(summary, std::regex(R"("ts_utc": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")"),
                                 R"("ts_utc": "<TS>")");
    // Every occurrence of the temp root is replaced, including the ones inside the warnings.
    for (size_t at; (at = summary.find(root_.string())) != std::string::npos;)
        summary.replace(at, root_.string().size(), "<TMP>");
    // moved_units_total is the sum of move counts: X 1+1+2 = 4, plus P, Q and V with 1 each,
    // giving 7. The pair counts are baseline X, P, Q, W, U, V = 6; audit adds Z for 7; the union
    // is 7.
    EXPECT_EQ(summary, R"json({
  "ts_utc": "<TS>",
  "script_name": "korvel_detect_swaps_from_manifests_by_container_guid_v5_3_2.py",
  "script_version": "5.3.2",
  "baseline_manifest_dir": "<TMP>/baseline",
  "audit_manifest_dir": "<TMP>/audit",
  "baseline_manifest_files_found": 1,
  "audit_manifest_files_found": 2,
  "baseline_containers_used": 3,
  "audit_containers_used": 4,
  "baseline_distinct_pairs": 6,
  "audit_distinct_pairs": 7,
  "union_distinct_pairs": 7,
  "moved_pairs": 4,
  "moved_units_total": 7,
  "swap_candidates": 1,
  "artifacts": {
    "container_index_baseline": "<TMP>/out/CONTAINER_INDEX_BASELINE.ndjson",
    "container_index_audit": "<TMP>/out/CONTAINER_INDEX_AUDIT.ndjson",
    "move_candidates": "<TMP>/out/MOVE_CANDIDATES.ndjson",
    "swap_candidates": "<TMP>/out/SWAP_CANDIDATES.ndjson",
    "container_guid_map_local": null
  },
  "policy": {
    "zero_custody_outputs": true,
    "paths_exported": false,
    "names_exported": false,
    "container_guid_rule": "HMAC-SHA256(CONSTANT_NAMESPACE_KEY, 'KORVELv5_CONTAINER_GUID|' + <rel_path_dir>)",
    "label_field": "meta_id",
    "container_label_source": "relpath_dir",
    "comparison_unit": "count-aware membership per container GUID (multiset)",
    "move_rule": "total_count_unchanged + distribution_change across GUIDs",
    "swap_rule": "reciprocal moves between same GUID pair",
    "strict": false
  },
  "warnings": [
    "BASELINE manifest rows missing rel_path directory; skipped rows=1 in <TMP>/baseline/manifest_b.csv",
    "AUDIT manifest missing rel_path column; skipped: <TMP>/audit/manifest_norel.csv"
  ]
})json");

    // Progress lines for each side come first, then the done line, then the summary text and a
    // line feed.
    EXPECT_EQ(out, "[INFO] Loading BASELINE manifests - container GUIDs.\n"
                   "   BASELINE manifest files found: 1; containers used: 3; distinct pairs: 6\n"
                   "[INFO] Loading AUDIT manifests - container GUIDs.\n"
                   "   AUDIT manifest files found: 2; containers used: 4; distinct pairs: 7\n"
                   "[DONE] Container-GUID move+swap detection complete\n" +
                       file_text + "\n");
    const std::string r = root_.string();
    // Each warning goes to stderr with a "WARNING: " prefix, in the same words and order as the
    // summary's warnings.
    EXPECT_EQ(err, "WARNING: BASELINE manifest rows missing rel_path directory; skipped rows=1 in " + r +
                       "/baseline/manifest_b.csv\n"
                       "WARNING: AUDIT manifest missing rel_path column; skipped: " + r + "/audit/manifest_norel.csv\n");
}

// The swap candidates of reciprocal moves, as (container_a, container_b,
// file_1 sha256 digit, file_2 sha256 digit) in file order.
using Swap = std::tuple<std::string, std::string, char, char>;

TEST_F(SwapDetect, SwapCoupling) {
    // P1 and P2 share a ripemd160 and differ in sha256, as do Q1 and Q2, so each pair's sha256
    // digit identifies it in the results.
    const DigestPair P1 = pair_of('2', 'b'), P2 = pair_of('3', 'b'), Q1 = pair_of('5', 'c'), Q2 = pair_of('6', 'c');
    struct Case {
        std::string name;
        std::vector<Placed> baseline, audit;
        std::vector<Swap> swaps;
    };
    // Copy counts never add rows: two copies each way still give one row. Opposite lists are
    // paired by position in sorted order, so P1 pairs with Q1 and P2 with Q2, and the surplus of a
    // longer list stays unpaired. In "two container pairs", file_1 is always the move from
    // container_a to container_b: Q1 (G1→G3) for (G1, G3), and P2 (G1→G2) for (G1, G2).
    const Case cases[] = {
        {"one each way", {{P1, G1, 1}, {Q1, G2, 1}}, {{P1, G2, 1}, {Q1, G1, 1}}, {{G1, G2, '2', '5'}}},
        {"the way round does not matter", {{Q1, G1, 1}, {P1, G2, 1}}, {{Q1, G2, 1}, {P1, G1, 1}}, {{G1, G2, '5', '2'}}},
        {"two copies each way: one row", {{P1, G1, 2}, {Q1, G2, 2}}, {{P1, G2, 2}, {Q1, G1, 2}}, {{G1, G2, '2', '5'}}},
        {"two one way, one back", {{P1, G1, 2}, {Q1, G2, 1}}, {{P1, G2, 2}, {Q1, G1, 1}}, {{G1, G2, '2', '5'}}},
        {"one direction only", {{P1, G1, 1}, {Q1, G1, 1}}, {{P1, G2, 1}, {Q1, G2, 1}}, {}},
        {"coupled by position",
         {{P1, G1, 1}, {P2, G1, 1}, {Q1, G2, 1}, {Q2, G2, 1}},
         {{P1, G2, 1}, {P2, G2, 1}, {Q1, G1, 1}, {Q2, G1, 1}},
         {{G1, G2, '2', '5'}, {G1, G2, '3', '6'}}},
        {"longer list cut", {{P1, G1, 1}, {P2, G1, 1}, {Q1, G2, 1}}, {{P1, G2, 1}, {P2, G2, 1}, {Q1, G1, 1}},
         {{G1, G2, '2', '5'}}},
        {"two container pairs",
         {{P1, G3, 1}, {Q1, G1, 1}, {P2, G1, 1}, {Q2, G2, 1}},
         {{P1, G1, 1}, {Q1, G3, 1}, {P2, G2, 1}, {Q2, G1, 1}},
         {{G1, G2, '3', '6'}, {G1, G3, '5', '2'}}},
    };
    std::map<std::string, std::vector<std::string>> ids_by_case;
    for (const auto& c : cases) {
        // Each case gets its own folder, so outputs from earlier cases cannot leak in.
        TempDir run;
        const fs::path base = run.write("b/manifest_1.csv", manifest(c.baseline)).parent_path();
        const fs::path audit = run.write("a/manifest_1.csv", manifest(c.audit)).parent_path();
        ::testing::internal::CaptureStdout();
        // Stdout is captured only to keep the run's report out of the test log.
        auto done = detect_swaps_by_container_guid({base, audit, run / "out", "manifest_*.csv", "meta_id", false, false});
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(done) << c.name << ": " << done.error().full();
        std::vector<Swap> swaps;
        std::vector<std::string> ids;
        for (const auto& line : lines_of(run / "out/SWAP_CANDIDATES.ndjson")) {
            const Unordered row = Unordered::parse(line);
            swaps.emplace_back(row["container_a"], row["container_b"],
                               row["file_1"]["sha256"].get<std::string>()[0],
                               row["file_2"]["sha256"].get<std::string>()[0]);
            ids.push_back(row["swap_id"]);
        }
        // Rows of one container pair stand in swap_id order: compare them as a set.
        std::vector<Swap> sorted_swaps = swaps;
        // Within one container pair, rows follow swap_id order, which these cases cannot predict;
        // the sort lets them be compared as a set.
        std::sort(sorted_swaps.begin(), sorted_swaps.end());
        EXPECT_EQ(sorted_swaps, c.swaps) << c.name;
        // Adjacent rows of the same container pair must rise by swap_id. Otherwise container_b
        // must rise, which in these cases (container_a is always G1) gives file order by container
        // pair.
        for (size_t i = 1; i < swaps.size(); ++i)
            if (std::get<0>(swaps[i]) == std::get<0>(swaps[i - 1]) && std::get<1>(swaps[i]) == std::get<1>(swaps[i - 1]))
                EXPECT_LT(ids[i - 1], ids[i]) << c.name;
            else
                EXPECT_LT(std::get<1>(swaps[i - 1]), std::get<1>(swaps[i])) << c.name;
        // Ids are kept so two cases can be compared after the loop.
        ids_by_case[c.name] = ids;
    }
    // The identifier names the pair that sorts first, whichever way it moved.
    EXPECT_EQ(ids_by_case["one each way"], ids_by_case["the way round does not matter"]);
}

TEST_F(SwapDetect, LocalMapOnRequestOnly) {
    // Baseline has P in G1 and audit has P in G2, so each side yields one container and one map
    // row.
    dir_.write("baseline/manifest_1.csv", manifest({{P, G1, 1}}));
    dir_.write("audit/manifest_1.csv", manifest({{P, G2, 1}}));
    dir_.write("out/CONTAINER_GUID_MAP.local.ndjson", "earlier\n");
    ::testing::internal::CaptureStdout();
    // The first run is without write_local_map, so the stale map file must survive it.
    ASSERT_TRUE(detect_swaps_by_container_guid(options()));
    EXPECT_EQ(read_text(root_ / "out/CONTAINER_GUID_MAP.local.ndjson"), "earlier\n");  // left untouched

    SwapDetectOptions with_map = options();
    with_map.write_local_map = true;
    // The label field name is carried into the map rows and into the summary policy.
    with_map.label_field = "case_label";
    ASSERT_TRUE(detect_swaps_by_container_guid(with_map));
    ::testing::internal::GetCapturedStdout();
    const fs::path map = root_ / "out/CONTAINER_GUID_MAP.local.ndjson";
    const auto rows = lines_of(map);
    ASSERT_EQ(rows.size(), 2u);  // AUDIT sorts before BASELINE
    // label_value is the plain folder text and label_value_sha256 is its sha256, while
    // manifest_path is a list of the manifests that named the folder.
    EXPECT_EQ(rows[0], R"({"container_guid":")" + G2 + R"(","label_field":"case_label","label_source":"relpath_dir","label_value":"c/four","label_value_sha256":")" +
                           sha256_hex("c/four") + R"(","manifest_path":[")" + (root_ / "audit/manifest_1.csv").string() +
                           R"("],"side":"AUDIT"})");
    EXPECT_NE(rows[1].find(R"("side":"BASELINE")"), std::string::npos);
    const Json summary = *parse_json(read_text(root_ / "out/SUMMARY.json"));
    EXPECT_EQ(summary["artifacts"]["container_guid_map_local"], map.string());
    EXPECT_EQ(summary["policy"]["label_field"], "case_label");
}

// With no manifests at all, the run still writes every candidate and index file, leaves them
// empty, and reports zero counts with no warnings.
TEST_F(SwapDetect, EmptySidesGiveEmptyOutputs) {
    dir_.mkdir("baseline");
    dir_.mkdir("audit");
    SwapDetectOptions opts = options();
    opts.out_dir = root_ / "deep/new/out";  // created with its parents
    ::testing::internal::CaptureStdout();
    // The report on stdout is captured and discarded, as in the other runs.
    ASSERT_TRUE(detect_swaps_by_container_guid(opts));
    ::testing::internal::GetCapturedStdout();
    for (const char* name : {"CONTAINER_INDEX_BASELINE.ndjson", "CONTAINER_INDEX_AUDIT.ndjson", "MOVE_CANDIDATES.ndjson",
                             "SWAP_CANDIDATES.ndjson"})
        EXPECT_EQ(read_text(opts.out_dir / name), "") << name;
    const Json summary = *parse_json(read_text(opts.out_dir / "SUMMARY.json"));
    for (const char* key : {"baseline_manifest_files_found", "audit_manifest_files_found", "baseline_containers_used",
                            "audit_containers_used", "baseline_distinct_pairs", "audit_distinct_pairs",
                            "union_distinct_pairs", "moved_pairs", "moved_units_total", "swap_candidates"})
        EXPECT_EQ(summary[key], 0) << key;
    EXPECT_EQ(summary["warnings"], Json::array());
}

// A symbolic link placed at an output name is replaced by a regular file rather than written
// through, so the file it points at keeps its text.
TEST_F(SwapDetect, LinksAtOutputNamesAreReplaced) {
    dir_.mkdir("baseline");
    dir_.mkdir("audit");
    const SwapDetectOptions opts = options();
    dir_.mkdir("out");
    const fs::path victim = dir_.write("victim.txt", "not ours");
    for (const char* name : {"SUMMARY.json", "MOVE_CANDIDATES.ndjson"}) fs::create_symlink(victim, opts.out_dir / name);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(detect_swaps_by_container_guid(opts));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_text(victim), "not ours");
    for (const char* name : {"SUMMARY.json", "MOVE_CANDIDATES.ndjson"})
        EXPECT_EQ(*entry_kind(opts.out_dir / name), EntryKind::File) << name;
    // The replaced file holds the run's own empty move list.
    EXPECT_EQ(read_text(opts.out_dir / "MOVE_CANDIDATES.ndjson"), "");
}

// A missing input folder fails before anything is printed or created. The error message is the
// option name, and full() appends the path and the OS error text.
TEST_F(SwapDetect, FailuresWriteNothing) {
    dir_.mkdir("audit");
    ::testing::internal::CaptureStdout();
    auto missing = detect_swaps_by_container_guid(options());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "baseline-manifest-dir");
    EXPECT_EQ(missing.error().full(),
              "baseline-manifest-dir: " + (root_ / "baseline").string() + ": No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(root_ / "out"));

    dir_.mkdir("baseline");
    SwapDetectOptions no_audit = options();
    no_audit.audit_manifest_dir = root_ / "nowhere";
    // The audit folder is checked the same way once the baseline folder exists.
    EXPECT_EQ(detect_swaps_by_container_guid(no_audit).error().message(), "audit-manifest-dir");

    // A side that cannot be loaded stops the step before any output is written.
    const fs::path bad = dir_.write("audit/manifest_1.csv", "sha256,rel_path\n");
    ::testing::internal::CaptureStdout();
    auto schema = detect_swaps_by_container_guid(options());
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(schema);
    EXPECT_EQ(schema.error().message(), "Schema mismatch: " + bad.string() +
                                            R"( fields=["sha256", "rel_path"] (need ["sha256", "ripemd160_sha256"]))");
    // The failure comes during the audit load, after progress lines were printed, and the output
    // folder is left with no files.
    EXPECT_NE(out.find("[INFO] Loading AUDIT manifests"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(root_ / "out"));
}

}  // namespace
}  // namespace ostraval
