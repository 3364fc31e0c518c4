/*
 * Tests flatten_buckets and its helpers: bucket-name classification, two lossy path orders, and
 * whole runs on temporary packets. A run finds top-level folders classified as hash_ or 2ha_
 * buckets. It moves files with allowed suffixes from deeper inside each bucket up to that bucket's
 * root, and each bucket sweeps its own emptied folders. A final counted sweep covers the whole
 * packet, and a JSON map of every move is written last. Collisions, symlinks, ambiguous names, a
 * missing root or no buckets end the run with an error, and the tests check which files stay
 * where. The Flatten fixture captures stdout on each run so the printed summary can be compared.
 */
#include "korvel/evidence/flatten_buckets.hpp"

#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "korvel/utils/time.hpp"

namespace ostraval {
namespace {

using testing::files_starting;
using testing::read_json;
using testing::read_text;
using testing::TempDir;
using testing::tree_of;

using testing::kStampTime;
using testing::stamp_clock;

// The kind comes from the last "__"-separated part that starts with lowercase "hash_" or "2ha_",
// and own_name runs from that part to the end. So "hash_a__hash_b" gives "hash_b", while
// "hash_a__b" keeps its whole name because "b" starts no prefix. The prefix must begin a part and
// match case, which is why "sub_hash_x" and "HASH_x" are no buckets.
TEST(BucketNames, ClassifiedByTheLastPartThatBeginsWithAPrefix) {
    struct Case {
        std::string name;
        std::optional<BucketKind> kind;
        std::string own_name;
    };
    const std::vector<Case> cases = {
        {"hash_x", BucketKind::Hash, "hash_x"},
        {"2ha_x", BucketKind::TwoHa, "2ha_x"},
        {"hash_", BucketKind::Hash, "hash_"},
        {"sub__hash_x", BucketKind::Hash, "hash_x"},        // pruned from sub/hash_x
        {"RUN1__a__2ha_y", BucketKind::TwoHa, "2ha_y"},
        {"sub___hash_x", BucketKind::Hash, "hash_x"},       // sub_/hash_x
        {"hash_a__b", BucketKind::Hash, "hash_a__b"},       // a name that holds "__" itself
        {"sub__hash_a__b", BucketKind::Hash, "hash_a__b"},
        {"hash_a__hash_b", BucketKind::Hash, "hash_b"},
        {"sub__hash_KORVELv5_0001", BucketKind::Hash, "hash_KORVELv5_0001"},
        {"HASH_x", std::nullopt, ""},
        {"subhash_x", std::nullopt, ""},
        {"sub_hash_x", std::nullopt, ""},
        {"notes", std::nullopt, ""},
        {"__TMP_HASH__20250101T000000Z__0001", std::nullopt, ""},
        {"__TMP_2HA__20250101T000000Z__0001", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // The path argument only shows up in error text, as the ambiguity message below proves.
        auto got = classify_bucket_name(c.name, fs::path("/p") / c.name);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->has_value(), c.kind.has_value()) << c.name;
        // The result is a Result around an optional: the outer part fails only on error, and the
        // inner one is empty for a name that is no bucket.
        if (*got && c.kind) {
            EXPECT_EQ((*got)->kind, *c.kind) << c.name;
            EXPECT_EQ((*got)->own_name, c.own_name) << c.name;
        }
    }
    // A name with parts of both kinds is an error, whichever part comes last.
    for (const std::string name : {"hash_a__2ha_b", "2ha_a__x__hash_b"}) {
        auto got = classify_bucket_name(name, fs::path("/p") / name);
        ASSERT_FALSE(got) << name;
        EXPECT_EQ(got.error().message(),
                  "Ambiguous bucket dir name (both hash_ and 2ha_ parts, fail closed): /p/" + name);
    }
}

// Both orders are strict less-than on bytes after lossy text conversion, so equal inputs give
// false both ways. "B" (0x42) sorts before "a" (0x61), and a prefix sorts before its extensions.
// cmp_path_lossy compares the whole path, while cmp_file_name_lossy compares only the final name.
TEST(PathOrders, ByteOrderOfLossyTextPrefixFirst) {
    struct Case {
        std::string a, b;
        bool path_less, name_less;
    };
    const std::vector<Case> cases = {
        {"/p/2ha_x", "/p/hash_x", true, true},
        {"/p/a", "/p/ab", true, true},
        {"/p/ab", "/p/a", false, false},
        {"/p/B", "/p/a", true, true},             // upper case first
        {"/q/a", "/p/b", false, true},            // the name alone decides the second order
        {"/p/a/x", "/p/a", false, false},
        {"/p/\xFF", "/p/\xEF\xBF\xBD", false, false},  // U+FFFD for both: equal
        {"/p/a", "/p/a", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cmp_path_lossy(c.a, c.b), c.path_less) << c.a << " " << c.b;
        EXPECT_EQ(cmp_file_name_lossy(c.a, c.b), c.name_less) << c.a << " " << c.b;
    }
}

class Flatten : public ::testing::Test {
protected:
    // Without a map path, the map lands in the packet root under a name that begins
    // korvel_flatten_map_v5___ followed by a time stamp.
    Result<FlattenSummary> run(std::optional<fs::path> map_path = std::nullopt, WallClock clock = {}) {
        ::testing::internal::CaptureStdout();
        auto result = flatten_buckets({dir.path() / "pkt", std::move(map_path), std::move(clock)});
        stdout_text = ::testing::internal::GetCapturedStdout();
        return result;
    }
    // Canonical so that expected strings match the canonical paths the tool prints and records.
    // fs::canonical throws if pkt does not exist.
    fs::path root() const { return fs::canonical(dir / "pkt"); }
    TempDir dir;
    std::string stdout_text;
};

TEST_F(Flatten, MovesBuriedFilesUpAndRecordsTheMap) {
    dir.write("pkt/hash_x/a/b/f1.hash", "1");
    dir.write("pkt/hash_x/c/f2.2ha", "2");
    dir.write("pkt/hash_x/top.hash", "t");
    auto result = run();
    ASSERT_TRUE(result) << result.error().full();
    const fs::path r = root();
    EXPECT_EQ(tree_of(r / "hash_x"), (std::vector<std::string>{"f1.hash", "f2.2ha", "top.hash"}));
    EXPECT_EQ(read_text(r / "hash_x/f1.hash"), "1");
    // Only f1 and f2 count, because top.hash already sits at the bucket root.
    EXPECT_EQ(result->files_moved, 2u);
    EXPECT_EQ(result->empty_dirs_removed, 0u);  // the bucket's own sweep is not counted

    const auto maps = files_starting(r, "korvel_flatten_map_v5___");
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0], result->map_path);
    const Json map = read_json(maps[0]);
    std::vector<std::string> keys;
    for (const auto& [k, v] : map.items()) keys.push_back(k);
    // Key order is compared too, so the map keeps insertion order and does not sort its keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"created_utc", "version", "packet_root", "allowed_suffixes", "buckets",
                                              "files_moved", "empty_dirs_removed", "moves", "policy"}));
    EXPECT_EQ(map["version"], "korvel_flatten_buckets_v5");
    EXPECT_EQ(map["packet_root"], r.string());
    EXPECT_EQ(map["allowed_suffixes"], Json::parse(R"([".hash", ".2ha", ".hash.ots"])"));
    EXPECT_EQ(map["buckets"], 1);
    EXPECT_EQ(map["files_moved"], 2);
    EXPECT_EQ(map["empty_dirs_removed"], 0);
    const std::string b = (r / "hash_x").string();
    // Each move records absolute canonical src and dst paths, in the order the files moved.
    EXPECT_EQ(map["moves"], Json::parse(R"([{"src":")" + b + R"(/a/b/f1.hash","dst":")" + b +
                                        R"(/f1.hash"},{"src":")" + b + R"(/c/f2.2ha","dst":")" + b +
                                        R"(/f2.2ha"}])"));
    EXPECT_EQ(map["policy"].dump(), R"({"file_names_untouched":true,"file_contents_untouched":true,)"
                                    R"("dir_structure_removed_inside_buckets":true,"fail_closed_on_collisions":true})");
    EXPECT_EQ(stdout_text, "[DONE] korvel_flatten_buckets_v5 complete\n   packet_root: " + r.string() +
                               "\n   buckets: 1\n   files_moved: 2\n   empty_dirs_removed: 0\n   map: " +
                               maps[0].string() + "\n");
}

