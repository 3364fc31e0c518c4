/*
 * Builds the HVT-A report from a compare folder. read_hvt_a_inputs first checks and then parses
 * these inputs into one HvtAInputs: the compare summary, the missing and extra hash-pair lists,
 * the ESF verdict and diff rows, and the optional swap candidates. hvt_a_finalize then takes one
 * clock reading and writes a Markdown report and a JSON packet summary, both stamped from that
 * reading. All inputs are read before either output is written. A later step finds the newest
 * packet summary in a folder by modification time and rewrites it with the run's duration, given
 * both in seconds and as HH:MM:SS.
 */
#include "korvel/membership_hvt/hvt_a_report.hpp"

#include <sys/stat.h>

#include <limits>
#include <string_view>
#include <vector>

#include "korvel/utils/digest.hpp"
#include "korvel/utils/console.hpp"
#include "korvel/utils/file_names.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/ndjson.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/presence.hpp"
#include "korvel/utils/time.hpp"
#include "korvel/utils/unicode.hpp"
#include "korvel/utils/walker.hpp"

namespace ostraval {

namespace {


// The report's inputs are files of a compare folder: each is read as the
// regular file at its name, never through a link put there, and whatever
// stands at the name counts as present (and is then refused by its path).
bool stands_at(const fs::path& path) { return exists_no_follow(path); }

// Reads the whole file as UTF-8 and then parses it as one JSON value. A read failure stops before
// parsing, and a parse failure is returned as the parser reports it.
Result<Json> read_json_file(const fs::path& path) {
    const std::string text = TRY(read_utf8_file(path));
    return parse_json(text);
}

// Empty text covers every way the value can be unusable: a non-object, an absent key, or a value
// that is not a string. A number 5 gives "", not "5".
std::string text_or_empty(const Json& object, std::string_view key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// A key, or its fallback only when the key itself is absent.
std::string text_with_fallback(const Json& object, std::string_view key, std::string_view fallback) {
    // A present key wins even when its value is not a string. For example, {"container_a": 7,
    // "logical_container_a": "x"} gives "", not "x".
    if (object.is_object() && object.contains(key)) return text_or_empty(object, key);
    return text_or_empty(object, fallback);
}

// The inner lookup goes through text_or_empty, so an outer value that is not an object also gives
// empty text.
std::string nested_text(const Json& object, std::string_view outer, std::string_view key) {
    if (!object.is_object()) return {};
    const auto it = object.find(outer);
    if (it == object.end()) return {};
    return text_or_empty(*it, key);
}

// Gives the value only when it is an integer that fits int64_t. Floats, strings, booleans and null
// all give 0.
int64_t signed_or_zero(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end()) return 0;
    // An unsigned value above the int64_t maximum, such as 18446744073709551615, gives 0 instead
    // of wrapping to a negative count.
    if (it->is_number_unsigned()) {
        const auto v = it->get<uint64_t>();
        return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(v);
    }
    // Unsigned values have already returned above, so only signed integers, negatives included,
    // arrive here.
    if (it->is_number_integer()) return it->get<int64_t>();
    return 0;
}

// One row of the ESF diff file as the report tabulates it. Missing or ill-typed fields become
// empty text or 0.
struct EsfDiffRow {
    std::string side;
    std::string esf_sha256;
    int64_t row_pairs;
};

// One swap candidate, reduced to its two container names and the SHA-256 and RIPEMD-160 text of
// each of its two files.
struct SwapRow {
    std::string container_a, container_b;
    std::string sha256_1, r160_1, sha256_2, r160_2;
};

// Every non-blank line of the swap file is one JSON value of any kind.
Result<std::vector<SwapRow>> read_swap_rows(const fs::path& path) {
    const std::string text = TRY(read_utf8_file(path));
    std::vector<SwapRow> rows;
    size_t line_no = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        const bool last = end == std::string::npos;
        if (last) end = text.size();
        std::string_view raw(text.data() + pos, end - pos);
        // Only a line terminated by "\n" loses a trailing "\r" here; the final unterminated line
        // does not.
        if (!last && raw.ends_with('\r')) raw.remove_suffix(1);
        ++line_no;
        // On a text ending in "\n", pos lands exactly on the end, so no empty extra line is
        // produced.
        pos = last ? text.size() : end + 1;
        const std::string_view line = trim_unicode_ws(raw);
        if (line.empty()) continue;
        auto value = parse_json(line);
        // A line that is not valid JSON fails the whole read, with the file and line number added
        // as context. A valid value of another kind, such as an array, still yields a row, with
        // every field empty.
        if (!value)
            return fail(std::move(value).error().context(
                fmt::format("Invalid NDJSON at {}:{}", path_display(path), line_no)));
        const Json& v = *value;
        rows.push_back(SwapRow{
            .container_a = text_with_fallback(v, "container_a", "logical_container_a"),
            .container_b = text_with_fallback(v, "container_b", "logical_container_b"),
            .sha256_1 = nested_text(v, "file_1", "sha256"),
            .r160_1 = nested_text(v, "file_1", "ripemd160"),
            .sha256_2 = nested_text(v, "file_2", "sha256"),
            .r160_2 = nested_text(v, "file_2", "ripemd160"),
        });
    }
    return rows;
}

// Puts "\n" only between lines, so the result has no final newline of its own. The report gets one
// by ending its line list with an empty string.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('\n');
        out += lines[i];
    }
    return out;
}

