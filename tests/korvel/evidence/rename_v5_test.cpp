/*
 * Tests rename_v5, which takes a packet of paired hash_KORVELv5_N and 2ha_KORVELv5_N buckets and
 * checks that the pairing is complete. It copies each .hash file with its .2ha partner and
 * optional .hash.ots companion into a new output root under numbered, bucket-prefixed names. It
 * also writes a rename map JSON in a Maps_Provenance folder placed relative to the nearest
 * enclosing ZC. The Rename fixture owns a TempDir, runs the tool with stdout captured and supplies
 * default options; other tests call rename_v5 directly on their own TempDir.
 */
#include "korvel/evidence/rename_v5.hpp"

#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "korvel/utils/json.hpp"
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

// One paired bucket couple in packet folder `pkt`, each file holding its own name.
void write_pair(const TempDir& dir, const std::string& pkt, const std::string& number,
                const std::vector<std::string>& hash_files, const std::vector<std::string>& twoha_files) {
    // Each file holds its own name, so reading a copy shows which source it came from.
    for (const auto& f : hash_files) dir.write(pkt + "/hash_KORVELv5_" + number + "/" + f, f);
    for (const auto& f : twoha_files) dir.write(pkt + "/2ha_KORVELv5_" + number + "/" + f, f);
    // An empty list still creates the bucket folder, so the pair exists even with nothing in it.
    if (hash_files.empty()) dir.mkdir(pkt + "/hash_KORVELv5_" + number);
    if (twoha_files.empty()) dir.mkdir(pkt + "/2ha_KORVELv5_" + number);
}

class Rename : public ::testing::Test {
protected:
    // Captures everything the run prints into stdout_text for later checks.
    Result<RenameV5Summary> run(RenameV5Options options) {
        ::testing::internal::CaptureStdout();
        auto result = rename_v5(options);
        stdout_text = ::testing::internal::GetCapturedStdout();
        return result;
    }
    RenameV5Options options(bool strict = false) const {
        // The packet is at dir/pkt and the output at dir/ZC/BASELINE/02_AUDIT_HASHES, so the map
        // lands in dir/Maps_Provenance/BASELINE; the last two flags are off.
        return {dir / "pkt", dir / "ZC/BASELINE/02_AUDIT_HASHES", strict, false, false};
    }
    // The tool reports canonical paths, so expectations are built from the canonical TempDir path.
    fs::path base() const { return fs::canonical(dir.path()); }
    TempDir dir;
    std::string stdout_text;
};

