/*
 * Tests prune_hashpackets, which walks a source root for artifact folders whose names start with
 * hash_ or 2ha_ and copies each one into a fresh destination under its relative path joined by
 * '__'. It keeps only allowlisted evidence files, removes folders left empty and seals the result
 * with a mapping JSON and PACKET_DIGEST.txt. Each test builds a tree in a TempDir and runs the
 * tool through prune. It then checks the destination with tree, the map with only_map and
 * read_json, and the captured console text. The last test checks remove_empty_dirs on its own.
 */
#include "korvel/evidence/prune_hashpackets.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "korvel/utils/digest.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/walker.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::read_text;
using testing::TempDir;

using Outcome = testing::Printed;
using testing::error_of;
using testing::read_json;

// Runs prune_hashpackets with the flags in the order PruneHashpacketsOptions takes them, every
// flag defaulting to off. It returns the status together with the text the run printed, so a test
// can check both.
Outcome prune(const fs::path& src, const fs::path& dst, bool dry_run = false, bool keep_empty_dirs = false,
              bool skip_digest = false, bool allow_unexpected = false) {
    return testing::printed([&] { return prune_hashpackets(
        PruneHashpacketsOptions{src, dst, dry_run, keep_empty_dirs, skip_digest, allow_unexpected}); });
}

// Every file below root as "rel" (links as "rel@"), in walk order.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    // Lists non-folder entries by relative path and empty folders with a trailing slash. A folder
    // left empty shows up, while a folder holding files is implied by its files.
    auto st = walk_tree(root, [&](const WalkEntry& e) {
        if (e.kind == EntryKind::Directory) {
            // An empty rel is the walked root itself, which is never listed even when empty.
            if (!e.rel.empty() && fs::is_empty(e.path)) out.push_back(e.rel.native() + "/");
        } else {
            out.push_back(e.rel.native());
        }
        return WalkStep::Continue;
    });
    // A failed walk is recorded as a test failure, yet the entries gathered so far are still
    // returned.
    EXPECT_TRUE(st);
    return out;
}

fs::path only_map(const fs::path& dst) {
    // The map's name carries a varying stamp after this prefix, so it is found by prefix and the
    // first match is returned.
    for (const auto& e : fs::directory_iterator(dst))
        if (e.path().filename().string().starts_with("korvel_packet_map_v5_1___")) return e.path();
    // ADD_FAILURE does not stop the test; the empty path makes later reads of the map fail visibly
    // instead.
    ADD_FAILURE() << "no map in " << dst;
    return {};
}

