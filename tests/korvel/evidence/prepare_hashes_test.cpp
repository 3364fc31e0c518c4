/*
 * Tests for the hash preparation step: parse_2ha reading a RIPEMD-160 digest from a ".2ha" file,
 * folder_digest combining per-basename pairs into a path-free folder digest, and prepare_hashes
 * copying evidence files into <run root>/02_AUDIT_HASHES and writing korvel_hashes_index.json.
 * Each test builds a tree in a TempDir, runs the tool through the prepare helper, which returns
 * the printed output beside the status, and checks the copies, the index records, the printed
 * summary or the exact error text. Both modes are covered: dir-gated, where only folders whose
 * names begin with "hash" or "2ha" in any letter case hold evidence, and harvest-anywhere. Later
 * tests change the tree through the before_copies hook, race two harvests on threads, and cap file
 * size to force a failed copy.
 */
#include "korvel/evidence/prepare_hashes.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "korvel/utils/digest.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/presence.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::read_text;
using testing::TempDir;

// Each RIPEMD-160 constant is derived from its SHA-256 hex, so an "a.hash" and "a.2ha" built from
// kShaA and kRmdA form a matching pair.
const std::string kShaA = sha256_hex("evidence a");
const std::string kRmdA = ripemd160_of_sha256_hex(kShaA).value();
const std::string kShaB = sha256_hex("evidence b");
const std::string kRmdB = ripemd160_of_sha256_hex(kShaB).value();

using Outcome = testing::Printed;
using testing::error_of;
using testing::read_json;

// The argument order differs from the options: this helper takes harvest_anywhere before strict,
// while PrepareHashesOptions holds strict third and harvest_anywhere fourth, so the call swaps
// them back; strict defaults to false.
Outcome prepare(const fs::path& source, const fs::path& run_root, bool harvest_anywhere, bool strict = false) {
    return testing::printed([&] { return prepare_hashes(PrepareHashesOptions{source, run_root, strict, harvest_anywhere}); });
}

// Every successful run writes its index at this fixed place under the run root.
Json index_of(const fs::path& run_root) { return read_json(run_root / "02_AUDIT_HASHES" / "korvel_hashes_index.json"); }

// Each case is written to its own file and parsed; a success must equal the lowercase 40-digit
// digest, and a failure's message must equal the expected prefix followed by that file's path.
TEST(Parse2ha, Table) {
    const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
    const std::string lower = "abcdef0123456789abcdef0123456789abcdef01";
    struct Case {
        std::string content;
        std::string expected;  // digest, or the start of the error message
        bool ok;
    };
    // Accepted forms, as the rows show: bare hex, trimmed and lowered; a JSON object whose
    // ripemd160, rmd160 or RIPEMD160 key holds the hex, also trimmed; or any text holding a run of
    // at least 40 hex digits. Runs of 16 and 39 digits do not count, and the sixth row fails
    // despite a good rmd160 value because ripemd160 holds a number.
    const std::vector<Case> cases = {
        {lower + "\n", lower, true},
        {"  " + upper + "  \n", lower, true},
        {"{\"ripemd160\": \"  " + upper + " \"}", lower, true},
        {"{\"rmd160\": \"" + lower + "\"}", lower, true},
        {"{\"RIPEMD160\": \"" + lower + "\", \"rmd160\": \"nope\"}", lower, true},
        // The first key present decides, even when it holds no text.
        {"{\"ripemd160\": 5, \"rmd160\": \"" + lower + "\"}", "Invalid ripemd160 in .2ha JSON: ", false},
        {"{\"other\": \"" + lower + "\"}", "Invalid ripemd160 in .2ha JSON: ", false},
        {"{\"ripemd160\": \"abc\"}", "Invalid ripemd160 in .2ha JSON: ", false},
        {"{not json " + lower + "}", "Invalid JSON in ", false},
        // A 64-digit SHA-256 yields its first 40 digits; a token inside text counts.
        {kShaA, kShaA.substr(0, 40), true},
        {"ripemd160=" + upper + ";", lower, true},
        {"xyz 0123456789abcdef z " + lower.substr(0, 39) + " none", "No 40-hex token found in .2ha: ", false},
        {" \n\t ", "Empty .2ha: ", false},
        {"", "Empty .2ha: ", false},
    };
    // The file name carries the case index, so each expected error path is distinct and a failing
    // row can be traced by its number.
    TempDir dir;
    for (size_t i = 0; i < cases.size(); ++i) {
        const fs::path p = dir.write("case" + std::to_string(i) + ".2ha", cases[i].content);
        const auto got = parse_2ha(p);
        if (cases[i].ok) {
            ASSERT_TRUE(got) << i << ": " << got.error().full();
            EXPECT_EQ(*got, cases[i].expected) << i;
        } else {
            ASSERT_FALSE(got) << i << ": " << *got;
            // message() is the top-level text only; full(), printed on unexpected results, also
            // carries any chained causes.
            EXPECT_EQ(got.error().message(), cases[i].expected + p.string()) << i;
        }
    }
    // A file that does not exist fails at opening, with "open " and the path rather than any of
    // the table's messages.
    const auto missing = parse_2ha(dir / "none.2ha");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "open " + (dir / "none.2ha").string());
}

