/*
 * Tests the container-manifest loader and its helpers: folder extraction from rel_path, keyed GUID
 * and fingerprint digests, wildcard name matching, CSV header lookup and path ordering, then whole
 * loads over temporary folders. Each load test writes manifests into a TempDir, builds options
 * with load_options, calls load_container_manifests, and checks counts, warnings, per-container
 * NDJSON rows, pair counts and local map rows. Tests whose expected GUIDs depend on the key
 * variable wrap it in KeyEnv, because the environment is process-wide and a value from outside
 * would change every digest. The error tests check that a bad file or folder fails the whole side
 * with a message naming its path.
 */
#include "korvel/membership_hvt/containers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "korvel/membership_hvt/container_key.hpp"
#include "support/fixtures.hpp"
#include "support/permission_bits.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::TempDir;

// Lower-case digest texts of the expected lengths (64 and 40), so they pass strict checks
// unchanged and keep their form after loading.
const std::string kSha(64, '1');
const std::string kRmd(40, 'a');
// Columns in the default order; other orders and missing columns are covered by separate manifests
// below.
const std::string kHeader = "sha256,ripemd160_sha256,rel_path\n";

// Builds one CSV record with no quoting, so fields must not contain commas, quotes or newlines.
std::string row(std::string_view sha, std::string_view rmd, std::string_view rel) {
    return fmt::format("{},{},{}\n", sha, rmd, rel);
}

// Clears the key variable for the test and restores what was there.
class KeyEnv {
public:
    // Saving before unsetting lets the destructor put back a value set outside the test; when
    // nothing was set, saved_ stays empty and the destructor unsets again.
    KeyEnv() {
        if (const char* v = std::getenv("OSTRAVAL_CONTAINER_GUID_KEY")) saved_ = v;
        ::unsetenv("OSTRAVAL_CONTAINER_GUID_KEY");
    }
    ~KeyEnv() {
        if (saved_) ::setenv("OSTRAVAL_CONTAINER_GUID_KEY", saved_->c_str(), 1);
        else ::unsetenv("OSTRAVAL_CONTAINER_GUID_KEY");
    }
    // Overwrites any earlier value (third argument 1), so one test can switch keys several times.
    void set(const char* value) { ::setenv("OSTRAVAL_CONTAINER_GUID_KEY", value, 1); }

private:
    std::optional<std::string> saved_;
};

ContainerLoadOptions load_options(const fs::path& dir) {
    // "BASELINE" becomes the warning prefix and the "side" field, and "meta_id" becomes
    // label_field in map rows; the pattern is case-sensitive, so "manifest_x.CSV" is later
    // skipped, and the two trailing flags start off until a test turns on strict or
    // write_local_map.
    return ContainerLoadOptions{"BASELINE", dir, "manifest_*.csv", "meta_id", false, false};
}

TEST(Containers, RowDirectory) {
    // Outer whitespace is trimmed, backslashes count as slashes, repeated, leading and trailing
    // separators are dropped, and the text before the last separator is kept, e.g. "a/b/" gives
    // "a"; a name with no folder, or nothing but separators, gives nullopt.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"a\\b\\c.txt", "a/b"},
        {"a/b/d.txt", "a/b"},
        {"/a//b.txt", "a"},
        {"./x/y.txt", "./x"},
        {"../x.txt", ".."},
        {"A\\b.txt", "A"},
        {" \t a b/c d.txt \n", "a b"},  // trimmed at the ends only
        {"a/b/", "a"},
        {"c.txt", std::nullopt},
        {"", std::nullopt},
        {"/\\//", std::nullopt},
        {"  ", std::nullopt},
    };
    for (const auto& [rel, dir] : cases) EXPECT_EQ(row_directory(rel), dir) << rel;
}

