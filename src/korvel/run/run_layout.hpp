#pragma once
// The folder tree of one baseline/audit run (prepare ZC, compare, compare
// packets) under the output root the user names, and the names of its packet
// folders.
//
// The layout is computed from the request alone and never touches the disk;
// the checks that must refuse a request before anything is written
// (`check_run_request`) are separate and only read.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/utils/error.hpp"
#include "korvel/utils/run_roots.hpp"

namespace ostraval {

namespace fs = std::filesystem;

inline constexpr std::string_view kBaselinePacketDefault = "PACKET_KORVELv5_WEX3_RUN1";
inline constexpr std::string_view kAuditPacketDefault = "PACKET_KORVELv5_WEX3_RUN6";

// One baseline/audit run (cmd_compare, cmd_compare_packets, cmd_prepare_zc)
// as the page sends it in the command's "input" argument, and as the workflow
// bodies receive it: the texts exactly as the page sent them (not trimmed,
// not made canonical; a relative text stays relative).
struct RunRequest {
    fs::path baseline_source_root;
    fs::path audit_source_root;
    fs::path out_root;
    std::optional<std::string> baseline_packet_name;
    std::optional<std::string> audit_packet_name;
    bool harvest_anywhere = false;
    bool strict = false;
    bool validate_twoha = false;
    bool mismatch_report = false;
    bool fail_on_invalid = false;
    bool include_manifest_file_hash = false;
    bool emit_csv = false;
    bool no_zc_zip = false;
};

// Every folder and file of a run's tree, each its parent joined with a name.
struct RunLayout {
    fs::path baseline_dir;               // out_root/BASELINE
    fs::path audit_dir;                  // out_root/AUDIT
    fs::path zc_dir;                     // out_root/ZC
    fs::path zc_baseline_dir;            // ZC/BASELINE
    fs::path zc_audit_dir;               // ZC/AUDIT
    fs::path compare_dir;                // ZC/COMPARE_BASELINE_vs_AUDIT
    fs::path baseline_hashes_dir;        // BASELINE/02_AUDIT_HASHES/{label}[/HARVEST_ALL]
    fs::path audit_hashes_dir;           // AUDIT/02_AUDIT_HASHES/{label}[/HARVEST_ALL]
    fs::path baseline_packet_dir;        // BASELINE/{packet name}
    fs::path audit_packet_dir;           // AUDIT/{packet name}
    fs::path baseline_esf_set;           // ZC/BASELINE/ESF_SET_KORVEL.ndjson
    fs::path baseline_esf_summary;       // ZC/BASELINE/ESF_SET_KORVEL.summary.json
    fs::path audit_esf_set;              // ZC/AUDIT/ESF_SET_KORVEL.ndjson
    fs::path audit_esf_summary;          // ZC/AUDIT/ESF_SET_KORVEL.summary.json
    fs::path esf_equivalence_json;       // COMPARE.../ESF_SET_EQUIVALENCE_KORVEL.json
    fs::path esf_diff_ndjson;            // COMPARE.../ESF_SET_DIFF_KORVEL.ndjson
    fs::path baseline_zc_manifests_dir;  // ZC/BASELINE/ZC_MANIFESTS
    fs::path audit_zc_manifests_dir;     // ZC/AUDIT/ZC_MANIFESTS
};

// Cannot fail; creates nothing.
RunLayout resolve_run_layout(const RunRequest& request);

// The label of a source root: its last component, trailing separators and "."
// parts not counting; "RUN" when there is none, when it is "..", or when it is
// not valid UTF-8. The harvest names a source root without run folders so.
std::string side_label(const fs::path& source_root);

// "PACKET_KORVELv5_WEX3_RUN" plus the digits of a label that ends in "RUN",
// an optional "-" and ASCII digits (leading zeros kept); otherwise the
// default, unchanged.
std::string packet_name_from_run_id(std::string_view run_label, std::string_view default_name);

// A packet name the user gave must name one folder inside the side folder:
// not empty, not "." or "..", no "/" or "\" (so neither absolute nor a path).
// `side` is "baseline" or "audit"; the error names it and the name.
Status check_packet_name(std::string_view name, std::string_view side);

// A source root whose hash folders lie in "REGULATORY-RUN" child folders is
// harvested into folders named after those children, so the run's own hashes
// folder never appears and the run would fail late. Refused up front: the
// error names the source root and the run folders found, and asks for one run
// folder. `what` opens the message ("Baseline source root", "Source root").
// A root that cannot be listed passes: the harvest reports it in its own words.
Status check_single_run_source(const fs::path& source_root, std::string_view what);

// Everything a baseline/audit run refuses before it writes anything: the
// given packet names of both sides, then both source roots.
Status check_run_request(const RunRequest& request);

// The roots a run over the request holds while it goes on (run_roots.hpp):
// both source roots, then the output root, made when missing. Below them a
// link at any level ends the run with an error naming it, whenever it is put
// there.
Result<std::vector<RootHold>> hold_request_roots(const RunRequest& request);

// The layout's folders may stand from an earlier run, or come with a "ZC"
// tree from elsewhere: looked at as they will be reached, before anything is
// written, so that a link among them refuses the run before it has begun
// (refuse_link_on_the_way). One put there later is met where it is reached.
// "ZC" with its side folders, their hash folders, their zero-custody
// manifests and the comparison:
Status refuse_linked_zc_dirs(const RunLayout& layout);
// The side folders with their harvest and packet folders, then those of "ZC":
Status refuse_linked_run_dirs(const RunLayout& layout);

}  // namespace ostraval