// Five artifact folders are found: RUN1/sub/hash_abc, RUN1/2ha_abc, hash_a, hash_a/hash_b and
// hash_junk. A nested one such as hash_a/hash_b is copied twice, once inside its parent's copy and
// again on its own as hash_a__hash_b. RUN1/notes.txt lies outside every artifact folder and is
// ignored.
TEST(PruneHashpackets, CopiesArtifactFoldersUnderFlatNamesAndSealsThePacket) {
    TempDir dir;
    const fs::path src = dir / "src";
    testing::write_text(src / "RUN1/sub/hash_abc/x.hash", "S1");
    testing::write_text(src / "RUN1/sub/hash_abc/x.hash.ots", "O1");
    testing::write_text(src / "RUN1/sub/hash_abc/deep/y.hash", "S2");
    testing::write_text(src / "RUN1/2ha_abc/x.2ha", "R1");
    testing::write_text(src / "RUN1/notes.txt", "outside every artifact folder");
    testing::write_text(src / "hash_a/hash_b/z.hash", "S3");
    // hash_junk holds only a skipped file, so its copy ends empty and is removed again.
    testing::write_text(src / "hash_junk/.DS_Store", "");
    const fs::path dst = dir / "out/packet";
    const Outcome o = prune(src, dst);
    ASSERT_TRUE(o.status) << error_of(o);

    const fs::path map_path = only_map(dst);
    // Upper-case PACKET_DIGEST.txt comes first and the map, whose name starts with 'k', comes
    // last; other tests rely on this ordering when they trim both ends. A top-level folder such as
    // hash_a keeps its own name.
    const std::vector<std::string> expected_tree = {
        "PACKET_DIGEST.txt", "RUN1__2ha_abc/x.2ha", "RUN1__sub__hash_abc/deep/y.hash",
        "RUN1__sub__hash_abc/x.hash", "RUN1__sub__hash_abc/x.hash.ots", "hash_a/hash_b/z.hash",
        "hash_a__hash_b/z.hash", map_path.filename().string()};
    EXPECT_EQ(tree(dst), expected_tree);

    // The digest: "{rel}\n{sha256}\n" per file in byte order of the relative
    // paths; neither the map nor PACKET_DIGEST.txt enters it.
    std::string lines;
    for (const auto& [rel, content] : std::vector<std::pair<std::string, std::string>>{
             {"RUN1__2ha_abc/x.2ha", "R1"}, {"RUN1__sub__hash_abc/deep/y.hash", "S2"},
             {"RUN1__sub__hash_abc/x.hash", "S1"}, {"RUN1__sub__hash_abc/x.hash.ots", "O1"},
             {"hash_a/hash_b/z.hash", "S3"}, {"hash_a__hash_b/z.hash", "S3"}})
        lines += rel + "\n" + sha256_hex(content) + "\n";
    // Six files enter the digest, because z.hash copied twice counts once per copy; that also
    // gives packet_digest_filecount 6.
    const std::string digest = sha256_hex(lines);

    const Json map = read_json(map_path);
    // Keys are collected in the map's stored order, so the comparison fixes the field order, not
    // only the set of fields.
    std::vector<std::string> keys;
    for (const auto& [k, v] : map.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"created_utc", "version", "src_root", "dst_root",
                                              "artifact_dirs_found", "copied_dirs", "removed_empty_dirs",
                                              "packet_digest_sha256", "packet_digest_filecount", "policy"}));
    EXPECT_EQ(map["version"], "korvel_prune_hashpackets_v5_1_canonical");
    EXPECT_EQ(map["src_root"], src.string());
    EXPECT_EQ(map["dst_root"], dst.string());
    EXPECT_EQ(map["artifact_dirs_found"], 5);
    EXPECT_EQ(map["removed_empty_dirs"], 1);  // the copy of hash_junk
    EXPECT_EQ(map["packet_digest_sha256"], digest);
    EXPECT_EQ(map["packet_digest_filecount"], 6);
    // Builds one expected copied_dirs entry from absolute source and destination paths and the
    // number of files copied from that folder.
    auto copied = [&](const char* from, const char* to, int files) {
        return Json::object({{"src", (src / from).string()}, {"dst", (dst / to).string()}, {"files_copied", files}});
    };
    // Entries follow source path order. hash_abc reports 3 because deep/y.hash is copied too, and
    // hash_junk reports 0 because .DS_Store is skipped; comparing dumps fixes key order as well.
    EXPECT_EQ(map["copied_dirs"].dump(), Json::array({copied("RUN1/2ha_abc", "RUN1__2ha_abc", 1),
                                                      copied("RUN1/sub/hash_abc", "RUN1__sub__hash_abc", 3),
                                                      copied("hash_a", "hash_a", 1),
                                                      copied("hash_a/hash_b", "hash_a__hash_b", 1),
                                                      copied("hash_junk", "hash_junk", 0)})
                                             .dump());
    EXPECT_EQ(map["policy"].dump(),
              R"({"allowed_file_suffixes":[".hash",".2ha",".hash.ots"],"fail_on_unexpected":true,)"
              R"("symlink_fail_closed":true,"destination_naming":"relpath_from_src_root joined by '__' to avoid collisions"})");

    // The digest file repeats the digest and the count and ends with the same created_utc as the
    // map.
    EXPECT_EQ(read_text(dst / "PACKET_DIGEST.txt"), "packet_digest_sha256: " + digest +
                                                        "\nfile_count: 6\ncreated_utc: " +
                                                        map["created_utc"].get<std::string>() + "\n");
    // The whole console text is fixed: header lines, the mode, a blank line, then the two written
    // paths and [DONE].
    EXPECT_EQ(o.out, "[INFO] src-root: " + src.string() + "\n[INFO] dst-root: " + dst.string() +
                         "\n[INFO] artifact dirs found: 5\n"
                         "[INFO] allowlist: [\".hash\", \".2ha\", \".hash.ots\"]\n"
                         "[INFO] fail_on_unexpected: true\n[MODE] EXECUTE\n\n"
                         "[INFO] wrote mapping JSON: " + map_path.string() +
                         "\n[INFO] wrote packet digest: " + (dst / "PACKET_DIGEST.txt").string() + "\n[DONE]\n");
}

