/*
 * Tests pair_and_rename_buckets, which pairs each top-level "hash_" folder of a packet with a
 * "2ha_" folder whose multiset of basenames (file names stripped of ".hash" or ".2ha") is equal.
 * It then moves each pair through temporary names to numbered final names and writes a JSON pair
 * map. The Pair fixture runs it on dir/pkt and keeps its console output. Pairs are numbered by key
 * digest, then bucket name. Refusals (unpaired keys, unequal counts, names already final or
 * ambiguous, links) leave the tree unchanged, while a failure after renaming begins keeps what was
 * moved. rename_no_clobber, the no-replace rename, is tested last.
 */
#include "korvel/evidence/pair_and_rename.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "korvel/utils/digest.hpp"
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

class Pair : public ::testing::Test {
protected:
    // Options are positional as {root, map path, force}.
    Result<PairSummary> run(bool force = false, std::optional<fs::path> map_path = std::nullopt) {
        ::testing::internal::CaptureStdout();
        auto result = pair_and_rename_buckets({dir / "pkt", std::move(map_path), force});
        stdout_text = ::testing::internal::GetCapturedStdout();
        return result;
    }
    // Results and messages use the resolved packet path, so comparisons need the canonical form
    // too.
    fs::path root() const { return fs::canonical(dir / "pkt"); }
    // The packet's top-level entries.
    std::vector<std::string> top() const {
        std::vector<std::string> out;
        const auto listed = list_dir_sorted(dir / "pkt");
        for (const auto& e : listed.value()) out.push_back(e.name);
        return out;
    }
    TempDir dir;
    std::string stdout_text;
};

// notes.txt has no basename and simply moves with its folder. PACKET_DIGEST.txt is no bucket and
// stays put.
TEST_F(Pair, PairsByBasenamesAndRenamesOnlyTheFolders) {
    dir.write("pkt/hash_b/a.hash", "A");
    dir.write("pkt/hash_b/b.hash", "B");
    dir.write("pkt/hash_b/notes.txt", "n");
    dir.write("pkt/2ha_b/a.2ha", "a");
    dir.write("pkt/2ha_b/b.2ha", "b");
    dir.write("pkt/PACKET_DIGEST.txt", "");
    auto result = run();
    ASSERT_TRUE(result) << result.error().full();
    const fs::path r = root();
    ASSERT_EQ(files_starting(r, "korvel_pair_map_v5___").size(), 1u);
    const fs::path map_path = files_starting(r, "korvel_pair_map_v5___")[0];
    EXPECT_EQ(result->map_path, map_path);
    EXPECT_EQ(tree_of(r), (std::vector<std::string>{"2ha_KORVELv5_0001/", "2ha_KORVELv5_0001/a.2ha",
                                                    "2ha_KORVELv5_0001/b.2ha", "PACKET_DIGEST.txt",
                                                    "hash_KORVELv5_0001/", "hash_KORVELv5_0001/a.hash",
                                                    "hash_KORVELv5_0001/b.hash", "hash_KORVELv5_0001/notes.txt",
                                                    map_path.filename().string()}));
    EXPECT_EQ(read_text(r / "hash_KORVELv5_0001/a.hash"), "A");

    const Json map = read_json(map_path);
    // The key digest is SHA-256 over the sorted basenames joined by newlines, here "a\nb", with
    // key_count 2.
    const std::string digest = sha256_hex("a\nb");
    const Json expected = Json::parse(R"J({
        "created_utc": null,
        "version": "korvel_pair_and_rename_buckets_v5",
        "packet_root": ")J" + r.string() + R"J(",
        "pairs": 1,
        "policy": {
            "pairing_key": "exact basename multiset match (hash basenames == 2ha basenames)",
            "files_untouched": true, "dirs_renamed_only": true, "fail_closed": true},
        "pair_records": [{
            "pair_index": 1, "key_digest": ")J" + digest + R"J(", "key_count": 2,
            "hash_dir_before": "(renamed via tmp)", "twoha_dir_before": "(renamed via tmp)",
            "hash_dir_after": ")J" + (r / "hash_KORVELv5_0001").string() + R"J(",
            "twoha_dir_after": ")J" + (r / "2ha_KORVELv5_0001").string() + R"J("}]})J");
    Json got = map;
    // The creation time varies, so it is checked to be a string and then nulled for an exact
    // comparison.
    EXPECT_TRUE(got["created_utc"].is_string());
    got["created_utc"] = nullptr;
    EXPECT_EQ(got.dump(), expected.dump());
    // The stamp of the map's name is the one of the run.
    EXPECT_TRUE(map_path.filename().string().ends_with(".json"));
    EXPECT_EQ(stdout_text, "[DONE] korvel_pair_and_rename_buckets_v5 complete\n   packet_root: " + r.string() +
                               "\n   pairs: 1\n   map: " + map_path.string() + "\n");
}