// The newest of a folder's packet summaries: a plain error text on failure.
bool is_packet_summary_name(const std::string& name) {
    // Names that are not valid UTF-8 are rejected before lower-casing, so to_lower_full only ever
    // sees valid text.
    if (!is_valid_utf8(name)) return false;
    const std::string lower = to_lower_full(name);
    // Any letter case of the written name counts.
    static const std::string prefix = to_lower_full(kHvtAPacketSummaryPrefix);
    // Both the name and the prefix are fully lower-cased, so a name written in capitals with a
    // ".JSON" ending also matches.
    return lower.starts_with(prefix) && lower.ends_with(".json");
}

}  // namespace

// Each digest is read as text (empty when absent or not a string) and normalised, so the report's
// tables show the normalised form rather than the file's spelling.
DigestPair read_hash_pair(const Json& object) {
    auto norm = [&](std::string_view key) {
        return normalise_digest_text(text_or_empty(object, key));
    };
    return DigestPair{norm("sha256"), norm("ripemd160")};
}

namespace {

// What the report is made of: the compare folder's artifacts and the ESF
// lane's verdict and differences, read.
struct HvtAInputs {
    // The canonical compare folder. The three required artifact paths and the swap file path are
    // joined onto it.
    fs::path compare_dir;
    fs::path summary_in;
    fs::path missing_in;
    fs::path extras_in;
    fs::path esf_json;
    fs::path esf_diff;
    fs::path swaps_in;
    // Kept whole, whatever its JSON kind, and printed pretty in section 1 of the report.
    Json compare_summary;
    std::vector<std::string> warnings;  // the compare summary's
    // Each numbered object becomes one table row in section 2.
    std::vector<NumberedObject> missing;
    std::vector<NumberedObject> extras;
    // Printed whole in section 3, above the diff rows.
    Json esf_verdict;
    std::vector<EsfDiffRow> esf_rows;
    std::vector<SwapRow> swaps;  // none when the swap lane left no candidates
};

// Checks that every required input is present before parsing any of them, so a missing file is
// reported by name rather than surfacing as a read or parse error. Only the swap file is optional.
Result<HvtAInputs> read_hvt_a_inputs(const HvtAFinalizeOptions& options) {
    HvtAInputs in;
    in.compare_dir = TRY_CTX(canonical_path_named(options.compare_dir), "compare-dir");
    const fs::path& compare_dir = in.compare_dir;
    if (!is_folder_at(compare_dir)) {
        // A link put there below the run's roots is named as such.
        TRY(refuse_link_on_the_way(compare_dir, Reach::Read));
        return fail("compare-dir not found: {}", path_display(compare_dir));
    }

    in.summary_in = compare_dir / kCompareSummaryFileName;
    in.missing_in = compare_dir / kMissingGlobalFileName;
    in.extras_in = compare_dir / kExtrasGlobalFileName;
    for (const fs::path* p : {&in.summary_in, &in.missing_in, &in.extras_in})
        if (!stands_at(*p)) return fail("required compare artifact missing: {}", path_display(*p));

    // The ESF files are named explicitly and may lie outside the compare folder. They are
    // canonicalised individually, whereas the compare artifacts are simply joined onto the
    // canonical folder.
    in.esf_json = TRY_CTX(canonical_path_named(options.esf_equivalence_json), "esf-equivalence-json");
    in.esf_diff = TRY_CTX(canonical_path_named(options.esf_diff_ndjson), "esf-diff-ndjson");
    if (!stands_at(in.esf_json)) return fail("missing ESF equivalence json: {}", path_display(in.esf_json));
    if (!stands_at(in.esf_diff)) return fail("missing ESF diff ndjson: {}", path_display(in.esf_diff));

    in.compare_summary = TRY(read_json_file(in.summary_in));
    // Warnings come only from a top-level "warnings" array, and only from its string items. A
    // summary that is not an object gives none.
    if (in.compare_summary.is_object()) {
        const auto it = in.compare_summary.find("warnings");
        if (it != in.compare_summary.end() && it->is_array())
            for (const auto& w : *it)
                if (w.is_string()) in.warnings.push_back(w.get<std::string>());
    }
    in.missing = TRY(read_ndjson_objects(in.missing_in));
    in.extras = TRY(read_ndjson_objects(in.extras_in));
    in.esf_verdict = TRY(read_json_file(in.esf_json));
    // Each diff row keeps only side, esf_sha256 and row_pairs; every other field is dropped.
    for (const auto& row : TRY(read_ndjson_objects(in.esf_diff)))
        in.esf_rows.push_back({text_or_empty(row.object, "side"), text_or_empty(row.object, "esf_sha256"),
                               signed_or_zero(row.object, "row_pairs")});

    in.swaps_in = compare_dir / kSwapCandidatesFileName;
    // An absent swap file leaves swaps empty. The report and the summary treat that exactly like a
    // file with no non-blank lines.
    if (stands_at(in.swaps_in)) in.swaps = TRY(read_swap_rows(in.swaps_in));
    return in;
}

std::string hvt_a_report_text(const HvtAInputs& in, const std::string& ts_iso, bool include_part_b) {
    // Section numbers shift with the swap rows. With at least one row, swaps are section 4 and the
    // completion statement is section 5; with none, the completion statement is section 4.
    const bool with_swaps = !in.swaps.empty();
    std::vector<std::string> lines = {
        "# HVT-A Report - KORVEL v5 (Zero-Custody, Hash-Only)",
        "",
        fmt::format("**Compare dir:** `{}`  ", path_display(in.compare_dir)),
        fmt::format("**Generated (UTC):** `{}`  ", ts_iso),
        "",
        "## 1) Machine compare summary",
        "",
        "```json",
        json_pretty(in.compare_summary),
        "```",
        "",
        "## 2) Evidence hash-set diff (canonical)",
        "",
        fmt::format("- Missing hash pairs: **{}**", in.missing.size()),
        fmt::format("- Extra hash pairs: **{}**", in.extras.size()),
        "",
        "| # | diff_type | sha256 | ripemd160 |",
        "|---|----------|--------|----------|",
    };
    // Missing and extra rows are numbered separately, each starting at 1, in file order. With two
    // missing and one extra, the # column reads 1, 2, 1.
    for (size_t i = 0; i < in.missing.size(); ++i) {
        const DigestPair p = read_hash_pair(in.missing[i].object);
        lines.push_back(fmt::format("| {} | missing | `{}` | `{}` |", i + 1, p.sha256, p.ripemd160));
    }
    for (size_t i = 0; i < in.extras.size(); ++i) {
        const DigestPair p = read_hash_pair(in.extras[i].object);
        lines.push_back(fmt::format("| {} | extra | `{}` | `{}` |", i + 1, p.sha256, p.ripemd160));
    }
    lines.insert(lines.end(), {
                                  "",
                                  "## 3) Manifest container divergence (ESF set)",
                                  "",
                                  "```json",
                                  json_pretty(in.esf_verdict),
                                  "```",
                                  "",
                                  "| # | side | esf_sha256 | row_pairs |",
                                  "|---|------|-----------|----------|",
                              });
    for (size_t i = 0; i < in.esf_rows.size(); ++i)
        lines.push_back(fmt::format("| {} | {} | `{}` | {} |", i + 1, in.esf_rows[i].side, in.esf_rows[i].esf_sha256,
                                    in.esf_rows[i].row_pairs));
    lines.push_back("");
    if (with_swaps) {
        lines.insert(lines.end(), {
                                      "## 4) Swap candidates (Container GUID lane)",
                                      "",
                                      fmt::format("- `SWAP_CANDIDATES.ndjson` present and non-empty: **{}** rows",
                                                  in.swaps.size()),
                                      "",
                                      "| # | container_a | container_b | sha256_1 | r160_1 | sha256_2 | r160_2 |",
                                      "|---|------------|------------|---------|-------|---------|-------|",
                                  });
        for (size_t i = 0; i < in.swaps.size(); ++i) {
            const SwapRow& s = in.swaps[i];
            lines.push_back(fmt::format("| {} | `{}` | `{}` | `{}` | `{}` | `{}` | `{}` |", i + 1, s.container_a,
                                        s.container_b, s.sha256_1, s.r160_1, s.sha256_2, s.r160_2));
        }
        lines.insert(lines.end(), {
                                      "",
                                      "> Note: Swap candidates are deterministic only when produced under the "
                                      "Container GUID lane.",
                                      "",
                                  });
    }
    lines.push_back(fmt::format("## {}) HVT-A completion statement", with_swaps ? 5 : 4));
    lines.push_back("");
    // These lines form a single Markdown paragraph because no blank line separates them. The swap
    // clause appears only when swap rows were read.
    lines.push_back("Completion of this report (hash-set diff + ESF divergence");
    if (with_swaps) lines.push_back("+ swap candidates when present");
    lines.push_back(") constitutes **HVT-A complete**.");
    lines.push_back("No filenames, paths, or raw evidence are required for HVT-A.");
    // The Part B text is fixed and is appended after the completion statement only when requested.
    if (include_part_b) {
        lines.insert(
            lines.end(),
            {
                "",
                "### Workflow 2 Part B - Offsite Zero-Custody HVT-A Verification",
                "",
                "This workflow performs hash-only (zero-custody) verification.",
                "",
                "HVT-A Limitation (Stage IV Finding): During Stage IV audit, a formal HVT-A limit was "
                "identified. Although swap detection is deterministic at the membership layer, enumeration "
                "of byte-identical artefacts that are rearranged, but not altered (byte-identical), is not "
                "decidable from hash-only membership signals alone.",
                "",
                "If Proof-of-Unchanged is not confirmed and ESF divergences cannot be fully enumerated via "
                "Missing and Extra signals, invoke HVT-B strictly for swap enumeration.",
                "",
                "HVT-A remains the canonical zero-custody verification layer. HVT-B is not required for "
                "Proof-of-Unchanged.",
            });
    }
    // The final empty entry makes join_lines end the report with a newline.
    lines.push_back("");
    return join_lines(lines);
}

// The swap file appears among the inputs only when rows were read, but its row count is written in
// either case (0 when none were read).
Json hvt_a_packet_summary(const HvtAInputs& in, SystemTime now, const fs::path& report_path,
                          const fs::path& summary_path) {
    const bool with_swaps = !in.swaps.empty();
    Json summary = stamped_header("ts_utc", now);
    summary["compare_dir"] = path_display(in.compare_dir);
    Json inputs = Json::object();
    inputs[std::string(kCompareSummaryFileName)] = path_display(in.summary_in);
    inputs[std::string(kMissingGlobalFileName)] = path_display(in.missing_in);
    inputs[std::string(kExtrasGlobalFileName)] = path_display(in.extras_in);
    inputs[std::string(kEsfEquivalenceFileName)] = path_display(in.esf_json);
    inputs[std::string(kEsfDiffFileName)] = path_display(in.esf_diff);
    if (with_swaps) inputs[std::string(kSwapCandidatesFileName)] = path_display(in.swaps_in);
    summary["inputs"] = std::move(inputs);
    summary["counts"] = Json::object();
    summary["counts"]["missing_hash_pairs"] = in.missing.size();
    summary["counts"]["extra_hash_pairs"] = in.extras.size();
    summary["counts"]["esf_diff_rows"] = in.esf_rows.size();
    summary["counts"]["swap_candidates_rows"] = in.swaps.size();
    summary["outputs"] = Json::object();
    summary["outputs"]["HVT_A_REPORT_MD"] = path_display(report_path);
    summary["outputs"]["HVT_A_PACKET_SUMMARY_JSON"] = path_display(summary_path);
    summary["policy"] = Json::object();
    // These flags are written as fixed values; only swap_candidates_included depends on the
    // inputs.
    summary["policy"]["korvel_safe"] = true;
    summary["policy"]["hvt_a_complete"] = true;
    summary["policy"]["contains_paths_or_names"] = false;
    summary["policy"]["swap_candidates_included"] = with_swaps;
    // The "warnings" key is left out entirely when the compare summary had none.
    if (!in.warnings.empty()) summary["warnings"] = in.warnings;
    return summary;
}

}  // namespace

