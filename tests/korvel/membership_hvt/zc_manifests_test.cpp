/*
 * Exercises export_zc_manifests, which walks a source folder for manifest_*.csv files and writes,
 * for each one, shadow copies that hold only the sha256 and ripemd160_sha256 columns, plus one
 * index ndjson whose rows give each copy's ESF, counts and digests. Each test builds a folder
 * under TempDir, starts from options_for, runs the export with its printed text captured, then
 * finds the index with read_index and checks copies by the names and digests the index gives. The
 * time stamp in every output name comes from the options' clock, so the ticking clock keeps
 * separate calls apart while a frozen clock forces a clash. Further tests cover strict hex checks,
 * refused inputs, manifests swapped for links or pipes between listing and opening, linked output
 * folders and the optional ESF set summary.
 */
#include "korvel/membership_hvt/zc_manifests.hpp"

#include <functional>
#include <map>
#include <memory>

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

const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Digest-shaped fillers: S values have the 64 characters of a sha256 hex text and R values the 40
// of a ripemd160 one, so they pass strict checks, and being repeated single digits they make
// sorted order easy to follow (S1 sorts before S2).
const std::string S1(64, '1'), R1(40, '2'), S2(64, '3'), R2(40, '4');

using Outcome = testing::Printed;

// Runs one export through testing::printed, so a test gets both the returned status and the text
// the exporter printed.
Outcome run(const ZcManifestOptions& options) { return testing::printed([&] { return export_zc_manifests(options); }); }

// A clock one second further on at every reading, so that calls into one
// folder never share a time stamp.
WallClock ticking_clock() {
    // Held in a shared_ptr because the returned lambda is copied into the options; every copy must
    // advance the same counter, or two readings could return the same time.
    auto next = std::make_shared<SystemTime>(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1});
    return [next] {
        const SystemTime t = *next;
        *next += std::chrono::seconds{1};
        return t;
    };
}

// Options every test starts from: output under ZC/ZC_MANIFESTS, input from src and a fresh ticking
// clock; the other switches stay as constructed until a test sets them.
ZcManifestOptions options_for(const TempDir& dir) {
    ZcManifestOptions o;
    o.out_root = dir / "ZC/ZC_MANIFESTS";
    o.dir = dir / "src";
    o.clock = ticking_clock();
    return o;
}

// Every file below a folder with its content.
std::map<std::string, std::string> contents_below(const fs::path& root) {
    // Keys are paths relative to root, so two snapshots of one tree compare equal only if the same
    // files hold the same text; also used to scan output for leaked rows.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_text(e.path());
    return out;
}

std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> out;
    // A missing folder gives an empty list instead of the error directory_iterator would raise, so
    // tests can assert that an output folder was never filled.
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
    // Sorted so that element 0 picks the same file on every platform.
    std::sort(out.begin(), out.end());
    return out;
}

// The index of the one call made into out_root, and its time stamp.
std::pair<std::vector<Json>, std::string> read_index(const fs::path& out_root) {
    for (const auto& p : files_in(out_root)) {
        const std::string name = p.filename().string();
        if (name.starts_with("ZC_MANIFEST_INDEX___") && name.ends_with(".ndjson"))
            return {ndjson_values(p), name.substr(20, name.size() - 20 - 7)};
    }
    // A non-fatal failure with an empty pair, so the caller's size assertion on the rows is what
    // stops the test.
    ADD_FAILURE() << "no index under " << out_root;
    return {};
}

// The file that an index row names, checked against the row's digests.
void expect_digests_match(const Json& digests, const fs::path& file) {
    // ASSERT here returns only from this helper; the calling test carries on.
    ASSERT_TRUE(fs::exists(file)) << file;
    const std::string sha = sha256_hex(read_text(file));
    EXPECT_EQ(digests["sha256"], sha) << file;
    // The ripemd160 entry is checked as ripemd160_of_sha256_hex of that sha256, not as a separate
    // digest of the file's bytes.
    EXPECT_EQ(digests["ripemd160"], *ripemd160_of_sha256_hex(sha)) << file;
}