TEST(Containers, GuidAndFingerprintVectors) {
    // With the variable cleared, default_key is derived from the built-in namespace key rather
    // than from the caller's environment.
    KeyEnv env;
    // HMAC-SHA256 under SHA-256 of the default key, computed with the openssl
    // command line.
    const Sha256Bytes default_key = container_guid_hmac_key(container_guid_namespace_key());
    // Case is kept, so "a/b" and "A/b" get different GUIDs; LoadsOneSide relies on this to keep
    // the two folders apart.
    EXPECT_EQ(container_guid("a/b", default_key), "1478ec617b93c555986af0474f6bf073145dedcf93507924789294123147ca35");
    EXPECT_EQ(container_guid("A/b", default_key), "53e93150d795dee0456eebb6471db7340c3253b2f9c4cc67d667c6603d05df15");

    env.set("my-own-secret");
    EXPECT_EQ(container_guid("a/b", container_guid_hmac_key(container_guid_namespace_key())),
              "f8e14c8473019bbcb5cb7adb47394d90a06c529ad06f3a463147a0b216252fd1");
    env.set("");  // an empty setting is no setting
    EXPECT_EQ(container_guid("a/b", container_guid_hmac_key(container_guid_namespace_key())),
              "1478ec617b93c555986af0474f6bf073145dedcf93507924789294123147ca35");

    // sha256("aaa|bbb\naaa|bbb\nccc|ddd\n"): pairs ascending, repeated by count.
    const PairCountMap pairs = {{{"ccc", "ddd"}, 1}, {{"aaa", "bbb"}, 2}};
    // Map order does not matter: the pair with count 2 is written twice before "ccc|ddd" because
    // lines follow pair order.
    EXPECT_EQ(container_fingerprint(pairs), "074d7254028b107180c4ee462c2e8cdea826a154fed73f19f7657e578fd5d916");
}

TEST(Containers, PatternMatcher) {
    struct Case {
        std::string pattern, name;
        bool match;
    };
    // '?' takes exactly one UTF-8 character, not one byte; '*' takes any run including empty and
    // newline; every other character, regex metacharacters included, is literal; the match covers
    // the whole name and is case-sensitive.
    const Case cases[] = {
        {"manifest_?.csv", "manifest_1.csv", true},
        {"manifest_?.csv", "manifest_12.csv", false},
        {"manifest_?.csv", "manifest_.csv", false},
        {"manifest_?.csv", "manifest_\xC3\xA9.csv", true},  // one character of two bytes
        {"manifest_??.csv", "manifest_\xC3\xA9.csv", false},
        {"a.csv", "abcsv", false},
        {"a.csv", "a.csv", true},
        {"*", "", true},
        {"*", "any\nname", true},
        {"M*", "m1", false},
        {"x*y", "xy", true},
        {"x*y", "x..y", true},
        {"x*y", "x..yz", false},
        {"a(b)+c[d]{e}|f^$\\.csv", "a(b)+c[d]{e}|f^$\\.csv", true},
        {"a(b)+c[d]{e}|f^$\\.csv", "abbcdeef.csv", false},
        {"manifest_*.csv", "manifest_.csv", true},
        {"manifest_*.csv", "manifest_a.b.csv", true},
        {"manifest_*.csv", "manifest.csv", false},
        {"manifest_*.csv", "Manifest_a.csv", false},
        {"manifest_*.csv", "manifest_a.CSV", false},
        {"manifest_*.csv", "manifest_a.csv.bak", false},
    };
    for (const auto& c : cases) {
        auto re = wildcard_to_regex(c.pattern);
        ASSERT_TRUE(re) << c.pattern << ": " << re.error().full();
        EXPECT_EQ(re2::RE2::FullMatch(c.name, **re), c.match) << c.pattern << " vs " << c.name;
        // The shortcut for the usual pattern agrees with the engine.
        auto test = manifest_name_test(c.pattern);
        ASSERT_TRUE(test);
        EXPECT_EQ((*test)(c.name), c.match) << c.pattern << " vs " << c.name;
    }
    // An invalid UTF-8 byte in a pattern fails the conversion itself, with a message naming UTF-8.
    auto bad = wildcard_to_regex("manifest_\xFF*.csv");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("UTF-8"), std::string::npos) << bad.error().message();
}