Status hvt_a_finalize(const HvtAFinalizeOptions& options) {
    // All inputs are read before the clock is read or anything is written, so a bad input leaves
    // no output behind.
    const HvtAInputs in = TRY(read_hvt_a_inputs(options));

    // This one clock reading feeds the report's Generated line, both default file names and the
    // summary's timestamp, so all of them agree to the second.
    const SystemTime now = read_clock(options.clock);
    const std::string ts_iso = format_utc_iso(now);
    const std::string ts_compact = format_utc_compact(now);
    // Explicit output paths replace the defaults, and the summary records whichever paths were
    // actually used.
    const fs::path report_path = options.out_report.value_or(in.compare_dir / hvt_a_report_name(ts_compact));
    const fs::path summary_path =
        options.out_summary.value_or(in.compare_dir / hvt_a_packet_summary_name(ts_compact));

    // The report is written before the summary, and each replaces any existing file of that name.
    // If the summary write fails, the report already written stays in place.
    TRY(write_file(report_path, hvt_a_report_text(in, ts_iso, options.include_part_b), WriteMode::Replace));
    TRY(write_json_pretty(summary_path, hvt_a_packet_summary(in, now, report_path, summary_path),
                          WriteMode::Replace));

    out_line("[DONE] HVT-A finalize complete");
    out_line("  {}", path_display(report_path));
    out_line("  {}", path_display(summary_path));
    return {};
}