TEST(ZcManifests, ShadowCopiesKeepManifestOrderAndDigestsOnly) {
    TempDir dir;
    // Rows in encounter order: b has spaces round a sha256 equal to S2 that must be trimmed, a has
    // an empty ripemd cell and is dropped, c spells out S1 and R1, and d repeats b's pair. The
    // path column and its secret/ names must never reach the output.
    dir.write("src/box/manifest_a.csv", "rel_path,sha256,ripemd160_sha256\n"
                                        "secret/b.pdf, " + std::string(64, '3') + " ," + R2 + "\n"
                                        "secret/a.pdf," + S1 + ",\n"   // an empty cell: not used
                                        "secret/c.pdf," + std::string(64, '1') + "," + std::string(40, '2') + "\n"
                                        "secret/d.pdf," + S2 + "," + R2 + "\n");
    // A header-only manifest one folder above box/, showing that the walk enters subfolders and
    // still counts this file as found.
    dir.write("src/manifest_empty.csv", "sha256,ripemd160_sha256\n");
    ZcManifestOptions options = options_for(dir);
    options.emit_csv = true;
    const Outcome got = run(options);
    ASSERT_TRUE(got.status) << got.status.error().full();

    const auto [index, stamp] = read_index(options.out_root);
    ASSERT_EQ(index.size(), 2u);
    // The ESF is the sha256 of the kept pairs written as sha:ripemd texts, joined with no
    // separator in sorted text order, not encounter order: S1:R1 comes before both S2:R2 although
    // b came first. Sorting is why manifests with the same rows in another order share an ESF.
    const std::string esf = sha256_hex(S1 + ":" + R1 + S2 + ":" + R2 + S2 + ":" + R2);
    const fs::path ndjson = options.out_root / "ndjson" / ("ESF_" + esf + "___" + stamp + ".ndjson");
    const fs::path csv = options.out_root / "csv" / ("ESF_" + esf + "___" + stamp + ".csv");
    // The ndjson copy keeps encounter order (b, c, d) and writes keys alphabetically,
    // ripemd160_sha256 before sha256, with no path or row number.
    EXPECT_EQ(read_text(ndjson), "{\"ripemd160_sha256\":\"" + R2 + "\",\"sha256\":\"" + S2 + "\"}\n" +
                                     "{\"ripemd160_sha256\":\"" + R1 + "\",\"sha256\":\"" + S1 + "\"}\n" +
                                     "{\"ripemd160_sha256\":\"" + R2 + "\",\"sha256\":\"" + S2 + "\"}\n");
    EXPECT_EQ(read_text(csv), "sha256,ripemd160_sha256\n" + S2 + "," + R2 + "\n" + S1 + "," + R1 + "\n" + S2 +
                                  "," + R2 + "\n");

    // A header-only manifest: empty copies named after the digest of no bytes.
    const fs::path empty_ndjson = options.out_root / "ndjson" / ("ESF_" + kEmptySha + "___" + stamp + ".ndjson");
    const fs::path empty_csv = options.out_root / "csv" / ("ESF_" + kEmptySha + "___" + stamp + ".csv");
    // The ndjson copy of an empty manifest has no bytes at all, while its csv copy keeps the
    // header line.
    EXPECT_EQ(read_text(empty_ndjson), "");
    EXPECT_EQ(read_text(empty_csv), "sha256,ripemd160_sha256\n");

    // Index rows by ESF text, each naming the digests of its copies.
    const bool empty_first = kEmptySha < esf;
    const Json& full = index[empty_first ? 1 : 0];
    const Json& none = index[empty_first ? 0 : 1];
    EXPECT_EQ(full["esf_sha256"], esf);
    // row_pairs counts the three kept rows; the row with an empty cell is left out of the count as
    // well as the copies.
    EXPECT_EQ(full["row_pairs"], 3);
    EXPECT_EQ(full["zc_ndjson"]["rows"], 3);
    EXPECT_EQ(full["zc_csv"]["rows"], 3);
    expect_digests_match(full["zc_ndjson"], ndjson);
    expect_digests_match(full["zc_csv"], csv);
    EXPECT_EQ(none["row_pairs"], 0);
    EXPECT_EQ(none["zc_ndjson"]["rows"], 0);
    expect_digests_match(none["zc_csv"], empty_csv);
    // Manifest file digests appear only when include_manifest_file_hash is set, as in the same-ESF
    // test.
    EXPECT_FALSE(full.contains("manifest_file_sha256"));
    // Policy keys come out sorted in the dump; ordering reads encounter_order here and changes
    // when collapse_dupes is on.
    EXPECT_EQ(full["policy"].dump(),
              "{\"collapse_dupes\":false,\"no_manifest_row_content_exported_except_hashes\":true,"
              "\"no_paths_exported\":true,\"ordering\":\"encounter_order\",\"zero_custody\":true}");
    std::vector<std::string> zc_keys;
    for (const auto& [k, v] : full["zc_ndjson"].items()) zc_keys.push_back(k);
    // Each copy's entry holds exactly these three keys, so no row content or path can ride along.
    EXPECT_EQ(zc_keys, (std::vector<std::string>{"ripemd160", "rows", "sha256"}));

    // Nothing that names the evidence reaches the output tree.
    for (const auto& e : fs::recursive_directory_iterator(options.out_root)) {
        if (e.is_regular_file()) {
            EXPECT_EQ(read_text(e.path()).find("secret"), std::string::npos) << e.path();
        }
    }

    const std::string index_path = (options.out_root / ("ZC_MANIFEST_INDEX___" + stamp + ".ndjson")).string();
    // ts_utc depends on the clock, so only the banner at the start and the fixed lines at the end
    // are matched.
    EXPECT_TRUE(got.out.starts_with("=== KORVELv5 Zero-Custody Shadow Manifest Exporter ===\nts_utc: ")) << got.out;
    // manifests_found counts the header-only manifest too; input_dir is printed canonical while
    // out_root is printed as given.
    EXPECT_TRUE(got.out.ends_with("\ninput_dir: " + fs::canonical(dir / "src").string() +
                                  "\nmanifests_found: 2\nout_root: " + options.out_root.string() +
                                  "\nindex_ndjson: " + index_path + "\nemit_csv: true\ncollapse_dupes: false\n"))
        << got.out;
}