// The same relative tree is copied from roots at different depths into different destinations and
// must yield identical digest text. Only created_utc may differ, so each text is cut there.
TEST(PruneHashpackets, DigestDependsOnlyOnRelativePathsAndContents) {
    TempDir dir;
    testing::write_text(dir / "one/deep/er/hash_x/a.hash", "A");
    testing::write_text(dir / "one/deep/er/hash_x/a.2ha", "B");
    testing::write_text(dir / "two/hash_x/a.hash", "A");
    testing::write_text(dir / "two/hash_x/a.2ha", "B");
    ASSERT_TRUE(prune(dir / "one/deep/er", dir / "p1").status);
    ASSERT_TRUE(prune(dir / "two", dir / "elsewhere/p2").status);
    const std::string d1 = read_text(dir / "p1/PACKET_DIGEST.txt");
    const std::string d2 = read_text(dir / "elsewhere/p2/PACKET_DIGEST.txt");
    EXPECT_EQ(d1.substr(0, d1.find("created_utc")), d2.substr(0, d2.find("created_utc")));

    // Another content gives another digest.
    testing::write_text(dir / "two/hash_x/a.2ha", "C");
    ASSERT_TRUE(prune(dir / "two", dir / "p3").status);
    const std::string d3 = read_text(dir / "p3/PACKET_DIGEST.txt");
    // The first 86 characters are the 22 of 'packet_digest_sha256: ' plus the 64 hex digits, so
    // only the digest itself is compared.
    EXPECT_NE(d1.substr(0, 86), d3.substr(0, 86));

    // Without a digest: nulls in the map and no PACKET_DIGEST.txt.
    const Outcome skipped = prune(dir / "two", dir / "p4", false, false, true);
    ASSERT_TRUE(skipped.status);
    EXPECT_FALSE(fs::exists(dir / "p4/PACKET_DIGEST.txt"));
    const Json map = read_json(only_map(dir / "p4"));
    EXPECT_TRUE(map["packet_digest_sha256"].is_null());
    EXPECT_TRUE(map["packet_digest_filecount"].is_null());
    // Nothing about the digest is printed either.
    EXPECT_EQ(skipped.out.find("packet digest"), std::string::npos);
}

// Allowlisted suffixes are copied, and .DS_Store, Thumbs.db and dot-prefixed names are skipped
// silently. Any other name stops the run unless allow_unexpected is set, in which case it is
// skipped. A.HASH and x.hash.bak show that suffixes match case-sensitively and only at the end of
// the name.
TEST(PruneHashpackets, FileClasses) {
    struct Case {
        const char* name;
        bool allow_unexpected;
        const char* outcome;  // "copied", "skipped" or "error"
    };
    const std::vector<Case> cases = {
        {"x.hash", false, "copied"},     {"x.2ha", false, "copied"},   {"x.hash.ots", false, "copied"},
        {".DS_Store", false, "skipped"}, {"Thumbs.db", false, "skipped"}, {".x.hash", false, "skipped"},
        {"notes.txt", false, "error"},   {"A.HASH", false, "error"},   {"x.hash.bak", false, "error"},
        {"notes.txt", true, "skipped"},  {"A.HASH", true, "skipped"},
    };
    for (const auto& c : cases) {
        // Each case gets its own TempDir because the destination must not exist.
        TempDir dir;
        // keep.hash keeps dst/hash_1 non-empty, so only the sub folder's fate depends on the case.
        testing::write_text(dir / "src/hash_1/keep.hash", "K");
        testing::write_text(dir / "src/hash_1/sub" / c.name, "X");
        const Outcome o = prune(dir / "src", dir / "dst", false, false, false, c.allow_unexpected);
        const std::string outcome = std::string(c.outcome);
        if (outcome == "error") {
            // The error names the full source path of the offending file.
            EXPECT_EQ(error_of(o), "Unexpected file in hash subtree (fail closed): " + (dir / "src/hash_1/sub" / c.name).string())
                << c.name;
            continue;
        }
        ASSERT_TRUE(o.status) << c.name << ": " << error_of(o);
        EXPECT_EQ(fs::exists(dir / "dst/hash_1/sub" / c.name), outcome == "copied") << c.name;
        // A sub-folder left empty is removed again.
        EXPECT_EQ(fs::exists(dir / "dst/hash_1/sub"), outcome == "copied") << c.name;
    }
}

