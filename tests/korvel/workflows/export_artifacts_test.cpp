/*
 * Tests for the helpers that find and copy a ZC_MANIFESTS export tree. They cover how a folder
 * name qualifies and ranks, how a qualifying folder and its newest ZC_MANIFEST_INDEX___ file are
 * found, and how a packet's optional export folder and manifests folder lead to a root or to one
 * of several labelled errors. The copy tests check that the tree is merged over an existing side
 * and that the newest index is written as ESF_SET_KORVEL.ndjson. They also check that links, pipes
 * and other special files are refused, either before anything is copied or at the target, which is
 * left as it stands.
 */
#include "korvel/workflows/export_artifacts.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace ostraval {
namespace {

using testing::printed;
using testing::read_text;
using testing::TempDir;
using testing::tree_of;

// The two index names differ only in their timestamp, and "newest" means last in name order, so
// the 2025 name beats the 2024 one wherever both are candidates.
constexpr std::string_view kIndex2024 = "ZC_MANIFEST_INDEX___20240101T000000Z.ndjson";
constexpr std::string_view kIndex2025 = "ZC_MANIFEST_INDEX___20250101T000000Z.ndjson";

// Maps a success to "<success>", so an unexpected success shows up as a readable mismatch in
// EXPECT_EQ rather than as a call to error() on a success.
std::string error_text(const auto& result) { return result ? std::string("<success>") : result.error().message(); }

// Rank 0 is the exact name in any case, including a trailing "/" or "/.". Rank 1 is the name
// followed by "-" or "_" and more text. Rank 2 goes only to paths with no usable last component or
// that are not valid UTF-8. Names that fail to qualify, such as "ZC_MANIFESTSX", still get rank 1,
// so the rank alone does not decide qualification.
TEST(ExportArtifactNames, NameTestAndRank) {
    struct Case {
        std::string path;
        bool qualifies;
        unsigned rank;
    };
    const std::vector<Case> cases = {
        {"zc_manifests", true, 0},
        {"x/ZC_MANIFESTS/", true, 0},
        {"x/Zc_Manifests/.", true, 0},
        {"Zc_Manifests-2", true, 1},
        {"ZC_MANIFESTS_", true, 1},
        {"x/ZC_MANIFESTS_b", true, 1},
        {"ZC_MANIFESTSX", false, 1},
        {"ZC_MANIFEST", false, 1},
        {"ZC MANIFESTS", false, 1},
        {"ZC_MANIFESTS_\xff", false, 2},  // not valid UTF-8
        {"", false, 2},
        {"/", false, 2},
        {".", false, 2},
        {"x/ZC_MANIFESTS/..", false, 2},
    };
    for (const auto& c : cases) {
        // Tags every failure in this iteration with the path under test.
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_zc_manifests_name(c.path), c.qualifies);
        EXPECT_EQ(zc_manifests_name_rank(c.path), c.rank);
    }
}

// A path whose own name qualifies is returned as it is, even though it does not exist. A missing
// path whose name does not qualify gives an empty optional rather than an error.
TEST(ExportArtifactLookup, ManifestsDirOfAQualifyingPathIsThePathItself) {
    TempDir dir;
    const fs::path missing = dir / "nowhere/zc_manifests-old";
    EXPECT_EQ(*find_zc_manifests_dir(missing), std::optional<fs::path>(missing));
    EXPECT_EQ(*find_zc_manifests_dir(dir / "nowhere"), std::nullopt);
}