// Three removals: 2ha_empty, other/deeper, then other. 2ha_empty still counts as a bucket, making
// two.
TEST_F(Flatten, FinalSweepCountsEmptyBucketsAndFoldersBesideThem) {
    dir.write("pkt/hash_x/f.hash", "");
    dir.mkdir("pkt/2ha_empty");
    dir.mkdir("pkt/other/deeper");
    auto result = run();
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(result->buckets, 2u);
    EXPECT_EQ(result->empty_dirs_removed, 3u);
    EXPECT_FALSE(fs::exists(root() / "2ha_empty"));
    EXPECT_FALSE(fs::exists(root() / "other"));
}

// Which folders go, and which sweep counts them: a bucket's own sweep after its
// moves (not counted), then the final sweep over the whole packet (counted).
TEST(FlattenSweeps, RemoveExactlyTheFoldersLeftEmpty) {
    struct Case {
        std::string what;
        std::vector<std::string> entries;  // "d:" folder, "p:" pipe, otherwise a file
        std::vector<std::string> after;
        size_t removed;
    };
    // Worked counts: the first case is 0 because a/b/c and e1/e2 go in the bucket's own sweep. The
    // second case is 6: other/x/y, other/x, other, the child of the undecodable folder, that
    // folder itself, and keep/z. The fourth case is 0 because a pipe or a dot file keeps its
    // folder. The fifth case is 1: the undecodable hash_ folder is no bucket, so g.hash stays in
    // a/ and only e goes.
    const std::vector<Case> cases = {
        {"chains inside a bucket go with its own sweep",
         {"hash_x/a/b/c/f.hash", "hash_x/a/keep/n.txt", "d:hash_x/e1/e2"},
         {"hash_x/", "hash_x/a/", "hash_x/a/keep/", "hash_x/a/keep/n.txt", "hash_x/f.hash"},
         0},
        {"empty folders beside the buckets, whatever their names",
         {"hash_x/f.hash", "d:other/x/y", "d:\xFF/e", "d:keep/z", "keep/t.txt"},
         {"hash_x/", "hash_x/f.hash", "keep/", "keep/t.txt"},
         6},
        {"a bucket left empty goes in the final sweep",
         {"hash_x/f.hash", "d:2ha_y/s/t"},
         {"hash_x/", "hash_x/f.hash"},
         1},
        {"a folder holding anything else stays",
         {"hash_x/p/f.hash", "p:hash_x/p/pipe", "hash_x/q/r/.x"},
         {"hash_x/", "hash_x/f.hash", "hash_x/p/", "hash_x/p/pipe", "hash_x/q/", "hash_x/q/r/", "hash_x/q/r/.x"},
         0},
        {"a folder that is no bucket keeps its files, not its empty folders",
         {"hash_x/f.hash", "hash_\xFF/a/g.hash", "d:hash_\xFF/e"},
         {"hash_x/", "hash_x/f.hash", "hash_\xFF/", "hash_\xFF/a/", "hash_\xFF/a/g.hash"},
         1},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (const std::string& entry : c.entries) {
            if (entry.starts_with("d:")) {
                dir.mkdir("pkt/" + entry.substr(2));
            } else if (entry.starts_with("p:")) {
                const fs::path pipe = dir / ("pkt/" + entry.substr(2));
                fs::create_directories(pipe.parent_path());
                // A named pipe is a non-regular entry that still makes its folder non-empty.
                ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0) << c.what;
            } else {
                dir.write("pkt/" + entry, "x");
            }
        }
        ::testing::internal::CaptureStdout();
        // The map is written outside pkt so that tree_of compares only the packet.
        auto result = flatten_buckets({dir / "pkt", dir / "map.json"});
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(result) << c.what << ": " << result.error().full();
        EXPECT_EQ(tree_of(dir / "pkt"), c.after) << c.what;
        EXPECT_EQ(result->empty_dirs_removed, c.removed) << c.what;
    }
}