TEST(Containers, CsvColumnIndexAndPathOrder) {
    const std::string bom = "\xEF\xBB\xBF";
    // Any number of leading byte-order marks are stripped from a header name before comparing, but
    // spaces and case are not, so " sha256" and "SHA256" never match; with duplicates the first
    // index is returned.
    EXPECT_EQ(csv_column_index({bom + bom + "sha256", "x"}, "sha256"), 0u);
    EXPECT_EQ(csv_column_index({"x", bom + "sha256"}, "sha256"), 1u);
    EXPECT_EQ(csv_column_index({"sha256", "x", "sha256"}, "sha256"), 0u);  // the earlier one wins
    EXPECT_EQ(csv_column_index({" sha256", "SHA256", "sha256 "}, "sha256"), std::nullopt);
    EXPECT_EQ(csv_column_index({}, "sha256"), std::nullopt);

    // A strict less-than after treating backslash as slash, so equal paths are false both ways;
    // byte order puts 'B' before 'a', a prefix before its extensions, and ' ' before '/'.
    EXPECT_TRUE(cmp_path_slashed("a\\b", "a/c"));
    EXPECT_FALSE(cmp_path_slashed("a\\b", "a/b"));
    EXPECT_FALSE(cmp_path_slashed("a/b", "a\\b"));
    EXPECT_TRUE(cmp_path_slashed("B/x", "a/x"));
    EXPECT_TRUE(cmp_path_slashed("a/b", "a/b/c"));
    EXPECT_TRUE(cmp_path_slashed("a b/x", "a/x"));  // by text, not by components
}