TEST(ZcManifests, CollapseDupesCountsAndSortsPairs) {
    TempDir dir;
    // "a" before "a:" pair by pair, while the texts "a::x" and "a:z" sort the
    // other way round: the counted rows follow the pairs.
    dir.write("src/manifest_a.csv", "sha256,ripemd160_sha256\n" + S2 + "," + R2 + "\na:,x\n" + S2 + "," + R2 +
                                        "\na,z\n" + S2 + "," + R2 + "\n");
    ZcManifestOptions options = options_for(dir);
    options.collapse_dupes = true;
    options.emit_csv = true;
    // These rows are not valid hex, which passes because strict is off.
    ASSERT_TRUE(run(options).status);

    const auto [index, stamp] = read_index(options.out_root);
    ASSERT_EQ(index.size(), 1u);
    const std::string stem = "ESF_" + index[0]["esf_sha256"].get<std::string>() + "___" + stamp;
    // The ESF keeps every duplicate and uses text order: three S2:R2 texts (starting with '3',
    // before 'a'), then a::x, then a:z.
    EXPECT_EQ(index[0]["esf_sha256"], sha256_hex(S2 + ":" + R2 + S2 + ":" + R2 + S2 + ":" + R2 + "a::xa:z"));
    // Collapsed rows gain an n count and follow pair order: S2/R2 with n 3, then (a,z), then
    // (a:,x).
    EXPECT_EQ(read_text(options.out_root / "ndjson" / (stem + ".ndjson")),
              "{\"n\":3,\"ripemd160_sha256\":\"" + R2 + "\",\"sha256\":\"" + S2 + "\"}\n" +
                  "{\"n\":1,\"ripemd160_sha256\":\"z\",\"sha256\":\"a\"}\n"
                  "{\"n\":1,\"ripemd160_sha256\":\"x\",\"sha256\":\"a:\"}\n");
    EXPECT_EQ(read_text(options.out_root / "csv" / (stem + ".csv")),
              "sha256,ripemd160_sha256,n\n" + S2 + "," + R2 + ",3\na,z,1\na:,x,1\n");
    // row_pairs still counts all five input rows, while the copies hold three distinct pairs.
    EXPECT_EQ(index[0]["row_pairs"], 5);
    EXPECT_EQ(index[0]["zc_ndjson"]["rows"], 3);
    EXPECT_EQ(index[0]["zc_csv"]["rows"], 3);
    EXPECT_EQ(index[0]["policy"]["collapse_dupes"], true);
    EXPECT_EQ(index[0]["policy"]["ordering"], "sorted_by_pair_for_counts");
}