// An empty list yields neither digest; otherwise the SHA-256 covers one "name:sha:rmd\n" line per
// entry, sorted by name, so neither paths nor input order change it, and the RIPEMD-160 is taken
// over that SHA-256 hex. For "a" the hashed text is "a:", 64 hex digits, ":", 40 hex digits and a
// newline.
TEST(FolderDigest, PathFreeAndOrderFree) {
    EXPECT_FALSE(folder_digest({}).folder_sha256);
    EXPECT_FALSE(folder_digest({}).folder_ripemd160);

    const auto one = folder_digest({{"a", kShaA, kRmdA}});
    ASSERT_TRUE(one.folder_sha256);
    EXPECT_EQ(*one.folder_sha256, sha256_hex("a:" + kShaA + ":" + kRmdA + "\n"));
    EXPECT_EQ(*one.folder_ripemd160, ripemd160_of_sha256_hex(*one.folder_sha256).value());

    const auto ab = folder_digest({{"a", kShaA, kRmdA}, {"b", kShaB, kRmdB}});
    const auto ba = folder_digest({{"b", kShaB, kRmdB}, {"a", kShaA, kRmdA}});
    EXPECT_EQ(ab.folder_sha256, ba.folder_sha256);
    EXPECT_EQ(*ab.folder_sha256,
              sha256_hex("a:" + kShaA + ":" + kRmdA + "\nb:" + kShaB + ":" + kRmdB + "\n"));
}

// In dir-gated mode only the "hash_01" folder is copied: its three files, the ".hash.ots" stamp
// included, arrive byte for byte, while "docs" with its stray text file and ".DS_Store" is passed
// over entirely.
TEST(PrepareHashes, DirGatedCopiesKeepsTimesAndWritesTheIndex) {
    TempDir dir;
    const fs::path src = dir / "src";
    const fs::path unit = src / "REGULATORY-RUN1/evidence/hash_01";
    testing::write_text(unit / "a.hash", kShaA + "\n");
    testing::write_text(unit / "a.hash.ots", "ots");
    testing::write_text(unit / "a.2ha", kRmdA);
    testing::write_text(src / "REGULATORY-RUN1/docs/notes.txt", "passed over");
    testing::write_text(src / "REGULATORY-RUN1/docs/.DS_Store", "");
    // utimensat takes the access time first and the modification time second; the copy must keep
    // the modification time 1234567890, checked below.
    const struct timespec times[2] = {{1000000000, 0}, {1234567890, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (unit / "a.hash").c_str(), times, 0), 0);

    const fs::path run_root = dir / "out/run";  // created with its parents
    const Outcome run = prepare(src, run_root, false);
    ASSERT_TRUE(run.status) << run.status.error().full();

    const fs::path copy = run_root / "02_AUDIT_HASHES/REGULATORY-RUN1/evidence/hash_01";
    EXPECT_EQ(read_text(copy / "a.hash"), kShaA + "\n");
    EXPECT_EQ(read_text(copy / "a.hash.ots"), "ots");
    EXPECT_EQ(read_text(copy / "a.2ha"), kRmdA);
    EXPECT_FALSE(fs::exists(run_root / "02_AUDIT_HASHES/REGULATORY-RUN1/docs"));
    struct stat st{};
    ASSERT_EQ(::stat((copy / "a.hash").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);

    const Json index = index_of(run_root);
    std::vector<std::string> keys;
    for (const auto& [k, v] : index.items()) keys.push_back(k);
    // The index keys must come out in this order, so the writer keeps insertion order rather than
    // sorting them.
    EXPECT_EQ(keys, (std::vector<std::string>{"created_utc", "total_hash_dirs", "hash_dirs", "updated_utc", "policy"}));
    EXPECT_EQ(index["total_hash_dirs"], 1);
    EXPECT_EQ(index["created_utc"].get<std::string>().size(), 20u);
    EXPECT_TRUE(index["updated_utc"].contains("korvel_prepare_hashes_v5"));
    const auto digest = folder_digest({{"a", kShaA, kRmdA}});
    // The record is parsed with placeholder values and filled in afterwards, since sizes and
    // digests are computed at run time.
    const Json expected_record = Json::parse(R"({"run_id": "REGULATORY-RUN1", "kind": "hash",
        "source_dir_rel": "REGULATORY-RUN1/evidence/hash_01",
        "korvel_dir_rel": "02_AUDIT_HASHES/REGULATORY-RUN1/evidence/hash_01",
        "file_count": 3, "total_bytes": 0, "folder_sha256": "", "folder_ripemd160": ""})");
    Json record = expected_record;
    // total_bytes sums all three files: 64 digits plus a newline is 65, "ots" is 3 and the
    // RIPEMD-160 is 40, so 108; file_count 3 includes the stamp, but only the "a" pair feeds the
    // folder digest.
    record["total_bytes"] = kShaA.size() + 1 + 3 + kRmdA.size();
    record["folder_sha256"] = *digest.folder_sha256;
    record["folder_ripemd160"] = *digest.folder_ripemd160;
    EXPECT_EQ(index["hash_dirs"][0].dump(), record.dump());
    // The policy block records the suffix allow-list, both mode flags as passed and two fixed
    // flags; comparing dump() strings also checks key order.
    EXPECT_EQ(index["policy"].dump(),
              R"({"allowed_suffixes":[".hash",".2ha",".hash.ots"],"strict":false,"harvest_anywhere":false,)"
              R"("path_free_folder_digest":true,"no_absolute_paths":true})");
    // The index is pretty-printed with two-space indentation and has no trailing newline.
    const std::string raw = read_text(run_root / "02_AUDIT_HASHES/korvel_hashes_index.json");
    EXPECT_NE(raw.back(), '\n');
    EXPECT_NE(raw.find("\n  \"total_hash_dirs\": 1,"), std::string::npos);

    // The printed summary names the index path, the record count and the mode; the mode reads
    // HARVEST_ANYWHERE in the other mode.
    EXPECT_EQ(run.out, "[DONE] korvel_prepare_hashes_v5 complete\n   index: " +
                           (run_root / "02_AUDIT_HASHES/korvel_hashes_index.json").string() +
                           "\n   total_hash_dirs records: 1\n   mode: DIR_GATED\n");
}

