// The hash-packet search on small trees: which packet wins, and with which
// parent folder and ZC_MANIFESTS folder.

#include "korvel/workflows/packet_search.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/permission_bits.hpp"

namespace ostraval {
namespace {

using testing::TempDir;

// An index file name with the ZC_MANIFEST_INDEX___ prefix; manifests() writes it to mark a
// ZC_MANIFESTS folder as holding an index.
constexpr std::string_view kIndexName = "ZC_MANIFEST_INDEX___20250101T000000Z.ndjson";

// A packet needs only its two bucket folders to be found.
void packet(const TempDir& dir, const std::string& rel) {
    dir.mkdir(rel + "/hash_KORVELv5_0001");
    dir.mkdir(rel + "/2ha_KORVELv5_0001");
}

// With an index, writing the file also makes the folder; without one, the folder is made empty,
// which still counts as a ZC_MANIFESTS folder in the ranking.
void manifests(const TempDir& dir, const std::string& rel, bool with_index) {
    if (with_index) dir.write(rel + "/" + std::string(kIndexName), "{}\n");
    else dir.mkdir(rel);
}

// The assertion sits in a void helper, so a failed symlink call stops the current case instead of
// leaving a partial tree to be searched.
void link(const fs::path& target, const fs::path& at) { ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0); }

// Folds a result into one comparable string, so a case that succeeds when it should fail shows
// "<success>" in the mismatch instead of calling error() on a success.
std::string error_text(const auto& result) { return result ? std::string("<success>") : result.error().message(); }

// The exact text for a missing packet under the label "Audit Target (Tn)"; the no-packet test
// passes that label, so the label appears verbatim in the message.
const std::string kMissingAudit =
    "Audit Target (Tn) is missing hash_KORVELv5_* / 2ha_KORVELv5_* artifacts under the selected export packet.";

TEST(PacketSearch, RankingOnSmallTrees) {
    // Paths are relative to the temporary folder; "" where none is expected.
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> build;
        // selected is passed to resolve_hash_packet; the expected roots are joined to the
        // canonical base, and an empty parent_root or zc_manifests means the field must be absent.
        std::string selected;
        std::string packet_root;
        std::string parent_root;
        std::string zc_manifests;
    };
    // An export folder name with a stamp; the cases rely on names of this shape being treated as
    // export folders and ordered by name, later stamp first.
    const std::string x = "KORVELv5_HASHES_20250101T000000Z";
    const std::vector<Case> cases = {
        {"an export as written, selected by its folder: ZC/02_AUDIT_HASHES",
         [&](const TempDir& d) {
             packet(d, x + "/ZC/02_AUDIT_HASHES");
             manifests(d, x + "/ZC/ZC_MANIFESTS", true);
             // A Maps_Provenance folder of the same name holds no buckets, so it is no candidate
             // and must not change the pick.
             d.write(x + "/Maps_Provenance/02_AUDIT_HASHES/map.json", "{}");
         },
         x, x + "/ZC/02_AUDIT_HASHES", x + "/ZC", x + "/ZC/ZC_MANIFESTS"},
        {"the export's 02_AUDIT_HASHES selected itself",
         [&](const TempDir& d) {
             packet(d, x + "/ZC/02_AUDIT_HASHES");
             manifests(d, x + "/ZC/ZC_MANIFESTS", true);
         },
         x + "/ZC/02_AUDIT_HASHES", x + "/ZC/02_AUDIT_HASHES", x + "/ZC", x + "/ZC/ZC_MANIFESTS"},
        {"two exports tie on every other key: the newer name wins",
         [](const TempDir& d) {
             // other/02_AUDIT_HASHES has no export parent, so the export-folder key puts it behind
             // both exports; between them, the descending parent name picks the later stamp.
             packet(d, "sel/KORVELv5_HASHES_20250101T000000Z/02_AUDIT_HASHES");
             packet(d, "sel/KORVELv5_HASHES_20250102T000000Z/02_AUDIT_HASHES");
             packet(d, "sel/other/02_AUDIT_HASHES");
         },
         "sel", "sel/KORVELv5_HASHES_20250102T000000Z/02_AUDIT_HASHES", "sel/KORVELv5_HASHES_20250102T000000Z", ""},
        {"a manifest index beats a lower priority whose ZC_MANIFESTS has none",
         [](const TempDir& d) {
             // sel/02_AUDIT_HASHES has the lower priority and only an empty ZC_MANIFESTS_x beside
             // it; sel/A wins because the index key ranks above priority.
             packet(d, "sel/02_AUDIT_HASHES");
             manifests(d, "sel/ZC_MANIFESTS_x", false);
             packet(d, "sel/A/02_AUDIT_HASHES");
             manifests(d, "sel/A/ZC_MANIFESTS", true);
         },
         "sel", "sel/A/02_AUDIT_HASHES", "sel/A", "sel/A/ZC_MANIFESTS"},
        {"any ZC_MANIFESTS folder beats none",
         [](const TempDir& d) {
             // Only B has a ZC_MANIFESTS folder, and it is empty, yet that key still outranks the
             // lower priority of sel/02_AUDIT_HASHES.
             packet(d, "sel/02_AUDIT_HASHES");
             packet(d, "sel/B/02_AUDIT_HASHES");
             manifests(d, "sel/B/ZC_MANIFESTS", false);
         },
         "sel", "sel/B/02_AUDIT_HASHES", "sel/B", "sel/B/ZC_MANIFESTS"},
        {"a lower priority wins a tie: the fixed place before the walk",
         [](const TempDir& d) {
             // Neither packet has manifests or an export parent, so priority decides, and the
             // packet at sel/02_AUDIT_HASHES gets the lower one.
             packet(d, "sel/02_AUDIT_HASHES");
             packet(d, "sel/A/02_AUDIT_HASHES");
         },
         "sel", "sel/02_AUDIT_HASHES", "sel", ""},
        {"ZC_PACKET_B expects ZC_MANIFESTS_B: the name match beats the plain name",
         [](const TempDir& d) {
             // The lowercase zc_packet_b still expects ZC_MANIFESTS_B, so the parent name is
             // matched regardless of case, and the expected name is chosen over the plain
             // ZC_MANIFESTS.
             packet(d, "sel/zc_packet_b/02_AUDIT_HASHES");
             manifests(d, "sel/ZC_MANIFESTS", true);
             manifests(d, "sel/ZC_MANIFESTS_B", true);
         },
         "sel", "sel/zc_packet_b/02_AUDIT_HASHES", "sel/zc_packet_b", "sel/ZC_MANIFESTS_B"},
        {"without a ZC_PACKET parent there is no expected name: the plain name wins",
         [](const TempDir& d) {
             packet(d, "sel/PACKET_B/02_AUDIT_HASHES");
             manifests(d, "sel/ZC_MANIFESTS", true);
             manifests(d, "sel/ZC_MANIFESTS_B", true);
         },
         "sel", "sel/PACKET_B/02_AUDIT_HASHES", "sel/PACKET_B", "sel/ZC_MANIFESTS"},
        {"a plain packet takes ZC_MANIFESTS from the selected folder, not its own surroundings",
         [](const TempDir& d) {
             // PKT is not named 02_AUDIT_HASHES, so parent_root is empty and its own sibling
             // ZC_MANIFESTS is ignored; ZC_MANIFESTS-main in the selected folder is reported
             // instead.
             packet(d, "sel/deep/x/PKT");
             manifests(d, "sel/deep/x/ZC_MANIFESTS", true);
             manifests(d, "sel/ZC_MANIFESTS-main", true);
         },
         "sel", "sel/deep/x/PKT", "", "sel/ZC_MANIFESTS-main"},
        {"two sibling packets tie: the first path wins",
         [](const TempDir& d) {
             // Made in reverse order, so the pick cannot rest on creation or listing order; sel/P1
             // wins on its path.
             packet(d, "sel/P2");
             packet(d, "sel/P1");
         },
         "sel", "sel/P1", "", ""},
        {"paths compare by component: a/b before a-b/x",
         [](const TempDir& d) {
             // As characters, '-' sorts before '/', so a whole-string compare would put sel/a-b/x
             // first; compared by component, "a" is a prefix of "a-b" and comes first.
             packet(d, "sel/a-b/x");
             packet(d, "sel/a/b");
         },
         "sel", "sel/a/b", "", ""},
        {"ZC/EXPORT/02_AUDIT_HASHES in any case is never a candidate; a packet below it is",
         [](const TempDir& d) {
             // The mixed case shows the ZC/EXPORT/02_AUDIT_HASHES exclusion ignores case; the
             // inner packet, one level below it, is still a candidate.
             packet(d, "sel/Zc/Export/02_audit_hashes");
             packet(d, "sel/Zc/Export/02_audit_hashes/inner");
         },
         "sel", "sel/Zc/Export/02_audit_hashes/inner", "", ""},
        {"a packet eight levels down is found",
         [](const TempDir& d) { packet(d, "sel/1/2/3/4/5/6/7/8"); }, "sel", "sel/1/2/3/4/5/6/7/8", "", ""},
        {"linked folders are passed over",
         [](const TempDir& d) {
             // Followed, the link would win on its lower priority.
             packet(d, "elsewhere/P");
             packet(d, "sel/z/real");
             d.mkdir("sel");
             // The link is a direct child of sel, next to z, so the walk meets it; sel/z/real wins
             // only because the linked folder is never entered.
             link(d / "elsewhere/P", d / "sel/linked");
         },
         "sel", "sel/z/real", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.build(dir);
        // Canonical, because the expected roots are compared with the search results, which name
        // the resolved temporary folder.
        const fs::path base = fs::canonical(dir.path());
        auto optional_at = [&](const std::string& rel) {
            // An empty relative path maps to an empty optional, so an absent field never compares
            // equal to an empty path.
            return rel.empty() ? std::optional<fs::path>() : std::optional<fs::path>(base / rel);
        };
        // Every case must succeed, so the label passed here never appears in any output.
        const auto found = resolve_hash_packet(dir / c.selected, "Reference (Tk)");
        ASSERT_TRUE(found) << found.error().full();
        EXPECT_EQ(found->packet_root, base / c.packet_root);
        EXPECT_EQ(found->parent_root, optional_at(c.parent_root));
        EXPECT_EQ(found->zc_manifests, optional_at(c.zc_manifests));
    }
}

TEST(PacketSearch, NoPacketGivesTheLabelledText) {
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> build;
        std::string selected;
    };
    const std::vector<Case> cases = {
        {"no folder there", [](const TempDir&) {}, "nothing"},
        {"a file", [](const TempDir& d) { d.write("file", "x"); }, "file"},
        {"only a hash_ bucket", [](const TempDir& d) { d.mkdir("sel/hash_KORVELv5_0001"); }, "sel"},
        {"buckets in another letter case",
         [](const TempDir& d) {
             // Bucket prefixes must match in their written case, unlike the ZC/EXPORT exclusion,
             // so these upper-case names give no packet.
             d.mkdir("sel/HASH_korvelv5_0001");
             d.mkdir("sel/2HA_korvelv5_0001");
         },
         "sel"},
        {"buckets that are files", [](const TempDir& d) {
             // Entries with the right names count only as real folders; files with those names do
             // not count as buckets.
             d.write("sel/hash_KORVELv5_0001", "");
             d.write("sel/2ha_KORVELv5_0001", "");
         },
         "sel"},
        {"buckets that are links to folders",
         [](const TempDir& d) {
             d.mkdir("real/hash_x");
             d.mkdir("real/2ha_x");
             d.mkdir("sel");
             // Links to folders do not count as buckets either, even though the targets are real
             // folders.
             link(d / "real/hash_x", d / "sel/hash_KORVELv5_0001");
             link(d / "real/2ha_x", d / "sel/2ha_KORVELv5_0001");
         },
         "sel"},
        {"the only packet is excluded", [](const TempDir& d) { packet(d, "sel/ZC/EXPORT/02_AUDIT_HASHES"); }, "sel"},
        {"a packet nine levels down", [](const TempDir& d) { packet(d, "sel/1/2/3/4/5/6/7/8/9"); }, "sel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.build(dir);
        // Between the cases, a packet eight levels below the selected folder is found (ranking
        // test) and one nine levels below is not, which bounds the walk depth.
        const auto found = resolve_hash_packet(dir / c.selected, "Audit Target (Tn)");
        EXPECT_EQ(error_text(found), kMissingAudit);
        if (!found) {
            // The missing-packet error carries no inner cause, only the labelled message.
            EXPECT_EQ(found.error().chain().size(), 1u);
        }
    }
}

TEST(PacketSearch, AnUnreadableFolderFailsTheWholeSearch) {
    const testing::PermissionBitsBind bind;
    TempDir dir;
    packet(dir, "sel/02_AUDIT_HASHES");
    const fs::path locked = dir.mkdir("sel/locked");
    // sel/02_AUDIT_HASHES alone would win, so the expected error shows that an unlistable folder
    // fails the whole search and is not skipped.
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    // The search runs while the folder is locked; the next line restores its mode before any
    // assertion, so the temporary tree can still be removed.
    const auto found = resolve_hash_packet(dir / "sel", "Reference (Tk)");
    ::chmod(locked.c_str(), 0755);
    // The message names the canonical path and ends with the OS error text and its number, 13
    // being EACCES.
    EXPECT_EQ(error_text(found), "Cannot list folder " + (fs::canonical(dir.path()) / "sel/locked").string() +
                                     ": Permission denied (os error 13)");
}

TEST(PacketSearch, CandidateOfAPacketDirectlyInAnExportFolder) {
    TempDir dir;
    packet(dir, "KORVELv5_HASHES_20250102T000000Z/02_AUDIT_HASHES");
    manifests(dir, "KORVELv5_HASHES_20250102T000000Z/ZC_MANIFESTS", true);
    const fs::path base = fs::canonical(dir.path());
    const fs::path folder = base / "KORVELv5_HASHES_20250102T000000Z/02_AUDIT_HASHES";
    std::vector<HashPacketCandidate> candidates;
    // The priority passed in, 7, must reach the candidate unchanged.
    ASSERT_TRUE(find_hash_packet_candidates(folder, base, 7, candidates));
    ASSERT_EQ(candidates.size(), 1u);
    const HashPacketCandidate& c = candidates[0];
    EXPECT_EQ(c.priority, 7u);
    EXPECT_TRUE(c.in_export_folder);
    EXPECT_EQ(c.parent_name, "KORVELv5_HASHES_20250102T000000Z");
    // The ZC_MANIFESTS sibling inside the export folder counts, and its index file sets
    // has_manifest_index as well.
    EXPECT_TRUE(c.has_zc_manifests);
    EXPECT_TRUE(c.has_manifest_index);

    // A folder that holds no packet, or no folder at all, adds nothing and is
    // no error.
    ASSERT_TRUE(find_hash_packet_candidates(base, base, 0, candidates));
    // Both calls append to the same vector, so the size staying at one shows that neither added a
    // candidate.
    ASSERT_TRUE(find_hash_packet_candidates(base / "absent", base, 0, candidates));
    EXPECT_EQ(candidates.size(), 1u);
}

TEST(PacketSearch, RankingKeysInOrder) {
    // Each row: two candidates that differ from the base in one key only
    // (or in several, where an earlier key must decide); `first` sorts first.
    HashPacketCandidate base;
    // Each case copies base and changes only what its lambdas set, so the key named in the row is
    // the one that decides.
    base.packet_root = "/p/a";
    base.priority = 10;
    struct Case {
        const char* what;
        std::function<void(HashPacketCandidate&)> first;
        std::function<void(HashPacketCandidate&)> second;
    };
    // Where a row's first candidate also carries a worse later key, such as priority 18 against 0,
    // the row passes only if the earlier key decides.
    const std::vector<Case> cases = {
        {"index first, whatever the priority", [](auto& c) { c.has_manifest_index = true, c.priority = 18; },
         [](auto& c) { c.priority = 0; }},
        {"ZC_MANIFESTS first", [](auto& c) { c.has_zc_manifests = true, c.priority = 18; },
         [](auto& c) { c.in_export_folder = true; }},
        {"export folder first", [](auto& c) { c.in_export_folder = true, c.priority = 18; },
         [](auto& c) { c.priority = 0; }},
        {"lower priority first", [](auto& c) { c.priority = 1, c.parent_name = "a"; },
         [](auto& c) { c.priority = 2, c.parent_name = "z"; }},
        {"parent name descending",
         [](auto& c) { c.parent_name = "KORVELv5_HASHES_20250102T000000Z", c.packet_root = "/z"; },
         [](auto& c) { c.parent_name = "KORVELv5_HASHES_20250101T000000Z"; }},
        {"a longer parent name before its prefix", [](auto& c) { c.parent_name = "ab"; },
         [](auto& c) { c.parent_name = "a"; }},
        {"packet path by component", [](auto& c) { c.packet_root = "/p/a/b"; },
         [](auto& c) { c.packet_root = "/p/a-b"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HashPacketCandidate a = base;
        HashPacketCandidate b = base;
        c.first(a);
        c.second(b);
        EXPECT_TRUE(cmp_packet_candidate(a, b));
        // Both directions are checked, so the comparator must be a strict order, not one that
        // returns true both ways.
        EXPECT_FALSE(cmp_packet_candidate(b, a));
    }
    // Equal candidates must not sort before each other, as a strict weak ordering for std::sort
    // requires.
    EXPECT_FALSE(cmp_packet_candidate(base, base));
}

TEST(PacketSearch, ZcName) {
    // Exactly the two letters z and c are accepted, in any case; padding, extra letters or a
    // longer name are refused.
    for (const char* yes : {"zc", "ZC", "Zc", "zC"}) EXPECT_TRUE(is_zc_name(yes)) << yes;
    for (const char* no : {"", "z", "zcc", "ZC ", "ZC_MANIFESTS"}) EXPECT_FALSE(is_zc_name(no)) << no;
}

}  // namespace
}  // namespace ostraval