TEST(ZcManifests, CmpTextPairsAndIndexRows) {
    // Pairs compare first element, then second, byte by byte: a is a prefix of a:, so (a,z) is
    // less whatever the second elements are.
    EXPECT_TRUE(cmp_text_pairs({"a", "z"}, {"a:", "b"}));
    EXPECT_TRUE(cmp_text_pairs({"a", "b"}, {"a", "c"}));
    // Equal pairs are not less, as a strict ordering requires.
    EXPECT_FALSE(cmp_text_pairs({"a", "b"}, {"a", "b"}));
    // No case folding: 'B' has a lower byte value than 'a', so it sorts first.
    EXPECT_TRUE(cmp_text_pairs({"B", "z"}, {"a", "a"}));
    const NdjsonRow none{{"row_pairs", 1}};
    const NdjsonRow number{{"esf_sha256", 7}};
    const NdjsonRow a{{"esf_sha256", "a"}, {"row_pairs", 9}};
    const NdjsonRow ab{{"esf_sha256", "ab"}, {"row_pairs", 1}};
    // A row lacking esf_sha256 sorts before one that has text there.
    EXPECT_TRUE(cmp_index_rows(none, a));
    // A non-text esf_sha256 also sorts before text, and ties with a missing one in the last check.
    EXPECT_TRUE(cmp_index_rows(number, a));
    // Index rows compare by ESF text alone: a comes before ab as its prefix, even though a's
    // row_pairs is larger.
    EXPECT_TRUE(cmp_index_rows(a, ab));
    EXPECT_FALSE(cmp_index_rows(ab, a));
    EXPECT_FALSE(cmp_index_rows(none, number));  // row counts play no part
}

// Two manifests with one ESF share their file names. The name is written once
// per call, so each index row's digests describe the file that is on disk.
TEST(ZcManifests, SameEsfWritesOneFileThatEveryRowMatches) {
    TempDir dir;
    const fs::path first = dir.write("src/a/manifest_1.csv", "sha256,ripemd160_sha256\n" + S1 + "," + R1 + "\n" +
                                                                  S2 + "," + R2 + "\n");
    const fs::path second = dir.write("src/b/manifest_1.csv", "sha256,ripemd160_sha256\n" + S2 + "," + R2 +
                                                                   "\n" + S1 + "," + R1 + "\n");
    // Both modes read the same two manifests, each into its own out_root, so one mode's files
    // cannot meet the other's.
    for (const bool collapse : {false, true}) {
        ZcManifestOptions options = options_for(dir);
        options.out_root = dir / (collapse ? "collapsed" : "plain");
        options.emit_csv = true;
        options.collapse_dupes = collapse;
        options.include_manifest_file_hash = true;
        ASSERT_TRUE(run(options).status);

        const auto [index, stamp] = read_index(options.out_root);
        ASSERT_EQ(index.size(), 2u);
        // Two index rows yet a single file per folder: the shared ESF and the call's one stamp
        // give both manifests the same name.
        ASSERT_EQ(files_in(options.out_root / "ndjson").size(), 1u);
        const fs::path ndjson = files_in(options.out_root / "ndjson")[0];
        const fs::path csv = files_in(options.out_root / "csv")[0];
        // The manifests hold the same two pairs in opposite order; sorting the pair texts before
        // hashing makes their ESFs equal.
        EXPECT_EQ(index[0]["esf_sha256"], index[1]["esf_sha256"]);
        // Rows with one ESF keep the order of their manifests.
        EXPECT_EQ(index[0]["manifest_file_sha256"], sha256_hex(read_text(first)));
        EXPECT_EQ(index[1]["manifest_file_sha256"], sha256_hex(read_text(second)));
        // The file's ripemd160 is likewise derived from its sha256 hex.
        EXPECT_EQ(index[1]["manifest_file_ripemd160"], *ripemd160_of_sha256_hex(sha256_hex(read_text(second))));
        for (const Json& row : index) {
            expect_digests_match(row["zc_ndjson"], ndjson);
            expect_digests_match(row["zc_csv"], csv);
        }
        if (!collapse) {  // the first manifest's order stays on disk
            // In collapsed mode both manifests sort to the same copy, so only plain mode shows
            // which manifest's copy was kept.
            EXPECT_EQ(read_text(csv), "sha256,ripemd160_sha256\n" + S1 + "," + R1 + "\n" + S2 + "," + R2 + "\n");
        }
    }
}