TEST_F(Rename, CopiesEveryPairUnderAnonymisedNames) {
    for (const std::string n : {"0001", "0002"})
        write_pair(dir, "pkt", n, {"x.hash", "y.hash", "y.hash.ots"}, {"x.2ha", "y.2ha"});
    // A pair map left in the packet is neither copied nor a reason to stop.
    dir.write("pkt/korvel_pair_map_v5___20250101T000000Z.json", "{}");
    auto result = run(options());
    ASSERT_TRUE(result) << result.error().full();
    const fs::path out = base() / "ZC/BASELINE/02_AUDIT_HASHES";
    // tree_of lists folders with a trailing slash, so four bucket folders and ten files are
    // expected.
    EXPECT_EQ(tree_of(out),
              (std::vector<std::string>{
                  "2ha_KORVELv5_0001/", "2ha_KORVELv5_0001/KORVELv5_0001__FILE_000001.2ha",
                  "2ha_KORVELv5_0001/KORVELv5_0001__FILE_000002.2ha", "2ha_KORVELv5_0002/",
                  "2ha_KORVELv5_0002/KORVELv5_0002__FILE_000001.2ha", "2ha_KORVELv5_0002/KORVELv5_0002__FILE_000002.2ha",
                  "hash_KORVELv5_0001/", "hash_KORVELv5_0001/KORVELv5_0001__FILE_000001.hash",
                  "hash_KORVELv5_0001/KORVELv5_0001__FILE_000002.hash",
                  "hash_KORVELv5_0001/KORVELv5_0001__FILE_000002.hash.ots", "hash_KORVELv5_0002/",
                  "hash_KORVELv5_0002/KORVELv5_0002__FILE_000001.hash",
                  "hash_KORVELv5_0002/KORVELv5_0002__FILE_000002.hash",
                  "hash_KORVELv5_0002/KORVELv5_0002__FILE_000002.hash.ots"}));
    EXPECT_EQ(read_text(out / "hash_KORVELv5_0002/KORVELv5_0002__FILE_000002.hash.ots"), "y.hash.ots");
    EXPECT_EQ(read_text(out / "2ha_KORVELv5_0001/KORVELv5_0001__FILE_000001.2ha"), "x.2ha");
    EXPECT_EQ(result->pairs, 2u);
    EXPECT_EQ(result->rows, 4u);

    // The map goes beside ZC, under the side's name.
    const auto maps = files_starting(base() / "Maps_Provenance/BASELINE", "korvel_rename_map_v5___");
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0], result->map_path);
    Json map = read_json(maps[0]);
    EXPECT_TRUE(map["created_utc"].is_string());
    // created_utc differs from run to run, so its type is checked and it is then nulled before the
    // exact comparison.
    map["created_utc"] = nullptr;
    // Without include_paths both roots are null, and rows without a companion carry a null
    // hash_ots.
    const Json expected = Json::parse(R"({
        "created_utc": null, "version": "korvel_rename_v5", "packet_root": null, "out_root": null,
        "pairs": 2, "rows": 4,
        "policy": {"read_only_input": true, "writes_new_tree": true, "file_anonymization": true,
                   "bucket_prefixed_stems": true, "strict": false, "no_paths_in_mapping_by_default": true,
                   "ots_optional": true},
        "mappings": [
          {"bucket_id": "KORVELv5_0001", "old_basename": "x", "new_stem": "KORVELv5_0001__FILE_000001",
           "hash": "KORVELv5_0001__FILE_000001.hash", "hash_ots": null, "twoha": "KORVELv5_0001__FILE_000001.2ha"},
          {"bucket_id": "KORVELv5_0001", "old_basename": "y", "new_stem": "KORVELv5_0001__FILE_000002",
           "hash": "KORVELv5_0001__FILE_000002.hash", "hash_ots": "KORVELv5_0001__FILE_000002.hash.ots",
           "twoha": "KORVELv5_0001__FILE_000002.2ha"},
          {"bucket_id": "KORVELv5_0002", "old_basename": "x", "new_stem": "KORVELv5_0002__FILE_000001",
           "hash": "KORVELv5_0002__FILE_000001.hash", "hash_ots": null, "twoha": "KORVELv5_0002__FILE_000001.2ha"},
          {"bucket_id": "KORVELv5_0002", "old_basename": "y", "new_stem": "KORVELv5_0002__FILE_000002",
           "hash": "KORVELv5_0002__FILE_000002.hash", "hash_ots": "KORVELv5_0002__FILE_000002.hash.ots",
           "twoha": "KORVELv5_0002__FILE_000002.2ha"}]})");
    // Comparing dumps also fixes the order of keys and of rows.
    EXPECT_EQ(map.dump(), expected.dump());
    EXPECT_EQ(stdout_text, "[DONE] korvel_rename_v5 complete\n   packet_root: " + (base() / "pkt").string() +
                               "\n   out_root   : " + out.string() + "\n   pairs      : 2\n   rows       : 4\n" +
                               "   map        : " + maps[0].string() + "\n");
    EXPECT_TRUE(fs::exists(dir / "pkt/hash_KORVELv5_0001/x.hash"));  // sources untouched
}

