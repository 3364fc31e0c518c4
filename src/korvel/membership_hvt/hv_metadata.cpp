#include "korvel/membership_hvt/hv_metadata.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "korvel/utils/console.hpp"
#include "korvel/utils/file_names.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/presence.hpp"
#include "korvel/utils/unicode.hpp"
#include "korvel/utils/walker.hpp"

namespace ostraval {
namespace {

std::optional<struct stat> stat_follow(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

// The system's message, the file named innermost for the log.
Result<struct stat> stat_or_error(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail(Error::last_os().about(path_display(path)));
    return st;
}

UtcInstant mtime_of(const struct stat& st) { return utc_instant(st.st_mtim); }

// A file's modification time as the record writes it; a time beyond the
// years a time text can hold is refused rather than written wrongly.
Result<UtcInstant> recordable_mtime(const fs::path& path) {
    const auto st = TRY(stat_or_error(path));
    const UtcInstant t = mtime_of(st);
    if (!fits_time_text(t))
        return fail("Modification time of {} lies outside the years 0000-9999", path_display(path));
    return t;
}

// The folder's last component for a file name, or "COMPARE" when it has
// none (the file-system root) or it is not UTF-8.
std::string folder_label(const fs::path& dir) {
    const fs::path name = dir.filename();
    if (name.empty() || !path_is_utf8(name)) return "COMPARE";
    return name.native();
}

std::string utf8_name_or_empty(const fs::path& path) {
    const fs::path name = path.filename();
    return path_is_utf8(name) ? name.native() : std::string();
}

// The user's start text: "Z" or no zone at all means UTC; a text that carries
// an offset of its own is refused.
Result<UtcInstant> parse_user_start(std::string_view typed) {
    std::string_view base = trim_unicode_ws(typed);
    if (base.ends_with('Z')) base.remove_suffix(1);
    if (auto utc = parse_rfc3339(std::string(base) + "Z")) return *utc;
    return parse_rfc3339(std::string(base) + "+00:00");
}

struct StartTime {
    UtcInstant at;
    std::string source;
    std::optional<fs::path> artifact;           // the usable START artifact
    std::optional<UtcInstant> artifact_mtime;  // none for a time the user typed
};

constexpr std::string_view kRequiredArtifacts[] = {kCompareSummaryFileName, kMissingGlobalFileName,
                                                   kExtrasGlobalFileName};
// Written by no step of Ostraval: recorded when something else put them there.
constexpr std::string_view kOptionalArtifacts[] = {"DIFF_TO_MANIFEST_KORVEL.ndjson",
                                                   "DIFF_TO_MANIFEST_KORVEL.summary.json"};

// The step's inputs, resolved and checked.
struct HvPaths {
    fs::path final_path;
    fs::path compare_dir;
    // A START artifact that cannot be resolved or is of another type counts
    // as not given.
    std::optional<fs::path> start_artifact;
};

Result<HvPaths> resolve_hv_paths(const HvMetadataOptions& options) {
    HvPaths paths;
    // With no FINAL artifact given this fails exactly as an empty path does:
    // nothing here ever waits for an answer on a console.
    const fs::path final_given = options.hv_final.value_or(fs::path());
    paths.final_path = TRY_CTX(canonical_path_named(final_given), "hv-final");
    if (!stat_follow(paths.final_path))
        return fail("[ERROR] Final HV artifact not found: {}", path_display(paths.final_path));
    TRY(check_hv_artifact_ext(paths.final_path, "hv-final"));

    const fs::path compare_given = options.compare_dir.value_or(paths.final_path.parent_path());
    paths.compare_dir = TRY_CTX(canonical_path_named(compare_given), "compare-dir");
    if (!stat_follow(paths.compare_dir))
        return fail("[ERROR] Compare dir does not exist: {}", path_display(paths.compare_dir));

    if (options.hv_start_artifact) {
        auto resolved = canonical_path(*options.hv_start_artifact);
        if (resolved && check_hv_artifact_ext(*resolved, "hv-start-artifact")) paths.start_artifact = *resolved;
    }
    return paths;
}

// The start: the time the user typed, else the START artifact's modification
// time, else the FINAL artifact's.
Result<StartTime> hv_start_time(const HvMetadataOptions& options, const HvPaths& paths) {
    StartTime start;
    if (options.hv_start_utc) {
        start.at = TRY(parse_user_start(*options.hv_start_utc));
        start.source = "user_input";
        start.artifact = paths.start_artifact;
    } else if (paths.start_artifact && stat_follow(*paths.start_artifact)) {
        start.at = TRY(recordable_mtime(*paths.start_artifact));
        start.source = "file_mtime:HV_START_ARTIFACT";
        start.artifact = paths.start_artifact;
        start.artifact_mtime = start.at;
    } else {
        start.at = TRY(recordable_mtime(paths.final_path));
        start.source = "file_mtime:HV_FINAL_ARTIFACT";
        start.artifact = paths.start_artifact;
        start.artifact_mtime = start.at;
    }
    return start;
}

// A derived PDF, sealed like the FINAL artifact.
struct DerivedPdf {
    fs::path path;
    HashSidecars digests;
};

// A derived PDF is recorded only when it exists and is a .pdf.
Result<std::optional<DerivedPdf>> seal_derived_pdf(const std::optional<fs::path>& given) {
    if (!given) return std::optional<DerivedPdf>();
    const fs::path pdf = TRY_CTX(canonical_path_named(*given), "derived-pdf");
    const auto ext = file_extension(pdf);
    if (!stat_follow(pdf) || !ext || to_lower_full(utf8_lossy(*ext)) != "pdf") return std::optional<DerivedPdf>();
    const HashSidecars digests = TRY(write_hash_sidecars(pdf));
    return std::optional<DerivedPdf>(DerivedPdf{pdf, digests});
}

struct CompareArtifacts {
    Json required = Json::array();
    Json optional = Json::array();
};

// The compare artifacts, by hash only; a missing required one is worth a
// warning, not a refusal: the verification itself has happened.
Result<CompareArtifacts> hash_compare_artifacts(const fs::path& compare_dir) {
    CompareArtifacts artifacts;
    std::vector<std::string> missing;
    for (const std::string_view name : kRequiredArtifacts) {
        const fs::path p = compare_dir / name;
        if (stat_follow(p))
            artifacts.required.push_back(TRY(hash_artifact(p)));
        else
            missing.push_back(path_display(p));
    }
    for (const std::string_view name : kOptionalArtifacts) {
        const fs::path p = compare_dir / name;
        if (stat_follow(p)) artifacts.optional.push_back(TRY(hash_artifact(p)));
    }
    if (!missing.empty()) {
        err_line("[WARN] Missing required compare artifacts (metadata will still write):");
        for (const auto& m : missing) err_line("  - {}", m);
    }
    return artifacts;
}

// What the record holds, computed.
struct HvRecord {
    SystemTime now;
    StartTime start;
    UtcInstant end;
    int64_t duration = 0;
    HashSidecars final_digests;
    std::optional<DerivedPdf> derived;
    CompareArtifacts artifacts;
};

Json hv_metadata_doc(const HvMetadataOptions& options, const HvPaths& paths, HvRecord record) {
    auto or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    const StartTime& start = record.start;
    const std::optional<DerivedPdf>& derived = record.derived;
    Json doc = Json::object();
    doc["schema"] = "KORVELv5_HV_Metadata@1.0";
    doc["ts_generated_utc"] = format_utc_iso(record.now);
    doc["compare_dir"] = path_display(paths.compare_dir);
    doc["hv_final_artifact"] = path_display(paths.final_path);
    doc["hv_final_type"] = file_extension(paths.final_path).value_or("");
    doc["hv_final_sha256"] = record.final_digests.sha256;
    doc["hv_final_ripemd160"] = record.final_digests.ripemd160;
    doc["hv_validator_name"] = options.validator_name;
    doc["hv_start_utc"] = format_utc_iso(start.at);
    doc["hv_end_utc"] = format_utc_iso(record.end);
    doc["hv_duration_seconds"] = record.duration;
    doc["hv_start_source"] = start.source;
    doc["hv_start_artifact"] =
        or_null(start.artifact ? std::optional(path_display(*start.artifact)) : std::nullopt);
    doc["hv_start_artifact_mtime_utc"] =
        or_null(start.artifact_mtime ? std::optional(format_utc_iso(*start.artifact_mtime)) : std::nullopt);
    doc["derived_pdf"] = or_null(derived ? std::optional(path_display(derived->path)) : std::nullopt);
    doc["derived_pdf_sha256"] = or_null(derived ? std::optional(derived->digests.sha256) : std::nullopt);
    doc["derived_pdf_ripemd160"] = or_null(derived ? std::optional(derived->digests.ripemd160) : std::nullopt);
    doc["compare_artifacts"] = Json::object();
    doc["compare_artifacts"]["required"] = std::move(record.artifacts.required);
    doc["compare_artifacts"]["optional"] = std::move(record.artifacts.optional);
    doc["script_name"] = "korvel_hv_metadata_v5.py";
    doc["script_version"] = "5.0.0";
    doc["note"] = "KORVEL v5 HVT END metadata. Compare artifacts referenced by hash only.";
    return doc;
}

void print_hv_summary(const HvMetadataOptions& options, const HvPaths& paths, const HvRecord& record,
                      const fs::path& out_path) {
    out_line("Final summary:");
    out_line("  Compare dir         : {}", path_display(paths.compare_dir));
    out_line("  HV FINAL artifact   : {}", path_display(paths.final_path));
    out_line("  Validator           : {}", options.validator_name);
    out_line("  HV START (UTC)      : {}  (source={})", format_utc_iso(record.start.at), record.start.source);
    out_line("  HV END   (UTC)      : {}", format_utc_iso(record.end));
    out_line("  HV duration (sec)   : {}", record.duration);
    out_line("  FINAL SHA-256       : {}", record.final_digests.sha256);
    out_line("  FINAL RIPEMD-160    : {}", record.final_digests.ripemd160);
    if (record.derived) {
        out_line("  DERIVED PDF         : {}", path_display(record.derived->path));
        out_line("  DERIVED SHA-256     : {}", record.derived->digests.sha256);
        out_line("  DERIVED RIPEMD-160  : {}", record.derived->digests.ripemd160);
    }
    out_line("  HV metadata JSON    : {}", path_display(out_path));
    out_line("  Sidecars written    : {}, {}", utf8_name_or_empty(record.final_digests.hash_path),
             utf8_name_or_empty(record.final_digests.twoha_path));
}

}  // namespace

Status write_hv_metadata(const HvMetadataOptions& options) {
    const HvPaths paths = TRY(resolve_hv_paths(options));

    // The end is taken after the checks and before any hashing. It is the
    // step's one clock reading: the file name and "ts_generated_utc" use it
    // too, so the three can never straddle a second boundary.
    HvRecord record;
    record.now = read_clock(options.clock);
    record.end = utc_instant(record.now);
    record.start = TRY(hv_start_time(options, paths));
    // A start in the future gives 0.
    record.duration = std::max<int64_t>(0, whole_seconds_between(record.start.at, record.end));
    record.final_digests = TRY(write_hash_sidecars(paths.final_path));
    record.derived = TRY(seal_derived_pdf(options.derived_pdf));
    record.artifacts = TRY(hash_compare_artifacts(paths.compare_dir));

    // A name already taken (a second run within the same second) is refused
    // before the summary is printed.
    const fs::path out_path =
        paths.compare_dir / hv_metadata_name(folder_label(paths.compare_dir), format_utc_compact(record.now));
    if (TRY(name_taken(out_path, Reach::Write))) return fail(record_exists_error(out_path));

    const Json doc = hv_metadata_doc(options, paths, record);
    print_hv_summary(options, paths, record, out_path);
    // Created new, never replacing an earlier record.
    TRY(create_record_file(out_path, json_pretty(doc)));
    out_line("[OK] HV metadata written to: {}", path_display(out_path));
    return {};
}

std::optional<fs::path> find_latest_hv_metadata(const fs::path& dir) {
    auto entries = list_dir_sorted(dir);
    if (!entries) return std::nullopt;
    std::optional<fs::path> best;
    UtcInstant best_time{};
    for (const auto& entry : *entries) {
        if (!is_valid_utf8(entry.name) || !entry.name.starts_with(kHvMetadataPrefix) ||
            !entry.name.ends_with(".json"))
            continue;
        // The entry's own time, as a listing reports it: links are not followed.
        struct stat st{};
        if (::lstat(entry.path.c_str(), &st) != 0) continue;
        const UtcInstant t = mtime_of(st);
        if (!best || t > best_time) {
            best = entry.path;
            best_time = t;
        }
    }
    return best;
}

}  // namespace ostraval
