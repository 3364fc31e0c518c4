/*
 * Compares a source run's global hash list with a windows run's as multisets of (sha256,
 * ripemd160) pairs, ignoring paths and names. compare_hash_lists resolves both run roots, holds
 * them, and finds each list before building every output path under the out folder. It then
 * compares the lists, streamed when both are in pair order and otherwise read whole, writes the
 * missing, extras and invalid-row files, builds the summary JSON, writes it and prints a report
 * from it. The report reads only the summary, so the file and the console always show the same
 * figures.
 */
#include "korvel/evidence/compare_hash_lists.hpp"

#include <utility>

#include "korvel/evidence/hash_list_merge.hpp"
#include "korvel/utils/console.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/guarded_thread.hpp"
#include "korvel/utils/path_text.hpp"

namespace ostraval {
namespace {

// Each list read whole and sorted, then compared. The two lists are
// independent until they are compared: each is read on a thread of its own,
// the windows list's beside this one, under the same roots (a link at its
// name is refused as on this thread). The source's error still comes first.
Result<ListComparison> compare_gathered(const fs::path& source_list, const fs::path& windows_list, bool strict) {
    // Started before the source list is read, so both lists load at once; the source's result is
    // checked first, which is why its error wins when both fail.
    auto windows_loaded = beside([&] { return load_global_hash_list(windows_list, "WINDOWS", strict); });
    Result<LoadedHashList> source_loaded = load_global_hash_list(source_list, "SOURCE", strict);
    ListComparison c;
    c.source = TRY(std::move(source_loaded));
    c.windows = TRY(windows_loaded.get());
    const PairCounts& source = c.source.pair_counts;
    const PairCounts& windows = c.windows.pair_counts;
    // Missing rows are the pairs the source holds more often than windows, so a pair twice in the
    // source and once in windows gives one missing row; extras are the reverse surplus.
    c.missing = diff_pair_multisets(multiset_surplus(source, windows), "SOURCE", c.source.samples);
    c.extras = diff_pair_multisets(multiset_surplus(windows, source), "WINDOWS", c.windows.samples);
    // The windows fingerprint is computed on another thread while this one computes the source's.
    auto windows_fingerprint = beside([&] { return pair_multiset_fingerprint(windows); });
    c.source_figures = SideFigures{pair_multiset_fingerprint(source), duplicates_summary(source), sum_multiset_counts(source)};
    c.windows_figures =
        SideFigures{windows_fingerprint.get(), duplicates_summary(windows), sum_multiset_counts(windows)};
    c.distinct_pairs_union = distinct_pairs_union(source, windows);
    return c;
}

// Streamed where both lists are in pair order, else gathered.
Result<ListComparison> compare_lists(const fs::path& source_list, const fs::path& windows_list, bool strict) {
    bool streamed = false;
    // compare_streamed sets streamed only when it could handle both lists; otherwise its result is
    // discarded and both lists are read whole and sorted.
    Result<ListComparison> compared = compare_streamed(source_list, windows_list, strict, streamed);
    if (!streamed) compared = compare_gathered(source_list, windows_list, strict);
    return compared;
}

// Where the outputs go.
struct ComparePaths {
    fs::path source_root;
    fs::path windows_root;
    fs::path source_list;
    fs::path windows_list;
    fs::path summary;
    fs::path missing;
    fs::path extras;
    fs::path invalid_source;
    fs::path invalid_windows;
};

// What the difference and invalid-row files came to.
struct WrittenRows {
    // These counts, not the sizes of the in-memory differences, decide the result in
    // compare_summary.
    uint64_t missing_count = 0;
    uint64_t extras_count = 0;
    // Null stays in the summary's artifacts when that side had no invalid rows this run.
    Json invalid_source_artifact = nullptr;
    Json invalid_windows_artifact = nullptr;
};

Result<WrittenRows> write_row_files(const ComparePaths& paths, const ListComparison& lists) {
    WrittenRows written;
    // Missing is written before extras; a failure in either stops before any invalid-row file or
    // the summary is written.
    written.missing_count = TRY(write_diff_rows(paths.missing, lists.missing));
    written.extras_count = TRY(write_diff_rows(paths.extras, lists.extras));
    // A side without invalid rows leaves an earlier run's file where it is.
    if (lists.source.invalid_count > 0) {
        TRY(write_ndjson_values(paths.invalid_source, lists.source.invalid_rows));
        written.invalid_source_artifact = path_display(paths.invalid_source);
    }
    if (lists.windows.invalid_count > 0) {
        TRY(write_ndjson_values(paths.invalid_windows, lists.windows.invalid_rows));
        written.invalid_windows_artifact = path_display(paths.invalid_windows);
    }
    return written;
}

Json compare_summary(const CompareHashListsOptions& options, const ComparePaths& paths, const ListComparison& lists,
                     const WrittenRows& written) {
    const LoadedHashList& source = lists.source;
    const LoadedHashList& windows = lists.windows;
    const Json& source_fingerprint = lists.source_figures.fingerprint;
    const Json& windows_fingerprint = lists.windows_figures.fingerprint;
    // Only the sha256_fingerprint fields are compared, not the whole fingerprint objects.
    const bool fingerprints_match = source_fingerprint["sha256_fingerprint"] == windows_fingerprint["sha256_fingerprint"];
    const bool any_invalid = source.invalid_count > 0 || windows.invalid_count > 0;
    // Invalid rows fail the run only under fail_on_invalid: with 0 missing, 0 extras and 3 invalid
    // source rows, the result is a pass unless that option is set.
    const bool pass = written.missing_count == 0 && written.extras_count == 0 &&
                      (!any_invalid || !options.fail_on_invalid);

    Json summary = stamped_header("ts_utc", std::nullopt, options.clock);
    Json& inputs = summary["inputs"] = Json::object();
    inputs["source_run_root"] = path_display(paths.source_root);
    inputs["windows_run_root"] = path_display(paths.windows_root);
    inputs["source_global_path"] = path_display(paths.source_list);
    inputs["windows_global_path"] = path_display(paths.windows_list);
    Json& counts = summary["counts"] = Json::object();
    counts["source_total_rows_read"] = source.rows_read;
    counts["windows_total_rows_read"] = windows.rows_read;
    counts["source_valid_rows"] = lists.source_figures.valid_rows;
    counts["windows_valid_rows"] = lists.windows_figures.valid_rows;
    counts["source_invalid_rows"] = source.invalid_count;
    counts["windows_invalid_rows"] = windows.invalid_count;
    counts["distinct_pairs_union"] = lists.distinct_pairs_union;
    counts["missing_count"] = written.missing_count;
    counts["extras_count"] = written.extras_count;
    Json& fingerprints = summary["fingerprints"] = Json::object();
    fingerprints["source"] = source_fingerprint;
    fingerprints["windows"] = windows_fingerprint;
    fingerprints["match"] = fingerprints_match;
    Json& duplicates = summary["duplicates"] = Json::object();
    duplicates["source"] = lists.source_figures.duplicates;
    duplicates["windows"] = lists.windows_figures.duplicates;
    Json& policy = summary["policy"] = Json::object();
    policy["comparison_key"] = "(sha256,ripemd160) multiset";
    policy["paths_ignored"] = true;
    policy["names_ignored"] = true;
    policy["strict"] = options.strict;
    policy["fail_on_invalid"] = options.fail_on_invalid;
    policy["invalid_rows_quarantined"] = true;
    policy["diff_output_sorted"] = true;
    policy["diff_rows_include_samples"] = true;
    // The result is decided here, so a later failure to write the summary leaves no result at all.
    summary["result"] = pass ? kParityPass : kParityFail;
    Json& artifacts = summary["artifacts"] = Json::object();
    artifacts["summary"] = path_display(paths.summary);
    artifacts["missing"] = path_display(paths.missing);
    artifacts["extras"] = path_display(paths.extras);
    artifacts["invalid_source"] = written.invalid_source_artifact;
    artifacts["invalid_windows"] = written.invalid_windows_artifact;
    return summary;
}

// The report: values taken from the summary in their compact JSON form,
// paths as plain text.
void print_compare_report(const Json& summary, const ComparePaths& paths) {
    // Every at() here names a key that compare_summary always sets, so none of them throws for a
    // summary built there.
    const Json& c = summary.at("counts");
    out_line("=== KORVEL v5 - Compare Hash Lists (HASH-ONLY) ===");
    out_line("\tSOURCE : {}", path_display(paths.source_list));
    out_line("\tWINDOWS: {}", path_display(paths.windows_list));
    out_line("");
    out_line("SOURCE rows read   : {}", json_compact(c.at("source_total_rows_read")));
    out_line("WINDOWS rows read  : {}", json_compact(c.at("windows_total_rows_read")));
    out_line("SOURCE valid rows  : {}", json_compact(c.at("source_valid_rows")));
    out_line("WINDOWS valid rows : {}", json_compact(c.at("windows_valid_rows")));
    out_line("SOURCE invalid rows: {}", json_compact(c.at("source_invalid_rows")));
    // The missing space before the colon keeps this longer label's value in the same column as the
    // other rows.
    out_line("WINDOWS invalid rows:{}", json_compact(c.at("windows_invalid_rows")));
    out_line("");
    out_line("MISSING     : {}", json_compact(c.at("missing_count")));
    out_line("EXTRAS      : {}", json_compact(c.at("extras_count")));
    out_line("");
    const Json& f = summary.at("fingerprints");
    out_line("FINGERPRINTS (multiset canonical):");
    out_line("  SOURCE  sha256: {}", json_compact(f.at("source").at("sha256_fingerprint")));
    out_line("  WINDOWS sha256: {}", json_compact(f.at("windows").at("sha256_fingerprint")));
    out_line("  MATCH         : {}", json_compact(f.at("match")));
    out_line("");
    out_line("RESULT      : {}", json_compact(summary.at("result")));
    out_line("");
    out_line("Artifacts:");
    // Only string values are printed, so an invalid-row file left by an earlier run is never
    // listed.
    for (const char* name : {"summary", "missing", "extras", "invalid_source", "invalid_windows"}) {
        const Json& path = summary.at("artifacts").at(name);
        if (path.is_string()) out_line("  {}", path.get_ref<const std::string&>());
    }
    out_line("ts_utc: {}", json_compact(summary.at("ts_utc")));
}

}  // namespace

Status compare_hash_lists(const CompareHashListsOptions& options) {
    ComparePaths paths;
    // TRY_CTX attaches the option's name to a failure, so the error says which root could not be
    // resolved.
    paths.source_root = TRY_CTX(canonical_path_named(options.source_run_root), "source-run-root");
    paths.windows_root = TRY_CTX(canonical_path_named(options.windows_run_root), "windows-run-root");
    // The lists are read beneath their runs' folders, whoever calls.
    const auto held = TRY(hold_run_roots({&paths.source_root, &paths.windows_root}, nullptr));
    // Each list is located beneath its held root, so a missing list stops the run before any
    // output path is used.
    paths.source_list = TRY(locate_global_hash_list(paths.source_root, "SOURCE"));
    paths.windows_list = TRY(locate_global_hash_list(paths.windows_root, "WINDOWS"));
    const fs::path& out_dir = options.out_dir;
    paths.summary = out_dir / kCompareSummaryFileName;
    paths.missing = out_dir / kMissingGlobalFileName;
    paths.extras = out_dir / kExtrasGlobalFileName;
    paths.invalid_source = out_dir / kInvalidSourceFileName;
    paths.invalid_windows = out_dir / kInvalidWindowsFileName;

    // Both lists are compared in full before anything is written, so a load error leaves no new
    // output from this run.
    const ListComparison lists = TRY(compare_lists(paths.source_list, paths.windows_list, options.strict));
    const WrittenRows written = TRY(write_row_files(paths, lists));
    const Json summary = compare_summary(options, paths, lists, written);
    // The out folder is created before the summary is written into it.
    TRY(make_folders(out_dir));
    TRY(write_json_pretty(paths.summary, summary));
    // Printed last, after the summary file is on disk; a write failure above means no report is
    // printed.
    print_compare_report(summary, paths);
    return {};
}

}  // namespace ostraval