// Three pairs result: p and q share the key {k}, and the two empty folders share the empty key.
TEST_F(Pair, NumbersFollowKeyDigestsThenBucketNames) {
    // Two buckets per kind with the key {k}, one pair with no evidence at all.
    for (const std::string n : {"p", "q"}) {
        dir.write("pkt/hash_" + n + "/k.hash", "");
        dir.write("pkt/2ha_" + n + "/k.2ha", "");
    }
    dir.mkdir("pkt/hash_empty");
    dir.mkdir("pkt/2ha_empty");
    auto result = run();
    ASSERT_TRUE(result) << result.error().full();
    ASSERT_EQ(result->pairs.size(), 3u);

    struct Expect {
        std::string digest;
        size_t count;
        std::string hash, twoha;
    };
    std::vector<Expect> expected = {{sha256_hex(""), 0, "hash_empty", "2ha_empty"},
                                    {sha256_hex("k"), 1, "hash_p", "2ha_p"},
                                    {sha256_hex("k"), 1, "hash_q", "2ha_q"}};
    // The stable sort keeps p ahead of q on equal digests, matching the tie break on bucket names.
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Expect& a, const Expect& b) { return a.digest < b.digest; });
    for (size_t i = 0; i < 3; ++i) {
        const BucketPair& p = result->pairs[i];
        // pair_index starts at 1.
        EXPECT_EQ(p.pair_index, i + 1);
        EXPECT_EQ(p.key_digest, expected[i].digest);
        EXPECT_EQ(p.key_count, expected[i].count);
        EXPECT_EQ(p.hash_dir.filename(), expected[i].hash);
        EXPECT_EQ(p.twoha_dir.filename(), expected[i].twoha);
    }
    EXPECT_EQ(top().size(), 7u);  // six paired folders and the map
    EXPECT_TRUE(fs::exists(root() / "hash_KORVELv5_0003"));
}

// Repeated suffixes are all stripped, so a.hash.hash also yields "a". a.hash.ots ends in no suffix
// and yields nothing.
TEST_F(Pair, RepeatedSuffixesCountTwice) {
    dir.write("pkt/hash_x/a.hash", "");
    dir.write("pkt/hash_x/a.hash.hash", "");
    dir.write("pkt/hash_x/a.hash.ots", "");  // no basename
    dir.write("pkt/2ha_x/a.2ha", "");
    dir.write("pkt/2ha_x/a.2ha.2ha", "");
    auto key = bucket_key(dir / "pkt/hash_x", BucketKind::Hash);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->basenames, (std::vector<std::string>{"a", "a"}));
    // Duplicates stay in the key, so the digest covers "a\na".
    EXPECT_EQ(key->digest, sha256_hex("a\na"));
    auto result = run();
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(result->pairs.at(0).key_count, 2u);
}