// Both roots end in "case" but only one has a parent of the same name; both must give identical
// records and the same copy path.
TEST(PrepareHashes, DirGatedPathBelowTheRunIdIsRelativeToTheRunFolder) {
    // Without run folders the source root is the run; its name "case" also
    // occurs higher up in the path, which must not move the copy.
    for (const char* root : {"case/case", "mycase/case"}) {
        TempDir dir;
        const fs::path src = dir / root;
        testing::write_text(src / "sub/hash_a/x.hash", kShaA);
        const Outcome run = prepare(src, dir / "run", false);
        ASSERT_TRUE(run.status) << root << ": " << run.status.error().full();
        EXPECT_TRUE(fs::exists(dir / "run/02_AUDIT_HASHES/case/sub/hash_a/x.hash")) << root;
        const Json rec = index_of(dir / "run")["hash_dirs"][0];
        EXPECT_EQ(rec["run_id"], "case");
        EXPECT_EQ(rec["source_dir_rel"], "sub/hash_a");
        EXPECT_EQ(rec["korvel_dir_rel"], "02_AUDIT_HASHES/case/sub/hash_a");
    }
}

// Records are sorted by the byte order of the source path, which puts "2HA_x" before "Hash_a"
// before "hash_x"; a link to a unit folder is neither listed nor copied.
TEST(PrepareHashes, DirGatedUnits) {
    TempDir dir;
    const fs::path src = dir / "src";
    // Twins without pairs inside their own units; a nested unit; an empty unit;
    // a hash-named folder in any letter case; a ".x.hash" artifact.
    testing::write_text(src / "REGULATORY-RUN1/hash_x/k.hash", kShaA);
    testing::write_text(src / "REGULATORY-RUN1/2HA_x/k.2ha", kRmdA);
    testing::write_text(src / "REGULATORY-RUN1/Hash_a/x.hash", kShaB);
    testing::write_text(src / "REGULATORY-RUN1/Hash_a/hash_b/.y.hash", kShaA);
    testing::write_text(src / "REGULATORY-RUN1/Hash_a/hash_b/.y.2ha", kRmdA);
    // "hashes_empty" counts as a unit by its name, so it gets a record with file_count 0, yet no
    // folder is created for it in the copy.
    dir.mkdir("src/REGULATORY-RUN1/hashes_empty/sub");
    fs::create_symlink(src / "REGULATORY-RUN1/hash_x", src / "REGULATORY-RUN1/hash_link");
    const Outcome run = prepare(src, dir / "run", false);
    ASSERT_TRUE(run.status) << run.status.error().full();

    const Json dirs = index_of(dir / "run")["hash_dirs"];
    std::vector<std::string> rels, kinds;
    for (const auto& rec : dirs) {
        rels.push_back(rec["source_dir_rel"]);
        kinds.push_back(rec["kind"]);
    }
    EXPECT_EQ(rels, (std::vector<std::string>{"REGULATORY-RUN1/2HA_x", "REGULATORY-RUN1/Hash_a",
                                              "REGULATORY-RUN1/Hash_a/hash_b", "REGULATORY-RUN1/hash_x",
                                              "REGULATORY-RUN1/hashes_empty"}));
    // kind follows the folder's name prefix: "2ha" for 2HA_x, "hash" for the rest.
    EXPECT_EQ(kinds, (std::vector<std::string>{"2ha", "hash", "hash", "hash", "hash"}));
    // Pairs form only within one unit, so k.hash and k.2ha in sibling units make no pair and both
    // digests stay null.
    EXPECT_TRUE(dirs[0]["folder_sha256"].is_null());  // 2HA_x: no .hash of its own
    EXPECT_TRUE(dirs[3]["folder_sha256"].is_null());  // hash_x: no .2ha of its own
    // The nested folder counts in both records and is copied once.
    EXPECT_EQ(dirs[1]["file_count"], 3);
    EXPECT_EQ(dirs[2]["file_count"], 2);
    EXPECT_EQ(*folder_digest({{".y", kShaA, kRmdA}}).folder_sha256, dirs[2]["folder_sha256"]);
    // The pair's name is the file name without its suffix, ".y"; being Hash_a's only pair, it
    // makes both folder digests equal.
    EXPECT_EQ(dirs[1]["folder_sha256"], dirs[2]["folder_sha256"]);  // x has no partner
    EXPECT_TRUE(fs::exists(dir / "run/02_AUDIT_HASHES/REGULATORY-RUN1/Hash_a/hash_b/.y.hash"));
    EXPECT_EQ(dirs[4]["file_count"], 0);
    EXPECT_FALSE(fs::exists(dir / "run/02_AUDIT_HASHES/REGULATORY-RUN1/hashes_empty"));
    EXPECT_FALSE(fs::exists(dir / "run/02_AUDIT_HASHES/REGULATORY-RUN1/hash_link"));

    // With strict, Hash_a is the first unit whose ".hash" lacks its partner.
    const Outcome strict = prepare(src, dir / "run2", false, true);
    // Under strict, units are checked in the same sorted order: 2HA_x, whose k.2ha has no .hash
    // beside it, raises no error, so Hash_a's lone "x" is reported first.
    EXPECT_EQ(error_of(strict), "Missing matching .2ha for basename 'x' under " + (src / "REGULATORY-RUN1/Hash_a").string());
    // With x.hash gone Hash_a holds only the ".y" pair, so the next failure is hash_x, whose k.2ha
    // sits in the other unit.
    fs::remove(src / "REGULATORY-RUN1/Hash_a/x.hash");
    EXPECT_EQ(error_of(prepare(src, dir / "run3", false, true)),
              "Missing matching .2ha for basename 'k' under " + (src / "REGULATORY-RUN1/hash_x").string());
}