TEST(ZcManifests, StrictChecksLowerCasedValues) {
    struct Case {
        std::string sha, ripemd, error;  // error "" when the export passes
    };
    // Upper-case hex passes strict mode; a non-hex letter, an inner space (trimming touches only
    // the ends, as the first test shows) and a 39-character ripemd each fail.
    const Case cases[] = {
        {std::string(64, 'A'), std::string(40, 'F'), ""},
        {std::string(63, 'a') + "g", R1, "Invalid sha256 in {}: " + std::string(63, 'a') + "g"},
        {std::string(32, 'a') + " " + std::string(31, 'a'), R1,
         "Invalid sha256 in {}: " + std::string(32, 'a') + " " + std::string(31, 'a')},
        {S1, std::string(39, 'b'), "Invalid ripemd160_sha256 in {}: " + std::string(39, 'b')},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path manifest =
            dir.write("src/manifest_1.csv", "sha256,ripemd160_sha256\n" + c.sha + "," + c.ripemd + "\n");
        ZcManifestOptions options = options_for(dir);
        options.strict = true;
        const Outcome strict = run(options);
        if (c.error.empty()) {
            EXPECT_TRUE(strict.status) << c.sha;
        } else {
            ASSERT_FALSE(strict.status) << c.sha;
            std::string expected = c.error;
            // The expected text holds {} where the export puts the manifest's canonical path.
            expected.replace(expected.find("{}"), 2, fs::canonical(manifest).string());
            EXPECT_EQ(strict.status.error().message(), expected);
            // A strict failure leaves no ndjson copy behind.
            EXPECT_TRUE(files_in(options.out_root / "ndjson").empty());
        }
        // Without strict any text is exported as it is.
        options.strict = false;
        // A separate out_root, so the loose run's index is the only one read_index can find there.
        options.out_root = dir / "loose";
        ASSERT_TRUE(run(options).status) << c.sha;
        const auto [index, stamp] = read_index(options.out_root);
        ASSERT_EQ(index.size(), 1u);
        // Loose mode counts even the malformed pair as a row.
        EXPECT_EQ(index[0]["row_pairs"], 1);
    }
}

TEST(ZcManifests, RefusalsAndWarnings) {
    TempDir dir;
    ZcManifestOptions options = options_for(dir);
    // Without a source folder the export refuses with a usage message.
    options.dir.reset();
    Outcome got = run(options);
    ASSERT_FALSE(got.status);
    EXPECT_EQ(got.status.error().message(), "Provide --dir (directory containing manifest_*.csv)");

    options = options_for(dir);
    // src does not exist yet, so the error carries the path and the OS error text.
    got = run(options);
    ASSERT_FALSE(got.status);
    EXPECT_EQ(got.status.error().full(), "dir: " + (dir / "src").string() + ": No such file or directory (os error 2)");

    // Creating src/empty also creates src, so the folder check passes and the missing ESF set file
    // is what fails.
    dir.mkdir("src/empty");
    options.esf_set = dir / "ESF_SET_KORVEL.ndjson";
    got = run(options);
    ASSERT_FALSE(got.status);
    EXPECT_EQ(got.status.error().message(), "ESF_SET ndjson not found: " + (dir / "ESF_SET_KORVEL.ndjson").string());

    options.esf_set.reset();
    // With no manifests the call still succeeds: it prints a warning, creates out_root and writes
    // no index into it.
    got = run(options);
    ASSERT_TRUE(got.status);
    EXPECT_EQ(got.out,
              "[WARN] No manifest_*.csv files found. Unable to export zero-custody manifest rows. Do not run the hv "
              "command.\n");
    EXPECT_TRUE(fs::is_directory(options.out_root));
    EXPECT_TRUE(files_in(options.out_root).empty());

    // Header names must match exactly: a leading space or upper case is a schema mismatch, and the
    // message lists the fields as read. Each write replaces the last manifest_1.csv.
    for (const char* header : {" sha256,ripemd160_sha256", "SHA256,ripemd160_sha256"}) {
        const fs::path bad = dir.write("src/manifest_1.csv", std::string(header) + "\nab,cd\n");
        got = run(options);
        ASSERT_FALSE(got.status);
        EXPECT_EQ(got.status.error().message(), "Schema mismatch: " + fs::canonical(bad).string() + " fields=[\"" +
                                                    std::string(header).substr(0, std::string(header).find(',')) +
                                                    "\", \"ripemd160_sha256\"]");
    }
    // A UTF-8 byte order mark before the header is skipped rather than read as part of the first
    // field name.
    dir.write("src/manifest_1.csv", "\xEF\xBB\xBFsha256,ripemd160_sha256\nab,cd\n");
    EXPECT_TRUE(run(options).status);
}