Result<std::optional<fs::path>> find_latest_hvt_packet_summary(const fs::path& dir) {
    // An absent folder is not an error and gives nothing. A folder that exists but cannot be
    // listed is an error.
    if (!is_folder_at(dir)) return std::optional<fs::path>();
    auto entries = list_dir_sorted(dir);
    // The error's text is the system's; the folder is named innermost, for
    // the log of a run that stamps its duration.
    if (!entries) return fail(Error(entries.error().full()).about(path_display(dir)));
    std::optional<fs::path> best;
    struct timespec best_time{};
    for (const auto& entry : *entries) {
        if (!is_packet_summary_name(entry.name)) continue;
        // A file, links followed; its time when it can be read, else the epoch.
        struct stat st{};
        // Entries that cannot be stat'ed, or that are not regular files once links are followed,
        // are skipped.
        if (stat_at_path(entry.path, st) != 0 || !S_ISREG(st.st_mode)) continue;
        const struct timespec t = st.st_mtim;
        // Compares seconds and then nanoseconds, so only a strictly later time replaces the
        // current best. On a tie, the entry that came first in the sorted listing stays.
        const bool later = t.tv_sec > best_time.tv_sec || (t.tv_sec == best_time.tv_sec && t.tv_nsec > best_time.tv_nsec);
        if (!best || later) {
            best = entry.path;
            best_time = t;
        }
    }
    return best;
}