// Inside a hash folder, at any depth, only names ending exactly in ".hash", ".2ha" or ".hash.ots"
// are allowed, so "x.HASH" fails; a hidden name such as ".DS_Store" is tolerated unless strict,
// and folders outside any unit, like "docs", are not checked even under strict.
TEST(PrepareHashes, DirGatedStraysInHashFolders) {
    struct Case {
        const char* rel;
        bool strict;
        bool ok;
        bool pipe = false;  // a named pipe instead of a regular file
    };
    // A pipe under a hidden name is tolerated like any hidden file, while a pipe under a plain or
    // evidence name is refused, strict or not.
    const std::vector<Case> cases = {
        {"hash_01/notes.txt", false, false}, {"hash_01/x.HASH", false, false},
        {"hash_01/.DS_Store", false, true},  {"hash_01/.DS_Store", true, false},
        {"hash_01/deep/er/notes.txt", false, false},
        {"docs/notes.txt", true, true},      {"docs/.DS_Store", true, true},
        {"hash_01/notes.pipe", false, false, true}, {"hash_01/.pipe", false, true, true},
        // A pipe or device under an evidence name is no evidence file: never
        // opened, and it stops the tool as the pruning tool stops on it.
        {"hash_01/p.hash", false, false, true}, {"hash_01/p.2ha", true, false, true},
        {"hash_01/deep/p.hash.ots", false, false, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        testing::write_text(dir / "src/REGULATORY-RUN1/hash_01/a.hash", kShaA);
        testing::write_text(dir / "src/REGULATORY-RUN1/hash_01/a.2ha", kRmdA);
        if (c.pipe) {
            fs::create_directories((dir / "src/REGULATORY-RUN1" / c.rel).parent_path());
            ASSERT_EQ(::mkfifo((dir / "src/REGULATORY-RUN1" / c.rel).c_str(), 0644), 0) << c.rel;
        } else {
            testing::write_text(dir / "src/REGULATORY-RUN1" / c.rel, "x");
        }
        const Outcome run = prepare(dir / "src", dir / "run", false, c.strict);
        if (c.ok) {
            EXPECT_TRUE(run.status) << c.rel << ": " << error_of(run);
        } else {
            EXPECT_EQ(error_of(run), "Disallowed file found in hash tree: " + (dir / "src/REGULATORY-RUN1" / c.rel).string())
                << c.rel;
            // A refused run prints nothing: the summary lines appear only on success.
            EXPECT_EQ(run.out, "");
        }
    }
}

// Named "hash_01", the root is both the run, giving run_id "hash_01", and the unit, giving an
// empty source_dir_rel.
TEST(PrepareHashes, DigestTextsUnderStrictAndNot) {
    TempDir dir;
    // The source root is itself the run and, by its name, the one unit.
    const fs::path src = dir / "hash_01";
    // Without strict a ".hash" is not checked as hex: its text, trimmed and lowered to "not a
    // digest", goes into the folder digest as is.
    testing::write_text(src / "a.hash", "  NOT A DIGEST \n");
    testing::write_text(src / "a.2ha", kRmdA);
    const Outcome loose = prepare(src, dir / "run", false);
    ASSERT_TRUE(loose.status) << error_of(loose);
    const Json rec = index_of(dir / "run")["hash_dirs"][0];
    EXPECT_EQ(rec["run_id"], "hash_01");
    EXPECT_EQ(rec["source_dir_rel"], "");
    EXPECT_EQ(rec["korvel_dir_rel"], "02_AUDIT_HASHES/hash_01");
    EXPECT_EQ(rec["folder_sha256"], *folder_digest({{"a", "not a digest", kRmdA}}).folder_sha256);
    EXPECT_TRUE(fs::exists(dir / "run/02_AUDIT_HASHES/hash_01/a.hash"));

    // Strict refuses that same text and names the .hash file.
    const Outcome strict = prepare(src, dir / "run2", false, true);
    EXPECT_EQ(error_of(strict), "Invalid sha256 in " + (src / "a.hash").string());

    // A ".2ha" holding no 40-hex token fails even without strict, with parse_2ha's message.
    testing::write_text(src / "a.2ha", "no digest here");
    const Outcome bad_2ha = prepare(src, dir / "run3", false);
    EXPECT_EQ(error_of(bad_2ha), "No 40-hex token found in .2ha: " + (src / "a.2ha").string());
}

TEST(PrepareHashes, RunDiscovery) {
    TempDir dir;
    const fs::path src = dir / "src";
    for (const char* run : {"REGULATORY-RUN10", "REGULATORY-RUN2", "regulatory-run3", "elsewhere/REGULATORY-RUN6"})
        testing::write_text(src / run / "x.hash", kShaA);
    testing::write_text(src / "REGULATORY-RUN4", "a file");
    // A link to a folder counts as a run, and its walk goes through the link.
    fs::create_symlink(src / "elsewhere/REGULATORY-RUN6", src / "REGULATORY-RUN5");
    const Outcome run = prepare(src, dir / "run", true);
    ASSERT_TRUE(run.status) << error_of(run);
    std::vector<std::string> ids;
    const Json dirs = index_of(dir / "run")["hash_dirs"];
    for (const auto& rec : dirs) {
        ids.push_back(rec["run_id"]);
        EXPECT_EQ(rec["file_count"], 1);
        EXPECT_EQ(rec["korvel_dir_rel"], "02_AUDIT_HASHES/" + rec["run_id"].get<std::string>() + "/HARVEST_ALL");
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"REGULATORY-RUN10", "REGULATORY-RUN2", "REGULATORY-RUN5"}));
    EXPECT_TRUE(fs::exists(dir / "run/02_AUDIT_HASHES/REGULATORY-RUN5/HARVEST_ALL/x.hash"));
}