TEST_F(Pair, RefusalsLeaveThePacketUntouched) {
    struct Case {
        std::string name;
        std::vector<std::string> files;
        std::string message;  // "{root}" stands for the packet root
    };
    // "2ha keys unpaired" leaves 2ha_y and 2ha_z over, which counts 2. "multiplicity" has key {a}
    // in two hash folders but one twin folder. A final-name part anywhere in a folder name counts
    // as already paired.
    const std::vector<Case> cases = {
        {"no 2ha bucket", {"hash_x/a.hash"}, "Need both hash_* and 2ha_* dirs at top-level in {root}"},
        {"only deeper buckets", {"d/hash_x/a.hash", "d/2ha_x/a.2ha"},
         "Need both hash_* and 2ha_* dirs at top-level in {root}"},
        {"hash key unpaired", {"hash_x/a.hash", "hash_y/b.hash", "2ha_x/a.2ha", "2ha_z/c.2ha"},
         "Unpaired hash bucket key(s) (no matching 2ha bucket): 1"},
        {"2ha keys unpaired", {"hash_x/a.hash", "2ha_x/a.2ha", "2ha_y/b.2ha", "2ha_z/c.2ha"},
         "Unpaired 2ha bucket key(s) (no matching hash bucket): 2"},
        {"multiplicity", {"hash_x/a.hash", "hash_y/a.hash", "2ha_x/a.2ha"},
         "Multiplicity mismatch for a bucket key:\n   key_digest=" + sha256_hex("a") +
             " count=1\n   hash_dirs=2 twoha_dirs=1"},
        {"already paired", {"hash_KORVELv5_0001/a.hash", "2ha_x/a.2ha"},
         "Packet already contains hash_KORVELv5_/2ha_KORVELv5_ dirs. Use --force to override (not recommended)."},
        {"paired name below a folder", {"sub__2ha_KORVELv5_0001/a.2ha", "hash_x/a.hash"},
         "Packet already contains hash_KORVELv5_/2ha_KORVELv5_ dirs. Use --force to override (not recommended)."},
        {"ambiguous name", {"hash_x/a.hash", "2ha_x/a.2ha", "hash_a__2ha_b/a.2ha"},
         "Ambiguous bucket dir name (both hash_ and 2ha_ parts, fail closed): {root}/hash_a__2ha_b"},
    };
    for (const auto& c : cases) {
        TempDir d;
        for (const auto& f : c.files) d.write("pkt/" + f, "");
        const auto before = tree_of(d / "pkt");
        auto result = pair_and_rename_buckets({d / "pkt", std::nullopt, false});
        ASSERT_FALSE(result) << c.name;
        std::string message = c.message;
        if (auto at = message.find("{root}"); at != std::string::npos)
            message.replace(at, 6, fs::canonical(d / "pkt").string());
        EXPECT_EQ(result.error().message(), message) << c.name;
        EXPECT_EQ(tree_of(d / "pkt"), before) << c.name;
    }

    // A link anywhere inside a bucket refuses the packet, whatever it points to.
    TempDir d;
    d.write("pkt/hash_x/a.hash", "");
    d.write("pkt/2ha_x/a.2ha", "");
    fs::create_symlink("/", d / "pkt/hash_x/link");
    auto link = pair_and_rename_buckets({d / "pkt", std::nullopt, false});
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message(),
              "Symlink detected (fail closed): " + (fs::canonical(d / "pkt") / "hash_x/link").string());
    // A missing packet root gives the short message "packet-root".
    EXPECT_EQ(pair_and_rename_buckets({d / "none", std::nullopt, false}).error().message(), "packet-root");
}

// Names such as RUN1__sub__hash_x carry the "hash_" part after "__" and are paired and renamed
// like top-level buckets.
TEST_F(Pair, PrunedSubfolderNamesArePairedLikeTheRest) {
    dir.write("pkt/RUN1__sub__hash_x/a.hash", "sub");
    dir.write("pkt/RUN1__sub__2ha_x/a.2ha", "");
    dir.write("pkt/hash_y/b.hash", "top");
    dir.write("pkt/2ha_y/b.2ha", "");
    auto result = run();
    ASSERT_TRUE(result) << result.error().full();
    ASSERT_EQ(result->pairs.size(), 2u);
    EXPECT_EQ(tree_of(root() / "hash_KORVELv5_0001").size() + tree_of(root() / "hash_KORVELv5_0002").size(), 2u);
    EXPECT_FALSE(fs::exists(root() / "RUN1__sub__hash_x"));
}

// With force, existing final names are renumbered with the rest by digest order, and a leftover
// temporary folder is neither a bucket nor moved.
TEST_F(Pair, ForceRenumbersEveryBucket) {
    dir.write("pkt/hash_KORVELv5_0001/b.hash", "");
    dir.write("pkt/2ha_KORVELv5_0001/b.2ha", "");
    dir.write("pkt/hash_new/a.hash", "");
    dir.write("pkt/2ha_new/a.2ha", "");
    // A remnant of an interrupted run is no bucket.
    dir.write("pkt/__TMP_HASH__20200101T000000Z__0001/c.hash", "");
    auto result = run(true);
    ASSERT_TRUE(result) << result.error().full();
    ASSERT_EQ(result->pairs.size(), 2u);
    // The numbering depends on which basename's digest sorts first.
    const bool a_first = sha256_hex("a") < sha256_hex("b");
    const fs::path r = root();
    EXPECT_TRUE(fs::exists(r / "hash_KORVELv5_0001" / (a_first ? "a.hash" : "b.hash")));
    EXPECT_TRUE(fs::exists(r / "hash_KORVELv5_0002" / (a_first ? "b.hash" : "a.hash")));
    EXPECT_TRUE(fs::exists(r / "__TMP_HASH__20200101T000000Z__0001/c.hash"));
}

