/*
 * Runs the prepare-ZC lane by gathering each side's paths into a `Side` of references into the
 * request and the layout, then calling every step once for the baseline and once for the audit
 * side, baseline first. The order is fixed: the link and existing-copy refusals, both harvests,
 * both packet chains, a manifest check that can end the lane early with success, ESF export,
 * zero-custody manifests, and last the optional archive. Each `TRY` ends the lane at the first
 * failing step, and nothing done before it is undone. `cmd_prepare_zc_task` runs the same lane
 * inside the run capture, with the archive enabled.
 */
#include "korvel/workflows/prepare_zc.hpp"

#include "korvel/evidence/flatten_buckets.hpp"
#include "korvel/evidence/pair_and_rename.hpp"
#include "korvel/evidence/prepare_hashes.hpp"
#include "korvel/evidence/prune_hashpackets.hpp"
#include "korvel/evidence/rename_v5.hpp"
#include "korvel/membership_hvt/esf_set.hpp"
#include "korvel/membership_hvt/zc_manifests.hpp"
#include "korvel/run/run_capture.hpp"
#include "korvel/utils/console.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/archive/zc_archive.hpp"

namespace ostraval {
namespace {

// Holds only references, so a `Side` must not outlive the request and layout it was built from; in
// `prepare_zc_lane` both outlive every use.
struct Side {
    const fs::path& source_root;
    const fs::path& run_root;
    const fs::path& hashes_dir;
    const fs::path& packet_dir;
    const fs::path& zc_side_dir;
    const fs::path& esf_set;
    const fs::path& esf_summary;
    const fs::path& zc_manifests_dir;
};

// Aggregate initialisation binds by position, so this brace list must follow `Side`'s field order;
// a swapped entry would compile and send a path to the wrong step.
Side baseline_of(const RunRequest& r, const RunLayout& l) {
    return {r.baseline_source_root, l.baseline_dir,     l.baseline_hashes_dir,  l.baseline_packet_dir,
            l.zc_baseline_dir,      l.baseline_esf_set, l.baseline_esf_summary, l.baseline_zc_manifests_dir};
}

Side audit_of(const RunRequest& r, const RunLayout& l) {
    return {r.audit_source_root, l.audit_dir,     l.audit_hashes_dir,  l.audit_packet_dir,
            l.zc_audit_dir,      l.audit_esf_set, l.audit_esf_summary, l.audit_zc_manifests_dir};
}

// The harvest never runs strict here, whatever the request says: the
// request's strictness reaches the rename and the zero-custody manifests.
Status harvest(const RunRequest& request, const Side& side, const WallClock& clock) {
    // Positional options: the literal `false` is the harvest's strict flag, and `side.run_root` is
    // where the harvest writes.
    return prepare_hashes({side.source_root, side.run_root, false, request.harvest_anywhere, clock});
}

// Prune, flatten, pair and the anonymised copy into "ZC", which then deletes
// the side's working folders. Every option not named keeps its default
// (no dry run, no map path given, no forcing).
Status packet_steps(const RunRequest& request, const Side& side, const WallClock& clock) {
    // Prune copies from `hashes_dir` into `packet_dir`; flatten and pair then rework `packet_dir`,
    // each step reading what the previous one left, so the order cannot change.
    TRY(prune_hashpackets(PruneHashpacketsOptions{.src_root = side.hashes_dir, .dst_root = side.packet_dir, .clock = clock}));
    TRY(flatten_buckets(FlattenBucketsOptions{.packet_root = side.packet_dir, .clock = clock}));
    TRY(pair_and_rename_buckets(PairAndRenameOptions{.packet_root = side.packet_dir, .clock = clock}));
    RenameV5Options rename;
    rename.packet_root = side.packet_dir;
    // This is the same path `refuse_existing_zc_copies` checks, so the two must change together.
    rename.out_root = side.zc_side_dir / kHarvestDirName;
    rename.strict = request.strict;
    rename.include_paths = false;
    // After this the packet folder is gone, so no later step of the lane may read `packet_dir`.
    rename.delete_source = true;
    rename.clock = clock;
    TRY(rename_v5(rename));
    return {};
}

// Positional options: source root, ESF set path, summary path, then whether to include the
// manifest file hash.
Status esf_export(const RunRequest& request, const Side& side, const WallClock& clock) {
    return export_esf_packet(
        {side.source_root, side.esf_set, side.esf_summary, request.include_manifest_file_hash, clock});
}

// Reads manifests from the side's source root and writes them under its zero-custody manifests
// folder; CSV output follows `request.emit_csv`.
Status zc_manifest_export(const RunRequest& request, const Side& side, const WallClock& clock) {
    ZcManifestOptions options;
    options.out_root = side.zc_manifests_dir;
    options.dir = side.source_root;
    options.emit_csv = request.emit_csv;
    options.strict = request.strict;
    options.clock = clock;
    return export_zc_manifests(options);
}

}  // namespace

// Checks the baseline copy and then the audit copy; an existing baseline copy ends the check
// there, so the audit side is not examined.
Status refuse_existing_zc_copies(const RunLayout& layout) {
    for (const fs::path* side : {&layout.zc_baseline_dir, &layout.zc_audit_dir})
        TRY(refuse_existing_out_root(*side / kHarvestDirName));
    return {};
}

Status prepare_zc_lane(const RunRequest& request, const RunLayout& layout, bool make_zip, const WallClock& clock) {
    // Runs before the `Side`s exist and before any write, so a refused layout leaves the disk
    // untouched.
    TRY(refuse_linked_run_dirs(layout));
    // A finished run's zero-custody copies would stop the run at the
    // anonymised copy, after both harvests: refused before those are written.
    TRY(refuse_existing_zc_copies(layout));
    const Side baseline = baseline_of(request, layout);
    const Side audit = audit_of(request, layout);

    // Both harvests finish before any packet step, so an audit harvest failure leaves the
    // baseline's hashes without any packet folders.
    TRY(harvest(request, baseline, clock));
    TRY(harvest(request, audit, clock));
    TRY(packet_steps(request, baseline, clock));
    TRY(packet_steps(request, audit, clock));

    // The manifest check comes after the packet steps, so a side without manifests still gets its
    // anonymised copy; each missing side gets its own warning before the single skip line.
    const bool baseline_manifests = !find_manifest_csvs(request.baseline_source_root).empty();
    const bool audit_manifests = !find_manifest_csvs(request.audit_source_root).empty();
    if (!baseline_manifests)
        out_line("[WARN] No manifest_*.csv found under baseline source: {}", path_display(request.baseline_source_root));
    if (!audit_manifests)
        out_line("[WARN] No manifest_*.csv found under audit source: {}", path_display(request.audit_source_root));
    // This early return is a success: no ESF export, no zero-custody manifests and no archive,
    // even when `make_zip` is set.
    if (!baseline_manifests || !audit_manifests) {
        out_line("[WARN] Skipping ESF export.");
        return {};
    }

    TRY(esf_export(request, baseline, clock));
    TRY(esf_export(request, audit, clock));
    TRY(zc_manifest_export(request, baseline, clock));
    TRY(zc_manifest_export(request, audit, clock));
    out_line("[WARN] Swap detection not run in prepare-zc; use compare or the swap lane when needed.");

    // `cmd_prepare_zc_task` passes `make_zip` as true, so there the request's `no_zc_zip` alone
    // decides; the compare workflow never zips.
    if (!make_zip || request.no_zc_zip) return {};
    // The archive sits beside the "ZC" folder, not inside it: for a `zc_dir` of out/ZC it is
    // out/ZC.zip.
    const fs::path zip_path = layout.zc_dir.parent_path() / "ZC.zip";
    out_line("[INFO] ZC.zip path: {}", path_display(zip_path));
    out_line("[INFO] Zipping ZC folder to {}", path_display(zip_path));
    TRY(zip_folder(layout.zc_dir, zip_path, ZipFolderOptions{.clock = clock}));
    out_line("[OK] ZC archive written to {}", path_display(zip_path));
    return {};
}

Result<RunResult> cmd_prepare_zc_task(RunRequest request) {
    return run_captured([&]() -> Result<RunSuccess> {
        // The layout is resolved before the request is checked; the check still runs before the
        // lane writes anything.
        const RunLayout layout = resolve_run_layout(request);
        TRY(check_run_request(request));
        // Kept in a named local so whatever the hold covers lasts until the lambda returns, which
        // is after the whole lane.
        const auto roots = TRY(hold_request_roots(request));
        // No clock is passed, so the default applies and every output is stamped by the operating
        // system's clock.
        TRY(prepare_zc_lane(request, layout, true));
        RunSuccess success;
        success.message = "Prepare ZC completed.";
        // The folder that holds "ZC" and "ZC.zip", as the page sent it.
        success.outputs.zc_dir = request.out_root.native();
        return success;
    });
}

}  // namespace ostraval