// Harvest-anywhere copies every file ending in an allowed suffix, keeping its path within the run
// under HARVEST_ALL; without strict, ordinary files, hidden names, upper-case suffixes, pipes and
// links are left behind with no error.
TEST(PrepareHashes, HarvestAnywhere) {
    TempDir dir;
    const fs::path run1 = dir / "src/REGULATORY-RUN1";
    testing::write_text(run1 / "a/b/x.hash", kShaA);
    testing::write_text(run1 / "a/b/readme.txt", "not copied");
    testing::write_text(run1 / "c/x.2ha", kRmdA);
    testing::write_text(run1 / "top.hash.ots", "ots");
    testing::write_text(run1 / "d/.x.hash", kShaB);
    testing::write_text(run1 / "d/y.HASH", kShaB);
    ASSERT_EQ(::mkfifo((run1 / "d/pipe.hash").c_str(), 0644), 0);  // never opened
    // The link points at a real evidence file but is not followed; only x.hash's own copy appears.
    fs::create_symlink(run1 / "a/b/x.hash", run1 / "c/linked.hash");
    dir.mkdir("src/REGULATORY-RUN2/empty");

    const Outcome run = prepare(dir / "src", dir / "run", true);
    ASSERT_TRUE(run.status) << error_of(run);
    EXPECT_EQ(run.out.substr(run.out.rfind("mode")), "mode: HARVEST_ANYWHERE\n");
    // Absence below is checked with symlink_status, so even a dangling link left at one of these
    // names would count as present.
    const fs::path all = dir / "run/02_AUDIT_HASHES/REGULATORY-RUN1/HARVEST_ALL";
    EXPECT_TRUE(fs::exists(all / "a/b/x.hash"));
    EXPECT_TRUE(fs::exists(all / "c/x.2ha"));
    EXPECT_TRUE(fs::exists(all / "top.hash.ots"));
    for (const char* absent : {"a/b/readme.txt", "d", "c/linked.hash"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(all / absent))) << absent;

    const Json dirs = index_of(dir / "run")["hash_dirs"];
    ASSERT_EQ(dirs.size(), 2u);
    EXPECT_EQ(dirs[0]["kind"], "harvest_anywhere");
    EXPECT_EQ(dirs[0]["source_dir_rel"], "REGULATORY-RUN1");
    // The three copies are x.hash, x.2ha and top.hash.ots; x.hash in a/b and x.2ha in c pair by
    // basename across folders, giving the one-entry digest of "x".
    EXPECT_EQ(dirs[0]["file_count"], 3);
    EXPECT_EQ(dirs[0]["folder_sha256"], *folder_digest({{"x", kShaA, kRmdA}}).folder_sha256);
    // An empty run still yields a record, with zero counts, null digests and an empty HARVEST_ALL
    // folder.
    EXPECT_EQ(dirs[1]["file_count"], 0);
    EXPECT_EQ(dirs[1]["total_bytes"], 0);
    EXPECT_TRUE(dirs[1]["folder_sha256"].is_null());
    EXPECT_TRUE(dirs[1]["folder_ripemd160"].is_null());
    EXPECT_TRUE(fs::is_directory(dir / "run/02_AUDIT_HASHES/REGULATORY-RUN2/HARVEST_ALL"));

    // With strict, a folder that mixes artifacts with other files stops the
    // tool, naming the first listed entry that is neither hidden nor
    // evidence-named: here the sub-folder "aa", listed before the stray file.
    dir.mkdir("src/REGULATORY-RUN1/a/b/aa");
    // a/b now lists "aa", "readme.txt" and "x.hash"; "aa" comes first, so it is the entry named,
    // while without strict the same readme was passed over above.
    const Outcome strict = prepare(dir / "src", dir / "run2", true, true);
    EXPECT_EQ(error_of(strict), "Disallowed file in mixed directory: " + (run1 / "a/b/aa").string());

    // A named pipe beside an artifact mixes the folder like any other file.
    TempDir piped;
    // R has no run folders, so it is itself the run.
    testing::write_text(piped / "src/R/x.hash", kShaA);
    testing::write_text(piped / "src/R/x.2ha", kRmdA);
    ASSERT_EQ(::mkfifo((piped / "src/R/notes").c_str(), 0644), 0);
    EXPECT_EQ(error_of(prepare(piped / "src/R", piped / "run", true, true)),
              "Disallowed file in mixed directory: " + (piped / "src/R/notes").string());
}