// The map's rows are laid out by hand: its text must be exactly the pretty
// form of the value it holds, names that need escaping or replacing included.
TEST_F(Rename, MapTextIsThePrettyFormOfItsValue) {
    // The stems hold a quote and backslash, a tab, valid multi-byte UTF-8 and an invalid byte.
    // They test escaping and replacement in the hand-built map text.
    const std::vector<std::string> stems = {"plain", "q\"uo\\te", "tab\there", "caf\xC3\xA9", "bad\xFF"};
    for (const auto& stem : stems) {
        dir.write("pkt/hash_KORVELv5_0001/" + stem + ".hash", stem);
        dir.write("pkt/2ha_KORVELv5_0001/" + stem + ".2ha", stem);
    }
    dir.write("pkt/hash_KORVELv5_0001/plain.hash.ots", "ots");
    write_pair(dir, "pkt", "0002", {"x.hash"}, {"x.2ha"});
    // Both layouts are tried because include_paths adds the two root strings to the text.
    for (const bool include_paths : {false, true}) {
        auto opts = options();
        opts.include_paths = include_paths;
        auto result = run(opts);
        ASSERT_TRUE(result) << result.error().full();
        const std::string text = read_text(result->map_path);
        const auto value = parse_json(text);
        ASSERT_TRUE(value) << value.error().full();
        // The written text must equal json_pretty of its own parsed value byte for byte.
        EXPECT_EQ(text, json_pretty(*value));
        // Five stems in bucket 0001 plus x in 0002 make six rows.
        EXPECT_EQ(value->at("rows"), 6u);
        std::vector<std::string> old_names;
        for (const auto& row : value->at("mappings")) old_names.push_back(row.at("old_basename"));
        // The invalid byte becomes the UTF-8 replacement character. Rows keep byte order within
        // bucket 0001, followed by 0002's x.
        EXPECT_EQ(old_names, (std::vector<std::string>{"bad\xEF\xBF\xBD", "caf\xC3\xA9", "plain", "q\"uo\\te",
                                                       "tab\there", "x"}));
        // Both outputs are removed so the next run does not meet an existing out-root.
        fs::remove_all(dir / "ZC");
        fs::remove_all(dir / "Maps_Provenance");
    }
}

// include_paths fills packet_root and out_root with canonical paths, while the policy flag still
// reads true.
TEST_F(Rename, IncludePathsRecordsBothRoots) {
    write_pair(dir, "pkt", "0001", {"x.hash"}, {"x.2ha"});
    auto opts = options();
    opts.include_paths = true;
    auto result = run(opts);
    ASSERT_TRUE(result) << result.error().full();
    const Json map = read_json(result->map_path);
    EXPECT_EQ(map["packet_root"], (base() / "pkt").string());
    EXPECT_EQ(map["out_root"], (base() / "ZC/BASELINE/02_AUDIT_HASHES").string());
    EXPECT_EQ(map["policy"]["no_paths_in_mapping_by_default"], true);
}