// src/a__b/hash_x and src/a/b/hash_x both flatten to a__b__hash_x. '/' sorts before '_', so
// a/b/hash_x is copied first and a__b/hash_x then finds its destination taken.
TEST(PruneHashpackets, Collisions) {
    TempDir dir;
    testing::write_text(dir / "src/a__b/hash_x/one.hash", "1");
    testing::write_text(dir / "src/a/b/hash_x/two.hash", "2");
    const Outcome o = prune(dir / "src", dir / "dst");
    // Processing order is by path text: a/b/hash_x first.
    EXPECT_EQ(error_of(o), "Collision: destination already exists: " + (dir / "dst/a__b__hash_x").string());
    // The first copy stays, and no map or digest is written after the collision.
    EXPECT_EQ(tree(dir / "dst"), (std::vector<std::string>{"a__b__hash_x/two.hash"}));
}

// A source root named hash_root has an empty relative path, so its copy keeps the name hash_root,
// while hash_inner is copied both inside it and on its own.
TEST(PruneHashpackets, SourceRootThatIsItselfAnArtifactFolderKeepsItsName) {
    TempDir dir;
    testing::write_text(dir / "hash_root/a.hash", "A");
    testing::write_text(dir / "hash_root/hash_inner/b.hash", "B");
    const Outcome o = prune(dir / "hash_root", dir / "dst");
    ASSERT_TRUE(o.status) << error_of(o);
    const auto files = tree(dir / "dst");
    // Dropping the first entry, PACKET_DIGEST.txt, and the last, the map, leaves only the copied
    // evidence.
    EXPECT_EQ(std::vector<std::string>(files.begin() + 1, files.end() - 1),
              (std::vector<std::string>{"hash_inner/b.hash", "hash_root/a.hash", "hash_root/hash_inner/b.hash"}));
}

// With the destination inside hash_a, copying hash_a passes over the packet being built, so only
// x.hash is copied and counted.
TEST(PruneHashpackets, DestinationInsideAnArtifactFolderIsNotCopiedIntoItself) {
    TempDir dir;
    testing::write_text(dir / "src/hash_a/x.hash", "A");
    const fs::path dst = dir / "src/hash_a/packet";
    const Outcome o = prune(dir / "src", dst);
    ASSERT_TRUE(o.status) << error_of(o);
    const auto files = tree(dst);
    EXPECT_EQ(std::vector<std::string>(files.begin() + 1, files.end() - 1), std::vector<std::string>{"hash_a/x.hash"});
    EXPECT_EQ(read_json(only_map(dst))["packet_digest_filecount"], 1);
}

// Every refusal happens before anything is printed or created: a missing root, a root that is a
// file, a root with no artifact folders, a link inside an artifact folder and an existing
// destination.
TEST(PruneHashpackets, RefusalsLeaveTheDiskUnchanged) {
    TempDir dir;
    testing::write_text(dir / "plain/RUN1/x.hash", "A");
    testing::write_text(dir / "src/hash_1/x.hash", "A");
    dir.mkdir("existing");
    testing::write_text(dir / "linked/hash_1/x.hash", "A");
    // The link points at a folder holding evidence, yet the run must refuse rather than follow it.
    fs::create_symlink(dir / "plain", dir / "linked/hash_1/link");
    testing::write_text(dir / "file", "");

    struct Case {
        fs::path src;
        std::string message;
    };
    const std::vector<Case> cases = {
        {dir / "none", "src-root"},
        {dir / "file", "Source root not found: " + (dir / "file").string()},
        {dir / "plain", "No artifact directories starting with (\"hash_\", \"2ha_\") found under " + (dir / "plain").string()},
        {dir / "linked", "Symlink detected under src-root (fail closed): " + (dir / "linked/hash_1/link").string()},
    };
    for (const auto& c : cases) {
        // All cases share dir/dst, which works only because each refusal leaves it uncreated.
        const Outcome o = prune(c.src, dir / "dst");
        EXPECT_EQ(error_of(o), c.message);
        EXPECT_EQ(o.out, "");
        EXPECT_FALSE(fs::exists(dir / "dst"));
    }
    // An existing destination is refused even when empty, and it is left as it was.
    const Outcome o = prune(dir / "src", dir / "existing");
    EXPECT_EQ(error_of(o), "Destination already exists (must not exist): " + (dir / "existing").string());
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(fs::is_empty(dir / "existing"));
}