TEST(Containers, LoadsOneSide) {
    KeyEnv env;
    TempDir dir;
    const std::string sha2(64, '2'), rmd2(40, 'b');
    // Two manifests list folder a/b; the second names it with backslashes.
    dir.write("m/one/manifest_1.csv",
              kHeader + row(kSha, kRmd, "a\\b\\c.txt") + row(kSha, kRmd, "a/b/c2.txt") +
                  row(" " + std::string(64, '2') + " ", "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", "A/b/c.txt") +
                  row(kSha, kRmd, "c.txt") + row("", kRmd, "a/b/x.txt") + row(kSha, "", "nofolder.txt"));
    // Columns reordered with an extra one, so values must be found by header name; the backslash
    // row in manifest_1 and this row name the same folder.
    dir.write("m/two/manifest_2.csv",
              "rel_path,extra,ripemd160_sha256,sha256\n" "a/b/d.txt,z," + kRmd + "," + kSha + "\n");
    // No rel_path column: the file is skipped with a warning rather than failing the load.
    dir.write("m/three/manifest_3.csv", "sha256,ripemd160_sha256\n" + kSha + "," + kRmd + "\n");
    // Neither name matches the pattern, one by name and one by case, so neither is found.
    dir.write("m/other.csv", kHeader + row(kSha, kRmd, "q/r.txt"));
    dir.write("m/manifest_x.CSV", kHeader + row(kSha, kRmd, "q/r.txt"));
    // manifest_link.csv matches the pattern and zz_linked_dir leads back to manifest_1, yet only
    // three files are found, so linked files and folders are not counted.
    fs::create_directory_symlink(dir / "m" / "one", dir / "linked");
    fs::create_symlink(dir / "m" / "one" / "manifest_1.csv", dir / "m" / "manifest_link.csv");
    fs::create_directory_symlink(dir / "m" / "one", dir / "m" / "zz_linked_dir");

    ContainerLoadOptions options = load_options(dir / "m");
    options.write_local_map = true;
    auto index = load_container_manifests(options);
    ASSERT_TRUE(index) << index.error().full();

    const fs::path m1 = dir / "m/one/manifest_1.csv", m2 = dir / "m/two/manifest_2.csv",
                   m3 = dir / "m/three/manifest_3.csv";
    // Only c.txt counts as a folderless row; the rows with an empty digest (x.txt, nofolder.txt)
    // are dropped without a warning.
    EXPECT_EQ(index->manifest_files_found, 3u);
    EXPECT_EQ(index->containers_used, 2u);
    EXPECT_EQ(index->warnings,
              (std::vector<std::string>{
                  "BASELINE manifest rows missing rel_path directory; skipped rows=1 in " + m1.string(),
                  "BASELINE manifest missing rel_path column; skipped: " + m3.string(),
              }));

    const std::string ab = "1478ec617b93c555986af0474f6bf073145dedcf93507924789294123147ca35";
    const std::string big_ab = "53e93150d795dee0456eebb6471db7340c3253b2f9c4cc67d667c6603d05df15";
    // Folder a/b gathers two rows from manifest_1 and one from manifest_2; A/b is the second
    // container.
    ASSERT_EQ(index->containers.size(), 2u);
    // One pair three times: rows 3, distinct 1, fingerprint over three lines.
    EXPECT_EQ(ndjson_line(index->containers.at(ab)),
              fmt::format("{{\"container_esf_sha256\":\"{}\",\"container_guid\":\"{}\",\"distinct_pairs\":1,"
                          "\"rows_total\":3,\"side\":\"BASELINE\"}}",
                          sha256_hex(fmt::format("{0}|{1}\n{0}|{1}\n{0}|{1}\n", kSha, kRmd)), ab));
    // The A/b row counts after its digests are trimmed and lower-cased.
    EXPECT_EQ(index->containers.at(big_ab)["rows_total"], 1);

    // Digests are trimmed and lower-cased before they count.
    const std::map<DigestPair, GuidCounts, DigestPairLess> expected_pairs = {
        {{kSha, kRmd}, {{ab, 3}}},
        {{sha2, rmd2}, {{big_ab, 1}}},
    };
    // pair_counts maps each digest pair to row counts per container GUID.
    EXPECT_EQ(index->pair_counts, expected_pairs);

    // Local map rows ascending by folder text: "A/b" before "a/b".
    ASSERT_EQ(index->local_map_rows.size(), 2u);
    EXPECT_EQ(index->local_map_rows[0]["label_value"], "A/b");
    // Each manifest where the folder occurs is listed once in path order, and label_value_sha256
    // is the SHA-256 of the folder text.
    const NdjsonRow& shared = index->local_map_rows[1];
    EXPECT_EQ(ndjson_line(shared),
              fmt::format("{{\"container_guid\":\"{}\",\"label_field\":\"meta_id\",\"label_source\":\"relpath_dir\","
                          "\"label_value\":\"a/b\",\"label_value_sha256\":\"{}\",\"manifest_path\":[\"{}\",\"{}\"],"
                          "\"side\":\"BASELINE\"}}",
                          ab, sha256_hex("a/b"), m1.string(), m2.string()));

    // Without the option no map rows are built.
    options.write_local_map = false;
    EXPECT_TRUE(load_container_manifests(options)->local_map_rows.empty());
}

TEST(Containers, LocalMapNamesFirstFiveManifests) {
    TempDir dir;
    // Written in reverse order, so the listing below must come from sorting by path rather than
    // from creation order.
    for (char c : std::string("gfedcba")) dir.write(fmt::format("m/{}/manifest_{}.csv", c, c), kHeader + row(kSha, kRmd, "x/y.txt"));
    ContainerLoadOptions options = load_options(dir / "m");
    options.write_local_map = true;
    auto index = load_container_manifests(options);
    ASSERT_TRUE(index) << index.error().full();
    ASSERT_EQ(index->local_map_rows.size(), 1u);
    Json expected = Json::array();
    for (char c : std::string("abcde")) expected.push_back((dir / fmt::format("m/{}/manifest_{}.csv", c, c)).string());
    // manifest_path stops at five entries, while rows_total below still counts all seven
    // manifests.
    EXPECT_EQ(index->local_map_rows[0]["manifest_path"], expected);
    EXPECT_EQ(index->containers.begin()->second["rows_total"], 7);
}