// Loose mode passes over stray files, while strict stops on any non-dot name not expected on its
// side. Companions and .2ha files without a partner are left out. A bucket with no .hash files, or
// with .hash files lacking partners, stops the run; the missing-partners message counts four stems
// but shows three, a, b and d, in sorted order.
TEST_F(Rename, WhatIsCopiedAndWhatStopsTheTool) {
    struct Case {
        std::string name;
        std::vector<std::string> hash, twoha;
        bool strict;
        std::string error;  // empty: success; "{pkt}" stands for the packet root
        // Hash-side names as the loop abbreviates them; the length is also the expected 2ha-side
        // count, since each copied hash has one partner.
        std::vector<std::string> copied_hash_side = {};
    };
    const std::vector<Case> cases = {
        {"stray file passed over", {"x.hash", "notes.txt"}, {"x.2ha", "n.txt"}, false, "", {"F1.hash"}},
        {"stray file with strict", {"x.hash", "notes.txt"}, {"x.2ha"}, true,
         "Unexpected file in hash bucket (fail closed): {pkt}/hash_KORVELv5_0001/notes.txt"},
        {"stray 2ha-side file with strict", {"x.hash"}, {"x.2ha", "x.hash.ots"}, true,
         "Unexpected file in 2ha bucket (fail closed): {pkt}/2ha_KORVELv5_0001/x.hash.ots"},
        {"dot names never stop it", {"x.hash", ".DS_Store", ".y.hash"}, {"x.2ha", ".z"}, true, "", {"F1.hash"}},
        {"partnerless 2ha and ots left out", {"x.hash", "o.hash.ots"}, {"x.2ha", "w.2ha"}, false, "", {"F1.hash"}},
        {"extra 2ha files copied only when partnered", {"b.hash"}, {"a.2ha", "b.2ha", "c.2ha"}, false, "", {"F1.hash"}},
        {"no hash files", {"x.hash.ots"}, {"x.2ha"}, false, "No .hash files found in bucket: {pkt}/hash_KORVELv5_0001"},
        {"missing partners", {"a.hash", "b.hash", "c.hash", "d.hash", "e.hash"}, {"c.2ha"}, false,
         R"(Missing .2ha for 4 basename(s) in {pkt}/2ha_KORVELv5_0001: e.g. ["a", "b", "d"])"},
    };
    for (const auto& c : cases) {
        TempDir d;
        write_pair(d, "pkt", "0001", c.hash, c.twoha);
        ::testing::internal::CaptureStdout();
        // Each case runs on its own TempDir with strict as the case says, and the captured text is
        // discarded.
        auto result = rename_v5({d / "pkt", d / "out", c.strict, false, false});
        ::testing::internal::GetCapturedStdout();
        if (c.error.empty()) {
            ASSERT_TRUE(result) << c.name << ": " << result.error().full();
            std::vector<std::string> copied;
            for (const auto& f : tree_of(d / "out/hash_KORVELv5_0001"))
                copied.push_back("F" + f.substr(f.find("FILE_") + 10));
            EXPECT_EQ(copied, c.copied_hash_side) << c.name;
            // An equal count on the 2ha side means every copied .hash got exactly one partner and
            // no extra .2ha slipped through.
            EXPECT_EQ(tree_of(d / "out/2ha_KORVELv5_0001").size(), c.copied_hash_side.size()) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            std::string message = c.error;
            // Messages use the canonical packet root, which replaces the single {pkt}.
            message.replace(message.find("{pkt}"), 5, fs::canonical(d / "pkt").string());
            EXPECT_EQ(result.error().message(), message) << c.name;
        }
    }

    // Only regular files are copied: a pipe bearing a companion's name is
    // passed over like any other entry that is neither file nor folder.
    {
        TempDir d;
        write_pair(d, "pkt", "0001", {"x.hash"}, {"x.2ha"});
        // The pipe carries a companion's name, but it is not a regular file, so even strict mode
        // passes it over and hash_ots stays null.
        ASSERT_EQ(::mkfifo((d / "pkt/hash_KORVELv5_0001/x.hash.ots").c_str(), 0644), 0);
        ::testing::internal::CaptureStdout();
        auto result = rename_v5({d / "pkt", d / "out", true, false, false});
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(result) << result.error().full();
        EXPECT_EQ(tree_of(d / "out/hash_KORVELv5_0001"),
                  std::vector<std::string>{"KORVELv5_0001__FILE_000001.hash"});
        EXPECT_TRUE(read_json(result->map_path)["mappings"][0]["hash_ots"].is_null());
    }

    // A folder inside a bucket stops it whatever `strict` says.
    write_pair(dir, "pkt", "0001", {"x.hash", "sub/y.hash"}, {"x.2ha"});
    auto nested = run(options(false));
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().message(), "Nested dir under hash bucket (should be flattened): " +
                                            (base() / "pkt/hash_KORVELv5_0001/sub").string());
}

