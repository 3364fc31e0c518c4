#include "korvel/membership_hvt/hv_metadata.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "korvel/utils/console.hpp"
#include "korvel/utils/digest.hpp"
#include "korvel/utils/file_names.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/unicode.hpp"
#include "korvel/utils/walker.hpp"

namespace ostraval {

namespace chr = std::chrono;

// ---- digest sidecars ------------------------------------------------------

Result<HashSidecars> write_hash_sidecars(const fs::path& file, SidecarMode mode) {
    HashSidecars out;
    out.sha256 = TRY(sha256_file_hex(file));
    out.ripemd160 = TRY(ripemd160_of_sha256_hex(out.sha256));
    // The sidecar names are the file's own name bytes with the suffix added,
    // so they always stand beside the file they describe.
    out.hash_path = fs::path(file.native() + ".hash");
    out.twoha_path = fs::path(file.native() + ".2ha");
    auto write = [mode](const fs::path& path, const std::string& digest) -> Status {
        const std::string line = digest + "\n";
        auto created = write_file(path, line, WriteMode::CreateNew);
        if (created || created.error() != Error::os(EEXIST)) return created;
        if (mode == SidecarMode::KeepIdentical) {
            // Sealing the same bytes again is no change.
            auto existing = read_file_bytes(path);
            if (existing && *existing == line) return {};
        }
        return fail(record_exists_error(path));
    };
    TRY(write(out.hash_path, out.sha256));
    TRY(write(out.twoha_path, out.ripemd160));
    return out;
}

Result<Json> hash_artifact(const fs::path& file) {
    const std::string sha = TRY(sha256_file_hex(file));
    const std::string r160 = TRY(ripemd160_of_sha256_hex(sha));
    Json out = Json::object();
    out["path"] = path_display(file);
    out["sha256"] = sha;
    out["ripemd160"] = r160;
    return out;
}

// ---- artifact names --------------------------------------------------------

std::optional<std::string> file_extension(const fs::path& path) {
    const std::string name = path.filename().native();
    if (name.empty() || name == "..") return std::nullopt;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

Status check_hv_artifact_ext(const fs::path& path, std::string_view label) {
    const auto ext = file_extension(path);
    if (ext) {
        const std::string lower = to_lower_full(utf8_lossy(*ext));
        if (lower == "md" || lower == "pdf") return {};
    }
    return fail("Expected a .md or .pdf file for {}, got: {}", label, path_display(path));
}

// ---- RFC 3339 ----------------------------------------------------------------

namespace {

class Rfc3339Reader {
public:
    explicit Rfc3339Reader(std::string_view text) : text_(text) {}

    Result<UtcInstant> read() {
        const int year = TRY(number(4));
        TRY(literal("-"));
        const int month = TRY(number(2));
        TRY(literal("-"));
        const int day = TRY(number(2));
        TRY(literal("Tt"));
        const int hour = TRY(number(2));
        TRY(literal(":"));
        const int minute = TRY(number(2));
        TRY(literal(":"));
        int second = TRY(number(2));
        int64_t nanos = 0;
        if (peek() == '.') {
            ++pos_;
            nanos = TRY(fraction());
        }
        int offset_minutes = 0;
        const char zone = TRY(next());
        if (zone == 'Z' || zone == 'z') {
            // UTC
        } else if (zone == '+' || zone == '-') {
            const int oh = TRY(number(2));
            TRY(literal(":"));
            const int om = TRY(number(2));
            if (oh > 23 || om > 59) return fail("input is out of range");
            offset_minutes = (zone == '-' ? -1 : 1) * (oh * 60 + om);
        } else {
            return fail("input contains invalid characters");
        }
        if (pos_ < text_.size()) return fail("trailing input");

        const chr::year_month_day date{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                                       chr::day{static_cast<unsigned>(day)}};
        if (!date.ok() || hour > 23 || minute > 59 || second > 60) return fail("input is out of range");
        if (second == 60) {
            // A leap second has no place on this clock: it counts as the last
            // instant of its minute.
            second = 59;
            nanos = 999'999'999;
        }
        const UtcInstant instant{chr::sys_days{date} + chr::hours{hour} + chr::minutes{minute} +
                                     chr::seconds{second} - chr::minutes{offset_minutes},
                                 static_cast<uint32_t>(nanos)};
        // An offset can carry the first or last hours of the range past its
        // ends, where no time text could name the instant again.
        if (!fits_time_text(instant)) return fail("input is out of range");
        return instant;
    }

private:
    int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }

    Result<char> next() {
        if (pos_ >= text_.size()) return fail("premature end of input");
        return text_[pos_++];
    }

    Status literal(std::string_view allowed) {
        const char c = TRY(next());
        if (allowed.find(c) == std::string_view::npos) return fail("input contains invalid characters");
        return {};
    }

    Result<int> number(int digits) {
        int value = 0;
        for (int i = 0; i < digits; ++i) {
            const char c = TRY(next());
            if (c < '0' || c > '9') return fail("input contains invalid characters");
            value = value * 10 + (c - '0');
        }
        return value;
    }

    // One or more digits; the first nine count, the rest are cut off.
    Result<int64_t> fraction() {
        int64_t nanos = 0;
        int taken = 0;
        if (pos_ >= text_.size()) return fail("premature end of input");
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            if (taken < 9) {
                nanos = nanos * 10 + (text_[pos_] - '0');
                ++taken;
            }
            ++pos_;
        }
        if (taken == 0) return fail("input contains invalid characters");
        for (; taken < 9; ++taken) nanos *= 10;
        return nanos;
    }

    std::string_view text_;
    size_t pos_ = 0;
};

std::optional<struct stat> stat_follow(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

Result<struct stat> stat_or_error(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail(Error::last_os());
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
// Written by no step of the system: recorded when something else put them there.
constexpr std::string_view kOptionalArtifacts[] = {"DIFF_TO_MANIFEST_KORVEL.ndjson",
                                                   "DIFF_TO_MANIFEST_KORVEL.summary.json"};

}  // namespace

Result<UtcInstant> parse_rfc3339(std::string_view text) { return Rfc3339Reader(text).read(); }

// ---- the step --------------------------------------------------------------

Status write_hv_metadata(const HvMetadataOptions& options) {
    // With no FINAL artifact given this fails exactly as an empty path does:
    // nothing here ever waits for an answer on a console.
    const fs::path final_given = options.hv_final.value_or(fs::path());
    const fs::path final_path = TRY_CTX(canonical_path(final_given), "hv-final");
    if (!stat_follow(final_path))
        return fail("[ERROR] Final HV artifact not found: {}", path_display(final_path));
    TRY(check_hv_artifact_ext(final_path, "hv-final"));

    const fs::path compare_given = options.compare_dir.value_or(final_path.parent_path());
    const fs::path compare_dir = TRY_CTX(canonical_path(compare_given), "compare-dir");
    if (!stat_follow(compare_dir))
        return fail("[ERROR] Compare dir does not exist: {}", path_display(compare_dir));

    // A START artifact that cannot be resolved or is of another type counts
    // as not given.
    std::optional<fs::path> start_artifact;
    if (options.hv_start_artifact) {
        auto resolved = canonical_path(*options.hv_start_artifact);
        if (resolved && check_hv_artifact_ext(*resolved, "hv-start-artifact")) start_artifact = *resolved;
    }

    // The end is taken after the checks and before any hashing. It is the
    // step's one clock reading: the file name and "ts_generated_utc" use it
    // too, so the three can never straddle a second boundary.
    const SystemTime now = read_clock(options.clock);
    const UtcInstant end = utc_instant(now);

    StartTime start;
    if (options.hv_start_utc) {
        start.at = TRY(parse_user_start(*options.hv_start_utc));
        start.source = "user_input";
        start.artifact = start_artifact;
    } else if (start_artifact && stat_follow(*start_artifact)) {
        start.at = TRY(recordable_mtime(*start_artifact));
        start.source = "file_mtime:HV_START_ARTIFACT";
        start.artifact = start_artifact;
        start.artifact_mtime = start.at;
    } else {
        start.at = TRY(recordable_mtime(final_path));
        start.source = "file_mtime:HV_FINAL_ARTIFACT";
        start.artifact = start_artifact;
        start.artifact_mtime = start.at;
    }

    // A start in the future gives 0.
    const int64_t duration = std::max<int64_t>(0, whole_seconds_between(start.at, end));

    const HashSidecars final_digests = TRY(write_hash_sidecars(final_path));

    // A derived PDF is recorded only when it exists and is a .pdf.
    std::optional<fs::path> derived;
    std::optional<HashSidecars> derived_digests;
    if (options.derived_pdf) {
        const fs::path pdf = TRY_CTX(canonical_path(*options.derived_pdf), "derived-pdf");
        const auto ext = file_extension(pdf);
        if (stat_follow(pdf) && ext && to_lower_full(utf8_lossy(*ext)) == "pdf") {
            derived_digests = TRY(write_hash_sidecars(pdf));
            derived = pdf;
        }
    }

    // The compare artifacts, by hash only; a missing required one is worth a
    // warning, not a refusal: the verification itself has happened.
    Json required = Json::array();
    Json optional = Json::array();
    std::vector<std::string> missing;
    for (const std::string_view name : kRequiredArtifacts) {
        const fs::path p = compare_dir / name;
        if (stat_follow(p))
            required.push_back(TRY(hash_artifact(p)));
        else
            missing.push_back(path_display(p));
    }
    for (const std::string_view name : kOptionalArtifacts) {
        const fs::path p = compare_dir / name;
        if (stat_follow(p)) optional.push_back(TRY(hash_artifact(p)));
    }
    if (!missing.empty()) {
        err_line("[WARN] Missing required compare artifacts (metadata will still write):");
        for (const auto& m : missing) err_line("  - {}", m);
    }

    // A name already taken (a second run within the same second) is refused
    // before the summary is printed.
    const fs::path out_path =
        compare_dir / hv_metadata_name(folder_label(compare_dir), format_utc_compact(now));
    if (exists_no_follow(out_path)) return fail(record_exists_error(out_path));

    const std::string start_text = format_utc_iso(start.at);
    const std::string end_text = format_utc_iso(end);
    auto or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json doc = Json::object();
    doc["schema"] = "KORVELv5_HV_Metadata@1.0";
    doc["ts_generated_utc"] = format_utc_iso(now);
    doc["compare_dir"] = path_display(compare_dir);
    doc["hv_final_artifact"] = path_display(final_path);
    doc["hv_final_type"] = file_extension(final_path).value_or("");
    doc["hv_final_sha256"] = final_digests.sha256;
    doc["hv_final_ripemd160"] = final_digests.ripemd160;
    doc["hv_validator_name"] = options.validator_name;
    doc["hv_start_utc"] = start_text;
    doc["hv_end_utc"] = end_text;
    doc["hv_duration_seconds"] = duration;
    doc["hv_start_source"] = start.source;
    doc["hv_start_artifact"] =
        or_null(start.artifact ? std::optional(path_display(*start.artifact)) : std::nullopt);
    doc["hv_start_artifact_mtime_utc"] =
        or_null(start.artifact_mtime ? std::optional(format_utc_iso(*start.artifact_mtime)) : std::nullopt);
    doc["derived_pdf"] = or_null(derived ? std::optional(path_display(*derived)) : std::nullopt);
    doc["derived_pdf_sha256"] = or_null(derived_digests ? std::optional(derived_digests->sha256) : std::nullopt);
    doc["derived_pdf_ripemd160"] =
        or_null(derived_digests ? std::optional(derived_digests->ripemd160) : std::nullopt);
    doc["compare_artifacts"] = Json::object();
    doc["compare_artifacts"]["required"] = std::move(required);
    doc["compare_artifacts"]["optional"] = std::move(optional);
    doc["script_name"] = "korvel_hv_metadata_v5.py";
    doc["script_version"] = "5.0.0";
    doc["note"] = "KORVEL v5 HVT END metadata. Compare artifacts referenced by hash only.";

    out_line("Final summary:");
    out_line("  Compare dir         : {}", path_display(compare_dir));
    out_line("  HV FINAL artifact   : {}", path_display(final_path));
    out_line("  Validator           : {}", options.validator_name);
    out_line("  HV START (UTC)      : {}  (source={})", start_text, start.source);
    out_line("  HV END   (UTC)      : {}", end_text);
    out_line("  HV duration (sec)   : {}", duration);
    out_line("  FINAL SHA-256       : {}", final_digests.sha256);
    out_line("  FINAL RIPEMD-160    : {}", final_digests.ripemd160);
    if (derived) {
        out_line("  DERIVED PDF         : {}", path_display(*derived));
        out_line("  DERIVED SHA-256     : {}", derived_digests->sha256);
        out_line("  DERIVED RIPEMD-160  : {}", derived_digests->ripemd160);
    }
    out_line("  HV metadata JSON    : {}", path_display(out_path));
    out_line("  Sidecars written    : {}, {}", utf8_name_or_empty(final_digests.hash_path),
             utf8_name_or_empty(final_digests.twoha_path));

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
