#include "korvel/workflows/compare_zc.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "korvel/workflows/compare.hpp"
#include "korvel/membership_hvt/esf_equivalence.hpp"
#include "korvel/run/run_capture.hpp"
#include "korvel/run/run_layout.hpp"
#include "korvel/run/summary_warnings.hpp"
#include "korvel/utils/console.hpp"
#include "korvel/utils/file_names.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/presence.hpp"
#include "korvel/utils/remove_tree.hpp"
#include "korvel/utils/unicode.hpp"
#include "korvel/archive/zc_extract.hpp"

namespace ostraval {

namespace {

constexpr std::string_view kZcDir = "ZC";
constexpr std::string_view kSwapWarning = "Swap detection not run in Zero-Custody-Only mode.";

bool is_regular_file_followed(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

void after_step(const CompareZcOptions& options, std::string_view step) {
    if (options.after_step) options.after_step(step);
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// True when the last component's extension, what follows its last ".", is
// "zip" in any case of ASCII letters. A name without a ".", one whose only
// "." leads (".zip") and ".." have none.
bool has_zip_extension(const fs::path& path) {
    const std::string name = path.filename().native();
    const size_t dot = name.rfind('.');
    if (name == ".." || dot == std::string::npos || dot == 0) return false;
    return equals_ascii_nocase(std::string_view(name).substr(dot + 1), "zip");
}

// The archive road: extracts the archive beside itself and returns the folder
// that now holds "ZC".
Result<fs::path> extract_beside(const fs::path& archive, const CompareZcOptions& options) {
    out_line("[INFO] Detected zip input: {}", path_display(archive));
    if (archive.empty() || !archive.has_filename() || archive.parent_path() == archive)
        return fail("Zip input has no parent directory");
    const fs::path parent = archive.parent_path();
    const fs::path zc = parent / kZcDir;

    // Whatever stands there counts, a link too (even a dangling one); it is
    // removed as what it is, so a link goes and its target stays untouched.
    if (TRY(name_taken(zc, Reach::Write))) {
        if (!options.clear_existing_zc) return fail("ZC folder already exists next to zip: {}", path_display(zc));
        out_line("[WARN] Removing existing ZC folder: {}", path_display(zc));
        TRY(remove_tree(zc));
    }

    TRY(extract_zip_archive(archive, parent));
    after_step(options, "extraction");

    // "ZC" is reached as the run will read it: a link standing at its name
    // (put there since the archive was extracted) is named as such; nothing
    // there, or a file, is a "ZC" folder the archive did not hold.
    if (auto found = open_folder(zc, O_PATH, Reach::Read); !found) {
        if (found.error().is_os(ENOENT) || found.error().is_os(ENOTDIR))
            return fail("ZC folder not found in zip after extraction: {}", path_display(archive));
        return fail(std::move(found).error());
    }
    out_line("[INFO] Extracted zip to {}", path_display(parent));
    return parent;
}

}  // namespace

bool is_zip_input(const fs::path& path) {
    return has_zip_extension(path) && is_regular_file_followed(path);
}

Result<fs::path> compare_zc(const CompareZcOptions& options) {
    // A path that cannot be made canonical (nothing there, say) is used as given.
    fs::path input = options.path;
    if (auto canonical = canonical_path(options.path)) input = std::move(*canonical);

    // Named as an archive, a pipe or a device is no folder of "ZC" either:
    // refused here rather than read, or taken for a base folder it is not.
    if (has_zip_extension(options.path) || has_zip_extension(input)) {
        std::error_code ec;
        const fs::file_status found = fs::status(input, ec);
        if (!ec && found.type() != fs::file_type::regular && found.type() != fs::file_type::directory)
            return fail(source_refusal(RefusedSource::NotRegular, path_display(input)));
    }

    const bool archive_road = is_zip_input(input);
    // The run works beneath the folder that holds "ZC": the one given, or the
    // archive's, where it is extracted. That folder may be reached through a
    // link; below it nothing is.
    const fs::path held = archive_road ? input.parent_path() : input;
    std::optional<RootHold> root;
    if (is_folder_at(held)) root = TRY(hold_root(held, Reach::Read));
    const fs::path base = archive_road ? TRY(extract_beside(input, options)) : input;
    if (options.after_road_taken) options.after_road_taken();

    // The folders of "ZC" are those of any run with the base as output root.
    RunRequest request;
    request.out_root = base;
    request.strict = options.strict;
    request.validate_twoha = options.validate_twoha;
    request.mismatch_report = options.mismatch_report;
    request.fail_on_invalid = options.fail_on_invalid;
    const RunLayout layout = resolve_run_layout(request);
    // A tree from elsewhere may hold links where this run reads and writes:
    // those standing now refuse the run before it begins, one put there
    // later ends it, named, where it is met.
    TRY(refuse_linked_zc_dirs(layout));
    TRY(compare_global_lists(request, layout));
    after_step(options, "hash lists");
    TRY(append_compare_summary_warnings(layout.compare_dir, {std::string(kSwapWarning)}));

    const bool has_baseline_esf = file_stands_at(layout.baseline_esf_set);
    const bool has_audit_esf = file_stands_at(layout.audit_esf_set);
    if (has_baseline_esf && has_audit_esf) {
        TRY(esf_set_equivalence(
            {layout.baseline_esf_set, layout.audit_esf_set, layout.esf_equivalence_json, layout.esf_diff_ndjson}));
        after_step(options, "esf equivalence");
    } else {
        if (!has_baseline_esf) out_line("[WARN] Baseline ESF set missing: {}", path_display(layout.baseline_esf_set));
        if (!has_audit_esf) out_line("[WARN] Audit ESF set missing: {}", path_display(layout.audit_esf_set));
        out_line("[WARN] Skipping manifest-esf-set-equivalence.");
    }

    // Tested afresh: files of an earlier run count too.
    const bool has_equivalence = file_stands_at(layout.esf_equivalence_json);
    const bool has_diff = file_stands_at(layout.esf_diff_ndjson);
    if (has_equivalence && has_diff) {
        TRY(write_hvt_a_report(layout, true));
    } else {
        if (!has_equivalence)
            out_line("[WARN] ESF equivalence JSON missing: {}", path_display(layout.esf_equivalence_json));
        if (!has_diff) out_line("[WARN] ESF diff NDJSON missing: {}", path_display(layout.esf_diff_ndjson));
        out_line("[WARN] Skipping hvt-a-finalize.");
    }
    return compare_zc_result_dir(options.path.native(), archive_road);
}

fs::path compare_zc_result_dir(const std::string& path, bool archive_road) {
    const fs::path given(path);
    fs::path base = given;
    if (archive_road && to_lower_full(path).ends_with(".zip")) base = given.parent_path();
    RunRequest request;
    request.out_root = base;
    return resolve_run_layout(request).compare_dir;
}

CompareZcOptions compare_zc_options(const CompareZcInput& input) {
    CompareZcOptions options;
    options.path = fs::path(input.path);
    options.clear_existing_zc = input.clear_existing_zc;
    options.strict = input.strict;
    options.validate_twoha = input.validate_twoha;
    options.mismatch_report = input.mismatch_report;
    options.fail_on_invalid = input.fail_on_invalid;
    return options;
}

Result<RunResult> cmd_compare_zc_task(CompareZcInput input) {
    return run_captured([&]() -> Result<RunSuccess> {
        const fs::path compare_dir = TRY(compare_zc(compare_zc_options(input)));

        RunSuccess done;
        done.message = "Compare ZC completed.";
        done.outputs.compare_dir = path_display(compare_dir);
        return done;
    });
}

}  // namespace ostraval
