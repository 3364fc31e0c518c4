// The run layout, the side labels and packet names, and the refusals a run
// makes before it writes anything.

#include <gtest/gtest.h>

#include "korvel/run/run_layout.hpp"
#include "korvel/workflows/requests.hpp"
#include "support/fixtures.hpp"

namespace ostraval {
namespace {

using testing::TempDir;

// A label yields "PACKET_KORVELv5_WEX3_RUN" plus its digits only when it ends in uppercase "RUN",
// an optional single "-", then ASCII digits; the last such "RUN" counts ("RUN5-RUN6" gives RUN6)
// and leading zeros stay. Any other label returns the fallback argument unchanged.
TEST(PacketNameFromRunId, DigitsAfterRunAtTheEndOnly) {
    struct Case {
        std::string label;
        // An empty want means the call must return its second argument, "DEFAULT".
        std::string want;  // "" for the default
    };
    const std::vector<Case> cases = {
        {"REGULATORY-RUN-007", "PACKET_KORVELv5_WEX3_RUN007"},
        {"RUN12", "PACKET_KORVELv5_WEX3_RUN12"},
        {"XRUN5", "PACKET_KORVELv5_WEX3_RUN5"},
        {"RUN5-RUN6", "PACKET_KORVELv5_WEX3_RUN6"},
        {"RUN-0000000000000000000001", "PACKET_KORVELv5_WEX3_RUN0000000000000000000001"},
        {"run5", ""},
        {"RUN--5", ""},
        {"RUN 5", ""},
        {"RUN12a", ""},
        {"RUN", ""},
        {"RUN-", ""},
        {"12", ""},
        {"RUN\xd9\xa3", ""},  // an Arabic-Indic digit is no ASCII digit
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // For example "REGULATORY-RUN-007": the tail "RUN-007" passes, the "-" is dropped and
        // "007" is kept whole, giving PACKET_KORVELv5_WEX3_RUN007.
        EXPECT_EQ(packet_name_from_run_id(c.label, "DEFAULT"), c.want.empty() ? "DEFAULT" : c.want);
    }
}

// side_label takes the last path component that is a real name, skipping trailing slashes and ".";
// an empty path, ".", "/", a path ending in "..", or a name that is not valid UTF-8 gives "RUN".
TEST(SideLabel, LastNamedComponentOrRun) {
    struct Case {
        std::string root;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"/runs/REGULATORY-RUN-003", "REGULATORY-RUN-003"},
        {"/runs/REGULATORY-RUN-003/", "REGULATORY-RUN-003"},
        {"/runs/REGULATORY-RUN-003/.", "REGULATORY-RUN-003"},
        {"/runs//evidence//", "evidence"},
        {"relative/evidence", "evidence"},
        {"evidence", "evidence"},
        {"", "RUN"},
        {".", "RUN"},
        {"/", "RUN"},
        {"/runs/..", "RUN"},
        {"/runs/\xff", "RUN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        EXPECT_EQ(side_label(c.root), c.want);
    }
}

// Only the three roots are set; every other request field keeps its default.
RunRequest request_for(std::string baseline, std::string audit, std::string out) {
    RunRequest request;
    request.baseline_source_root = std::move(baseline);
    request.audit_source_root = std::move(audit);
    request.out_root = std::move(out);
    return request;
}

// A relative out root stays relative in every path. The baseline label REGULATORY-RUN-004 gives
// RUN004; the audit label "evidence" has no run digits, so the audit packet falls back to
// PACKET_KORVELv5_WEX3_RUN6.
TEST(ResolveRunLayout, EveryPathFromTheRequestAlone) {
    const RunLayout l = resolve_run_layout(request_for("/src/REGULATORY-RUN-004", "/src/evidence/", "out"));
    const std::vector<std::pair<fs::path, std::string>> want = {
        {l.baseline_dir, "out/BASELINE"},
        {l.audit_dir, "out/AUDIT"},
        {l.zc_dir, "out/ZC"},
        {l.zc_baseline_dir, "out/ZC/BASELINE"},
        {l.zc_audit_dir, "out/ZC/AUDIT"},
        {l.compare_dir, "out/ZC/COMPARE_BASELINE_vs_AUDIT"},
        {l.baseline_hashes_dir, "out/BASELINE/02_AUDIT_HASHES/REGULATORY-RUN-004"},
        {l.audit_hashes_dir, "out/AUDIT/02_AUDIT_HASHES/evidence"},
        {l.baseline_packet_dir, "out/BASELINE/PACKET_KORVELv5_WEX3_RUN004"},
        {l.audit_packet_dir, "out/AUDIT/PACKET_KORVELv5_WEX3_RUN6"},
        {l.baseline_esf_set, "out/ZC/BASELINE/ESF_SET_KORVEL.ndjson"},
        {l.baseline_esf_summary, "out/ZC/BASELINE/ESF_SET_KORVEL.summary.json"},
        {l.audit_esf_set, "out/ZC/AUDIT/ESF_SET_KORVEL.ndjson"},
        {l.audit_esf_summary, "out/ZC/AUDIT/ESF_SET_KORVEL.summary.json"},
        {l.esf_equivalence_json, "out/ZC/COMPARE_BASELINE_vs_AUDIT/ESF_SET_EQUIVALENCE_KORVEL.json"},
        {l.esf_diff_ndjson, "out/ZC/COMPARE_BASELINE_vs_AUDIT/ESF_SET_DIFF_KORVEL.ndjson"},
        {l.baseline_zc_manifests_dir, "out/ZC/BASELINE/ZC_MANIFESTS"},
        {l.audit_zc_manifests_dir, "out/ZC/AUDIT/ZC_MANIFESTS"},
    };
    // Comparing native() strings means separators and the relative form must match exactly, not
    // just name the same file.
    for (const auto& [got, path] : want) EXPECT_EQ(got.native(), path);
}

// harvest_anywhere adds a HARVEST_ALL folder under each side's hashes folder; the baseline root
// "/" has no named component, so its side label is "RUN".
TEST(ResolveRunLayout, HarvestAnywhereAndExplicitNames) {
    RunRequest r = request_for("/", "/src/RUN9", "/o");
    r.harvest_anywhere = true;
    r.audit_packet_name = "MINE";
    const RunLayout l = resolve_run_layout(r);
    EXPECT_EQ(l.baseline_hashes_dir.native(), "/o/BASELINE/02_AUDIT_HASHES/RUN/HARVEST_ALL");
    EXPECT_EQ(l.audit_hashes_dir.native(), "/o/AUDIT/02_AUDIT_HASHES/RUN9/HARVEST_ALL");
    // The label "RUN" has no digits, so the baseline packet takes its own fallback, RUN1, which
    // differs from the audit's RUN6.
    EXPECT_EQ(l.baseline_packet_dir.native(), "/o/BASELINE/PACKET_KORVELv5_WEX3_RUN1");
    // A name the user gives is never passed through the rule.
    EXPECT_EQ(l.audit_packet_dir.native(), "/o/AUDIT/MINE");
    EXPECT_EQ(l.zc_dir.native(), "/o/ZC");
}

// A packet name must be exactly one plain folder name: empty, "." and "..", or anything holding
// "/" or "\\", is refused.
TEST(CheckRunRequest, PacketNamesMustNameOneFolder) {
    for (const std::string bad : {"", ".", "..", "/abs", "a/b", "../x", "a\\b", "x/"}) {
        SCOPED_TRACE(bad);
        RunRequest r = request_for("/nonexistent-a", "/nonexistent-b", "/o");
        r.audit_packet_name = bad;
        const Status st = check_run_request(r);
        ASSERT_FALSE(st);
        // Only the message prefix is checked, since the quoted name follows it.
        EXPECT_TRUE(st.error().message().starts_with("Invalid audit packet name: \"")) << st.error().message();
    }
    for (const std::string good : {"RUN9", "my packet", "..x", "a.b"}) {
        // These source roots do not exist, yet the request passes, so a missing root is not
        // refused by this check.
        RunRequest r = request_for("/nonexistent-a", "/nonexistent-b", "/o");
        r.baseline_packet_name = good;
        EXPECT_TRUE(check_run_request(r)) << good;
    }
}

// Only folders with run-numbered names count: the folder OTHER-RUN and the file
// REGULATORY-RUN-file do not, and the found names are listed in name order, whatever order they
// were made in.
TEST(CheckRunRequest, SourceRootHoldingRunFoldersIsRefused) {
    TempDir dir;
    dir.mkdir("multi/REGULATORY-RUN-002/hash_a");
    dir.mkdir("multi/REGULATORY-RUN-001/hash_a");
    dir.write("multi/REGULATORY-RUN-file", "not a folder");
    dir.mkdir("single/hash_a");
    dir.mkdir("single/OTHER-RUN");

    // An audit root that does not exist passes this check.
    const Status ok = check_run_request(request_for((dir / "single").native(), (dir / "missing").native(), "/o"));
    EXPECT_TRUE(ok) << ok.error().full();

    const Status st = check_run_request(request_for((dir / "single").native(), (dir / "multi").native(), "/o"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "Audit source root holds run folders; choose one of them as the source root:\n    " +
                  (dir / "multi").string() + "\n    run folders found: REGULATORY-RUN-001, REGULATORY-RUN-002");
}

}  // namespace
}  // namespace ostraval