// The run root lies inside the unit being harvested; in both modes the record still counts one
// file, so the tool's own copies are not taken as evidence.
TEST(PrepareHashes, RunRootInsideTheSourceTreeNeverHarvestsItsOwnCopies) {
    for (const bool anywhere : {false, true}) {
        TempDir dir;
        const fs::path unit = dir / "src/REGULATORY-RUN1/hash_01";
        testing::write_text(unit / "a.hash", kShaA);
        const Outcome run = prepare(dir / "src", unit / "run", anywhere);
        ASSERT_TRUE(run.status) << error_of(run);
        const Json dirs = index_of(unit / "run")["hash_dirs"];
        ASSERT_EQ(dirs.size(), 1u);
        EXPECT_EQ(dirs[0]["file_count"], 1);
    }
}

// docs is not a unit, so in dir-gated mode its x.hash is not evidence; the tool creates the
// harvest tree, finds nothing and leaves it empty.
TEST(PrepareHashes, NothingToHarvestInDirGatedMode) {
    TempDir dir;
    testing::write_text(dir / "src/REGULATORY-RUN1/docs/x.hash", kShaA);
    const Outcome run = prepare(dir / "src", dir / "run", false);
    EXPECT_EQ(error_of(run), "No hash artifacts discovered. Nothing copied.");
    EXPECT_TRUE(fs::is_empty(dir / "run/02_AUDIT_HASHES"));
}