// Every structural problem of the packet is refused before the output root is created.
TEST_F(Rename, RefusalsBeforeAnythingIsWritten) {
    struct Case {
        std::string name;
        std::vector<std::string> dirs;  // folders (with one x file each) in the packet
        std::string error;              // "{pkt}" stands for the packet root
    };
    // Missing twins are listed by id in sorted order, so 0001 comes before 0003 even though 0003's
    // folder was made first. A bucket whose name gives no KORVELv5 id, or that holds both hash_
    // and 2ha_ parts, is refused rather than left out.
    const std::vector<Case> cases = {
        {"no hash bucket", {"2ha_KORVELv5_0001", "notes"}, "No hash_KORVELv5_* dirs found in: {pkt}"},
        {"no 2ha bucket", {"hash_KORVELv5_0001"}, "No 2ha_KORVELv5_* dirs found in: {pkt}"},
        {"missing 2ha twins",
         {"hash_KORVELv5_0003", "hash_KORVELv5_0001", "2ha_KORVELv5_0002", "hash_KORVELv5_0002"},
         R"(Missing 2ha bucket(s) for: ["KORVELv5_0001", "KORVELv5_0003"])"},
        {"missing hash twin", {"hash_KORVELv5_0001", "2ha_KORVELv5_0001", "2ha_KORVELv5_0009"},
         R"(Missing hash bucket(s) for: ["KORVELv5_0009"])"},
        // Two buckets with one id: neither may silently replace the other.
        {"duplicate id", {"hash_KORVELv5_0001", "hash_KORVELv5_hash_0001", "2ha_KORVELv5_0001"},
         "Duplicate hash bucket id KORVELv5_0001 (fail closed):\n   first:  {pkt}/hash_KORVELv5_0001\n"
         "   second: {pkt}/hash_KORVELv5_hash_0001"},
        {"duplicate id through a pruned name", {"2ha_KORVELv5_0001", "sub__2ha_KORVELv5_0001", "hash_KORVELv5_0001"},
         "Duplicate 2ha bucket id KORVELv5_0001 (fail closed):\n   first:  {pkt}/2ha_KORVELv5_0001\n"
         "   second: {pkt}/sub__2ha_KORVELv5_0001"},
        // A bucket that did not go through the pairing would be left out of the copy.
        {"unpaired bucket", {"hash_KORVELv5_0001", "2ha_KORVELv5_0001", "sub__hash_x"},
         "Bucket dir is not paired (run pairing first, fail closed): {pkt}/sub__hash_x"},
        {"ambiguous name", {"hash_KORVELv5_0001", "2ha_KORVELv5_0001", "hash_a__2ha_KORVELv5_0002"},
         "Ambiguous bucket dir name (both hash_ and 2ha_ parts, fail closed): {pkt}/hash_a__2ha_KORVELv5_0002"},
    };
    for (const auto& c : cases) {
        TempDir d;
        // Each folder gets one file: x.2ha if its name begins with 2ha_, x.hash otherwise.
        for (const auto& f : c.dirs) d.write("pkt/" + f + "/x." + (f.find("2ha_") == 0 ? "2ha" : "hash"), "");
        auto result = rename_v5({d / "pkt", d / "ZC/out", false, false, false});
        ASSERT_FALSE(result) << c.name;
        std::string message = c.error;
        // Duplicate-id messages name the packet twice, so every {pkt} is replaced.
        for (size_t at; (at = message.find("{pkt}")) != std::string::npos;)
            message.replace(at, 5, fs::canonical(d / "pkt").string());
        EXPECT_EQ(result.error().message(), message) << c.name;
        EXPECT_FALSE(fs::exists(d / "ZC")) << c.name;
    }

    // No packet exists in the fixture's dir yet, so the run fails with just 'packet-root'.
    auto missing = run(options());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "packet-root");

    write_pair(dir, "pkt", "0001", {"x.hash"}, {"x.2ha"});
    dir.mkdir("ZC/BASELINE/02_AUDIT_HASHES");  // even an empty one
    auto exists = run(options());
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().message(),
              "out-root already exists (must not exist): " + (base() / "ZC/BASELINE/02_AUDIT_HASHES").string());
    // The output root is removed so the link cases below are refused for their link alone.
    fs::remove_all(dir / "ZC");

    // The map names the evidence: a linked map folder would carry it elsewhere.
    const fs::path elsewhere = dir.mkdir("elsewhere");
    // A link at Maps_Provenance or at the side folder inside it is refused, and nothing reaches
    // its target.
    for (const char* linked : {"Maps_Provenance", "Maps_Provenance/BASELINE"}) {
        fs::create_directories((dir / linked).parent_path());
        fs::create_directory_symlink(elsewhere, dir / linked);
        auto refused = run(options());
        ASSERT_FALSE(refused) << linked;
        EXPECT_EQ(refused.error().message(), "Output folder is a link (fail closed): " + (base() / linked).string());
        EXPECT_TRUE(fs::is_empty(elsewhere));
        // remove_all on a link removes the link, not the folder it points to, so elsewhere stays
        // for the next round.
        fs::remove_all(dir / "ZC");
        fs::remove_all(dir / "Maps_Provenance");
    }

    // A link inside a bucket is refused before any output is made, whatever it points at.
    fs::create_symlink("/", dir / "pkt/hash_KORVELv5_0001/link");
    auto link = run(options());
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message(),
              "Symlink detected (fail closed): " + (base() / "pkt/hash_KORVELv5_0001/link").string());
    EXPECT_FALSE(fs::exists(dir / "ZC"));
}

