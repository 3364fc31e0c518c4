/*
 * Runs the compare workflow end to end. It checks the request, holds its roots, prepares the
 * zero-custody lane, then builds and compares both global hash lists. Only when both source roots
 * hold manifest CSVs does the membership stage run: ESF sets, their equivalence, zero-custody
 * manifests, swap detection and the HVT-A report. The path of the packet summary that report wrote
 * flows back to finish_compare_run, the only file the duration is stamped into. The same clock is
 * passed to every step, and the three shared steps are reused by the other compare workflows.
 */
#include "korvel/workflows/compare.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvel/evidence/compare_hash_lists.hpp"
#include "korvel/evidence/hashes_global.hpp"
#include "korvel/workflows/export_artifacts.hpp"
#include "korvel/membership_hvt/esf_equivalence.hpp"
#include "korvel/membership_hvt/esf_set.hpp"
#include "korvel/membership_hvt/hvt_a_report.hpp"
#include "korvel/membership_hvt/swap_detect.hpp"
#include "korvel/membership_hvt/zc_manifests.hpp"
#include "korvel/workflows/prepare_zc.hpp"
#include "korvel/run/run_capture.hpp"
#include "korvel/run/run_layout.hpp"
#include "korvel/run/summary_warnings.hpp"
#include "korvel/utils/console.hpp"
#include "korvel/utils/path_text.hpp"