TEST(ExportArtifactLookup, BestChildFolderIsChosen) {
    // Each child: its name and whether it holds an index.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, bool>> children;
        // An empty value means that no child should be chosen at all.
        std::optional<std::string> chosen;
    };
    // The preference order these cases fix is a child holding an index first, then rank 0 over
    // rank 1, then the first in name order. A child whose name does not qualify is never chosen,
    // even if it holds an index.
    const std::vector<Case> cases = {
        {"an index beats the exact name", {{"ZC_MANIFESTS", false}, {"ZC_MANIFESTS_b", true}}, "ZC_MANIFESTS_b"},
        {"both with index: the exact name", {{"ZC_MANIFESTS_a", true}, {"zc_manifests", true}}, "zc_manifests"},
        {"neither with index: the exact name", {{"ZC_MANIFESTS_a", false}, {"zc_manifests", false}}, "zc_manifests"},
        {"equal rank: name order", {{"ZC_MANIFESTS_b", true}, {"ZC_MANIFESTS_a", true}}, "ZC_MANIFESTS_a"},
        {"no qualifying name", {{"ZC_MANIFESTSX", true}, {"other", true}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path parent = dir.mkdir("export");
        for (const auto& [name, with_index] : c.children) {
            dir.mkdir(parent / name);
            if (with_index) dir.write(parent / name / kIndex2024, "{}\n");
        }
        // A link to a folder with an index never counts, whatever its name.
        const fs::path target = dir.mkdir("elsewhere");
        dir.write(target / kIndex2025, "{}\n");
        fs::create_directory_symlink(target, parent / "ZC_MANIFESTS-link");
        auto found = find_zc_manifests_dir(parent);
        // ASSERT stops the whole test at the first case where the search itself fails, rather than
        // only this iteration.
        ASSERT_TRUE(found) << found.error().full();
        EXPECT_EQ(*found, c.chosen ? std::optional<fs::path>(parent / *c.chosen) : std::nullopt);
    }
}

TEST(ExportArtifactLookup, NewestIndexAndWhereItMayLie) {
    TempDir dir;
    const fs::path zc = dir.mkdir("ZC_MANIFESTS");
    dir.write(zc / kIndex2024, "{}\n");
    dir.write(zc / "ndjson" / kIndex2025, "{}\n");
    // Near misses: the prefix in lower case, the suffix in capitals, a folder
    // and a link named like an index, all sorting after the real ones.
    dir.write(zc / "zc_manifest_index___20990101T000000Z.ndjson", "{}\n");
    dir.write(zc / "ZC_MANIFEST_INDEX___20990101T000000Z.NDJSON", "{}\n");
    dir.mkdir(zc / "ZC_MANIFEST_INDEX___20990101T000000Z.ndjson");
    // This link points at a real index file, so it is rejected for being a link, not for a bad
    // target.
    fs::create_symlink(zc / kIndex2024, zc / "ndjson" / "ZC_MANIFEST_INDEX___20990202T000000Z.ndjson");

    // The index search looks in the folder itself and in its "ndjson" subfolder, and takes the
    // name that sorts last across both.
    EXPECT_EQ(*find_zc_manifest_index(zc), std::optional<fs::path>(zc / "ndjson" / kIndex2025));
    // has_zc_manifest_index, unlike the search, looks only at the folder itself. It is true here
    // only because the 2024 index still sits at the top.
    EXPECT_TRUE(has_zc_manifest_index(zc));

    // Only in "ndjson": found there, while the folder itself holds none.
    fs::remove(zc / kIndex2024);
    EXPECT_EQ(*find_zc_manifest_index(zc), std::optional<fs::path>(zc / "ndjson" / kIndex2025));
    EXPECT_FALSE(has_zc_manifest_index(zc));

    // The same newest name in both places: the one in "ndjson".
    dir.write(zc / kIndex2025, "{}\n");
    // When the same name exists in both places, the copy in "ndjson" is the one returned.
    EXPECT_EQ(*find_zc_manifest_index(zc), std::optional<fs::path>(zc / "ndjson" / kIndex2025));

    EXPECT_FALSE(has_zc_manifest_index(dir / "missing"));
    // A missing folder is not an error: the search succeeds with no index found.
    EXPECT_EQ(*find_zc_manifest_index(dir / "missing"), std::nullopt);
}

// A ResolvedPacket here is given as a name, an optional export folder and an optional manifests
// folder. A given manifests folder is used directly. Otherwise the export folder is searched for a
// qualifying child.
TEST(ExportArtifactLookup, InferredRootAndItsErrors) {
    TempDir dir;
    const fs::path with_index = dir.mkdir("export/ZC_MANIFESTS");
    dir.write(with_index / "ndjson" / kIndex2024, "{}\n");
    const fs::path without_index = dir.mkdir("bare/ZC_MANIFESTS");
    const std::string label = "Reference (Tk)";

    // with_index holds its index only under "ndjson", so inference must use the search that
    // includes that subfolder.
    EXPECT_EQ(*infer_export_artifact_root({"p", std::nullopt, with_index}, label), with_index);
    EXPECT_EQ(*infer_export_artifact_root({"p", dir / "export", std::nullopt}, label), with_index);

    struct Case {
        ResolvedPacket packet;
        std::string error;
    };
    // Each error starts with the label. The wording separates three cases: nothing was given to
    // search, no qualifying folder was found under the export, and a folder was found but holds no
    // index.
    const std::vector<Case> cases = {
        {{"p", std::nullopt, std::nullopt},
         "Reference (Tk) is missing ZC_MANIFESTS/ESF artifacts; no export artifact root could be inferred for the "
         "selected hash packet."},
        {{"p", dir.mkdir("empty"), std::nullopt},
         "Reference (Tk) is missing ZC_MANIFESTS/ESF artifacts under the selected export packet."},
        {{"p", dir / "bare", std::nullopt}, "Reference (Tk) is missing ESF manifest index ZC_MANIFEST_INDEX___*.ndjson."},
        {{"p", std::nullopt, without_index},
         "Reference (Tk) is missing ESF manifest index ZC_MANIFEST_INDEX___*.ndjson."},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(infer_export_artifact_root(c.packet, label)), c.error);
}

// Source files overwrite stale copies at the same path, while files that exist only on the side
// ("only_here.txt") are kept. Empty folders are copied too.
TEST(ExportArtifactCopy, CopiesTreeAndNewestIndexOverAnExistingSide) {
    TempDir dir;
    const fs::path src = dir.mkdir("export/ZC_MANIFESTS");
    dir.write(src / kIndex2024, "old index\n");
    dir.write(src / "ndjson" / kIndex2025, "new index\n");
    dir.write(src / "ndjson/ESF_a.ndjson", "a from export\n");
    dir.write(src / "csv/ESF_a.csv", "csv\n");
    dir.mkdir(src / "empty");

    const fs::path side = dir / "out/ZC/BASELINE";
    dir.write(side / "ZC_MANIFESTS/ndjson/ESF_a.ndjson", "stale\n");
    dir.write(side / "ZC_MANIFESTS/only_here.txt", "kept\n");
    dir.write(side / "ESF_SET_KORVEL.ndjson", "stale set\n");

    // The source given through a link is followed.
    fs::create_directory_symlink(src, dir / "link_to_export");
    auto st = printed([&] { return copy_export_artifacts(dir / "link_to_export", side); });
    ASSERT_TRUE(st.status) << st.status.error().full();
    // A successful copy prints nothing.
    EXPECT_EQ(st.out, "");

    // tree_of lists the paths in sorted order, with folders marked by a trailing "/".
    EXPECT_EQ(tree_of(side / "ZC_MANIFESTS"),
              (std::vector<std::string>{std::string(kIndex2024), "csv/", "csv/ESF_a.csv", "empty/", "ndjson/",
                                        "ndjson/ESF_a.ndjson", "ndjson/" + std::string(kIndex2025), "only_here.txt"}));
    EXPECT_EQ(read_text(side / "ZC_MANIFESTS/ndjson/ESF_a.ndjson"), "a from export\n");
    EXPECT_EQ(read_text(side / "ZC_MANIFESTS/only_here.txt"), "kept\n");
    // The set file takes the contents of the newest index, "ndjson/…20250101…", not the older
    // top-level one.
    EXPECT_EQ(read_text(side / "ESF_SET_KORVEL.ndjson"), "new index\n");
}

TEST(ExportArtifactCopy, WithoutIndexTheTreeIsCopiedAndNoSetWritten) {
    TempDir dir;
    const fs::path src = dir.mkdir("ZC_MANIFESTS");
    dir.write(src / "ndjson/ESF_a.ndjson", "a\n");
    const fs::path side = dir / "side";
    auto st = printed([&] { return copy_export_artifacts(src, side); });
    ASSERT_TRUE(st.status) << st.status.error().full();
    EXPECT_EQ(st.out, "");
    EXPECT_EQ(read_text(side / "ZC_MANIFESTS/ndjson/ESF_a.ndjson"), "a\n");
    // With no index anywhere, the tree is still copied, but no set file is created.
    EXPECT_FALSE(fs::exists(side / "ESF_SET_KORVEL.ndjson"));
}

// Every refusal is expected to leave the side folder uncreated. That shows the whole source is
// checked before the first file is copied.
TEST(ExportArtifactCopy, LinksAndSpecialFilesInsideAreRefusedBeforeAnyCopy) {
    struct Case {
        const char* what;
        std::function<void(const TempDir&, const fs::path&)> plant;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"a link to a file outside the export",
         [](const TempDir& dir, const fs::path& at) { fs::create_symlink(dir.write("secret.txt", "secret"), at); },
         "Symlink detected under export artifacts (fail closed): "},
        {"a dangling link", [](const TempDir&, const fs::path& at) { fs::create_symlink("/nonexistent", at); },
         "Symlink detected under export artifacts (fail closed): "},
        {"a named pipe", [](const TempDir&, const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         "Special file detected under export artifacts (fail closed): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path src = dir.mkdir("ZC_MANIFESTS");
        dir.write(src / kIndex2024, "{}\n");
        dir.mkdir(src / "ndjson");
        // Because this entry sorts after every other one, a check made file by file during the
        // copy would already have created the side before reaching it.
        const fs::path planted = src / "ndjson" / "ZZ_planted.ndjson";  // listed after everything else
        c.plant(dir, planted);
        const fs::path side = dir / "side";
        auto st = printed([&] { return copy_export_artifacts(src, side); });
        // The error is the fixed prefix followed by the planted entry's full path.
        EXPECT_EQ(testing::error_of(st), c.error_start + planted.string());
        EXPECT_FALSE(fs::exists(side));
    }
}

// A pipe where an earlier copy stood, in the tree or at the set's name, is
// refused by name, left as it stands, and never waited on.
TEST(ExportArtifactCopy, APipeAtACopysNameIsRefusedWithoutWaiting) {
    // One pipe sits where a tree file would be copied, and another sits at the set file's name.
    for (const std::string rel : {"ZC_MANIFESTS/ndjson/ESF_a.ndjson", "ESF_SET_KORVEL.ndjson"}) {
        SCOPED_TRACE(rel);
        TempDir dir;
        const fs::path src = dir.mkdir("ZC_MANIFESTS");
        dir.write(src / kIndex2024, "{}\n");
        dir.write(src / "ndjson/ESF_a.ndjson", "a\n");
        const fs::path side = dir / "side";
        const fs::path pipe = side / rel;
        fs::create_directories(pipe.parent_path());
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        // For the set file, the source is the only index, the top-level 2024 one. For the tree, it
        // is the matching ndjson file.
        const fs::path from = rel.starts_with("ZC_") ? src / "ndjson/ESF_a.ndjson" : src / kIndex2024;
        // The expected message names the source, the target and the refused target. The call runs
        // through testing::outcome_in_child.
        EXPECT_EQ(testing::outcome_in_child([&] { return copy_export_artifacts(src, side); }),
                  "Cannot copy " + from.string() + " to " + pipe.string() +
                      ": Copy target is not a regular file (refused): " + pipe.string());
        // symlink_status inspects the pipe itself, confirming it was neither replaced nor
        // followed.
        EXPECT_EQ(fs::symlink_status(pipe).type(), fs::file_type::fifo);
    }
}

}  // namespace
}  // namespace ostraval