TEST(PrepareHashes, RefusesToStart) {
    TempDir dir;
    testing::write_text(dir / "src/hash_01/a.hash", kShaA);
    testing::write_text(dir / "file", "");

    // A missing source root is refused before the run root is made; error_of shows only the top
    // message, which is the option's name.
    EXPECT_EQ(error_of(prepare(dir / "none", dir / "run", false)), "source-root");
    // The reply stays the field's name; the chain behind it names the path.
    const auto missing = prepare_hashes(PrepareHashesOptions{dir / "none", dir / "run", false, false});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full(), "source-root: " + (dir / "none").string() + ": No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir / "run"));
    // An existing file given as source root, or as run root, is refused with its path on an
    // indented second line.
    EXPECT_EQ(error_of(prepare(dir / "file", dir / "run", false)),
              "Source root not found or not a directory:\n    " + (dir / "file").string());
    EXPECT_EQ(error_of(prepare(dir / "src", dir / "file", false)),
              "KORVEL run root is not a directory:\n    " + (dir / "file").string());

    // Names that begin with "." may wait in the harvest tree; anything else
    // stops the tool before anything is copied.
    testing::write_text(dir / "ok/02_AUDIT_HASHES/.gitkeep", "");
    dir.mkdir("ok/02_AUDIT_HASHES/.cache");
    EXPECT_TRUE(prepare(dir / "src", dir / "ok", false).status);

    testing::write_text(dir / "busy/02_AUDIT_HASHES/old.txt", "");
    EXPECT_EQ(error_of(prepare(dir / "src", dir / "busy", false)),
              "KORVEL target hash directory is not empty: " + (dir / "busy/02_AUDIT_HASHES").string() +
                  "\n    To preserve zero-contamination, korvel_prepare_hashes_v5 will not run.");
    // Copies would go under a folder named after the source root, "src"; refusal comes before it
    // is made.
    EXPECT_FALSE(fs::exists(dir / "busy/02_AUDIT_HASHES/src"));
    // A second run on a filled harvest tree is refused the same way.
    EXPECT_FALSE(prepare(dir / "src", dir / "ok", false).status);

    // A harvest tree, or a run's folder in it, that is a link would send the
    // copies elsewhere.
    const fs::path elsewhere = dir.mkdir("elsewhere");
    dir.mkdir("linked");
    fs::create_directory_symlink(elsewhere, dir / "linked/02_AUDIT_HASHES");
    // The harvest tree itself is a link to "elsewhere"; the tool refuses it instead of writing
    // through it.
    EXPECT_EQ(error_of(prepare(dir / "src", dir / "linked", false)),
              "Output folder is a link (fail closed): " + (dir / "linked/02_AUDIT_HASHES").string());
    dir.mkdir("linked_run/02_AUDIT_HASHES");
    // The run folder takes the source root's name ".src"; being hidden it passes the emptiness
    // check, so only the link check stops it.
    fs::create_directory_symlink(elsewhere, dir / "linked_run/02_AUDIT_HASHES/.src");
    testing::write_text(dir / ".src/hash_01/a.hash", kShaA);
    EXPECT_EQ(error_of(prepare(dir / ".src", dir / "linked_run", false)),
              "Output folder is a link (fail closed): " + (dir / "linked_run/02_AUDIT_HASHES/.src").string());
    // Neither refusal wrote anything through its link.
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A copy that fails midway (a full disk) is not left under its name: a later
// look at the harvest must not take half a digest file for a whole one. The
// copies made before it stay whole.
TEST(PrepareHashes, AFailedCopyLeavesNoFileUnderItsName) {
    TempDir dir;
    const fs::path unit = dir / "src/REGULATORY-RUN1/hash_01";
    // a.2ha sorts before a.hash and is copied first, within the limit; a.hash's 65 bytes exceed it
    // and fail with EFBIG, error 27.
    testing::write_text(unit / "a.2ha", kRmdA);           // 40 bytes: fits
    testing::write_text(unit / "a.hash", kShaA + "\n");  // 65 bytes: does not
    const fs::path run_root = dir / "run";
    Outcome run;
    {
        // The limit holds only in this block, so the reads below are not bound by it.
        testing::FileSizeLimit full(kRmdA.size());
        run = prepare(dir / "src", run_root, false);
    }
    EXPECT_EQ(error_of(run), "File too large (os error 27)");
    const fs::path copy = run_root / "02_AUDIT_HASHES/REGULATORY-RUN1/hash_01";
    EXPECT_EQ(read_text(copy / "a.2ha"), kRmdA);
    // exists_no_follow also catches a link left at the name; neither the failed copy nor the index
    // may exist.
    EXPECT_FALSE(exists_no_follow(copy / "a.hash"));
    EXPECT_FALSE(exists_no_follow(run_root / "02_AUDIT_HASHES/korvel_hashes_index.json"));
}

// The tree changes between the walk and the copies: a file the walk saw is
// swapped for a link to a file outside every root, or for a pipe, or a pipe
// is planted at a copy's name. Each stops the harvest with the path, at
// once, and no byte of the outside file reaches the harvest.
TEST(PrepareHashes, AFileSwappedAfterTheWalkIsRefusedNeverFollowedOrWaitedOn) {
    // Each case alters b.hash, or the name its copy will take, inside before_copies, which runs
    // after the walk and before the copies.
    enum class Swap { SourceToLink, SourceToPipe, PipeAtTarget };
    struct Case {
        const char* what;
        Swap swap;
        bool harvest_anywhere;
        std::string message;  // "{src}" and "{dst}" stand for the paths
    };
    const std::vector<Case> cases = {
        {"a link to an outside file", Swap::SourceToLink, false, "Symlink detected (fail closed): {src}"},
        {"a link, harvesting anywhere", Swap::SourceToLink, true, "Symlink detected (fail closed): {src}"},
        {"a pipe", Swap::SourceToPipe, false, "Not a regular file (fail closed): {src}"},
        {"a pipe at the copy's name", Swap::PipeAtTarget, false, "Copy target is not a regular file (refused): {dst}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // The expected messages are built from this resolved root, so they carry paths in the same
        // form the tool reports.
        const fs::path root = fs::canonical(dir.path());
        // Would pass for a digest: a harvest that read it would index it.
        const std::string secret = sha256_hex("a private file");
        // The outside file holds a valid SHA-256 hex, so any copy or index entry fed from it would
        // carry this exact text, which the scan below looks for.
        testing::write_text(root / "private.txt", secret);
        const fs::path unit = root / "src/REGULATORY-RUN1/hash_01";
        testing::write_text(unit / "a.hash", kShaA);
        testing::write_text(unit / "b.hash", kShaB);
        const fs::path run_root = root / "run";
        const fs::path copies = run_root / "02_AUDIT_HASHES/REGULATORY-RUN1" /
                                (c.harvest_anywhere ? "HARVEST_ALL/hash_01" : "hash_01");
        const fs::path src = unit / "b.hash";
        const fs::path dst = copies / "b.hash";

        // Strict stays off, so only the swap can stop the run.
        PrepareHashesOptions options{root / "src", run_root, false, c.harvest_anywhere};
        options.before_copies = [&] {
            if (c.swap == Swap::PipeAtTarget) {
                fs::create_directories(dst.parent_path());
                ASSERT_EQ(::mkfifo(dst.c_str(), 0600), 0);
                return;
            }
            fs::remove(src);
            if (c.swap == Swap::SourceToLink) {
                fs::create_symlink(root / "private.txt", src);
            } else {
                ASSERT_EQ(::mkfifo(src.c_str(), 0600), 0);
            }
        };
        std::string message = c.message;
        // Each placeholder is replaced by the actual path before comparing.
        if (const size_t at = message.find("{src}"); at != std::string::npos) message.replace(at, 5, src.string());
        if (const size_t at = message.find("{dst}"); at != std::string::npos) message.replace(at, 5, dst.string());
        // The harvest runs in a child process through outcome_in_child, whose result is the error
        // text compared here.
        EXPECT_EQ(testing::outcome_in_child([&] { return prepare_hashes(options); }), message);

        // A stopped harvest writes no index, and no regular file anywhere under the run root may
        // contain the outside file's text.
        EXPECT_FALSE(exists_no_follow(run_root / "02_AUDIT_HASHES/korvel_hashes_index.json"));
        for (const auto& entry : fs::recursive_directory_iterator(run_root)) {
            if (!entry.is_regular_file()) continue;
            EXPECT_EQ(read_text(entry.path()).find(secret), std::string::npos) << entry.path();
        }
        // The planted pipe is left in place, not replaced by a copy.
        if (c.swap == Swap::PipeAtTarget) {
            EXPECT_EQ(fs::symlink_status(dst).type(), fs::file_type::fifo);
        }
    }
}

// Two harvests into one run root at once: exactly one of them wins, and the
// loser is refused with the path it found taken, never a bare "File exists".
// Whether a round races for the index or the loser comes late enough to be
// refused up front is up to the scheduler, hence the rounds.
TEST(PrepareHashes, TheLoserOfTwoHarvestsIntoOneRunRootIsToldWhichPath) {
    TempDir dir;
    // Sixty pairs make each harvest long enough for the two runs to overlap; the source root has
    // no run folders, so it is itself the run.
    for (int i = 0; i < 60; ++i) {
        testing::write_text(dir / fmt::format("src/hash_01/f{}.hash", i), kShaA);
        testing::write_text(dir / fmt::format("src/2ha_01/f{}.2ha", i), kRmdA);
    }
    for (int round = 0; round < 12; ++round) {
        // Each round uses a fresh run root, so an earlier winner's copies cannot decide the next
        // round.
        const fs::path run_root = dir / fmt::format("run{}", round);
        Status first;
        Status second;
        // One harvest runs on a second thread while the main thread runs the other; second is read
        // only after join.
        std::thread other([&] { second = prepare_hashes({dir / "src", run_root, false, false}); });
        first = prepare_hashes({dir / "src", run_root, false, false});
        other.join();
        // Exactly one of the two statuses succeeds.
        ASSERT_NE(bool(first), bool(second)) << "round " << round;
        const Error& lost = first ? second.error() : first.error();
        // The loser's top message names the run root or a path below it.
        ASSERT_NE(lost.message().find(run_root.string()), std::string::npos) << lost.full();
    }
}

// Every name in the source tree is checked before any output: invalid UTF-8 or a control character
// in any path component stops the tool, and the run root is never created. The message escapes
// each bad byte as "\x" plus two upper-case hex digits and names the path only down to the first
// bad component, as the "sub\x1b" and "hash_\xc3" rows show.
TEST(PrepareHashes, NamesThatCannotBeCarriedStopBeforeAnythingIsWritten) {
    struct Case {
        std::string rel;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"hash_01/bad\xff.hash", "Name is not valid UTF-8: {}/hash_01/bad\\xFF.hash"},
        {"hash_01/two\nlines.hash", "Name holds a control character: {}/hash_01/two\\x0Alines.hash"},
        {"sub\x1b/hash_01/a.hash", "Name holds a control character: {}/sub\\x1B"},
        {"hash_\xc3/a.hash", "Name is not valid UTF-8: {}/hash_\\xC3"},
    };
    // Both modes apply the check, including to components outside any unit, such as "sub\x1b".
    for (const bool anywhere : {false, true}) {
        for (const auto& c : cases) {
            TempDir dir;
            const fs::path run1 = dir / "src/REGULATORY-RUN1";
            testing::write_text(run1 / "hash_00/a.hash", kShaA);
            testing::write_text(run1 / c.rel, kShaA);
            const Outcome run = prepare(dir / "src", dir / "run", anywhere);
            std::string expected = c.message;
            // "{}" stands for the run folder's path.
            expected.replace(expected.find("{}"), 2, run1.string());
            EXPECT_EQ(error_of(run), expected);
            EXPECT_FALSE(fs::exists(dir / "run"));
        }
    }
}

}  // namespace
}  // namespace ostraval
