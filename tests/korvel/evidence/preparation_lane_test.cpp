// The whole preparation lane as the workflows run it, on two tiny sides:
// harvest, prune, flatten, pair, anonymised copy, global list, comparison.

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "korvel/evidence/compare_hash_lists.hpp"
#include "korvel/evidence/flatten_buckets.hpp"
#include "korvel/evidence/hashes_global.hpp"
#include "korvel/evidence/pair_and_rename.hpp"
#include "korvel/evidence/prepare_hashes.hpp"
#include "korvel/evidence/prune_hashpackets.hpp"
#include "korvel/evidence/rename_v5.hpp"
#include "korvel/utils/digest.hpp"
#include "korvel/utils/ndjson.hpp"

namespace ostraval {
namespace {

using testing::read_json;
using testing::TempDir;

struct Evidence {
    std::string rel;  // below the source root, without the suffix
    std::string content;
};

// Writes each evidence file's ".hash" into its "hash_" bucket and the ".2ha"
// into the "2ha_" twin of the same name, as the outside hashing step does.
void write_side(const TempDir& dir, const fs::path& root, const std::vector<Evidence>& items) {
    for (const auto& e : items) {
        // The twin path: the bucket component's "hash_" read as "2ha_".
        fs::path twin;
        bool swapped = false;
        for (const auto& part : fs::path(e.rel)) {
            std::string name = part.string();
            if (const auto at = name.find("hash_"); !swapped && at != std::string::npos) {
                name.replace(at, 5, "2ha_");
                swapped = true;
            }
            twin /= name;
        }
        const std::string sha = sha256_hex(e.content);
        dir.write(root / (e.rel + ".hash"), sha + "\n");
        dir.write(root / (twin.string() + ".2ha"), *ripemd160_of_sha256_hex(sha));
    }
}

void expect_ok(const Status& st, const char* step) { ASSERT_TRUE(st) << step << ": " << st.error().full(); }

template <class T>
void expect_ok(const Result<T>& r, const char* step) {
    ASSERT_TRUE(r) << step << ": " << r.error().full();
}

// One side's lane into out/ZC/<SIDE>/02_AUDIT_HASHES, then its global list.
void run_side(const fs::path& source_root, const fs::path& out, const std::string& side, const std::string& packet) {
    const fs::path work = out / side;
    expect_ok(prepare_hashes({source_root, work, false, false}), "prepare");
    const fs::path packet_dir = work / packet;
    expect_ok(prune_hashpackets({work / "02_AUDIT_HASHES" / source_root.filename(), packet_dir}), "prune");
    expect_ok(flatten_buckets({packet_dir, std::nullopt}), "flatten");
    expect_ok(pair_and_rename_buckets({packet_dir, std::nullopt, false}), "pair");
    expect_ok(rename_v5({packet_dir, out / "ZC" / side / "02_AUDIT_HASHES", false, false, true}), "rename");
    // Strict, with every ".hash" checked against its twin in the "2ha_" bucket:
    // Ostraval's own packets must pass.
    expect_ok(build_hashes_global({out / "ZC" / side, std::nullopt, true, true, false}), "global list");
}

TEST(PreparationLane, EqualSidesPassOneChangedDigestFails) {
    const std::vector<Evidence> evidence = {
        {"case/hash_a/report.pdf", "report"},
        {"case/hash_a/deep/photo.jpg", "photo"},
        {"hash_b/ledger.xlsx", "ledger"},
        {"hash_b/ledger copy.xlsx", "ledger"},  // a duplicate digest counts twice
        {"sub/deeper/hash_c/memo.txt", "memo"},  // a bucket below ordinary folders
    };

    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "changed audit" : "equal audit");
        TempDir dir;
        write_side(dir, "src/REGULATORY-RUN1", evidence);
        auto audit = evidence;
        if (changed) audit[2].content = "ledger, altered";
        write_side(dir, "src/REGULATORY-RUN6", audit);

        const fs::path out = dir / "out";
        run_side(dir / "src/REGULATORY-RUN1", out, "BASELINE", "PACKET_KORVELv5_WEX3_RUN1");
        run_side(dir / "src/REGULATORY-RUN6", out, "AUDIT", "PACKET_KORVELv5_WEX3_RUN6");
        if (::testing::Test::HasFatalFailure()) return;

        // The working folders are gone; the maps stay outside "ZC".
        EXPECT_FALSE(fs::exists(out / "BASELINE"));
        EXPECT_FALSE(fs::exists(out / "AUDIT"));
        EXPECT_TRUE(fs::is_directory(out / "Maps_Provenance"));

        // Every evidence file reached the global list: five pairs a side.
        const fs::path base_list = out / "ZC/BASELINE/02_AUDIT_HASHES/HASHES_GLOBAL.ndjson";
        auto rows = read_ndjson_objects(base_list);
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows->size(), evidence.size());

        const fs::path compare_dir = out / "ZC/COMPARE_BASELINE_vs_AUDIT";
        expect_ok(compare_hash_lists({out / "ZC/BASELINE", out / "ZC/AUDIT", compare_dir}), "compare");
        const Json summary = read_json(compare_dir / "COMPARE_SUMMARY.json");
        const std::string missing = testing::read_text(compare_dir / "MISSING_GLOBAL.ndjson");
        const std::string extras = testing::read_text(compare_dir / "EXTRAS_GLOBAL.ndjson");
        if (!changed) {
            EXPECT_EQ(summary["result"], "HASH PARITY PASS");
            EXPECT_EQ(missing, "");
            EXPECT_EQ(extras, "");
        } else {
            EXPECT_EQ(summary["result"], "HASH PARITY FAIL");
            // One of the two "ledger" copies is missing; the altered one is extra.
            EXPECT_NE(missing.find(sha256_hex("ledger")), std::string::npos) << missing;
            EXPECT_EQ(std::count(missing.begin(), missing.end(), '\n'), 1);
            EXPECT_NE(extras.find(sha256_hex("ledger, altered")), std::string::npos) << extras;
            EXPECT_EQ(std::count(extras.begin(), extras.end(), '\n'), 1);
        }
    }
}

}  // namespace
}  // namespace ostraval