// A listed manifest swapped before it is opened, for its rows or for its own
// digest: a link to a private manifest outside the folder, or a pipe with no
// writer. Either is refused by name, and nothing of the outside manifest
// reaches a file.
TEST(ZcManifests, AManifestSwappedAfterTheListingIsRefused) {
    using testing::SwapIn;
    struct Case {
        const char* what;
        SwapIn swap;
        int at_opening;  // 1: for its rows, 2: for its own digest
        const char* message;
    };
    const Case cases[] = {
        {"a link before the rows", SwapIn::Link, 1, "Symlink detected (fail closed): {}"},
        {"a link before the digest", SwapIn::Link, 2, "Symlink detected (fail closed): {}"},
        {"a pipe before the rows", SwapIn::Pipe, 1, "Not a regular file (fail closed): {}"},
        {"a pipe before the digest", SwapIn::Pipe, 2, "Not a regular file (fail closed): {}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string outside_text = "sha256,ripemd160_sha256\n" + S2 + "," + R2 + "\n";
        const fs::path outside = dir.write("private/manifest_9.csv", outside_text);
        // Canonical so it equals the path the hook is handed.
        const fs::path manifest = fs::canonical(dir.write("src/manifest_1.csv", "sha256,ripemd160_sha256\n" + S1 + "," + R1 + "\n"));
        int openings = 0;
        // Runs before every opening of the listed manifest and swaps the file on the chosen
        // opening, so in the cases at 2 the rows are first read from the real file.
        auto swap = [&](const fs::path& listed) {
            ASSERT_EQ(listed, manifest);
            if (++openings == c.at_opening) testing::swap_in(listed, c.swap, outside);
        };
        // Both tools that read the manifests a walk listed: the shadow copies
        // and the ESF packet.
        ZcManifestOptions shadow = options_for(dir);
        // Reading the manifest's own digest is the second opening the cases at 2 rely on.
        shadow.include_manifest_file_hash = true;
        shadow.before_manifest_open = swap;
        EsfPacketOptions packet{dir / "src", dir / "ZC/ESF.ndjson", dir / "ZC/ESF.summary.json", true};
        packet.before_manifest_open = swap;
        const std::function<Status()> tools[] = {[&] { return export_zc_manifests(shadow); },
                                                 [&] { return export_esf_packet(packet); }};
        for (const auto& tool : tools) {
            openings = 0;
            // Each tool starts from a regular manifest again: remove drops whatever the last swap
            // left, link or pipe, without touching the outside file.
            fs::remove(manifest);
            testing::write_text(manifest, "sha256,ripemd160_sha256\n" + S1 + "," + R1 + "\n");
            // The outcome, taken through testing::outcome_in_child, must be the refusal naming the
            // manifest path.
            EXPECT_EQ(testing::outcome_in_child(tool), fmt::format(fmt::runtime(c.message), manifest.string()));
            // Nothing under ZC may hold the outside manifest's pair or its file digest, whichever
            // tool ran.
            for (const auto& [name, text] : contents_below(dir / "ZC")) {
                EXPECT_EQ(text.find(S2), std::string::npos) << name;
                EXPECT_EQ(text.find(sha256_hex(outside_text)), std::string::npos) << name;
            }
        }
    }
}

TEST(ZcManifests, SecondCallInTheSameSecondWritesNothing) {
    TempDir dir;
    dir.write("src/manifest_1.csv", "sha256,ripemd160_sha256\n" + S1 + "," + R1 + "\n" + S2 + "," + R2 + "\n");
    ZcManifestOptions options = options_for(dir);
    options.emit_csv = true;
    // A clock frozen at one instant, so the second call gets the same stamp and the same output
    // names as the first.
    options.clock = [] { return SystemTime{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}}; };
    ASSERT_TRUE(run(options).status);
    const auto first = contents_below(options.out_root);

    // Same ESF, other row order: its shadow copy would replace the first
    // call's under the same name, and a new index would replace the old one.
    dir.write("src/manifest_1.csv", "sha256,ripemd160_sha256\n" + S2 + "," + R2 + "\n" + S1 + "," + R1 + "\n");
    const Outcome again = run(options);
    ASSERT_FALSE(again.status);
    EXPECT_EQ(again.status.error().message(), "refusing to replace an existing record: " +
                                                   (options.out_root / "ZC_MANIFEST_INDEX___20260101T000000Z.ndjson")
                                                       .string());
    // Nothing in the tree changed, the shadow copy included, though the message names only the
    // index.
    EXPECT_EQ(contents_below(options.out_root), first);
}