TEST(Containers, StrictValidation) {
    TempDir dir;
    const std::string upper(64, 'A'), rmd39(39, 'a');
    dir.write("ok/manifest_a.csv", kHeader + row(upper, std::string(40, 'B'), "x/y.txt"));
    dir.write("bad_rmd/manifest_a.csv", kHeader + row(kSha, rmd39, "x/y.txt"));
    dir.write("bad_sha/manifest_a.csv", kHeader + row("xyz", rmd39, "x/y.txt"));

    ContainerLoadOptions options = load_options(dir / "ok");
    options.strict = true;
    auto ok = load_container_manifests(options);
    ASSERT_TRUE(ok) << ok.error().full();
    // Strict mode accepts upper-case hex and stores it lower-cased.
    EXPECT_EQ(ok->pair_counts.begin()->first, (DigestPair{std::string(64, 'a'), std::string(40, 'b')}));

    options.manifest_dir = dir / "bad_rmd";
    auto bad_rmd = load_container_manifests(options);
    ASSERT_FALSE(bad_rmd);
    // One bad value fails the whole load, with the column name and the raw value in the message.
    EXPECT_EQ(bad_rmd.error().message(), "ripemd160: invalid hex value: " + rmd39);
    options.manifest_dir = dir / "bad_sha";
    // Both digests are bad here, but only sha256 is reported, so it is checked first.
    EXPECT_EQ(load_container_manifests(options).error().message(), "sha256: invalid hex value: xyz");

    options.strict = false;  // any non-empty text is used
    auto loose = load_container_manifests(options);
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->pair_counts.begin()->first, (DigestPair{"xyz", rmd39}));
}

TEST(Containers, ErrorsEndTheSide) {
    TempDir dir;
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        std::string name, text, error;
    };
    const Case cases[] = {
        {"two BOMs", bom + bom + "sha256,ripemd160_sha256,rel_path\n" + row(kSha, kRmd, "x/y.txt"), ""},
        {"blank before name", " sha256,ripemd160_sha256,rel_path\n",
         "Schema mismatch: {} fields=[\" sha256\", \"ripemd160_sha256\", \"rel_path\"] (need [\"sha256\", "
         "\"ripemd160_sha256\"])"},
        {"capitals", "SHA256,ripemd160_sha256\n",
         "Schema mismatch: {} fields=[\"SHA256\", \"ripemd160_sha256\"] (need [\"sha256\", \"ripemd160_sha256\"])"},
        {"empty file", "", "Schema mismatch: {} fields=[] (need [\"sha256\", \"ripemd160_sha256\"])"},
        {"short record", kHeader + kSha + "," + kRmd + "\n",
         "CSV error: record 1 (line: 2, byte: 33): found record with 2 fields, but the previous record has 3 "
         "fields"},
        {"invalid UTF-8", kHeader + row(kSha, kRmd, "x/\xFF.txt"),
         "CSV parse error: record 1 (line 2, field: 2, byte: 33): invalid utf-8: invalid UTF-8 in field 2 near "
         "byte index 2"},
    };
    for (const auto& c : cases) {
        const fs::path path = dir.write(c.name + "/manifest_a.csv", c.text);
        auto index = load_container_manifests(load_options(dir / c.name));
        if (c.error.empty()) {
            ASSERT_TRUE(index) << c.name << ": " << index.error().full();
            EXPECT_EQ(index->containers_used, 1u) << c.name;
        } else {
            ASSERT_FALSE(index) << c.name;
            // The expected text holds "{}" for the manifest path, known only after writing, so it
            // is filled in at run time.
            EXPECT_EQ(index.error().message(), fmt::format(fmt::runtime(c.error), path.string())) << c.name;
        }
    }

    ContainerLoadOptions options = load_options(dir / "missing");
    // A missing root fails with the operating system's message after the path.
    EXPECT_EQ(load_container_manifests(options).error().message(),
              (dir / "missing").string() + ": No such file or directory (os error 2)");
    options = load_options(dir / "two BOMs");
    // The folder loads fine on its own, so the failure comes from the invalid UTF-8 pattern.
    options.manifest_pattern = "manifest_\xFF*";
    EXPECT_FALSE(load_container_manifests(options));
}