// A dry run prints what it would copy and write in source path order, 2ha_1 before hash_1. It
// creates no destination and prints no [DONE].
TEST(PruneHashpackets, DryRunWritesNothing) {
    TempDir dir;
    testing::write_text(dir / "src/R/hash_1/x.hash", "A");
    testing::write_text(dir / "src/R/2ha_1/x.2ha", "B");
    const fs::path dst = dir / "dst";
    const Outcome o = prune(dir / "src", dst, true);
    ASSERT_TRUE(o.status) << error_of(o);
    EXPECT_FALSE(fs::exists(dst));
    const std::string tail = o.out.substr(o.out.find("[MODE]"));
    // The map name carries a stamp, so only its prefix here and its .json ending below are
    // checked.
    EXPECT_TRUE(tail.starts_with("[MODE] DRY-RUN\n\n[DRY-RUN] COPY_ALLOWLIST " + (dir / "src/R/2ha_1").string() +
                                 " -> " + (dst / "R__2ha_1").string() + "\n[DRY-RUN] COPY_ALLOWLIST " +
                                 (dir / "src/R/hash_1").string() + " -> " + (dst / "R__hash_1").string() +
                                 "\n[DRY-RUN] Would write mapping JSON: " + (dst / "korvel_packet_map_v5_1___").string()))
        << tail;
    EXPECT_TRUE(tail.ends_with(".json\n[DRY-RUN] Would write PACKET_DIGEST.txt: " + (dst / "PACKET_DIGEST.txt").string() + "\n"))
        << tail;
    EXPECT_EQ(o.out.find("[DONE]"), std::string::npos);
}

// With keep_empty_dirs set, nothing is removed: the empty chain inside hash_1 and hash_2, whose
// only file Thumbs.db is skipped, both remain.
TEST(PruneHashpackets, KeepEmptyDirs) {
    TempDir dir;
    testing::write_text(dir / "src/hash_1/x.hash", "A");
    dir.mkdir("src/hash_1/empty/chain");
    testing::write_text(dir / "src/hash_2/Thumbs.db", "");
    ASSERT_TRUE(prune(dir / "src", dir / "dst", false, true).status);
    EXPECT_EQ(read_json(only_map(dir / "dst"))["removed_empty_dirs"], 0);
    EXPECT_TRUE(fs::is_directory(dir / "dst/hash_1/empty/chain"));
    EXPECT_TRUE(fs::is_directory(dir / "dst/hash_2"));
}

// Names that are not valid UTF-8 or that hold a control character stop the run. The message shows
// the bad bytes as upper-case \xHH escapes and names the first offending path component, not the
// whole file path.
TEST(PruneHashpackets, FailsClosedOnNamesItCannotCarryAndOnSpecialFiles) {
    struct Case {
        std::string rel;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"hash_1/bad\xff.hash", "Name is not valid UTF-8: {}/hash_1/bad\\xFF.hash"},
        {"hash_1/two\nlines/x.hash", "Name holds a control character: {}/hash_1/two\\x0Alines"},
        {"R\r/hash_1/x.hash", "Name holds a control character: {}/R\\x0D"},
        {"hash_\xe2\x80/x.hash", "Name is not valid UTF-8: {}/hash_\\xE2\\x80"},
    };
    for (const bool dry_run : {false, true}) {
        for (const auto& c : cases) {
            TempDir dir;
            // hash_0 gives every case a valid artifact folder, so the refusal comes from the bad
            // name and not from finding no folders.
            testing::write_text(dir / "src/hash_0/a.hash", "A");
            testing::write_text(dir / "src" / c.rel, "A");
            const Outcome o = prune(dir / "src", dir / "dst", dry_run);
            std::string expected = c.message;
            // {} stands for the source root, filled in for each TempDir.
            expected.replace(expected.find("{}"), 2, (dir / "src").string());
            // Names inside hash_1 are met only while copying. R\r and hash_\xE2\x80 lie on the
            // path to an artifact folder, so they are refused even in a dry run.
            if (dry_run && c.rel.starts_with("hash_1/")) {
                // A dry run reads no artifact folder, so writes nothing either way.
                EXPECT_TRUE(o.status) << c.rel;
            } else {
                EXPECT_EQ(error_of(o), expected);
                EXPECT_EQ(o.out, "");
            }
            EXPECT_FALSE(fs::exists(dir / "dst"));
        }
    }

    // A pipe under an evidence name would block the copy forever.
    TempDir dir;
    testing::write_text(dir / "src/hash_1/a.hash", "A");
    // A FIFO with an allowed suffix is refused as not a regular file instead of being opened.
    ASSERT_EQ(::mkfifo((dir / "src/hash_1/pipe.hash").c_str(), 0644), 0);
    EXPECT_EQ(error_of(prune(dir / "src", dir / "dst")),
              "Not a regular file (fail closed): " + (dir / "src/hash_1/pipe.hash").string());
}

