/*
 * Builds the folder tree of a baseline/audit run by joining fixed names onto the request's output
 * root, and names the packet folders from each source root's last component. resolve_run_layout
 * only computes paths and touches no disk. check_run_request vets the given packet names and then
 * lists both source roots. refuse_linked_run_dirs walks the layout's folders through
 * refuse_link_on_the_way, side folders first and then the ZC tree, stopping at the first failure.
 */
#include "korvel/run/run_layout.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <fmt/ranges.h>

#include "korvel/utils/file_names.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/unicode.hpp"
#include "korvel/utils/walker.hpp"

namespace ostraval {
namespace {

// The side's packet folder name: the user's, unchanged, or the one the rule
// derives from the label.
std::string packet_name(const std::optional<std::string>& given, const fs::path& source_root,
                        std::string_view default_name) {
    // A name the user gave is returned as is; check_packet_name is what vets it.
    if (given) return *given;
    // Without one, the source root's label decides: a root ending in "REGULATORY-RUN7" gives
    // "PACKET_KORVELv5_WEX3_RUN7", while a root named "data" gives the side's default.
    return packet_name_from_run_id(side_label(source_root), default_name);
}

// With harvest_anywhere, one more folder level is appended below the label folder, so the two
// modes write to different folders.
fs::path hashes_dir(const fs::path& side_dir, const fs::path& source_root, bool harvest_anywhere) {
    fs::path dir = side_dir / kHarvestDirName / side_label(source_root);
    if (harvest_anywhere) dir /= kHarvestAllDirName;
    return dir;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The ZC side folders are set before the ESF and manifest paths, because those are joined onto
// layout.zc_baseline_dir and layout.zc_audit_dir and would read empty paths otherwise.
RunLayout resolve_run_layout(const RunRequest& request) {
    RunLayout layout;
    layout.baseline_dir = request.out_root / "BASELINE";
    layout.audit_dir = request.out_root / "AUDIT";
    layout.zc_dir = request.out_root / "ZC";
    layout.zc_baseline_dir = layout.zc_dir / "BASELINE";
    layout.zc_audit_dir = layout.zc_dir / "AUDIT";
    layout.compare_dir = layout.zc_dir / "COMPARE_BASELINE_vs_AUDIT";
    layout.baseline_hashes_dir = hashes_dir(layout.baseline_dir, request.baseline_source_root, request.harvest_anywhere);
    layout.audit_hashes_dir = hashes_dir(layout.audit_dir, request.audit_source_root, request.harvest_anywhere);
    layout.baseline_packet_dir =
        layout.baseline_dir / packet_name(request.baseline_packet_name, request.baseline_source_root, kBaselinePacketDefault);
    layout.audit_packet_dir =
        layout.audit_dir / packet_name(request.audit_packet_name, request.audit_source_root, kAuditPacketDefault);
    layout.baseline_esf_set = layout.zc_baseline_dir / kEsfSetFileName;
    layout.baseline_esf_summary = layout.zc_baseline_dir / kEsfSetSummaryFileName;
    layout.audit_esf_set = layout.zc_audit_dir / kEsfSetFileName;
    layout.audit_esf_summary = layout.zc_audit_dir / kEsfSetSummaryFileName;
    layout.esf_equivalence_json = layout.compare_dir / kEsfEquivalenceFileName;
    layout.esf_diff_ndjson = layout.compare_dir / kEsfDiffFileName;
    layout.baseline_zc_manifests_dir = layout.zc_baseline_dir / "ZC_MANIFESTS";
    layout.audit_zc_manifests_dir = layout.zc_audit_dir / "ZC_MANIFESTS";
    return layout;
}

// A missing last component, or one that is not valid UTF-8, falls back to "RUN";
// packet_name_from_run_id maps "RUN" to the default because no digits follow it.
std::string side_label(const fs::path& source_root) {
    const auto last = last_component(source_root);
    if (!last || !is_valid_utf8(*last)) return "RUN";
    return *last;
}

// Worked cases: "RUN007" gives "PACKET_KORVELv5_WEX3_RUN007" with the zeros kept; "RUN-12" gives
// "...RUN12"; "RUN" alone and "RUNX" give the default.
std::string packet_name_from_run_id(std::string_view run_label, std::string_view default_name) {
    // The digits must run to the very end and be the whole trailing run of
    // digits: a digit cannot stand right after "RUN" or "-" in the match.
    size_t digits_begin = run_label.size();
    while (digits_begin > 0 && is_ascii_digit(run_label[digits_begin - 1])) --digits_begin;
    // No trailing digits, including an empty label: the default.
    if (digits_begin == run_label.size()) return std::string(default_name);
    std::string_view head = run_label.substr(0, digits_begin);
    // Only one "-" is dropped, so "RUN--5" keeps "RUN-" and gets the default.
    if (head.ends_with('-')) head.remove_suffix(1);
    // This is a suffix test, so any text may stand before "RUN": "XRUN5" also gives "...RUN5".
    if (!head.ends_with("RUN")) return std::string(default_name);
    return fmt::format("PACKET_KORVELv5_WEX3_RUN{}", run_label.substr(digits_begin));
}

Status check_packet_name(std::string_view name, std::string_view side) {
    // The check works on the text alone; a separator, "." or ".." would place the packet outside
    // its side folder.
    const bool one_folder = !name.empty() && name != "." && name != ".." &&
                            name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos;
    if (one_folder) return {};
    return fail(
        "Invalid {} packet name: {}\n    A packet name must be one folder name: not empty, not \".\" or \"..\", "
        "without \"/\" or \"\\\".",
        side, json_compact(Json(utf8_lossy(name))));
}

Status check_single_run_source(const fs::path& source_root, std::string_view what) {
    auto entries = list_dir_sorted(source_root);
    if (!entries) return {};
    // The harvest's own rule for run folders: the name's text begins with the
    // prefix and the entry is a folder, links followed.
    std::vector<std::string> runs;
    for (const auto& entry : *entries) {
        std::string name_text = utf8_lossy(entry.name);
        if (!name_text.starts_with(kRunFolderPrefix)) continue;
        struct stat st{};
        // ::stat follows links, so a link to a folder counts as a run folder; an entry whose stat
        // fails is skipped and does not fail the check.
        if (::stat(entry.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        runs.push_back(path_display_escaped(fs::path(entry.name)));
    }
    if (runs.empty()) return {};
    // Sorted by the escaped display text, so the message lists the run folders in a stable order.
    std::sort(runs.begin(), runs.end());
    return fail("{} holds run folders; choose one of them as the source root:\n    {}\n    run folders found: {}", what,
                path_display_escaped(source_root), fmt::join(runs, ", "));
}

// Parents are checked before their children, and TRY stops at the first link found.
Status refuse_linked_zc_dirs(const RunLayout& layout) {
    for (const fs::path* dir : {&layout.zc_dir, &layout.zc_baseline_dir, &layout.baseline_zc_manifests_dir,
                                &layout.zc_audit_dir, &layout.audit_zc_manifests_dir, &layout.compare_dir})
        TRY(refuse_link_on_the_way(*dir));
    for (const fs::path* side : {&layout.zc_baseline_dir, &layout.zc_audit_dir})
        TRY(refuse_link_on_the_way(*side / kAuditHashesDirName));
    return {};
}

// A link in the side trees is reported before anything in the ZC tree is looked at.
Status refuse_linked_run_dirs(const RunLayout& layout) {
    for (const fs::path* dir : {&layout.baseline_dir, &layout.baseline_hashes_dir, &layout.baseline_packet_dir,
                                &layout.audit_dir, &layout.audit_hashes_dir, &layout.audit_packet_dir})
        TRY(refuse_link_on_the_way(*dir));
    return refuse_linked_zc_dirs(layout);
}

Result<std::vector<RootHold>> hold_request_roots(const RunRequest& request) {
    return hold_run_roots({&request.baseline_source_root, &request.audit_source_root}, &request.out_root);
}

// The packet names are checked before any source root is listed, so a bad name is refused without
// reading the disk; the first failure ends the check.
Status check_run_request(const RunRequest& request) {
    if (request.baseline_packet_name) TRY(check_packet_name(*request.baseline_packet_name, "baseline"));
    if (request.audit_packet_name) TRY(check_packet_name(*request.audit_packet_name, "audit"));
    TRY(check_single_run_source(request.baseline_source_root, "Baseline source root"));
    TRY(check_single_run_source(request.audit_source_root, "Audit source root"));
    return {};
}

}  // namespace ostraval