// A listed manifest swapped before it is opened (a link to a private
// manifest outside the folder, or a pipe with no writer) ends the side by
// name: its rows never count, and the read never waits.
TEST(Containers, AManifestSwappedAfterTheListingEndsTheSide) {
    using testing::SwapIn;
    // Each swap has its own message, and both name the listed manifest rather than the file it now
    // leads to.
    const std::pair<SwapIn, const char*> cases[] = {{SwapIn::Link, "Symlink detected (fail closed): {}"},
                                                    {SwapIn::Pipe, "Not a regular file (fail closed): {}"}};
    for (const auto& [swap, message] : cases) {
        TempDir dir;
        const fs::path outside = dir.write("private/manifest_z.csv", kHeader + row(kSha, kRmd, "secret/y.txt"));
        const fs::path manifest = dir.write("m/manifest_a.csv", kHeader + row(kSha, kRmd, "x/y.txt"));
        ContainerLoadOptions options = load_options(dir / "m");
        options.before_manifest_open = [&, swap = swap](const fs::path& listed) {
            testing::swap_in(listed, swap, outside);
        };
        // TRY hands a failed load back as the Status; success returns an empty Status, so the
        // expected outcome is the error text.
        EXPECT_EQ(testing::outcome_in_child([&]() -> Status {
                      TRY(load_container_manifests(options));
                      return {};
                  }),
                  fmt::format(fmt::runtime(message), manifest.string()));
    }
}

TEST(Containers, EmptyFolderAndFileRoot) {
    TempDir dir;
    dir.mkdir("empty");
    auto none = load_container_manifests(load_options(dir / "empty"));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->manifest_files_found, 0u);
    // An empty folder is not an error: nothing is found and no warnings are raised.
    EXPECT_TRUE(none->containers.empty() && none->pair_counts.empty() && none->warnings.empty());

    const fs::path file = dir.write("manifest_root.csv", kHeader + row(kSha, kRmd, "x/y.txt"));
    // A file given as the root is loaded as the single manifest.
    auto one = load_container_manifests(load_options(file));
    ASSERT_TRUE(one) << one.error().full();
    EXPECT_EQ(one->manifest_files_found, 1u);
}

TEST(Containers, UnreadableManifestWarnsUnlistableFolderFails) {
    const testing::PermissionBitsBind bind;
    TempDir dir;
    const fs::path locked = dir.write("m/manifest_a.csv", kHeader + row(kSha, kRmd, "x/y.txt"));
    dir.write("m/manifest_b.csv", kHeader + row(kSha, kRmd, "x/y.txt"));
    ::chmod(locked.c_str(), 0);
    auto index = load_container_manifests(load_options(dir / "m"));
    ASSERT_TRUE(index) << index.error().full();
    EXPECT_EQ(index->manifest_files_found, 2u);
    // An unreadable manifest only warns, and the other file still gives the container one row.
    EXPECT_EQ(index->warnings, (std::vector<std::string>{"BASELINE manifest unreadable: " + locked.string() +
                                                         " (Permission denied (os error 13))"}));
    EXPECT_EQ(index->containers.begin()->second["rows_total"], 1);

    dir.mkdir("m/sub");
    ::chmod((dir / "m/sub").c_str(), 0);
    // The walk descends into subfolders, so a folder that cannot be listed fails the whole load,
    // naming that folder.
    EXPECT_EQ(load_container_manifests(load_options(dir / "m")).error().message(),
              (dir / "m/sub").string() + ": Permission denied (os error 13)");
}

}  // namespace
}  // namespace ostraval