// Suffix matching is case-sensitive, so f.HASH, .DS_Store and notes.txt stay put. .x.hash and
// f.hash.ots do move, and their emptied folders h/ and o/ vanish.
TEST_F(Flatten, LeavesOtherNamesWhereTheyAre) {
    dir.write("pkt/hash_x/n/notes.txt", "");
    dir.write("pkt/hash_x/u/f.HASH", "");
    dir.write("pkt/hash_x/d/.DS_Store", "");
    dir.write("pkt/hash_x/h/.x.hash", "");
    dir.write("pkt/hash_x/o/f.hash.ots", "");
    auto result = run();
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(tree_of(root() / "hash_x"),
              (std::vector<std::string>{".x.hash", "d/", "d/.DS_Store", "f.hash.ots", "n/", "n/notes.txt", "u/",
                                        "u/f.HASH"}));
}

// x/ is moved before y/, so x's file arrives first. That move is not undone, and no map is
// written.
TEST_F(Flatten, SecondFileOfOneNameStopsTheTool) {
    dir.write("pkt/hash_x/x/f.hash", "x");
    dir.write("pkt/hash_x/y/f.hash", "y");
    auto result = run();
    ASSERT_FALSE(result);
    const std::string b = (root() / "hash_x").string();
    EXPECT_EQ(result.error().message(),
              "Flatten collision (two files want same name at bucket root):\n   bucket: " + b + "\n   dst:    " + b +
                  "/f.hash\n   src:    " + b +
                  "/y/f.hash\n   Resolve by pruning inputs or using a deterministic rename policy (not allowed here).");
    EXPECT_EQ(read_text(root() / "hash_x/f.hash"), "x");  // the first one moved
    EXPECT_EQ(read_text(root() / "hash_x/y/f.hash"), "y");
    EXPECT_TRUE(files_starting(root(), "korvel_flatten_map").empty());
}