TEST_F(Rename, RepeatedSuffixesCopyEachFileWithItsOwnPartner) {
    // Both x.hash and x.hash.hash reach the copy, each with the .2ha of the
    // same stem and as many suffixes.
    write_pair(dir, "pkt", "0001", {"x.hash", "x.hash.hash", "x.hash.hash.ots", "w.hash"},
               {"w.2ha", "x.2ha", "x.2ha.2ha"});
    auto result = run(options());
    ASSERT_TRUE(result) << result.error().full();
    const fs::path out = base() / "ZC/BASELINE/02_AUDIT_HASHES";
    const fs::path h = out / "hash_KORVELv5_0001";
    const fs::path t = out / "2ha_KORVELv5_0001";
    // The stems w, x and x.hash sort to 000001, 000002 and 000003.
    EXPECT_EQ(read_text(h / "KORVELv5_0001__FILE_000001.hash"), "w.hash");
    EXPECT_EQ(read_text(h / "KORVELv5_0001__FILE_000002.hash"), "x.hash");
    EXPECT_EQ(read_text(t / "KORVELv5_0001__FILE_000002.2ha"), "x.2ha");
    EXPECT_EQ(read_text(h / "KORVELv5_0001__FILE_000003.hash"), "x.hash.hash");
    // x.hash.hash.ots follows stem x.hash, so FILE_000003 gets the companion.
    EXPECT_EQ(read_text(h / "KORVELv5_0001__FILE_000003.hash.ots"), "x.hash.hash.ots");
    EXPECT_EQ(read_text(t / "KORVELv5_0001__FILE_000003.2ha"), "x.2ha.2ha");
    // x has no companion of its own, so FILE_000002 has none.
    EXPECT_FALSE(fs::exists(h / "KORVELv5_0001__FILE_000002.hash.ots"));
    const Json map = read_json(result->map_path);
    std::vector<std::string> old;
    for (const auto& m : map["mappings"]) old.push_back(m["old_basename"]);
    // old_basename keeps the stem with its inner .hash, which is how the two x files stay apart.
    EXPECT_EQ(old, (std::vector<std::string>{"w", "x", "x.hash"}));

    // Without its own partner the second file stops the tool.
    TempDir d;
    write_pair(d, "pkt", "0001", {"x.hash", "x.hash.hash"}, {"x.2ha"});
    // x.hash.hash needs x.2ha.2ha; with only x.2ha present, the stem x.hash is reported missing.
    auto lone = rename_v5({d / "pkt", d / "out", false, false, false});
    ASSERT_FALSE(lone);
    EXPECT_EQ(lone.error().message(), "Missing .2ha for 1 basename(s) in " +
                                          fs::canonical(d / "pkt/2ha_KORVELv5_0001").string() +
                                          R"(: e.g. ["x.hash"])");
}

