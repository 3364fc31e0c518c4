/*
 * Compares two hash-packet exports. Both sources are held and resolved read-only, then the output
 * root is held for writing and refused if its ZC folders are links or already hold copies. Each
 * side's packet is copied anonymised through rename_v5, with its export artifacts copied beside
 * it. compare_packets_stage then reuses the shared global-list comparison, notes that swap
 * detection was not run, and writes the equivalence and the HVT-A report with part B only when
 * both ESF set files stand. Every step here runs on the default clock.
 */
#include "korvel/workflows/compare_packets.hpp"

#include <sys/stat.h>

#include <chrono>

#include "korvel/workflows/compare.hpp"
#include "korvel/evidence/prepare_hashes.hpp"
#include "korvel/evidence/rename_v5.hpp"
#include "korvel/workflows/export_artifacts.hpp"
#include "korvel/membership_hvt/esf_equivalence.hpp"
#include "korvel/workflows/packet_search.hpp"
#include "korvel/workflows/prepare_zc.hpp"
#include "korvel/run/run_capture.hpp"
#include "korvel/run/summary_warnings.hpp"
#include "korvel/utils/console.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/presence.hpp"

namespace ostraval {
namespace {

// The export's packet copied anonymised into the side's folder under "ZC";
// the export itself is left as it is.
Status copy_packet(const RunRequest& request, const ResolvedPacket& packet, const fs::path& zc_side_dir) {
    RenameV5Options rename;
    rename.packet_root = packet.packet_root;
    rename.out_root = zc_side_dir / kHarvestDirName;
    rename.strict = request.strict;
    rename.include_paths = false;
    // The selected export is left in place; the copy goes under the harvest folder of the side's
    // ZC folder.
    rename.delete_source = false;
    TRY(rename_v5(rename));
    return {};
}

// Read before anything else, so the duration covers resolving and copying too.
Result<RunSuccess> run_compare_packets(const RunRequest& request) {
    const SystemTime started = read_clock({});
    const RunLayout layout = resolve_run_layout(request);
    // The sources are read first; the output root is made once nothing
    // there refuses the run.
    const auto sources = TRY(hold_run_roots({&request.baseline_source_root, &request.audit_source_root}, nullptr));

    // Read only, both sides, before anything is written.
    const ResolvedPacket baseline = TRY(resolve_hash_packet(request.baseline_source_root, kReferenceLabel));
    // Every lookup that can refuse a side happens before the output root is held, so a missing
    // packet or missing artifacts stop the run with nothing written.
    const ResolvedPacket audit = TRY(resolve_hash_packet(request.audit_source_root, kAuditTargetLabel));
    const fs::path baseline_manifests = TRY(infer_export_artifact_root(baseline, kReferenceLabel));
    const fs::path audit_manifests = TRY(infer_export_artifact_root(audit, kAuditTargetLabel));
    const RootHold output = TRY(hold_root(request.out_root, Reach::Write));
    // Both refusals come before the first copy, so a linked or already filled ZC folder is never
    // written into.
    TRY(refuse_linked_zc_dirs(layout));
    TRY(refuse_existing_zc_copies(layout));

    TRY(copy_packet(request, baseline, layout.zc_baseline_dir));
    TRY(copy_packet(request, audit, layout.zc_audit_dir));
    TRY(copy_export_artifacts(baseline_manifests, layout.zc_baseline_dir));
    TRY(copy_export_artifacts(audit_manifests, layout.zc_audit_dir));

    // An empty result leaves finish_compare_run with no summary to stamp.
    const auto summary = TRY(compare_packets_stage(request, layout));
    return finish_compare_run(layout, started, summary);
}

}  // namespace

Result<std::optional<fs::path>> compare_packets_stage(const RunRequest& request, const RunLayout& layout) {
    TRY(compare_global_lists(request, layout));
    // Appended whether or not the ESF stage below runs.
    TRY(append_compare_summary_warnings(layout.compare_dir,
                                        {"Swap detection not run in exported hash-packet comparison."}));

    // For example, with the baseline set present and the audit set missing, only the audit warning
    // and the skip line are printed, and the stage succeeds with no summary.
    const bool baseline_set = file_stands_at(layout.baseline_esf_set);
    const bool audit_set = file_stands_at(layout.audit_esf_set);
    if (baseline_set && audit_set) {
        TRY(esf_set_equivalence(
            {layout.baseline_esf_set, layout.audit_esf_set, layout.esf_equivalence_json, layout.esf_diff_ndjson}));
        // Part B is included on this road, unlike in the compare workflow.
        return std::optional<fs::path>(TRY(write_hvt_a_report(layout, true)));
    }
    if (!baseline_set) out_line("[WARN] Baseline export ESF set missing: {}", path_display(layout.baseline_esf_set));
    if (!audit_set) out_line("[WARN] Audit export ESF set missing: {}", path_display(layout.audit_esf_set));
    out_line("[WARN] Skipping manifest-esf-set-equivalence and HVT-A finalize.");
    return std::optional<fs::path>();
}

Result<RunResult> cmd_compare_packets_task(RunRequest request) {
    // The by-value request outlives the lambda, which run_captured calls before this frame ends.
    return run_captured([&]() -> Result<RunSuccess> { return run_compare_packets(request); });
}

}  // namespace ostraval