// A file already at the bucket root collides with a buried one just like two buried files do.
TEST_F(Flatten, CollisionsWithTheTopLevelAndUndecodableNames) {
    dir.write("pkt/hash_x/f.hash", "top");
    dir.write("pkt/hash_x/sub/f.hash", "buried");
    auto top = run();
    ASSERT_FALSE(top);
    EXPECT_TRUE(top.error().message().starts_with("Flatten collision"));
    EXPECT_EQ(read_text(root() / "hash_x/f.hash"), "top");

    TempDir other;
    other.write("pkt/hash_y/sub/\xFF.hash", "");
    // Called directly rather than through the fixture, so stdout is not captured and no map path
    // is given.
    auto bad = flatten_buckets({other / "pkt", std::nullopt});
    ASSERT_FALSE(bad);
    // With no name of its own to keep, its target is the bucket itself.
    EXPECT_NE(bad.error().message().find("   dst:    " + fs::canonical(other / "pkt/hash_y").string() + "\n"),
              std::string::npos);
}

// Each refusal below leaves the tree as it was. The later cases add files step by step, so each
// one reaches a later check.
TEST_F(Flatten, RefusalsBeforeAnythingMoves) {
    auto missing = run();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "packet-root");

    dir.write("pkt", "a file");
    auto file = run();
    ASSERT_FALSE(file);
    // root() works here because pkt exists, though as a file.
    EXPECT_EQ(file.error().message(), "packet-root not found: " + root().string());
    fs::remove(dir / "pkt");

    // Neither entry makes a bucket: deep/hash_x is nested below the top level, and hash_file is a
    // file.
    dir.write("pkt/deep/hash_x/f.hash", "");
    dir.write("pkt/hash_file", "");
    auto none = run();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "No bucket dirs found in: " + root().string());

    dir.write("pkt/hash_x/sub/f.hash", "");
    // The link need not resolve. It fails the run even though it lies outside any bucket.
    fs::create_symlink(dir / "elsewhere", dir / "pkt/deep/link");
    auto link = run();
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message(), "Symlink detected (fail closed): " + (root() / "deep/link").string());
    EXPECT_TRUE(fs::exists(dir / "pkt/hash_x/sub/f.hash"));
    fs::remove(dir / "pkt/deep/link");

    dir.mkdir("pkt/hash_a__2ha_b");
    auto ambiguous = run();
    ASSERT_FALSE(ambiguous);
    EXPECT_TRUE(ambiguous.error().message().starts_with("Ambiguous bucket dir name"));
    EXPECT_TRUE(fs::exists(dir / "pkt/hash_x/sub/f.hash"));
}

// Buckets run in byte order of their names ("2" < "h" < "s"), and the moves list follows that
// order.
TEST_F(Flatten, BucketsInNameOrderIncludingPrunedSubfolderNames) {
    dir.write("pkt/hash_x/s/a.hash", "");
    dir.write("pkt/sub__hash_y/s/b.hash", "");  // pruned from sub/hash_y: a bucket all the same
    dir.write("pkt/2ha_x/s/a.2ha", "");
    auto result = run();
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(result->buckets, 3u);
    const Json map = read_json(result->map_path);
    std::vector<std::string> dsts;
    for (const auto& m : map["moves"]) dsts.push_back(fs::path(m["dst"].get<std::string>()).lexically_relative(root()));
    EXPECT_EQ(dsts, (std::vector<std::string>{"2ha_x/a.2ha", "hash_x/a.hash", "sub__hash_y/b.hash"}));
}

TEST_F(Flatten, MapPaths) {
    dir.write("pkt/hash_x/s/a.hash", "");
    dir.write("maps/given.json", "old");
    auto given = run(dir / "maps/given.json");
    ASSERT_TRUE(given) << given.error().full();
    // A given map path is overwritten, and then no default map appears in the packet root.
    EXPECT_EQ(read_json(dir / "maps/given.json")["files_moved"], 1);  // replaced
    EXPECT_TRUE(files_starting(root(), "korvel_flatten_map").empty());

    // A default map from the same second is another run's record: never replaced.
    dir.write("pkt/korvel_flatten_map_v5___20250102T030405Z.json", "first");
    auto again = run(std::nullopt, stamp_clock);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "File exists (os error 17)");
    EXPECT_EQ(read_text(dir / "pkt/korvel_flatten_map_v5___20250102T030405Z.json"), "first");

    // The next second's run writes its own, stamped inside too.
    auto later = run(std::nullopt, [] { return kStampTime + std::chrono::seconds{1}; });
    ASSERT_TRUE(later) << later.error().full();
    EXPECT_EQ(later->map_path, root() / "korvel_flatten_map_v5___20250102T030406Z.json");
    EXPECT_EQ(read_json(later->map_path)["created_utc"], "2025-01-02T03:04:06Z");
}

}  // namespace
}  // namespace ostraval