// The map folder goes into the parent of the deepest ZC above the output root, matched in any
// letter case, and then into the folder just below that ZC. With no such ZC it goes inside the
// output root. In a/ZC/b/zC/c/d the deepest is zC, so the map lands in a/ZC/b/Maps_Provenance/c.
TEST(RenameMapDir, BesideTheNearestEnclosingZc) {
    struct Case {
        std::string out_root, expected;  // below a fresh folder
    };
    const std::vector<Case> cases = {
        {"o/zc/AUDIT/02_AUDIT_HASHES", "o/Maps_Provenance/AUDIT"},
        {"o/ZC/BASELINE/02_AUDIT_HASHES", "o/Maps_Provenance/BASELINE"},
        {"o/Zc/02_AUDIT_HASHES", "o/Maps_Provenance/02_AUDIT_HASHES"},
        {"o/x/02_AUDIT_HASHES", "o/x/02_AUDIT_HASHES/Maps_Provenance"},
        {"o/ZC", "o/ZC/Maps_Provenance"},  // the output root itself never counts
        {"a/ZC/b/zC/c/d", "a/ZC/b/Maps_Provenance/c"},
        {"o/ZCX/y", "o/ZCX/y/Maps_Provenance"},
        {"ZC/a", "Maps_Provenance/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out_root);
        // Each case gets a fresh TempDir because the output root must not exist.
        TempDir dir;
        write_pair(dir, "pkt", "0001", {"x.hash"}, {"x.2ha"});
        ::testing::internal::CaptureStdout();
        auto result = rename_v5({dir / "pkt", dir / c.out_root, false, false, false});
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(result) << result.error().full();
        // Paths are compared after canonicalising the TempDir, as the tool reports them.
        EXPECT_EQ(result->map_path.parent_path(), fs::canonical(dir.path()) / c.expected);
    }
}

TEST_F(Rename, OutputRootIsNormalisedBeforeTheMapIsPlaced) {
    // T/ZC/sub/ZC/.. is T/ZC/sub: the map must go beside the real ZC, not into it.
    write_pair(dir, "pkt", "0001", {"x.hash"}, {"x.2ha"});
    auto opts = options();
    // The path is resolved lexically before the ZC search, so the trailing ZC/.. is not taken for
    // an enclosing ZC.
    opts.out_root = dir / "ZC/sub/ZC/..";
    auto result = run(opts);
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(result->out_root, base() / "ZC/sub");
    EXPECT_EQ(result->map_path.parent_path(), base() / "Maps_Provenance/sub");
    EXPECT_EQ(tree_of(base() / "ZC"),
              (std::vector<std::string>{"sub/", "sub/2ha_KORVELv5_0001/", "sub/2ha_KORVELv5_0001/KORVELv5_0001__FILE_000001.2ha",
                                        "sub/hash_KORVELv5_0001/",
                                        "sub/hash_KORVELv5_0001/KORVELv5_0001__FILE_000001.hash"}));
    // resolve_out_root removes . and .. and a trailing slash even for folders that do not exist
    // yet.
    EXPECT_EQ(resolve_out_root(dir / "a/./b/../c/").string(), (base() / "a/c").string());
}

TEST_F(Rename, MapFromTheSameSecondIsNeverReplaced) {
    // stamp_clock gives a fixed time, and the map already present is expected to carry the name
    // that time yields. Creating the map fails instead of replacing it, and the old text stays.
    write_pair(dir, "pkt", "0001", {"x.hash"}, {"x.2ha"});
    dir.write("Maps_Provenance/BASELINE/korvel_rename_map_v5___20250102T030405Z.json", "first");
    auto opts = options();
    opts.clock = stamp_clock;
    auto result = run(opts);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "File exists (os error 17)");
    for (const auto& p : files_starting(dir / "Maps_Provenance/BASELINE", "korvel_rename_map"))
        EXPECT_EQ(read_text(p), "first");
}