TEST(ZcManifests, LinkedOutputFoldersAreRefused) {
    // Each output folder in turn is made a link to a folder outside out_root before the run.
    for (const char* folder : {"ndjson", "csv"}) {
        TempDir dir;
        dir.write("src/manifest_1.csv", "sha256,ripemd160_sha256\n" + S1 + "," + R1 + "\n");
        const fs::path elsewhere = dir.mkdir("elsewhere");
        ZcManifestOptions options = options_for(dir);
        options.emit_csv = true;
        fs::create_directories(options.out_root);
        fs::create_directory_symlink(elsewhere, options.out_root / folder);
        const Outcome got = run(options);
        ASSERT_FALSE(got.status) << folder;
        EXPECT_EQ(got.status.error().message(),
                  "Output folder is a link (fail closed): " + (options.out_root / folder).string());
        // Nothing was written through the link.
        EXPECT_TRUE(fs::is_empty(elsewhere)) << folder;
        EXPECT_EQ(files_in(options.out_root).size(), 1u) << folder;  // the link alone
    }
}

TEST(ZcManifests, EsfSetSummaryPolicyIsEchoed) {
    TempDir dir;
    dir.write("src/manifest_1.csv", "sha256,ripemd160_sha256\nab,cd\n");
    // An empty ESF set file, present so the esf_set check passes; the summary is looked up beside
    // it.
    const fs::path esf_set = dir.write("esf/ESF_SET_KORVEL.ndjson", "");
    ZcManifestOptions options = options_for(dir);
    options.esf_set = esf_set;

    // No summary, then one that is not JSON: no note.
    Outcome got = run(options);
    ASSERT_TRUE(got.status);
    EXPECT_EQ(got.out.find("Note:"), std::string::npos);
    dir.write("esf/ESF_SET_KORVEL.summary.json", "{not json");
    got = run(options);
    ASSERT_TRUE(got.status);
    EXPECT_EQ(got.out.find("Note:"), std::string::npos);

    // A valid summary: its policy object is printed after a blank line, indented by two spaces,
    // with keys in file order rather than sorted.
    dir.write("esf/ESF_SET_KORVEL.summary.json", "{\"policy\":{\"korvel_safe\":true,\"b\":[]}}");
    got = run(options);
    ASSERT_TRUE(got.status);
    EXPECT_TRUE(got.out.ends_with("collapse_dupes: false\n\nNote: ESF_SET_KORVEL provenance summary detected "
                                  "(optional):\n{\n  \"korvel_safe\": true,\n  \"b\": []\n}\n"))
        << got.out;
}

}  // namespace
}  // namespace ostraval