// A file the walks saw, swapped for a link to a file outside the source
// tree or for a pipe just before the copies: refused with its path, at once,
// and nothing of the outside file reaches the packet.
TEST(PruneHashpackets, AFileSwappedAfterTheWalkIsRefusedNeverFollowedOrWaitedOn) {
    // before_copies runs after the walks and just before copying, so the swap of b.hash escapes
    // every earlier check. The run goes through outcome_in_child, and its reported outcome is
    // compared with the expected refusal.
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "link" : "pipe");
        TempDir dir;
        // The canonical root makes the paths built here match the ones in the tool's messages.
        const fs::path root = fs::canonical(dir.path());
        const std::string secret = "a private file";
        testing::write_text(root / "private.txt", secret);
        testing::write_text(root / "src/hash_1/a.hash", "A");
        testing::write_text(root / "src/hash_1/b.hash", "B");
        const fs::path swapped = root / "src/hash_1/b.hash";
        PruneHashpacketsOptions options{root / "src", root / "dst"};
        options.before_copies = [&] {
            fs::remove(swapped);
            if (link) {
                fs::create_symlink(root / "private.txt", swapped);
            } else {
                ASSERT_EQ(::mkfifo(swapped.c_str(), 0600), 0);
            }
        };
        EXPECT_EQ(testing::outcome_in_child([&] { return prune_hashpackets(options); }),
                  (link ? "Symlink detected under artifact dir (fail closed): " : "Not a regular file (fail closed): ") +
                      swapped.string());
        EXPECT_FALSE(fs::exists(root / "dst/hash_1/b.hash"));
        // No regular file in the packet, the map and digest included, may contain the private
        // text.
        for (const auto& entry : fs::recursive_directory_iterator(root / "dst")) {
            if (!entry.is_regular_file()) continue;
            EXPECT_EQ(read_text(entry.path()).find(secret), std::string::npos) << entry.path();
        }
    }
}

TEST(RemoveEmptyDirs, RemovesChainsDeepestFirstNeverTheRoot) {
    TempDir dir;
    // A missing root counts as zero folders removed rather than an error.
    auto removed = remove_empty_dirs(dir / "none", false);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 0u);

    dir.mkdir("r/a/b/c");
    dir.mkdir("r/keep/empty");
    testing::write_text(dir / "r/keep/file", "");
    ::testing::internal::CaptureStdout();
    // A dry run reports only folders already empty, so the parents of a/b/c, which would empty in
    // turn, are not counted: the count is 2.
    removed = remove_empty_dirs(dir / "r", true);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[DRY-RUN] RMDIR " + (dir / "r/keep/empty").string() + "\n[DRY-RUN] RMDIR " + (dir / "r/a/b/c").string() + "\n");
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 2u);
    EXPECT_TRUE(fs::exists(dir / "r/a/b/c"));

    ::testing::internal::CaptureStdout();
    // A real run removes a/b/c, then a/b and a as each one empties, plus keep/empty, for 4, and
    // prints nothing.
    removed = remove_empty_dirs(dir / "r", false);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 4u);
    EXPECT_EQ(tree(dir / "r"), (std::vector<std::string>{"keep/file"}));

    // The root stays even when it ends up empty.
    fs::remove(dir / "r/keep/file");
    // Only keep is removed; value_or turns a failed call into 99, which fails the comparison.
    EXPECT_EQ(remove_empty_dirs(dir / "r", false).value_or(99), 1u);
    EXPECT_TRUE(fs::is_directory(dir / "r"));
}

}  // namespace
}  // namespace ostraval