// With deletion on, the packet's parent out/BASELINE is removed when it holds only the packet and
// 02_AUDIT_HASHES. The deletion is printed last.
TEST_F(Rename, DeleteSourceRemovesTheNonZeroCustodyFolders) {
    // The workflows' layout: out/BASELINE/{PACKET, 02_AUDIT_HASHES} copied into out/ZC/BASELINE.
    write_pair(dir, "out/BASELINE/PACKET", "0001", {"x.hash"}, {"x.2ha"});
    dir.write("out/BASELINE/02_AUDIT_HASHES/BASELINE/hash_a/x.hash", "");
    // The fifth flag turns on source deletion.
    RenameV5Options opts{dir / "out/BASELINE/PACKET", dir / "out/ZC/BASELINE/02_AUDIT_HASHES", false, false, true};
    auto result = run(opts);
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_TRUE(result->run_root_removed);
    EXPECT_FALSE(fs::exists(dir / "out/BASELINE"));
    EXPECT_TRUE(stdout_text.ends_with("[DONE] Deleted non-zero-custody dir: " + (base() / "out/BASELINE").string() +
                                      "\n"));
    EXPECT_EQ(files_starting(dir / "out/Maps_Provenance/BASELINE", "korvel_rename_map").size(), 1u);
    // Four entries: the two bucket folders and one file in each.
    EXPECT_EQ(tree_of(dir / "out/ZC/BASELINE/02_AUDIT_HASHES").size(), 4u);

    // A run folder holding anything else stays, silently.
    TempDir d;
    write_pair(d, "out/BASELINE/PACKET", "0001", {"x.hash"}, {"x.2ha"});
    d.write("out/BASELINE/keep.txt", "");
    ::testing::internal::CaptureStdout();
    // The packet is removed, but out/BASELINE stays because keep.txt is in it, and nothing about
    // deletion is printed.
    auto kept = rename_v5({d / "out/BASELINE/PACKET", d / "out/ZC/BASELINE/x", false, false, true});
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(kept) << kept.error().full();
    EXPECT_FALSE(kept->run_root_removed);
    EXPECT_EQ(tree_of(d / "out/BASELINE"), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(out.find("Deleted"), std::string::npos);
}

// The clean-up removes only the run folder that the given packet path names:
// a side folder or a packet folder that is a link leads to someone else's
// folders, which stay whole, and so does the link.
TEST_F(Rename, DeleteSourceNeverRemovesWhatALinkLeadsTo) {
    struct Case {
        const char* what;
        const char* link;    // below out/, to elsewhere/
        const char* packet;  // the packet's folder below elsewhere/
    };
    const Case cases[] = {
        {"side folder is a link", "BASELINE", "PACKET"},
        {"packet folder is a link", "BASELINE/PACKET", "pkt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        write_pair(d, std::string("elsewhere/") + c.packet, "0001", {"x.hash"}, {"x.2ha"});
        d.write("elsewhere/02_AUDIT_HASHES/BASELINE/hash_a/x.hash", "");
        const fs::path target = d / "elsewhere";
        const fs::path link = d / "out" / c.link;
        fs::create_directories(link.parent_path());
        // In the packet-folder case the link points at elsewhere/pkt; in the side-folder case it
        // points at elsewhere itself, so out/BASELINE/PACKET resolves to elsewhere/PACKET.
        fs::create_directory_symlink(c.packet == std::string("pkt") ? target / c.packet : target, link);
        const auto before = tree_of(target);

        ::testing::internal::CaptureStdout();
        auto result =
            rename_v5({d / "out/BASELINE/PACKET", d / "out/ZC/BASELINE/02_AUDIT_HASHES", false, false, true});
        const std::string out = ::testing::internal::GetCapturedStdout();
        // The copy still succeeds; only the deletion is withheld.
        ASSERT_TRUE(result) << result.error().full();
        EXPECT_FALSE(result->run_root_removed);
        EXPECT_EQ(out.find("Deleted"), std::string::npos);
        EXPECT_TRUE(fs::is_symlink(link));
        // The target tree is unchanged, packet included.
        EXPECT_EQ(tree_of(target), before);
        EXPECT_EQ(tree_of(d / "out/ZC/BASELINE/02_AUDIT_HASHES").size(), 4u);
    }
}

TEST_F(Rename, DeleteSourceNeverDeletesTheCopy) {
    // The output root lies inside the packet, so deleting the packet would delete the copy. The
    // run fails, but the copy and the map are already written, the map inside the output root
    // because no ZC encloses it, and the sources remain.
    write_pair(dir, "pkt", "0001", {"x.hash"}, {"x.2ha"});
    RenameV5Options opts{dir / "pkt", dir / "pkt/inner/out", false, false, true};
    auto result = run(opts);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Refusing to delete " + (base() / "pkt").string() +
                                            " because it contains out_root: " + (base() / "pkt/inner/out").string());
    EXPECT_TRUE(fs::exists(dir / "pkt/hash_KORVELv5_0001/x.hash"));
    EXPECT_EQ(files_starting(dir / "pkt/inner/out/Maps_Provenance", "korvel_rename_map").size(), 1u);
}

}  // namespace
}  // namespace ostraval