namespace ostraval {
namespace {

// Holds references into a RunRequest and a RunLayout, so a Side must not outlive the request and
// layout it was built from.
struct Side {
    const char* name;  // in the console lines
    const fs::path& source_root;
    const fs::path& esf_set;
    const fs::path& esf_summary;
    const fs::path& zc_manifests_dir;
};

// The zero-custody manifests of a side, unless the lane already wrote them.
Status export_side_zc_manifests(const RunRequest& request, const Side& side, const WallClock& clock) {
    // An index already there counts as a finished export for this side, and the step succeeds
    // without writing anything.
    if (has_zc_manifest_index(side.zc_manifests_dir)) {
        out_line("[INFO] ZC manifest index already exists ({}). Skipping export.", side.name);
        return {};
    }
    // Duplicates are kept and the manifest files' own digests are left out; only CSV output and
    // strictness follow the request.
    ZcManifestOptions o;
    o.out_root = side.zc_manifests_dir;
    o.dir = side.source_root;
    o.emit_csv = request.emit_csv;
    o.collapse_dupes = false;
    o.strict = request.strict;
    o.include_manifest_file_hash = false;
    o.clock = clock;
    return export_zc_manifests(o);
}

// Both sides hold manifests: ESF sets and their equivalence, zero-custody
// manifests, the container lane, its warnings and the HVT-A report. Returns
// the packet summary that this run wrote, the only one its duration may go to.
Result<fs::path> run_membership_stage(const RunRequest& request, const RunLayout& layout, const WallClock& clock) {
    // Baseline comes first, so every per-side step below handles the baseline before the audit.
    const Side sides[] = {
        {"baseline", request.baseline_source_root, layout.baseline_esf_set, layout.baseline_esf_summary,
         layout.baseline_zc_manifests_dir},
        {"audit", request.audit_source_root, layout.audit_esf_set, layout.audit_esf_summary,
         layout.audit_zc_manifests_dir},
    };
    // Replaces the lane's sets: a compare run's ESF sets never carry the
    // manifest files' own digests, whatever the request says.
    for (const Side& side : sides)
        TRY(export_esf_packet({side.source_root, side.esf_set, side.esf_summary, false, clock}));
    // Reads the two ESF sets just written by the loop above, so it must come after it.
    TRY(esf_set_equivalence(
        {layout.baseline_esf_set, layout.audit_esf_set, layout.esf_equivalence_json, layout.esf_diff_ndjson, clock}));
    for (const Side& side : sides) TRY(export_side_zc_manifests(request, side, clock));

    // Reads the manifest CSVs from the source roots themselves, not from the zero-custody copies,
    // and writes its results into the compare folder.
    SwapDetectOptions swaps;
    swaps.baseline_manifest_dir = request.baseline_source_root;
    swaps.audit_manifest_dir = request.audit_source_root;
    swaps.out_dir = layout.compare_dir;
    swaps.manifest_pattern = "manifest_*.csv";
    swaps.label_field = "meta_id";
    swaps.strict = request.strict;
    swaps.write_local_map = false;
    swaps.clock = clock;
    TRY(detect_swaps_by_container_guid(swaps));
    // Must follow swap detection: the warnings read back from the compare folder include the ones
    // it just wrote.
    TRY(append_compare_summary_warnings(layout.compare_dir, read_summary_warnings(layout.compare_dir)));

    // Part B is left out on this road.
    return write_hvt_a_report(layout, false, clock);
}

// The start time is read before any check, so the reported duration covers the whole run,
// validation included.
Result<RunSuccess> run_compare(const RunRequest& request, const WallClock& clock) {
    const SystemTime started = read_clock(clock);
    const RunLayout layout = resolve_run_layout(request);
    TRY(check_run_request(request));
    // Kept in scope for the whole run, though never read again.
    const auto roots = TRY(hold_request_roots(request));

    TRY(prepare_zc_lane(request, layout, false, clock));
    TRY(compare_global_lists(request, layout, clock));

    // If either side has no manifests, the stage is skipped. For example, with manifests only
    // under baseline, one warning names the audit root, a note goes to the summary, `summary`
    // stays empty, and no duration is stamped.
    const bool baseline_manifests = !find_manifest_csvs(request.baseline_source_root).empty();
    const bool audit_manifests = !find_manifest_csvs(request.audit_source_root).empty();
    // The packet summary this run wrote; none when the stage did not run.
    std::optional<fs::path> summary;
    if (baseline_manifests && audit_manifests) {
        summary = TRY(run_membership_stage(request, layout, clock));
    } else {
        if (!baseline_manifests)
            out_line("[WARN] No manifest_*.csv found under baseline source: {}", path_display(request.baseline_source_root));
        if (!audit_manifests)
            out_line("[WARN] No manifest_*.csv found under audit source: {}", path_display(request.audit_source_root));
        out_line("[WARN] Skipping ESF, ZC manifests, swaps, and HVT-A finalize.");
        TRY(append_compare_summary_warnings(layout.compare_dir, {"Swap detection not run (missing manifests)."}));
    }

    return finish_compare_run(layout, started, summary, clock);
}

}  // namespace

Status compare_global_lists(const RunRequest& request, const RunLayout& layout, const WallClock& clock) {
    // Builds the baseline list, then the audit list, always non-strict; request.strict reaches
    // only the comparison below.
    for (const fs::path* run_root : {&layout.zc_baseline_dir, &layout.zc_audit_dir}) {
        BuildHashesGlobalOptions o;
        o.run_root = *run_root;
        o.strict = false;
        o.validate_twoha = request.validate_twoha;
        o.mismatch_report = request.mismatch_report;
        o.clock = clock;
        TRY(build_hashes_global(o));
    }
    return compare_hash_lists(CompareHashListsOptions{layout.zc_baseline_dir, layout.zc_audit_dir, layout.compare_dir,
                                                      request.strict, request.fail_on_invalid, clock});
}

// The clock given to hvt_a_finalize returns this one fixed time, so the report and the summary
// name built below use the same instant.
Result<fs::path> write_hvt_a_report(const RunLayout& layout, bool include_part_b, const WallClock& clock) {
    // The report's time is taken here, so that the name of the summary it
    // writes is known.
    const SystemTime finalize_time = read_clock(clock);
    HvtAFinalizeOptions report;
    report.compare_dir = layout.compare_dir;
    report.esf_equivalence_json = layout.esf_equivalence_json;
    report.esf_diff_ndjson = layout.esf_diff_ndjson;
    report.include_part_b = include_part_b;
    report.clock = [finalize_time] { return finalize_time; };
    TRY(hvt_a_finalize(report));
    return layout.compare_dir / hvt_a_packet_summary_name(finalize_time);
}

Result<RunSuccess> finish_compare_run(const RunLayout& layout, SystemTime started,
                                      const std::optional<fs::path>& summary, const WallClock& clock) {
    // Elapsed time is truncated to whole seconds: started at 10:00:00.9 and ended at 10:00:02.1
    // gives 1. A clock set back 3 s gives -3, which is clamped to 0.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(read_clock(clock) - started).count();
    const uint64_t seconds = elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
    // Only into this run's own summary: an older run's must never receive
    // this run's duration.
    if (summary) TRY(stamp_packet_summary_duration(*summary, seconds));

    RunOutputs outputs;
    outputs.compare_dir = path_display(layout.compare_dir);
    outputs.duration_hhmmss = duration_hhmmss(seconds);
    return RunSuccess{"Compare completed.", std::move(outputs)};
}

// An empty WallClock is passed, so every time the run records comes from the wall clock.
Result<RunResult> cmd_compare_task(RunRequest request) { return run_compare_task(std::move(request), {}); }

Result<RunResult> run_compare_task(RunRequest request, const WallClock& clock) {
    // The lambda captures the by-value parameter by reference; it is valid because run_captured is
    // called before this frame ends.
    return run_captured([&]() -> Result<RunSuccess> { return run_compare(request, clock); });
}

}  // namespace ostraval