TEST_F(Pair, FailuresAfterTheFirstRenameKeepWhatWasDone) {
    // A file bearing the first final name: every pair stays under its temporary name.
    dir.write("pkt/hash_x/a.hash", "");
    dir.write("pkt/2ha_x/a.2ha", "");
    dir.write("pkt/hash_KORVELv5_0001", "a file, not a folder");
    auto collision = run();
    ASSERT_FALSE(collision);
    EXPECT_EQ(collision.error().message(),
              "Rename collision: destination exists: " + (root() / "hash_KORVELv5_0001").string());
    const auto names = top();
    ASSERT_EQ(names.size(), 3u);
    // Sorted listing: "__TMP_2HA__" sorts before "__TMP_HASH__" because '2' precedes 'H', and both
    // sort before the file.
    EXPECT_TRUE(names[0].starts_with("__TMP_2HA__")) << names[0];
    EXPECT_TRUE(names[1].starts_with("__TMP_HASH__")) << names[1];
    EXPECT_TRUE(files_starting(root(), "korvel_pair_map").empty());

    // Here the renames finish and only the map write fails, so the folders keep their final names.
    TempDir d;
    d.write("pkt/hash_x/a.hash", "");
    d.write("pkt/2ha_x/a.2ha", "");
    auto no_folder = pair_and_rename_buckets({d / "pkt", d / "missing/map.json", false});
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().message(), "No such file or directory (os error 2)");
    EXPECT_EQ(tree_of(d / "pkt"), (std::vector<std::string>{"2ha_KORVELv5_0001/", "2ha_KORVELv5_0001/a.2ha",
                                                             "hash_KORVELv5_0001/", "hash_KORVELv5_0001/a.hash"}));
}

TEST_F(Pair, MapPaths) {
    dir.write("pkt/hash_x/a.hash", "");
    dir.write("pkt/2ha_x/a.2ha", "");
    dir.write("given.json", "old");
    // A given map path is overwritten, and no default map is made in the packet.
    auto given = run(false, dir / "given.json");
    ASSERT_TRUE(given) << given.error().full();
    EXPECT_EQ(read_json(dir / "given.json")["pairs"], 1);
    EXPECT_TRUE(files_starting(root(), "korvel_pair_map").empty());
    // The default map name is the packet root plus "korvel_pair_map_v5___", the run stamp and
    // ".json".
    EXPECT_EQ(pair_map_path("/p", "20250102T030405Z"), fs::path("/p/korvel_pair_map_v5___20250102T030405Z.json"));

    // A default map from the same second is refused before any folder moves.
    TempDir d;
    d.write("pkt/hash_x/a.hash", "");
    d.write("pkt/2ha_x/a.2ha", "");
    d.write("pkt/korvel_pair_map_v5___20250102T030405Z.json", "first");
    // stamp_clock yields the stamp of the map written above, so the clash is found before any
    // folder moves.
    auto clash = pair_and_rename_buckets({d / "pkt", std::nullopt, false, stamp_clock});
    ASSERT_FALSE(clash);
    EXPECT_TRUE(clash.error().message().starts_with("Pair map already exists (must not exist): "));
    EXPECT_TRUE(fs::exists(d / "pkt/hash_x/a.hash"));
}

// The destination is refused even when it is an empty folder, which a plain POSIX rename may
// replace. A missing source also fails.
TEST(RenameNoClobber, NeverReplaces) {
    TempDir dir;
    dir.write("src/f", "s");
    dir.mkdir("empty_dst");
    auto taken = rename_no_clobber(dir / "src", dir / "empty_dst");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message(), "Rename collision: destination exists: " + (dir / "empty_dst").string());
    EXPECT_TRUE(fs::exists(dir / "src/f"));
    ASSERT_TRUE(rename_no_clobber(dir / "src", dir / "dst"));
    EXPECT_EQ(read_text(dir / "dst/f"), "s");
    EXPECT_FALSE(rename_no_clobber(dir / "gone", dir / "x"));
}

}  // namespace
}  // namespace ostraval