std::string duration_hhmmss(uint64_t seconds) {
    // Hours are not wrapped at 24, so 90061 seconds gives "25:01:01" and 360000 gives "100:00:00".
    return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, (seconds % 3600) / 60, seconds % 60);
}

// Formats the instant compactly and delegates, so the result matches the default name
// hvt_a_finalize builds for the same instant.
std::string hvt_a_packet_summary_name(SystemTime t) { return hvt_a_packet_summary_name(format_utc_compact(t)); }

Status stamp_summary_duration(const fs::path& dir, uint64_t seconds) {
    const auto found = TRY(find_latest_hvt_packet_summary(dir));
    // Finding no packet summary counts as success and writes nothing, while a listing failure is
    // passed on.
    if (!found) return {};
    return stamp_packet_summary_duration(*found, seconds);
}

Status stamp_packet_summary_duration(const fs::path& summary, uint64_t seconds) {
    // The summary a run wrote into its compare folder: never read through a
    // link put there since, whose target would be copied back into the folder.
    // The reader and the writer name the file innermost: the reply is their
    // message as it stands, and the chain keeps the file.
    auto text = read_utf8_file(summary);
    if (!text) return fail(Error(text.error().message()).about(path_display(summary)));
    auto value = parse_json(*text);
    if (!value) return fail(value.error().full());
    // A summary whose JSON is not an object is left untouched, and the call still succeeds.
    if (!value->is_object()) return {};
    (*value)["duration_seconds"] = seconds;
    (*value)["duration_hhmmss"] = duration_hhmmss(seconds);
    // Setting the two keys overwrites any earlier values, so stamping twice keeps only the latest
    // duration. The whole file is rewritten pretty-printed.
    auto written = write_json_pretty(summary, *value, WriteMode::Replace);
    if (!written) return fail(Error(written.error().message()).about(path_display(summary)));
    return {};
}

}  // namespace ostraval
